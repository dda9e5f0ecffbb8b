/*
 * Copies the data block appended to a program file into a separate file. The last
 * kDataTrailerBytes bytes of the file are parsed as a trailer that gives the block's start and
 * size. The block is read whole into memory and the source is closed. The bytes are then written
 * to the target in chunks of at most 1 MiB. The public entry point wraps this work so that any
 * exception becomes a logged false.
 */
#include "base/data_embedder.h"

#include <windows.h>

#include <cstdint>
#include <vector>

#include "base/log.h"
#include "win/fs.h"
#include "core/data_trailer.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Lets exceptions pass, such as a failed allocation of the block buffer; RetriveData turns them
// into false.
bool RetriveDataUnguarded(const std::wstring& sourcePath, const std::wstring& targetPath) {
    // Read and write sharing allows the open while other handles to the file are open for reading
    // or writing.
    UniqueFile source(::CreateFileW(sourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) {
        WriteLog(ErrorLog, L"CDataEmbedder::RetriveData Failed to open file:%s,ErrorCode %ld", sourcePath.c_str(),
                 static_cast<long>(::GetLastError()));
        return false;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(source.get(), &size)) {
        WriteLog(ErrorLog, L"CDataEmbedder::RetriveData Failed to read complete file:%s,ErrorCode %ld", sourcePath.c_str(),
                 static_cast<long>(::GetLastError()));
        return false;
    }
    const uint64_t fileBytes = static_cast<uint64_t>(size.QuadPart);

    // Most program files carry no block: that is not worth more than an information line.
    uint8_t trailer[core::kDataTrailerBytes] = {};
    std::string error;
    std::optional<core::DataBlock> block;
    // A file shorter than the trailer cannot hold one. ParseDataTrailer also gets the file size,
    // against which it judges the block it reports.
    if (fileBytes >= core::kDataTrailerBytes && SeekTo(source.get(), fileBytes - core::kDataTrailerBytes) &&
        ReadExactly(source.get(), trailer, sizeof(trailer))) {
        block = core::ParseDataTrailer(trailer, fileBytes, error);
    } else {
        error = "the file is too short or cannot be read";
    }
    if (!block) {
        WriteLog(InformationLog, L"CDataEmbedder::RetriveData no data block in %s: %s", sourcePath.c_str(),
                 Utf8ToWide(error).c_str());
        return false;
    }

    // The trailer fits the file, so the size fits in memory terms only if the file did; a 32-bit
    // process still cannot hold more than it can address.
    if (block->size > SIZE_MAX / 2) {
        WriteLog(ErrorLog, L"CDataEmbedder::RetriveData Failed to read complete file:%s,ErrorCode %ld", sourcePath.c_str(),
                 static_cast<long>(ERROR_NOT_ENOUGH_MEMORY));
        return false;
    }
    // The whole block is allocated at once, and this may throw for a large size; the wrapper in
    // RetriveData catches that.
    std::vector<uint8_t> data(static_cast<size_t>(block->size));
    if (!SeekTo(source.get(), block->start) || !ReadExactly(source.get(), data.data(), data.size())) {
        WriteLog(ErrorLog, L"CDataEmbedder::RetriveData Failed to read complete file:%s,ErrorCode %ld", sourcePath.c_str(),
                 static_cast<long>(::GetLastError()));
        return false;
    }
    // The source is closed before the target is opened with share mode 0, so this process's own
    // read handle cannot clash with it when both paths name the same file.
    source.reset();

    UniqueFile target(::CreateFileW(targetPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target) {
        WriteLog(ErrorLog, L"CDataEmbedder::RetriveData Failed to open data file:%s,ErrorCode %ld", targetPath.c_str(),
                 static_cast<long>(::GetLastError()));
        return false;
    }
    const uint8_t* p = data.data();
    size_t remaining = data.size();
    while (remaining > 0) {
        // The block is written in chunks of at most 1 MiB, each of which fits a DWORD. A 2.5 MiB
        // block, for example, goes out as 1 MiB, 1 MiB and 0.5 MiB.
        DWORD chunk = static_cast<DWORD>(remaining < (1u << 20) ? remaining : (1u << 20));
        DWORD written = 0;
        // A short write counts as a failure too. The handle is closed before DeleteFileW, so the
        // partial target can be removed.
        if (!::WriteFile(target.get(), p, chunk, &written, nullptr) || written != chunk) {
            WriteLog(ErrorLog, L"CDataEmbedder::RetriveData Failed to read complete data file:%s,ErrorCode %ld",
                     targetPath.c_str(), static_cast<long>(::GetLastError()));
            target.reset();
            ::DeleteFileW(targetPath.c_str());
            return false;
        }
        p += chunk;
        remaining -= chunk;
    }
    return true;
}

}  // namespace

bool CDataEmbedder::RetriveData(const std::wstring& sourcePath, const std::wstring& targetPath) {
    // The catch takes every exception, so callers see only true or false.
    try {
        return RetriveDataUnguarded(sourcePath, targetPath);
    } catch (...) {
        WriteLog(ErrorLog, L"CDataEmbedder::RetriveData failed, unknown exception,ErrorCode %ld", static_cast<long>(::GetLastError()));
        return false;
    }
}

}  // namespace kyr
