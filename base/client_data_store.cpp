/*
 * Unpacks a store resource from an executable into a hidden temporary file and serves its entries
 * from there. Open loads the source file for its resources only, copies the named RCDATA resource
 * to a file named by a fresh GUID and this process's id, optionally gunzips it into a second such
 * file, then opens the result with no sharing and reads the directory at its end through the core
 * parser. ReadEntry, ReadText, ReadNarrowText and ExtractToTemp stream an entry's bytes into a
 * sink under m_readLock, the same lock Close takes before it releases the file and deletes it.
 * RemoveStaleStoreFiles deletes store files whose owning process no longer runs.
 */
#include "base/client_data_store.h"

#include <zlib.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "core/client_store.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// The directory cap: 64 << 20 = 67,108,864 bytes.
constexpr uint64_t kMaxDirectoryBytes = 64u << 20;

// Each wchar_t unit becomes one char16_t unit and back; wchar_t is 16 bits on Windows, so the
// round trip loses nothing.
std::u16string ToU16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }
std::wstring FromU16(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// The unpacked store files are named by a fresh GUID followed by the id of the process that made
// them: "{GUID}.<process id>.kyrstore". A process that is killed cannot delete its own, and the id
// lets the next start tell those from the files of a client that still runs.
constexpr wchar_t kStoreFileExtension[] = L".kyrstore";

// The temp folder text is joined without a separator, so a name comes out as
// "{GUID}.4242.kyrstore" for process 4242.
std::wstring NewStoreFilePath() {
    return TempFolder() + NewGuidString() + Format(L".%lu", ::GetCurrentProcessId()) + kStoreFileExtension;
}

// The registry form: 38 characters, braces at 0 and 37, dashes at 9, 14, 19 and 24 (groups of
// 8-4-4-4-12), hex digits everywhere else.
bool IsRegistryGuid(std::wstring_view text) {
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const wchar_t c = text[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c != L'-' : !std::iswxdigit(c)) return false;
    }
    return true;
}

// The process id in a store file's name, or none when the name is not one of a store file.
std::optional<DWORD> StoreFileOwner(const std::wstring& name) {
    // std::size counts the terminator, so this is the extension's length without it. The shortest
    // name accepted is the 38-character GUID, a dot and at least one digit ahead of the extension.
    const size_t extension = std::size(kStoreFileExtension) - 1;
    if (name.size() < 38 + 2 + extension || !IsRegistryGuid(std::wstring_view(name).substr(0, 38)) || name[38] != L'.' ||
        !EqualsNoCase(std::wstring_view(name).substr(name.size() - extension), kStoreFileExtension)) {
        return std::nullopt;
    }
    // The digits between the dot at index 38 and the extension, e.g. "4242". Ten digits at most,
    // because 4294967295 has ten; a ten-digit value above that is caught after the loop, and
    // uint64_t cannot overflow over ten digits.
    const std::wstring digits = name.substr(39, name.size() - extension - 39);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    uint64_t id = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') return std::nullopt;
        id = id * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (id > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<DWORD>(id);
}

// Whether the process still runs; a process that cannot be asked (another user's) counts as running.
bool ProcessRuns(DWORD id) {
    // This process's own files always count as running, so they are never removed.
    if (id == ::GetCurrentProcessId()) return true;
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
    // OpenProcess fails with ERROR_INVALID_PARAMETER when no process has the id; any other
    // failure, such as access denied, counts as running so the file stays.
    if (!process) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    // The handle is signalled once the process has exited; a zero time-out that expires means it
    // still runs.
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// An empty path does nothing, which lets a guard with a cleared path skip deletion. Attributes are
// reset first because the store files are created hidden; failures are ignored.
void DeleteTempFile(const std::wstring& path) {
    if (path.empty()) return;
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path.c_str());
}

// Deletes the file it names when it goes out of scope, unless the path was cleared.
struct TempFileGuard {
    std::wstring path;
    TempFileGuard() = default;
    explicit TempFileGuard(std::wstring p) : path(std::move(p)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() { DeleteTempFile(path); }
};

// WriteFile takes a DWORD count, so data goes out in chunks of at most 1 MiB: 2.5 MiB is written
// as 1, 1 and 0.5 MiB. A short write counts as failure.
bool WriteAll(HANDLE file, const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes, 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file, p, chunk, &written, nullptr) || written != chunk) return false;
        p += chunk;
        bytes -= chunk;
    }
    return true;
}


