/*
 * Turns an Execute entry that names an http or https address of an .exe or .cab file into a local
 * command line. ParseToolEntry splits the entry into a ToolDownloadRecord, and PrepareTool then
 * does the rest in order: it fetches the published ".chksum" text over HTTPS, reuses or fetches
 * the file in the cache folder, holds it open with read sharing only, and compares its image
 * checksum. A CToolPreparer then unpacks a cabinet and builds the command. The held handles go
 * back to the caller, so the checked file stays unchanged until the tool has started. Cabinets are
 * unpacked through SetupIterateCabinetW, with a callback that keeps every member inside the target
 * folder.
 */
#include "collect/tool_download.h"

#include <setupapi.h>

#include <vector>

#include "base/log.h"
#include "collect/collection_base.h"
#include "collect/execute_collect.h"
#include "core/view64_prefix.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

constexpr wchar_t kChecksumSuffix[] = L".chksum";

bool StartsWithNoCase(std::wstring_view text, const wchar_t* prefix) {
    // A text shorter than the prefix is answered false before any comparison, so only whole
    // prefixes match.
    size_t length = wcslen(prefix);
    return text.size() >= length && EqualsNoCase(text.substr(0, length), prefix);
}

// Takes the next word (up to a space) off the front of text, which is trimmed first.
std::wstring TakeWord(std::wstring& text) {
    text = Trim(text);
    // Example: "  a.exe -x y" returns "a.exe" and leaves "-x y" in text; with no blank left, the
    // whole trimmed text is the word and text becomes empty.
    size_t space = text.find_first_of(L" \t");
    std::wstring word = text.substr(0, space);
    text = space == std::wstring::npos ? std::wstring() : Trim(std::wstring_view(text).substr(space));
    return word;
}

// A program path with a space in it is quoted, so that process creation cannot pick a shorter
// program ("C:\Documents.exe") from the unquoted text.
std::wstring QuoteIfNeeded(const std::wstring& path) {
    if (path.find_first_of(L" \t") == std::wstring::npos) return path;
    return L"\"" + path + L"\"";
}

// Formats "<prefix> [64]<program> <arguments>" and trims the result, so an empty prefix or empty
// arguments leave no blank at either end; prefix "~5", the mark set, program "C:\t\a b.exe" and
// arguments "-q" give ~5 64"C:\t\a b.exe" -q.
std::wstring JoinCommand(const ToolDownloadRecord& record, const std::wstring& program) {
    return Trim(Format(L"%s %s%s %s", record.timeoutPrefix.c_str(), record.redirectionOff ? L"64" : L"",
                       QuoteIfNeeded(program).c_str(), record.arguments.c_str()));
}

