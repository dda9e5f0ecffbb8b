/*
 * Wraps the Win32 file calls used across the client in small helpers that signal failure with an
 * empty value, false or a fallback folder instead of throwing. The path helpers work on plain
 * strings and accept either separator. The read and write helpers move data in bounded chunks, so
 * each call's DWORD count fits. The folder-cleanup helpers recurse through DeleteFolderTree and
 * EmptyFolderAt and remove links to folders without entering them.
 */
#include "win/fs.h"

#include <objbase.h>
#include <imagehlp.h>

#include <algorithm>

#include "win/unique_handle.h"

namespace kyr {

std::wstring TempFolder() {
    wchar_t buffer[MAX_PATH + 2] = {};
    DWORD chars = ::GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring path(buffer, chars <= MAX_PATH + 1 ? chars : 0);
    if (path.empty()) return L".\\";
    if (path.back() != L'\\') path += L'\\';
    return path;
}

std::wstring LongTempFolder() {
    std::wstring shortForm = TempFolder();
    std::wstring buffer(260, L'\0');
    DWORD chars = ::GetLongPathNameW(shortForm.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    // When the buffer is too small, the call returns the size it needs, including the terminator.
    // One retry with that size follows, and any further failure keeps the short form.
    if (chars >= buffer.size()) {
        buffer.assign(chars + 1, L'\0');
        chars = ::GetLongPathNameW(shortForm.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    if (chars == 0 || chars >= buffer.size()) return shortForm;
    buffer.resize(chars);
    if (buffer.back() != L'\\') buffer += L'\\';
    return buffer;
}

std::wstring ModuleFilePath(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD chars = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (chars == 0) return {};
        // A count equal to the buffer size means the name was cut off, so the buffer doubles (260,
        // 520, 1040 and so on) and the call is repeated.
        if (chars < buffer.size()) {
            buffer.resize(chars);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring FolderOf(const std::wstring& path) {
    size_t pos = path.find_last_of(L"\\/");
    return pos == std::wstring::npos ? std::wstring() : path.substr(0, pos + 1);
}

std::wstring FileNameOf(const std::wstring& path) {
    size_t pos = path.find_last_of(L"\\/");
    return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

bool FileExists(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<uint64_t> FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // For example, a high part of 1 and a low part of 16 give 4294967312 bytes.
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool CreateFolderChain(const std::wstring& folder) {
    std::wstring path = folder;
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    if (path.empty()) return false;
    if (FolderExists(path)) return true;
    // Create each level from the top; the drive or share root is skipped by starting after it.
    for (size_t pos = path.find_first_of(L"\\/", 3); ; pos = path.find_first_of(L"\\/", pos + 1)) {
        std::wstring level = path.substr(0, pos);
        if (!FolderExists(level) && !::CreateDirectoryW(level.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            if (pos == std::wstring::npos) return false;
        }
        if (pos == std::wstring::npos) break;
    }
    return FolderExists(path);
}

bool ReadExactly(HANDLE file, void* data, uint64_t bytes) {
    auto* p = static_cast<uint8_t*>(data);
    while (bytes > 0) {
        // Reading at most 1 MiB per ReadFile call keeps the count within a DWORD whatever `bytes`
        // is.
        DWORD chunk = static_cast<DWORD>(bytes < (1u << 20) ? bytes : (1u << 20));
        DWORD read = 0;
        if (!::ReadFile(file, p, chunk, &read, nullptr)) return false;
        // A successful read of zero bytes means the end of the file.
        if (read == 0) {
            ::SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        p += read;
        bytes -= read;
    }
    return true;
}

bool SeekTo(HANDLE file, uint64_t position) {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(position);
    return ::SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != FALSE;
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::wstring& path) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return std::nullopt;
    LARGE_INTEGER size{};
    // Files larger than 0x7fffffff bytes are refused, so the size fits both the vector and the
    // DWORD chunk arithmetic.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7fffffff) return std::nullopt;
    std::vector<uint8_t> data(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 24));
        DWORD read = 0;
        if (!::ReadFile(file.get(), data.data() + done, chunk, &read, nullptr)) return std::nullopt;
        // A file that shrinks while it is being read ends the loop, and the vector is then cut to
        // what was actually read.
        if (read == 0) break;
        done += read;
    }
    data.resize(done);
    return data;
}

bool WriteWholeFile(const std::wstring& path, const void* data, size_t bytes) {
    // CREATE_ALWAYS truncates an existing file, and no sharing is allowed while it is written. A
    // short write counts as a failure.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes, 1u << 24));
        DWORD written = 0;
        if (!::WriteFile(file.get(), p, chunk, &written, nullptr) || written != chunk) return false;
        p += written;
        bytes -= written;
    }
    return true;
}

std::wstring NewGuidString() {
    GUID guid{};
    ::CoCreateGuid(&guid);
    wchar_t text[64] = {};
    ::StringFromGUID2(guid, text, 64);
    return text;
}

std::optional<DWORD> ComputeImageChecksum(const std::wstring& path, DWORD* result) {
    DWORD headerSum = 0;
    DWORD checkSum = 0;
    std::wstring copy = path;  // the platform's prototype is not const-correct
    DWORD status = ::MapFileAndCheckSumW(copy.data(), &headerSum, &checkSum);
    // The status is reported before the check, so a caller sees the reason on failure too.
    if (result) *result = status;
    if (status != CHECKSUM_SUCCESS) return std::nullopt;
    return checkSum;
}

namespace {

std::wstring WithoutTrailingSeparators(std::wstring folder) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder;
}

void EmptyFolderAt(const std::wstring& base, EmptyFolderOptions options) {
    WIN32_FIND_DATAW data{};
    UniqueFind find(::FindFirstFileW((base + L"\\*").c_str(), &data));
    if (!find) return;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // The options are read only at this level. Deeper levels are emptied through
        // DeleteFolderTree with default options, so dot-named entries and files down there are not
        // kept.
        if (options.skipDotNames && !name.empty() && name[0] == L'.') continue;
        std::wstring path = base + L"\\" + name;
        if (IsFolderLink(data)) {
            ::RemoveDirectoryW(path.c_str());  // a link: remove the link, never what it points to
        } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            DeleteFolderTree(path);
        } else if (!options.keepTopLevelFiles) {
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(path.c_str());
        }
    } while (::FindNextFileW(find.get(), &data));
}

}  // namespace

void EmptyFolder(const std::wstring& folder, EmptyFolderOptions options) {
    std::wstring base = WithoutTrailingSeparators(folder);
    if (!base.empty()) EmptyFolderAt(base, options);
}

bool DeleteFolderTree(const std::wstring& folder) {
    std::wstring base = WithoutTrailingSeparators(folder);
    if (base.empty()) return false;
    // The contents go first because RemoveDirectoryW removes only an empty folder.
    EmptyFolderAt(base, {});
    ::RemoveDirectoryW(base.c_str());
    // A folder that never existed also counts as gone.
    return !FolderExists(base);
}

}  // namespace kyr
