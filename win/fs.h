#pragma once
// File-system helpers shared by the subsystems. All paths are UTF-16.
#include <windows.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyr {

// The user's temporary folder as the platform reports it; always ends in a backslash.
std::wstring TempFolder();
// The same folder through the long-path conversion (no 8.3 components); ends in a backslash.
std::wstring LongTempFolder();
// Full path of the running program file.
std::wstring ModuleFilePath(HMODULE module = nullptr);
// Folder part of a path up to and including the last backslash (or slash); empty when none.
std::wstring FolderOf(const std::wstring& path);
// File-name part after the last backslash (or slash).
std::wstring FileNameOf(const std::wstring& path);

bool FileExists(const std::wstring& path);
bool FolderExists(const std::wstring& path);
std::optional<uint64_t> FileSize(const std::wstring& path);
// Creates every missing level of a folder path; an existing folder is accepted.
bool CreateFolderChain(const std::wstring& folder);

// Reads exactly `bytes` from the current position; false on an error or an early end of file
// (then GetLastError is ERROR_HANDLE_EOF).
bool ReadExactly(HANDLE file, void* data, uint64_t bytes);
bool SeekTo(HANDLE file, uint64_t position);

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::wstring& path);
bool WriteWholeFile(const std::wstring& path, const void* data, size_t bytes);
inline bool WriteWholeFile(const std::wstring& path, const std::vector<uint8_t>& data) {
    return WriteWholeFile(path, data.data(), data.size());
}

// A fresh GUID in registry form, "{xxxxxxxx-...}".
std::wstring NewGuidString();

// The image checksum the platform computes for a file (MapFileAndCheckSumW). Empty on failure;
// result, when given, receives the platform's return code (CHECKSUM_SUCCESS or the reason).
std::optional<DWORD> ComputeImageChecksum(const std::wstring& path, DWORD* result = nullptr);

// A directory entry that is a link to a folder (junction, symbolic link): loops over entries
// remove or pass over it, never follow it.
inline bool IsFolderLink(const WIN32_FIND_DATAW& entry) {
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

struct EmptyFolderOptions {
    bool keepTopLevelFiles = false;  // files directly inside the folder stay (folders still go)
    bool skipDotNames = false;       // entries whose names begin with "." stay
};
// Deletes everything inside a folder and keeps the folder. Links to folders are removed, never
// what they point to.
void EmptyFolder(const std::wstring& folder, EmptyFolderOptions options = {});

// Deletes a folder with everything below it. Returns true when the folder is gone.
bool DeleteFolderTree(const std::wstring& folder);

}  // namespace kyr