std::wstring WithoutExtension(const std::wstring& path) {
    size_t dot = path.find_last_of(L'.');
    size_t slash = path.find_last_of(L"\\/");
    // A dot that comes before the last separator belongs to a folder name: "C:\a.b\tool" stays
    // whole, while "C:\c\t.cab" becomes "C:\c\t".
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// The decimal checksum in the text of a ".chksum" file (ANSI or UTF-8 digits, surrounding white
// space allowed); nothing when the text is not one number.
std::optional<DWORD> ParseChecksumText(const std::vector<uint8_t>& bytes) {
    // The bytes are taken as 8-bit characters, and a leading UTF-8 byte order mark is dropped
    // before the blanks are trimmed.
    std::string text(bytes.begin(), bytes.end());
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    size_t last = text.find_last_not_of(" \t\r\n");
    uint64_t value = 0;
    // The value is compared with the DWORD range after every digit, so "4294967295" is accepted
    // and "4294967296" is refused; an inner blank, as in "12 34", fails the digit test.
    for (size_t i = first; i <= last; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<DWORD>(value);
}

// The checksum published for an address: nothing when no checksum file could be fetched or its
// text is not one number. fetched tells the two apart.
std::optional<DWORD> FetchPublishedChecksum(IToolFetcher& fetcher, const std::wstring& address, const std::wstring& localPath,
                                            bool& fetched) {
    std::wstring path = localPath + kChecksumSuffix;
    std::wstring error;
    // fetched records only whether the download worked, so the caller can tell "nothing published"
    // apart from "published but unreadable".
    fetched = fetcher.Fetch(address + kChecksumSuffix, path, error);
    if (!fetched) {
        ::DeleteFileW(path.c_str());
        return std::nullopt;
    }
    // The checksum file is deleted before its text is parsed, so it never stays in the cache
    // whatever the outcome; a failed read gives nothing, just as unreadable text does.
    auto bytes = ReadWholeFile(path);
    ::DeleteFileW(path.c_str());
    return bytes ? ParseChecksumText(*bytes) : std::nullopt;
}

// Opens a file so that, while the handle lives, nobody can write, replace, rename or delete it;
// reading (and starting it as a program) stays possible. Fails while anyone has it open for writing.
UniqueFile HoldFile(const std::wstring& path) {
    // An invalid handle comes back when the file is missing or already open for writing; every
    // caller tests the UniqueFile before relying on it.
    return UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
}

bool Matches(DWORD published, const std::wstring& path) {
    // A file whose image checksum cannot be computed never matches, so it is treated like a file
    // with the wrong checksum.
    std::optional<DWORD> actual = ComputeImageChecksum(path);
    return actual && *actual == published;
}

// Cabinet names come from the downloaded file: keep them inside the extraction folder.
bool IsSafeRelativeName(const std::wstring& name) {
    // Rooted names, and any name with a colon (drive letters, stream suffixes), are refused before
    // the parts are looked at.
    if (name.empty() || name[0] == L'\\' || name[0] == L'/' || name.find(L':') != std::wstring::npos) return false;
    size_t start = 0;
    // The loop runs while start <= size, so the part after the last separator is checked too:
    // "a\b" passes, while "a\" and "a\\b" fail on an empty part and "..\b" fails on a dot part.
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = name.size();
        std::wstring_view part = std::wstring_view(name).substr(start, end - start);
        if (part.empty() || part == L"." || part == L"..") return false;
        start = end + 1;
    }
    return true;
}

// Shared by ExtractCabinet and CabinetCallback through the context pointer: refused marks an
// unsafe member name, and error keeps the last Win32 error seen while extracting.
struct CabinetContext {
    std::wstring folder;  // ends in a backslash
    bool refused = false;
    DWORD error = NO_ERROR;
};

// SetupIterateCabinetW calls this for each notification. FILEOP_DOIT extracts the member to
// FullTargetName and FILEOP_ABORT stops the iteration; for the extracted and new-cabinet notices,
// a nonzero error code is returned.
UINT CALLBACK CabinetCallback(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR /*param2*/) {
    auto* cabinet = static_cast<CabinetContext*>(context);
    switch (notification) {
        case SPFILENOTIFY_FILEINCABINET: {
            auto* info = reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
            std::wstring name = info->NameInCabinet ? info->NameInCabinet : L"";
            if (!IsSafeRelativeName(name)) {
                WriteLog(ErrorLog, L"Cabinet member %s would be written outside %s", name.c_str(), cabinet->folder.c_str());
                cabinet->refused = true;
                info->Win32Error = ERROR_INVALID_NAME;
                return FILEOP_ABORT;
            }
            // Once the name has passed the check, forward slashes become backslashes, so the
            // target path and the folder chain built from it use one kind of separator.
            for (auto& c : name) {
                if (c == L'/') c = L'\\';
            }
            std::wstring target = cabinet->folder + name;
            // FullTargetName holds MAX_PATH characters, so a longer target is refused before
            // wcscpy_s runs; the parent folders of a nested member are created before the member
            // is written.
            if (target.size() >= MAX_PATH || !CreateFolderChain(FolderOf(target))) {
                // GetLastError is read only on the folder branch, where CreateFolderChain is what
                // failed.
                cabinet->error = target.size() >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : ::GetLastError();
                info->Win32Error = cabinet->error;
                return FILEOP_ABORT;
            }
            wcscpy_s(info->FullTargetName, MAX_PATH, target.c_str());
            return FILEOP_DOIT;
        }
        case SPFILENOTIFY_FILEEXTRACTED: {
            auto* paths = reinterpret_cast<FILEPATHS_W*>(param1);
            // An error on one member is copied into the context, so ExtractCabinet fails on it
            // even when the iteration call itself reports success.
            if (paths->Win32Error != NO_ERROR) cabinet->error = paths->Win32Error;
            return paths->Win32Error;
        }
        case SPFILENOTIFY_NEEDNEWCABINET:
            // A tool is one cabinet; a set spanning several cannot be completed.
            cabinet->error = ERROR_FILE_NOT_FOUND;
            return ERROR_FILE_NOT_FOUND;
        default:
            return NO_ERROR;
    }
}

}  // namespace

