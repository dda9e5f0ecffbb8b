#include "collect/tool_download.h"

#include <imagehlp.h>
#include <setupapi.h>
#include <wininet.h>

#include <vector>

#include "app/log.h"
#include "collect/collection_base.h"
#include "collect/execute_collect.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

constexpr DWORD kReadPieceBytes = 10240;
constexpr wchar_t kReadFailed[] = L"Failed to download External EXE/CAB";
constexpr wchar_t kWriteFailed[] = L"Failed to write downloaded data";
constexpr wchar_t kChecksumSuffix[] = L".chksum";

bool StartsWithNoCase(std::wstring_view text, const wchar_t* prefix) {
    size_t length = wcslen(prefix);
    return text.size() >= length && EqualsNoCase(text.substr(0, length), prefix);
}

// Takes the next word (up to a space) off the front of text, which is trimmed first.
std::wstring TakeWord(std::wstring& text) {
    text = Trim(text);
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

std::wstring JoinCommand(const std::wstring& prefix, const std::wstring& program, const std::wstring& arguments) {
    return Trim(Format(L"%s %s %s", prefix.c_str(), QuoteIfNeeded(program).c_str(), arguments.c_str()));
}

std::wstring WithoutExtension(const std::wstring& path) {
    size_t dot = path.find_last_of(L'.');
    size_t slash = path.find_last_of(L"\\/");
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// The decimal checksum in the text of a ".chksum" file (ANSI or UTF-8 digits, surrounding white
// space allowed); nothing when the text is not one number.
std::optional<DWORD> ParseChecksumText(const std::vector<uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    size_t last = text.find_last_not_of(" \t\r\n");
    uint64_t value = 0;
    for (size_t i = first; i <= last; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<DWORD>(value);
}

// What the server publishes about an address. available is false when no checksum file could be
// fetched; checksum is empty when one was fetched but is not a number (nothing can match it).
struct PublishedChecksum {
    bool available = false;
    std::optional<DWORD> checksum;
};

PublishedChecksum FetchPublishedChecksum(IToolFetcher& fetcher, const std::wstring& address, const std::wstring& localPath) {
    PublishedChecksum published;
    std::wstring path = localPath + kChecksumSuffix;
    std::wstring error;
    if (!fetcher.Fetch(address + kChecksumSuffix, path, error)) {
        ::DeleteFileW(path.c_str());
        return published;
    }
    published.available = true;
    auto bytes = ReadWholeFile(path);
    ::DeleteFileW(path.c_str());
    if (bytes) published.checksum = ParseChecksumText(*bytes);
    if (!published.checksum) WriteLog(WarningLog, L"Unreadable checksum file for %s", address.c_str());
    return published;
}

bool Matches(const PublishedChecksum& published, const std::wstring& path) {
    if (!published.available) return true;
    if (!published.checksum) return false;
    std::optional<DWORD> actual = ComputeImageChecksum(path);
    return actual && *actual == *published.checksum;
}

// Cabinet names come from the downloaded file: keep them inside the extraction folder.
bool IsSafeRelativeName(const std::wstring& name) {
    if (name.empty() || name[0] == L'\\' || name[0] == L'/' || name.find(L':') != std::wstring::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = name.size();
        std::wstring_view part = std::wstring_view(name).substr(start, end - start);
        if (part.empty() || part == L"." || part == L"..") return false;
        start = end + 1;
    }
    return true;
}

struct CabinetContext {
    std::wstring folder;  // ends in a backslash
    bool refused = false;
    DWORD error = NO_ERROR;
};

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
            for (auto& c : name) {
                if (c == L'/') c = L'\\';
            }
            std::wstring target = cabinet->folder + name;
            if (target.size() >= MAX_PATH || !CreateFolderChain(FolderOf(target))) {
                cabinet->error = target.size() >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : ::GetLastError();
                info->Win32Error = cabinet->error;
                return FILEOP_ABORT;
            }
            wcscpy_s(info->FullTargetName, MAX_PATH, target.c_str());
            return FILEOP_DOIT;
        }
        case SPFILENOTIFY_FILEEXTRACTED: {
            auto* paths = reinterpret_cast<FILEPATHS_W*>(param1);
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

bool WriteResponseBody(const BodyReader& read, const std::wstring& targetPath, std::optional<uint64_t> expectedBytes,
                       std::wstring& error, DWORD& errorCode) {
    UniqueFile file(::CreateFileW(targetPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = kWriteFailed;
        errorCode = ::GetLastError();
        return false;
    }
    auto fail = [&](const wchar_t* text, DWORD code) {
        file.reset();
        ::DeleteFileW(targetPath.c_str());  // a partial tool must never be found in the cache later
        error = text;
        errorCode = code;
        return false;
    };
    std::vector<uint8_t> buffer(kReadPieceBytes);
    uint64_t received = 0;
    for (;;) {
        if (CancelRequested()) return fail(kReadFailed, ERROR_CANCELLED);
        DWORD got = 0;
        if (!read(buffer.data(), kReadPieceBytes, got)) return fail(kReadFailed, ::GetLastError());
        if (got == 0) break;
        DWORD written = 0;
        if (!::WriteFile(file.get(), buffer.data(), got, &written, nullptr) || written != got) {
            return fail(kWriteFailed, ::GetLastError());
        }
        received += got;
    }
    // The connection may close early without a read error; the announced length tells.
    if (expectedBytes && received < *expectedBytes) return fail(kReadFailed, ERROR_INTERNET_CONNECTION_ABORTED);
    error.clear();
    errorCode = 0;
    return true;
}

bool CWinInetToolFetcher::Fetch(const std::wstring& url, const std::wstring& targetPath, std::wstring& error) {
    error.clear();
    const bool secure = ToLower(url).find(L"https") != std::wstring::npos;

    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (!::InternetCrackUrlW(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || !parts.lpszHostName ||
        parts.dwHostNameLength == 0 || (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        WriteLog(ErrorLog, L"Not an HTTP address: %s", url.c_str());
        return false;
    }
    std::wstring host = ToLower(std::wstring(parts.lpszHostName, parts.dwHostNameLength));
    std::wstring path = parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : std::wstring();
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    INTERNET_PORT port = parts.nPort;
    if (secure && parts.nScheme == INTERNET_SCHEME_HTTP && port == INTERNET_DEFAULT_HTTP_PORT) port = INTERNET_DEFAULT_HTTPS_PORT;

    UniqueHInternet session(::InternetOpenW(L"WebKYRClient", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!session) {
        WriteLog(ErrorLog, L"InternetOpen failed for %s Error %lu", url.c_str(), ::GetLastError());
        return false;
    }
    UniqueHInternet connection(::InternetConnectW(session.get(), host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection) {
        WriteLog(WarningLog, L"Could not connect to %s for %s Error %lu", host.c_str(), url.c_str(), ::GetLastError());
        return false;
    }
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI;
    if (secure) flags |= INTERNET_FLAG_SECURE;
    UniqueHInternet request(::HttpOpenRequestW(connection.get(), L"GET", path.c_str(), nullptr, nullptr, nullptr, flags, 0));
    if (!request || !::HttpSendRequestW(request.get(), nullptr, 0, nullptr, 0)) {
        WriteLog(WarningLog, L"Request for %s failed Error %lu", url.c_str(), ::GetLastError());
        return false;
    }
    DWORD status = 0;
    DWORD statusBytes = sizeof(status);
    if (!::HttpQueryInfoW(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &statusBytes, nullptr) ||
        status != HTTP_STATUS_OK) {
        WriteLog(WarningLog, L"Request for %s answered %lu", url.c_str(), status);
        return false;
    }
    std::optional<uint64_t> expected;
    wchar_t length[32] = {};
    DWORD lengthBytes = sizeof(length);
    if (::HttpQueryInfoW(request.get(), HTTP_QUERY_CONTENT_LENGTH, length, &lengthBytes, nullptr)) {
        wchar_t* end = nullptr;
        unsigned long long value = wcstoull(length, &end, 10);
        if (end != length && *end == L'\0') expected = value;
    }

    DWORD code = 0;
    HINTERNET handle = request.get();
    BodyReader reader = [handle](void* buffer, DWORD bytes, DWORD& read) {
        return ::InternetReadFile(handle, buffer, bytes, &read) != FALSE;
    };
    if (!WriteResponseBody(reader, targetPath, expected, error, code)) {
        WriteLog(ErrorLog, L"Failed DownLoad:  %s %d", error.c_str(), static_cast<int>(code));
        return false;
    }
    return true;
}

IToolFetcher& DefaultToolFetcher() {
    static CWinInetToolFetcher fetcher;
    return fetcher;
}

bool IsToolAddressEntry(const std::wstring& entry) {
    std::wstring_view command = entry;
    if (!command.empty() && command[0] == L'~') {
        size_t space = command.find(L' ');
        if (space == std::wstring_view::npos) return false;
        command.remove_prefix(space + 1);
    }
    if (command.substr(0, 2) == L"64") command.remove_prefix(2);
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
        size_t space = rest.find(L' ');
        parsed.timeoutPrefix = rest.substr(0, space);
        rest = space == std::wstring::npos ? std::wstring() : rest.substr(space);
        // The command this entry becomes must carry a prefix the command runner accepts.
        DWORD timeoutMs = 0;
        std::wstring command;
        if (!SplitTimeoutPrefix(parsed.timeoutPrefix + L" x", timeoutMs, command)) return false;
    }
    parsed.address = TakeWord(rest);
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
        parsed.cabExecutable = TakeWord(rest);
        if (parsed.cabExecutable.empty()) return false;
    }
    parsed.arguments = Trim(rest);
    record = std::move(parsed);
    return true;
}

std::optional<DWORD> ComputeImageChecksum(const std::wstring& path) {
    DWORD headerSum = 0;
    DWORD checkSum = 0;
    std::wstring copy = path;  // the platform's prototype is not const-correct
    if (::MapFileAndCheckSumW(copy.data(), &headerSum, &checkSum) != CHECKSUM_SUCCESS) return std::nullopt;
    return checkSum;
}

bool ExtractCabinet(const std::wstring& cabinet, const std::wstring& folder) {
    CabinetContext context;
    context.folder = folder;
    if (!context.folder.empty() && context.folder.back() != L'\\') context.folder += L'\\';
    // A folder left from an older cabinet of the same name must not mix its files into this one.
    DeleteFolderTree(context.folder);
    if (!CreateFolderChain(context.folder)) {
        WriteLog(ErrorLog, L"Failed to create %s Error %lu", context.folder.c_str(), ::GetLastError());
        return false;
    }
    BOOL iterated = ::SetupIterateCabinetW(cabinet.c_str(), 0, &CabinetCallback, &context);
    DWORD error = iterated ? context.error : ::GetLastError();
    if (!iterated || context.refused || context.error != NO_ERROR) {
        WriteLog(ErrorLog, L"Failed to extract %s into %s Error %lu", cabinet.c_str(), context.folder.c_str(),
                 error != NO_ERROR ? error : context.error);
        DeleteFolderTree(context.folder);
        return false;
    }
    return true;
}

bool CExtractorExe::Prepare(const std::wstring& /*localFile*/) { return true; }

std::wstring CExtractorExe::BuildCommand(const ToolDownloadRecord& record, const std::wstring& cacheFolder,
                                         const std::wstring& fileName) {
    return JoinCommand(record.timeoutPrefix, cacheFolder + fileName, record.arguments);
}

bool CExtractorCab::Prepare(const std::wstring& localFile) { return ExtractCabinet(localFile, WithoutExtension(localFile)); }

std::wstring CExtractorCab::BuildCommand(const ToolDownloadRecord& record, const std::wstring& cacheFolder,
                                         const std::wstring& fileName) {
    std::wstring program = WithoutExtension(cacheFolder + fileName) + L"\\" + record.cabExecutable;
    return JoinCommand(record.timeoutPrefix, program, record.arguments);
}

std::unique_ptr<CExtractorBase> CreateExtractor(int kind) {
    switch (kind) {
        case kToolExecutable: return std::make_unique<CExtractorExe>();
        case kToolCabinet: return std::make_unique<CExtractorCab>();
        default: return nullptr;
    }
}

bool PrepareTool(const std::wstring& entry, const std::wstring& cacheFolder, IToolFetcher& fetcher, std::wstring& commandLine) {
    ToolDownloadRecord record;
    if (!ParseToolEntry(entry, record)) {
        WriteLog(ErrorLog, L"Not a tool address of an exe or cab file: %s", entry.c_str());
        return false;
    }
    std::wstring folder = cacheFolder;
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    if (!CreateFolderChain(folder)) {
        WriteLog(ErrorLog, L"Failed to create the download cache %s Error %lu", folder.c_str(), ::GetLastError());
        return false;
    }
    const std::wstring fileName = ToolFileName(record.address);
    const std::wstring localPath = folder + fileName;

    PublishedChecksum published = FetchPublishedChecksum(fetcher, record.address, localPath);
    if (FileExists(localPath) && Matches(published, localPath)) {
        WriteLog(InformationLog, L"Using cached %s for %s", localPath.c_str(), record.address.c_str());
    } else {
        std::wstring error;
        if (!fetcher.Fetch(record.address, localPath, error)) {
            ::DeleteFileW(localPath.c_str());
            WriteLog(ErrorLog, L"Failed to fetch %s %s", record.address.c_str(), error.c_str());
            return false;
        }
        // Not what the server says it published: corrupted on the way, never run it.
        if (!Matches(published, localPath)) {
            ::DeleteFileW(localPath.c_str());
            WriteLog(ErrorLog, L"Checksum of %s does not match the published one", record.address.c_str());
            return false;
        }
    }

    std::unique_ptr<CExtractorBase> extractor = CreateExtractor(record.kind);
    if (!extractor || !extractor->Prepare(localPath)) return false;
    std::wstring command = extractor->BuildCommand(record, folder, fileName);
    if (command.empty()) return false;
    commandLine = std::move(command);
    return true;
}

}  // namespace kyr