// Decompresses a gzip file into outputPath in blocks of kStoreBlockBytes. An existing output file
// is opened and truncated, so it keeps its attributes. Data that is not a gzip stream (which
// zlib's reader would copy through unchanged) is refused.
bool DecompressGzipFile(const std::wstring& gzipPath, const std::wstring& outputPath, std::wstring& reason) {
    // The block size is passed to gzread, which takes an unsigned length and returns an int.
    std::vector<uint8_t> block(kStoreBlockBytes);
    gzFile input = ::gzopen_w(gzipPath.c_str(), "rb");
    if (!input) {
        reason = L"cannot open the compressed file";
        return false;
    }
    // OPEN_ALWAYS followed by SetEndOfFile at position 0 truncates an existing file in place.
    UniqueFile output(::CreateFileW(outputPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output || !::SetEndOfFile(output.get())) {
        reason = L"cannot create the output file: " + Win32ErrorText(::GetLastError());
        ::gzclose(input);
        return false;
    }
    bool ok = true;
    bool first = true;
    for (;;) {
        // gzread returns the bytes produced, 0 at the end of the data and a negative value on
        // error.
        int read = ::gzread(input, block.data(), kStoreBlockBytes);
        if (read < 0) {
            int code = Z_OK;
            const char* message = ::gzerror(input, &code);
            reason = L"damaged gzip stream: " + Utf8ToWide(message ? message : "");
            ok = false;
            break;
        }
        // gzdirect turns true when no gzip header was found and the input is being copied through;
        // checking the first non-empty read is enough.
        if (first && read > 0 && ::gzdirect(input)) {
            reason = L"the data is not a gzip stream";
            ok = false;
            break;
        }
        first = false;
        if (read == 0) break;
        if (!WriteAll(output.get(), block.data(), static_cast<size_t>(read))) {
            reason = L"cannot write the output file: " + Win32ErrorText(::GetLastError());
            ok = false;
            break;
        }
    }
    // gzclose reports a stream that ended in the middle of a member.
    int closed = ::gzclose(input);
    // Z_BUF_ERROR from gzclose means the last read stopped inside a gzip member.
    if (ok && closed != Z_OK) {
        reason = closed == Z_BUF_ERROR ? L"truncated gzip stream" : L"damaged gzip stream";
        ok = false;
    }
    return ok;
}

}  // namespace

// Appends every byte and never refuses.
bool CMemoryEntrySink::Write(const void* bytes, DWORD count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    m_data.insert(m_data.end(), p, p + count);
    return true;
}

// A short write returns false, which stops ReadEntryLocked.
bool CFileEntrySink::Write(const void* bytes, DWORD count) {
    DWORD written = 0;
    return ::WriteFile(m_file, bytes, count, &written, nullptr) && written == count;
}

ClientDataStore::ClientDataStore(std::wstring storeName) : m_storeName(std::move(storeName)) {}

ClientDataStore::~ClientDataStore() { Close(); }

// Takes the read lock so the file is not released under a running read. A second call finds an
// empty path and no handle, so it does nothing more.
void ClientDataStore::Close() {
    std::lock_guard<std::mutex> lock(m_readLock);
    m_file.reset();
    DeleteTempFile(m_path);
    m_path.clear();
    m_entries.clear();
}

namespace {

// GetFullPathNameW returns the needed size including the terminator when the buffer is too small,
// and the length without it on success. For a 300-character result it first returns 301 (above
// 260), the buffer grows to 301, and the second call returns 300.
std::wstring FullPathOf(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        DWORD chars = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (chars == 0) return path;  // the load below reports what is wrong with it
        if (chars < full.size()) {
            full.resize(chars);
            return full;
        }
        full.resize(chars);
    }
}

}  // namespace

// Closing first means a failed open leaves no store. Exceptions such as bad_alloc are logged, and
// the final Close deletes any file already handed to m_path.
bool ClientDataStore::Open(const std::wstring& sourcePath, bool decompress) {
    Close();
    try {
        return OpenClosed(sourcePath, decompress);
    } catch (const std::exception& e) {
        WriteLog(ErrorLog, L"ClientDataStore::Open failed: %s", Utf8ToWide(e.what()).c_str());
    } catch (...) {
        WriteLog(ErrorLog, L"ClientDataStore::Open failed: unknown exception");
    }
    Close();
    return false;
}