bool IsToolAddressEntry(const std::wstring& entry) {
    // Read as ParseToolEntry reads it: blanks around the prefix and the address do not count.
    std::wstring command = Trim(entry);
    // A "~5" prefix is dropped up to the first space; a "~" word with nothing after it can name no
    // address.
    if (!command.empty() && command[0] == L'~') {
        size_t space = command.find(L' ');
        if (space == std::wstring::npos) return false;
        command = Trim(std::wstring_view(command).substr(space));
    }
    core::StripView64Prefix(command);
    return StartsWithNoCase(command, L"http://") || StartsWithNoCase(command, L"https://");
}

std::wstring ToolFileName(const std::wstring& address) {
    size_t slash = address.find_last_of(L'/');
    std::wstring name = slash == std::wstring::npos ? address : address.substr(slash + 1);
    if (name.empty() || name[0] == L'.' || name.find_first_of(L"\\:*?\"<>|") != std::wstring::npos) return std::wstring();
    return name;
}

bool ParseToolEntry(const std::wstring& entry, ToolDownloadRecord& record) {
    std::wstring rest = Trim(entry);
    if (rest.empty()) return false;
    ToolDownloadRecord parsed;
    if (rest[0] == L'~') {
        // The time-out prefix is the first word; the rest keeps its leading blank, which TakeWord
        // then trims.
        size_t space = rest.find(L' ');
        parsed.timeoutPrefix = rest.substr(0, space);
        rest = space == std::wstring::npos ? std::wstring() : rest.substr(space);
        // The command this entry becomes must carry a prefix the command runner accepts.
        DWORD timeoutMs = 0;
        std::wstring command;
        // SplitTimeoutPrefix wants a whole command, so it gets the prefix followed by the
        // placeholder " x"; only its verdict is used, and the minutes and command it yields are
        // thrown away.
        if (!SplitTimeoutPrefix(parsed.timeoutPrefix + L" x", timeoutMs, command)) return false;
    }
    parsed.address = TakeWord(rest);
    // StripView64Prefix both removes the mark and reports it, so the address kept afterwards
    // begins with its scheme.
    parsed.redirectionOff = core::StripView64Prefix(parsed.address);
    if (!StartsWithNoCase(parsed.address, L"http://") && !StartsWithNoCase(parsed.address, L"https://")) return false;
    size_t dot = parsed.address.find_last_of(L'.');
    if (dot == std::wstring::npos) return false;
    std::wstring extension = parsed.address.substr(dot + 1);
    if (EqualsNoCase(extension, L"exe")) {
        parsed.kind = kToolExecutable;
    } else if (EqualsNoCase(extension, L"cab")) {
        parsed.kind = kToolCabinet;
    } else {
        return false;
    }
    if (ToolFileName(parsed.address).empty()) return false;
    if (parsed.kind == kToolCabinet) {
        // Only a cabinet takes a second word, the program inside it; for an executable every
        // remaining word is an argument.
        parsed.cabExecutable = TakeWord(rest);
        if (parsed.cabExecutable.empty()) return false;
    }
    parsed.arguments = Trim(rest);
    // record is assigned only on success, so every refusal leaves the caller's record untouched.
    record = std::move(parsed);
    return true;
}

bool ExtractCabinet(const std::wstring& cabinet, const std::wstring& folder) {
    CabinetContext context;
    context.folder = folder;
    // The callback builds each target by plain concatenation, so the folder must end in a
    // backslash.
    if (!context.folder.empty() && context.folder.back() != L'\\') context.folder += L'\\';
    // A folder left from an older cabinet of the same name must not mix its files into this one.
    DeleteFolderTree(context.folder);
    if (!CreateFolderChain(context.folder)) {
        WriteLog(ErrorLog, L"Failed to create %s Error %lu", context.folder.c_str(), ::GetLastError());
        return false;
    }
    BOOL iterated = ::SetupIterateCabinetW(cabinet.c_str(), 0, &CabinetCallback, &context);
    // When the iteration call itself fails, GetLastError is read at once, before WriteLog runs.
    DWORD error = iterated ? context.error : ::GetLastError();
    if (!iterated || context.refused || context.error != NO_ERROR) {
        WriteLog(ErrorLog, L"Failed to extract %s into %s Error %lu", cabinet.c_str(), context.folder.c_str(),
                 error != NO_ERROR ? error : context.error);
        // The partly filled folder is removed, so a later run never finds half of a cabinet beside
        // the cached file.
        DeleteFolderTree(context.folder);
        return false;
    }
    return true;
}

// An executable needs no preparation: the checked file is the one that runs.
bool CExecutableTool::Prepare(const std::wstring& /*localFile*/) { return true; }

std::wstring CExecutableTool::BuildCommand(const ToolDownloadRecord& record, const std::wstring& cacheFolder,
                                         const std::wstring& fileName) {
    return JoinCommand(record, cacheFolder + fileName);
}

// "C:\cache\t.cab" is unpacked into "C:\cache\t", the folder BuildCommand later looks in.
bool CCabinetTool::Prepare(const std::wstring& localFile) { return ExtractCabinet(localFile, WithoutExtension(localFile)); }

std::wstring CCabinetTool::BuildCommand(const ToolDownloadRecord& record, const std::wstring& cacheFolder,
                                         const std::wstring& fileName) {
    // With cacheFolder "C:\cache\", fileName "t.cab" and cabExecutable "bin\run.exe", the program
    // is "C:\cache\t\bin\run.exe".
    std::wstring program = WithoutExtension(cacheFolder + fileName) + L"\\" + record.cabExecutable;
    return JoinCommand(record, program);
}

std::unique_ptr<CToolPreparer> CreateToolPreparer(int kind) {
    // Any kind other than the two known ones gives null, which PrepareToolOrSayWhy turns into a
    // refusal.
    switch (kind) {
        case kToolExecutable: return std::make_unique<CExecutableTool>();
        case kToolCabinet: return std::make_unique<CCabinetTool>();
        default: return nullptr;
    }
}

std::wstring HttpsToolAddress(const std::wstring& address) {
    if (StartsWithNoCase(address, L"https://")) return L"https://" + address.substr(8);
    if (!StartsWithNoCase(address, L"http://")) return address;
    std::wstring rest = address.substr(7);
    // Port 80 is plain HTTP's own; over HTTPS the address means 443. Any other port stays.
    size_t authorityEnd = rest.find_first_of(L"/?#");
    if (authorityEnd == std::wstring::npos) authorityEnd = rest.size();
    if (authorityEnd >= 3 && rest.compare(authorityEnd - 3, 3, L":80") == 0) rest.erase(authorityEnd - 3, 3);
    return L"https://" + rest;
}