bool ClientDataStore::OpenClosed(const std::wstring& sourcePath, bool decompress) {
    // A relative path names a file from the current folder, as the configuration reads it. The
    // loader is given the full path: it would look for a relative name only in the system folder,
    // the one place start-up leaves in its search.
    const std::wstring source = sourcePath.empty() ? ModuleFilePath() : FullPathOf(sourcePath);

    // The resource bytes, from the source file loaded for its resources only.
    UniqueHModule module(::LoadLibraryExW(source.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    if (!module) {
        WriteLog(ErrorLog, L"ClientDataStore::Open cannot load %s for its resources: %s", source.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    // Looks up the resource named m_storeName of type RT_RCDATA (10).
    HRSRC resource = ::FindResourceW(module.get(), m_storeName.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    HGLOBAL loaded = resource ? ::LoadResource(module.get(), resource) : nullptr;
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    const DWORD resourceBytes = resource ? ::SizeofResource(module.get(), resource) : 0;
    // Only the locked pointer is tested; the logged error is whatever the last failing call left.
    if (!bytes) {
        WriteLog(ErrorLog, L"ClientDataStore::Open no store resource %s in %s: %s", m_storeName.c_str(), source.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        return false;
    }

    // Copy it to a hidden temporary file named by a fresh GUID and this process's id. The guards
    // delete the temporary files on every way out, until the store file is handed to m_path (and
    // so to Close).
    TempFileGuard resourceFile{NewStoreFilePath()};
    {
        // CREATE_NEW never overwrites an existing file of the same name.
        UniqueFile file(::CreateFileW(resourceFile.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                                      nullptr));
        if (!file) {
            WriteLog(ErrorLog, L"ClientDataStore::Open cannot create %s: %s", resourceFile.path.c_str(),
                     Win32ErrorText(::GetLastError()).c_str());
            // The path is cleared so the guard never deletes a file this call did not create.
            resourceFile.path.clear();
            return false;
        }
        if (!WriteAll(file.get(), bytes, resourceBytes)) {
            WriteLog(ErrorLog, L"ClientDataStore::Open cannot write %s: %s", resourceFile.path.c_str(),
                     Win32ErrorText(::GetLastError()).c_str());
            return false;
        }
    }
    // The resource bytes point into the loaded module, so it is released only after the copy has
    // been written.
    module.reset();

    TempFileGuard storeFile;
    // When compressed, the gunzipped copy goes into a second temporary file, and on failure both
    // guards delete their files.
    if (decompress) {
        storeFile.path = NewStoreFilePath();
        std::wstring reason;
        if (!DecompressGzipFile(resourceFile.path, storeFile.path, reason)) {
            WriteLog(ErrorLog, L"ClientDataStore::Open cannot decompress the store resource of %s: %s", source.c_str(),
                     reason.c_str());
            return false;
        }
    } else {
        // Otherwise the copied resource itself becomes the store file, and the swap leaves
        // resourceFile.path empty.
        std::swap(storeFile.path, resourceFile.path);
    }
    // Removes the compressed copy after decompression; after the swap the path is empty and
    // nothing is deleted.
    DeleteTempFile(resourceFile.path);
    resourceFile.path.clear();

    // Moving the path into m_path disarms the guard; from here on Close owns the deletion.
    const std::wstring storePath = std::exchange(storeFile.path, std::wstring());
    m_path = storePath;
    // Share mode 0 keeps every other opener out while the store is open.
    m_file.reset(::CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_file) {
        WriteLog(ErrorLog, L"ClientDataStore::Open cannot open the store file %s: %s", m_path.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        Close();
        return false;
    }
    if (!ReadDirectory()) {
        Close();
        return false;
    }
    WriteLog(InformationLog, L"ClientDataStore::Open loaded %u entries from %s", static_cast<unsigned>(m_entries.size()),
             source.c_str());
    return true;
}

// The file ends with a count field of kStoreCountBytes, preceded by count * kStoreEntryBytes of
// directory. A file too short for the count, or a directory that does not fit, leaves the
// directory empty, and the parser then judges that count and file size.
bool ClientDataStore::ReadDirectory() {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(m_file.get(), &size)) {
        WriteLog(ErrorLog, L"ClientDataStore::Open cannot size the store file: %s", Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    const uint64_t fileBytes = static_cast<uint64_t>(size.QuadPart);
    std::string error;
    std::vector<core::StoreEntry> parsed;
    uint8_t countBytes[core::kStoreCountBytes] = {};
    uint32_t count = 0;
    std::vector<uint8_t> directory;
    if (fileBytes >= core::kStoreCountBytes) {
        if (!SeekTo(m_file.get(), fileBytes - core::kStoreCountBytes) ||
            !ReadExactly(m_file.get(), countBytes, sizeof(countBytes))) {
            WriteLog(ErrorLog, L"ClientDataStore::Open cannot read the entry count: %s", Win32ErrorText(::GetLastError()).c_str());
            return false;
        }
        count = core::ReadStoreCount(countBytes);
        // A 32-bit count times the entry size cannot overflow 64 bits.
        const uint64_t directoryBytes = static_cast<uint64_t>(count) * core::kStoreEntryBytes;
        // Stores hold tens of entries; a directory of hundreds of thousands is refused rather than
        // read into the memory of a 32-bit process.
        if (count != 0 && directoryBytes + core::kStoreCountBytes <= fileBytes && directoryBytes > kMaxDirectoryBytes) {
            WriteLog(ErrorLog, L"ClientDataStore::Open the directory of %s is too large (%u entries)", m_path.c_str(), count);
            return false;
        }
        if (count != 0 && directoryBytes + core::kStoreCountBytes <= fileBytes) {
            directory.resize(static_cast<size_t>(directoryBytes));
            if (!SeekTo(m_file.get(), fileBytes - core::kStoreCountBytes - directoryBytes) ||
                !ReadExactly(m_file.get(), directory.data(), static_cast<DWORD>(directoryBytes))) {
                WriteLog(ErrorLog, L"ClientDataStore::Open cannot read the directory: %s", Win32ErrorText(::GetLastError()).c_str());
                return false;
            }
        }
    }
    if (!core::ParseStoreDirectory(directory.empty() ? nullptr : directory.data(), count, fileBytes, parsed, error)) {
        WriteLog(ErrorLog, L"ClientDataStore::Open invalid store file %s (%I64u bytes): %s", m_path.c_str(), fileBytes,
                 Utf8ToWide(error).c_str());
        return false;
    }
    m_entries.clear();
    m_entries.reserve(parsed.size());
    // The parsed entries are copied with their names widened.
    for (const core::StoreEntry& entry : parsed) m_entries.push_back({FromU16(entry.name), entry.size, entry.offset});
    return true;
}

// A linear search ignoring case; when names differ only in case, the first entry wins.
const ClientStoreEntry* ClientDataStore::Find(const std::wstring& name) const {
    for (const ClientStoreEntry& entry : m_entries) {
        if (EqualsNoCase(entry.name, name)) return &entry;
    }
    return nullptr;
}

// The lock is held across Find and the read, so Close cannot clear m_entries or the file while the
// entry is still in use.
bool ClientDataStore::ReadEntry(const std::wstring& name, CEntrySink& sink) {
    std::lock_guard<std::mutex> lock(m_readLock);
    if (!m_file) {
        WriteLog(ErrorLog, L"ClientDataStore::ReadEntry %s: the store is not open", name.c_str());
        return false;
    }
    const ClientStoreEntry* entry = Find(name);
    if (!entry) {
        WriteLog(ErrorLog, L"ClientDataStore::ReadEntry no entry %s in the store", name.c_str());
        return false;
    }
    return ReadEntryLocked(*entry, sink);
}

// The caller holds m_readLock. The entry is read in blocks of kStoreBlockBytes, so one 2.5 blocks
// long takes two full reads and a half block; a sink's refusal stops the loop.
bool ClientDataStore::ReadEntryLocked(const ClientStoreEntry& entry, CEntrySink& sink) {
    if (!SeekTo(m_file.get(), entry.offset)) {
        WriteLog(ErrorLog, L"ClientDataStore::ReadEntry cannot seek to %s: %s", entry.name.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    std::vector<uint8_t> block(kStoreBlockBytes);
    uint32_t remaining = entry.size;
    while (remaining > 0) {
        DWORD want = std::min<DWORD>(remaining, kStoreBlockBytes);
        if (!ReadExactly(m_file.get(), block.data(), want)) {
            WriteLog(ErrorLog, L"ClientDataStore::ReadEntry cannot read %s: %s", entry.name.c_str(),
                     Win32ErrorText(::GetLastError()).c_str());
            return false;
        }
        if (!sink.Write(block.data(), want)) {
            WriteLog(ErrorLog, L"ClientDataStore::ReadEntry the receiver of %s refused its data", entry.name.c_str());
            return false;
        }
        remaining -= want;
    }
    return true;
}

// An EF BB BF prefix means UTF-8 after it. Anything else is taken as UTF-16LE, with an FF FE
// prefix skipped. An odd last byte is dropped: five bytes with no BOM give two characters.
std::optional<std::wstring> ClientDataStore::ReadText(const std::wstring& name) {
    CMemoryEntrySink sink;
    if (!ReadEntry(name, sink)) return std::nullopt;
    const std::vector<uint8_t>& data = sink.Data();
    if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data.data()) + 3, data.size() - 3));
    }
    size_t pos = (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) ? 2 : 0;
    std::wstring text;
    text.reserve((data.size() - pos) / 2);
    for (; pos + 1 < data.size(); pos += 2) text.push_back(static_cast<wchar_t>(data[pos] | (data[pos + 1] << 8)));
    return text;
}

// Converted from the ANSI code page, with no BOM handling.
std::optional<std::wstring> ClientDataStore::ReadNarrowText(const std::wstring& name) {
    CMemoryEntrySink sink;
    if (!ReadEntry(name, sink)) return std::nullopt;
    const std::vector<uint8_t>& data = sink.Data();
    return AnsiToWide(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), CP_ACP);
}

// The name is checked before it is joined to the temp folder, outside the lock.
std::optional<std::wstring> ClientDataStore::ExtractToTemp(const std::wstring& name) {
    if (!core::IsPlainStoreFileName(ToU16(name))) {
        WriteLog(ErrorLog, L"ClientDataStore::ExtractToTemp refuses the entry name \"%s\": not a plain file name", name.c_str());
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m_readLock);
    if (!m_file) {
        WriteLog(ErrorLog, L"ClientDataStore::ExtractToTemp %s: the store is not open", name.c_str());
        return std::nullopt;
    }
    const ClientStoreEntry* entry = Find(name);
    if (!entry) {
        WriteLog(ErrorLog, L"ClientDataStore::ExtractToTemp no entry %s in the store", name.c_str());
        return std::nullopt;
    }
    // The target takes the name as asked for, which matched the entry's name ignoring case.
    const std::wstring target = TempFolder() + name;
    // OPEN_ALWAYS reuses an existing file; after success GetLastError reports ERROR_ALREADY_EXISTS
    // if it was already there.
    UniqueFile file(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        WriteLog(ErrorLog, L"ClientDataStore::ExtractToTemp cannot create %s: %s", target.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        return std::nullopt;
    }
    // Read straight after CreateFileW, before any other call can change the last error.
    const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    CFileEntrySink sink(file.get());
    // An older, longer file of the same name is cut to the entry's length.
    if (!ReadEntryLocked(*entry, sink) || !::SetEndOfFile(file.get())) {
        WriteLog(ErrorLog, L"ClientDataStore::ExtractToTemp cannot write %s: %s", target.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        file.reset();
        // Only a file this call created is deleted; an existing one is left as the failed write
        // left it.
        if (created) ::DeleteFileW(target.c_str());
        return std::nullopt;
    }
    return target;
}

// Walks the *.kyrstore files in the temp folder. StoreFileOwner rejects any name that does not
// match the store naming, and files of processes that run or cannot be asked are kept.
void RemoveStaleStoreFiles() {
    const std::wstring folder = TempFolder();
    WIN32_FIND_DATAW data{};
    UniqueFind find(::FindFirstFileW((folder + L"*" + kStoreFileExtension).c_str(), &data));
    if (!find) return;
    do {
        // A link put here would have its target's attributes changed and the target deleted.
        if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const std::wstring name = data.cFileName;
        const std::optional<DWORD> owner = StoreFileOwner(name);
        // Skips names that are not store file names and files whose owner still runs.
        if (!owner || ProcessRuns(*owner)) continue;
        // A file still open elsewhere cannot be deleted and simply stays.
        ::SetFileAttributesW((folder + name).c_str(), FILE_ATTRIBUTE_NORMAL);
        if (::DeleteFileW((folder + name).c_str())) {
            WriteLog(InformationLog, L"Removed the client data store %s left by process %lu, which no longer runs",
                     name.c_str(), static_cast<unsigned long>(*owner));
        } else {
            WriteLog(WarningLog, L"The client data store %s left by process %lu cannot be removed: %s", name.c_str(),
                     static_cast<unsigned long>(*owner), Win32ErrorText(::GetLastError()).c_str());
        }
    } while (::FindNextFileW(find.get(), &data));
}

}  // namespace kyr