namespace {

// Does the whole preparation and reports a failure only through refusal; logging is left to
// PrepareTool. The steps are parse, create the cache folder, fetch the checksum, hold and check a
// cached or fetched file, prepare, hold the unpacked program, and build the command. commandLine
// and holds are written only at the very end, after every step has succeeded.
bool PrepareToolOrSayWhy(const std::wstring& entry, const std::wstring& cacheFolder, IToolFetcher& fetcher,
                         std::wstring& commandLine, std::wstring& refusal, std::vector<UniqueFile>& holds) {
    ToolDownloadRecord record;
    if (!ParseToolEntry(entry, record)) {
        refusal = Format(L"Tool entry %s refused: not the address of an exe or cab file", entry.c_str());
        return false;
    }
    const std::wstring& address = record.address;
    std::wstring folder = cacheFolder;
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    if (!CreateFolderChain(folder)) {
        refusal = Format(L"Tool %s refused: the download cache %s cannot be created (error %lu)", address.c_str(),
                         folder.c_str(), ::GetLastError());
        return false;
    }
    const std::wstring fileName = ToolFileName(address);
    const std::wstring localPath = folder + fileName;

    // Scripts written for plain HTTP keep working, but only over HTTPS.
    const std::wstring source = HttpsToolAddress(address);
    // ParseToolEntry admits only the two schemes, so this is true exactly for http addresses; it
    // selects the refusal text that names the HTTPS attempt.
    const bool upgraded = !StartsWithNoCase(address, L"https://");
    if (upgraded) WriteLog(InformationLog, L"Tool %s is fetched over HTTPS from %s", address.c_str(), source.c_str());
    auto notOverHttps = [&]() {
        return Format(L"Tool %s refused: it is named by a plain HTTP address and could not be fetched with its checksum over HTTPS from %s",
                      address.c_str(), source.c_str());
    };

    bool checksumFetched = false;
    // The checksum comes first: without a readable published checksum, nothing else is downloaded
    // and a cached copy is not used either.
    std::optional<DWORD> published = FetchPublishedChecksum(fetcher, source, localPath, checksumFetched);
    if (!published) {
        // Three cases: an upgraded address that could not be fetched, an https address with no
        // checksum file, and a checksum file whose text is not one number.
        if (!checksumFetched && upgraded) {
            refusal = notOverHttps();
        } else if (!checksumFetched) {
            refusal = Format(L"Tool %s refused: no checksum is published at %s%s", address.c_str(), source.c_str(), kChecksumSuffix);
        } else {
            refusal = Format(L"Tool %s refused: the checksum published at %s%s is not readable", address.c_str(), source.c_str(),
                             kChecksumSuffix);
        }
        return false;
    }
    // The file is held from before its check until the tool has started, so that the file checked
    // is the file that runs: the cache folder is writable by every process of the user.
    UniqueFile hold;
    // A cached copy is used only when it can be held and its checksum matches; otherwise its hold
    // is dropped here, so this process no longer keeps the file open when the fresh download
    // writes over it.
    if (FileExists(localPath)) {
        hold = HoldFile(localPath);
        if (hold && !Matches(*published, localPath)) hold.reset();
    }
    if (hold) {
        WriteLog(InformationLog, L"Using cached %s for %s", localPath.c_str(), address.c_str());
    } else {
        std::wstring error;
        // A fetched file replaces the cached copy at the same localPath; on failure whatever was
        // written there is deleted.
        if (!fetcher.Fetch(source, localPath, error)) {
            ::DeleteFileW(localPath.c_str());
            refusal = upgraded ? notOverHttps()
                               : Format(L"Tool %s refused: it could not be fetched from %s%s%s", address.c_str(), source.c_str(),
                                        error.empty() ? L"" : L" - ", error.c_str());
            return false;
        }
        // Not what the server says it published: corrupted or replaced on the way, never run it.
        hold = HoldFile(localPath);
        // A file that cannot be held is treated like a mismatch: it is released, deleted and
        // refused.
        if (!hold || !Matches(*published, localPath)) {
            hold.reset();
            ::DeleteFileW(localPath.c_str());
            refusal = Format(L"Tool %s refused: its checksum does not match the published one", address.c_str());
            return false;
        }
    }

    std::unique_ptr<CToolPreparer> preparer = CreateToolPreparer(record.kind);
    // An executable's Prepare always succeeds, so this refusal arises only for a cabinet that
    // failed to unpack or for an unknown kind.
    if (!preparer || !preparer->Prepare(localPath)) {
        refusal = Format(L"Tool %s refused: the cabinet could not be unpacked", address.c_str());
        return false;
    }
    // Handles are gathered locally and moved into holds only after every step has succeeded; on
    // any failure they close when held goes out of scope, and holds is left untouched.
    std::vector<UniqueFile> held;
    held.push_back(std::move(hold));
    if (record.kind == kToolCabinet) {
        // The program unpacked from the checked cabinet is held as well.
        const std::wstring program = WithoutExtension(localPath) + L"\\" + record.cabExecutable;
        // ExtractCabinet empties the folder before unpacking, so a program that the cabinet does
        // not contain fails to open here.
        UniqueFile programHold = HoldFile(program);
        if (!programHold) {
            refusal = Format(L"Tool %s refused: %s cannot be opened after unpacking (error %lu)", address.c_str(), program.c_str(),
                             ::GetLastError());
            return false;
        }
        held.push_back(std::move(programHold));
    }
    std::wstring command = preparer->BuildCommand(record, folder, fileName);
    if (command.empty()) {
        refusal = Format(L"Tool %s refused: no command line could be built", address.c_str());
        return false;
    }
    commandLine = std::move(command);
    for (auto& handle : held) holds.push_back(std::move(handle));
    return true;
}

}  // namespace

bool PrepareTool(const std::wstring& entry, const std::wstring& cacheFolder, IToolFetcher& fetcher, std::wstring& commandLine,
                 std::wstring* refusal, std::vector<UniqueFile>* holds) {
    std::wstring reason;
    std::vector<UniqueFile> held;
    bool prepared = PrepareToolOrSayWhy(entry, cacheFolder, fetcher, commandLine, reason, held);
    // Without holds, held is destroyed on return and the handles close, so the file is no longer
    // locked when the caller starts the tool.
    if (prepared && holds) {
        for (auto& handle : held) holds->push_back(std::move(handle));
    }
    // The reason is logged only here, once per failed entry, and refusal is cleared on success.
    if (!prepared) WriteLog(ErrorLog, L"%s", reason.c_str());
    if (refusal) *refusal = prepared ? std::wstring() : reason;
    return prepared;
}

}  // namespace kyr
