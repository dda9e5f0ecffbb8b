/*
 * Writes gzip-compressed tar archives and reads them back. AddEntry and AddFolderEntry queue files
 * and folders that exist; WritePendingEntries opens a TgzOutput or continues one the caller holds,
 * writes each queued entry's headers, data and padding through Put into a core::GzipWriter, and
 * closes the stream when asked or on failure. TgzOutput collects the compressed bytes, writes them
 * in large pieces and can take their CRC-32. Reading walks the tar stream from zlib with
 * core::WalkTarStream; SinkAdapter converts names and hands each member to a CDecompressCallback,
 * and the file callbacks write members below a target folder after checking where their paths
 * resolve.
 */
#include "result/simple_tgz.h"

#include <zlib.h>

#include <algorithm>

#include "base/log.h"
#include "base/wow64_guard.h"
#include "core/crc32.h"
#include "core/gzip_writer.h"
#include "core/tar_header.h"
#include "win/fs.h"
#include "win/text.h"

namespace kyr {

namespace {

// File data is read and handed to the compressor in blocks of this size; zlib's own buffers
// (reading) are enlarged to match. The bytes in the archive do not depend on either: data padded
// to whole records.
constexpr size_t kReadBlockBytes = 1 << 20;
// Passed to gzbuffer for each file opened through OpenGz.
constexpr unsigned kGzBufferBytes = 256 * 1024;
// The compressed stream goes to disk in writes of about this size.
constexpr size_t kArchiveWriteBytes = 512 * 1024;
// More compressing threads than this gain nothing on the sizes an archive has.
constexpr unsigned kMaxCompressionThreads = 16;
// The whole-file decompression moves the stream in chunks of this size.
constexpr unsigned kDecompressChunkBytes = 10240;
// Extracted data is written to disk in blocks of up to this size.
constexpr size_t kExtractFlushBytes = 256 * 1024;

// zlib's path functions take UTF-16 paths here (gzopen_w), so that archive paths with characters
// outside the ANSI code page still open.
gzFile OpenGz(const std::wstring& path, const char* mode) {
    // The read buffer is enlarged only after a successful open, and before any read, as gzbuffer
    // requires.
    gzFile file = gzopen_w(path.c_str(), mode);
    if (file) gzbuffer(file, kGzBufferBytes);
    return file;
}

// Seconds since 1970 (UTC) of a file time; earlier times come out negative. Converting to local
// time and back through mktime gives the same number except in the hour a clock change repeats,
// so the file time is converted directly.
int64_t UnixSeconds(const FILETIME& time) {
    // Ticks of 100 ns: a time of kEpochTicks + 10000000 gives 1. A negative difference rounds
    // down, so one tick before 1970 gives -1 rather than 0.
    constexpr int64_t kEpochTicks = 116444736000000000LL;  // 1601-01-01 to 1970-01-01 in 100 ns
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    const int64_t since = ticks - kEpochTicks;
    return since >= 0 ? since / 10000000 : -((-since + 9999999) / 10000000);
}

std::wstring WithBackslash(std::wstring folder) {
    // "C:\out" becomes "C:\out\", and an empty folder stays empty.
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder;
}

std::wstring FullPath(const std::wstring& path) {
    // The first call returns the size needed with the terminator; the second returns the length
    // without it.
    DWORD chars = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (chars == 0) return {};
    std::wstring full(chars, L'\0');
    chars = ::GetFullPathNameW(path.c_str(), chars, full.data(), nullptr);
    // A result that does not fit, for example because the current folder changed between the
    // calls, gives an empty path.
    if (chars == 0 || chars >= full.size()) return {};
    full.resize(chars);
    return full;
}

void DeleteCopy(const std::wstring& path) {
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path.c_str());
}

// Feeds the core walker and passes members on with UTF-16 names and '\' separators.
class SinkAdapter : public core::TarEntrySink {
public:
    SinkAdapter(CDecompressCallback& callback, std::vector<std::wstring>& names) : m_callback(callback), m_names(names) {}

    bool Entry(const core::TarEntry& entry) override {
        std::wstring name = entry.nameIsUtf8 ? Utf8ToWide(entry.name) : AnsiToWide(entry.name, CP_THREAD_ACP);
        std::replace(name.begin(), name.end(), L'/', L'\\');
        // Every name is recorded before the callback answers, so m_entryNames also lists members
        // the callback refused.
        m_names.push_back(name);
        return m_callback.Entry(name, entry.size);
    }
    bool Data(const uint8_t* bytes, size_t count) override { return m_callback.Data(bytes, count); }

private:
    CDecompressCallback& m_callback;
    std::vector<std::wstring>& m_names;
};

}  // namespace

// ---- the archive being written ------------------------------------------------------------------

struct TgzOutput {
    std::wstring path;
    UniqueFile file;
    std::vector<uint8_t> buffer;  // compressed bytes not yet written to the file
    DWORD writeError = 0;         // the first failed write, for the log
    std::unique_ptr<core::GzipWriter> gzip;
    bool takeCrc = false;         // fileCrc follows the bytes written to the file
    uint32_t fileCrc = 0;

    bool Flush() {
        // The CRC covers the bytes in the order they go to the file, so after Close fileCrc is
        // that of the whole archive.
        if (takeCrc && !buffer.empty()) fileCrc = core::Crc32(buffer.data(), buffer.size(), fileCrc);
        size_t done = 0;
        while (done < buffer.size()) {
            DWORD written = 0;
            // Writes are capped at 1 GiB so their size fits a DWORD; a zero count is a failure, so
            // the loop cannot spin forever.
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size() - done, 1u << 30));
            if (!::WriteFile(file.get(), buffer.data() + done, chunk, &written, nullptr) || written == 0) {
                writeError = ::GetLastError();
                // On failure the bytes are dropped and writeError stays set, so every later Take
                // fails at once.
                buffer.clear();
                return false;
            }
            done += written;
        }
        buffer.clear();
        return true;
    }

    // Receives the gzip stream on the writing thread.
    bool Take(const uint8_t* bytes, size_t count) {
        if (writeError) return false;
        buffer.insert(buffer.end(), bytes, bytes + count);
        // Bytes gather until they reach kArchiveWriteBytes, then go out in one Flush.
        return buffer.size() < kArchiveWriteBytes || Flush();
    }

    // Ends the gzip stream and closes the file; false when anything on the way failed.
    bool Close() {
        bool ok = gzip->Finish();
        // Flush runs even when Finish failed, and both results count.
        ok = Flush() && ok;
        if (!ok) {
            WriteLog(ErrorLog, L"Writing archive %s failed: %s%s", path.c_str(), Utf8ToWide(gzip->Error()).c_str(),
                     writeError ? (L" (" + Win32ErrorText(writeError) + L")").c_str() : L"");
        }
        // The writer is destroyed before the file it writes to is closed.
        gzip.reset();
        file.reset();
        return ok;
    }

    static TgzStream Open(const std::wstring& path, unsigned threads, bool takeCrc) {
        // CREATE_ALWAYS replaces an existing archive of that name.
        UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            WriteLog(ErrorLog, L"Could not create archive %s: %s", path.c_str(), Win32ErrorText(::GetLastError()).c_str());
            return {};
        }
        TgzStream output(new TgzOutput);
        output->path = path;
        output->file = std::move(file);
        output->takeCrc = takeCrc;
        // The headroom above the threshold lets one more piece past it arrive without a
        // reallocation.
        output->buffer.reserve(kArchiveWriteBytes + 256 * 1024);
        core::GzipWriter::Options options;
        options.threads = std::min(threads, kMaxCompressionThreads);
        // The writer calls back through a raw pointer; TgzOutput owns the writer, so the writer
        // never outlives its target.
        TgzOutput* raw = output.get();
        output->gzip = std::make_unique<core::GzipWriter>(
            [raw](const uint8_t* bytes, size_t count) { return raw->Take(bytes, count); }, options);
        return output;
    }
};

void TgzOutputCloser::operator()(TgzOutput* output) const {
    if (!output) return;
    // A stream dropped without Close still gets its gzip ending and last bytes written here.
    if (output->gzip) output->Close();
    delete output;
}

unsigned DefaultCompressionThreads() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    // E.g. 32 processors give 16, and a count of 0 gives 1.
    return std::clamp<unsigned>(info.dwNumberOfProcessors, 1, kMaxCompressionThreads);
}

// ---- CFileDecompressCallback ------------------------------------------------------------------

CFileDecompressCallback::CFileDecompressCallback(std::wstring targetFolder)
    : m_targetFolder(WithBackslash(std::move(targetFolder))) {}

CFileDecompressCallback::~CFileDecompressCallback() { CloseOutput(); }

std::wstring CFileDecompressCallback::TargetPathFor(const std::wstring& name) const {
    // The syntax check runs first; a refused name yields an empty path, which Entry treats as
    // hostile.
    if (!core::IsSafeMemberName(name)) {
        WriteLog(ErrorLog, L"Refused archive member \"%s\": not a safe relative path", name.c_str());
        return {};
    }
    std::wstring relative = name;
    std::replace(relative.begin(), relative.end(), L'/', L'\\');
    std::wstring target = m_targetFolder + relative;
    // The name check above covers the syntax; the platform's own resolution (device names such as
    // "CON", trimmed dots and spaces) must still end below the target folder.
    const std::wstring folder = WithBackslash(FullPath(m_targetFolder));
    const std::wstring full = FullPath(target);
    // Both full paths are compared without regard to case. The target must be strictly longer than
    // the folder and start with it, so a member resolving to the folder itself is refused too, and
    // so is every name when the folder's own full path could not be had.
    if (folder.size() <= 1 || full.size() <= folder.size() || !EqualsNoCase(full.substr(0, folder.size()), folder)) {
        WriteLog(ErrorLog, L"Refused archive member \"%s\": it resolves to \"%s\", outside \"%s\"", name.c_str(),
                 full.c_str(), m_targetFolder.c_str());
        return {};
    }
    return target;
}

bool CFileDecompressCallback::Entry(const std::wstring& name, uint64_t size) {
    // An earlier member left unfinished is flushed and closed first.
    CloseOutput();
    m_refused = false;
    m_bytesExpected = 0;

    const std::wstring target = TargetPathFor(name);
    if (target.empty()) {
        m_refused = true;
        return false;
    }
    const std::wstring folder = FolderOf(target);
    // Only folder paths of at least five characters are created; a failure is just logged, and the
    // open below then reports the error.
    if (folder.size() >= 5 && !CreateFolderChain(folder)) {
        WriteLog(ErrorLog, L"Could not create folder %s for archive member %s", folder.c_str(), name.c_str());
    }
    // Opened and then truncated rather than re-created, so that an existing file keeps its attributes.
    UniqueFile file(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // A fresh handle starts at offset 0, so SetEndOfFile empties an existing file.
    if (!file || !::SetEndOfFile(file.get())) {
        WriteLog(ErrorLog, L"Could not create %s: %s", target.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    m_file = std::move(file);
    m_bytesExpected = size;
    // An empty member is complete at once; no Data call follows for it.
    if (size == 0) CloseOutput();
    return true;
}

bool CFileDecompressCallback::Data(const uint8_t* bytes, size_t count) {
    // More bytes than the header declared, or data with no open file, stop the walk.
    if (!m_file || count > m_bytesExpected) return false;
    m_pending.insert(m_pending.end(), bytes, bytes + count);
    m_bytesExpected -= count;
    // Pending bytes are written once they reach 256 KiB; the rest waits for the end of the member.
    if (m_pending.size() >= kExtractFlushBytes && !Flush()) return false;
    // The member's last byte flushes and closes the file, so the next Entry finds no open output.
    if (m_bytesExpected == 0) {
        bool flushed = Flush();
        CloseOutput();
        return flushed;
    }
    return true;
}

bool CFileDecompressCallback::Flush() {
    size_t done = 0;
    while (done < m_pending.size()) {
        // Capped at 1 GiB so the size fits a DWORD; a zero count ends the loop as a failure.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(m_pending.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(m_file.get(), m_pending.data() + done, chunk, &written, nullptr) || written == 0) {
            WriteLog(ErrorLog, L"Writing an extracted file failed: %s", Win32ErrorText(::GetLastError()).c_str());
            m_pending.clear();
            return false;
        }
        done += written;
    }
    m_pending.clear();
    return true;
}

void CFileDecompressCallback::CloseOutput() {
    // A failed Flush here is logged by Flush and not reported further.
    if (m_file && !m_pending.empty()) Flush();
    m_pending.clear();
    m_file.reset();
}

// ---- CSpecificFileDecompressCallback ----------------------------------------------------------

CSpecificFileDecompressCallback::CSpecificFileDecompressCallback(std::wstring targetFolder, std::wstring wantedName)
    : CFileDecompressCallback(std::move(targetFolder)), m_wantedName(std::move(wantedName)) {}

bool CSpecificFileDecompressCallback::Entry(const std::wstring& name, uint64_t size) {
    // Other members are passed over and the walk goes on; their data is dropped in Data.
    if (!EqualsNoCase(name, m_wantedName)) {
        m_extracting = false;
        return true;
    }
    m_extracting = CFileDecompressCallback::Entry(name, size);
    // A wanted member that cannot be created is passed over; one with a hostile name stops the walk.
    return m_extracting || !m_refused;
}

bool CSpecificFileDecompressCallback::Data(const uint8_t* bytes, size_t count) {
    return m_extracting ? CFileDecompressCallback::Data(bytes, count) : true;
}

// ---- CSimpleTgz -------------------------------------------------------------------------------

CSimpleTgz::CSimpleTgz() : m_threads(DefaultCompressionThreads()) {}
CSimpleTgz::~CSimpleTgz() = default;

void CSimpleTgz::AddEntry(const std::wstring& sourcePath, const std::wstring& archiveName, bool copyFirst) {
    std::wstring path = sourcePath;
    // The prefix is stripped only for the existence check; the queued path keeps it.
    const bool view64 = StripView64Prefix(path);
    {
        Wow64RedirectionGuard redirection(view64);
        // Missing files are not queued, and nothing is logged.
        if (!FileExists(path)) return;
    }
    ArchiveEntry entry;
    entry.sourcePath = sourcePath;
    // Without an archive name, the member takes the file's own name.
    entry.archiveName = archiveName.empty() ? FileNameOf(path) : archiveName;
    entry.copyFirst = copyFirst;
    m_pending.push_back(std::move(entry));
}

void CSimpleTgz::AddFolderEntry(const std::wstring& sourceFolder, const std::wstring& archiveFolder, bool copyFirst) {
    std::wstring path = sourceFolder;
    const bool view64 = StripView64Prefix(path);
    {
        Wow64RedirectionGuard redirection(view64);
        // A missing folder is not queued.
        if (!FolderExists(path)) return;
    }
    ArchiveEntry entry;
    entry.sourcePath = sourceFolder;
    entry.archiveName = archiveFolder;
    entry.isFolder = true;
    entry.copyFirst = copyFirst;
    m_pending.push_back(std::move(entry));
}

bool CSimpleTgz::WritePendingEntries(const std::wstring& archivePath, CCompressCallback* callback, TgzStream& stream,
                                     bool close) {
    // An empty queue reports false and touches no stream.
    if (m_pending.empty()) return false;

    // One temporary file serves every copy-first entry of this pass; it is removed at the end.
    wchar_t tempName[MAX_PATH + 1] = {};
    // With 0 as its unique number, GetTempFileNameW creates the file. When it fails, tempName
    // stays empty and no entry is copied this pass.
    if (!::GetTempFileNameW(TempFolder().c_str(), L"KYR", 0, tempName)) {
        WriteLog(WarningLog, L"No temporary file for archive copies: %s", Win32ErrorText(::GetLastError()).c_str());
    }

    TgzStream opened;
    // Without a stream from the caller a new archive is begun, which clears the previous CRC and
    // failure flag; a caller's stream continues the same gzip stream.
    if (!stream) {
        opened = TgzOutput::Open(archivePath, m_threads, m_takeArchiveCrc);
        m_archiveCrc.reset();
        if (!opened) {
            if (tempName[0]) DeleteCopy(tempName);
            return false;
        }
        m_streamFailed = false;
    }
    TgzOutput* out = stream ? stream.get() : opened.get();
    // The 1 MiB read block is allocated once and reused by every file.
    if (m_block.size() != kReadBlockBytes) m_block.assign(kReadBlockBytes, 0);

    for (const ArchiveEntry& entry : m_pending) {
        if (entry.isFolder) {
            AddFolderToStream(out, entry.sourcePath, entry.archiveName, callback, entry.copyFirst, tempName);
        } else {
            AddFileToStream(out, entry.sourcePath, entry.archiveName, callback, entry.copyFirst, tempName);
        }
        // A file that is skipped does not stop the pass; only a failed stream does.
        if (m_streamFailed) break;
    }
    if (tempName[0]) DeleteCopy(tempName);

    bool ok = !m_streamFailed;
    // An archive opened here is handed to the caller, who can pass it back to add more entries.
    if (opened) stream = std::move(opened);
    if (close || !ok) {
        if (!stream->Close()) ok = false;
        // The CRC is kept only for an archive closed without any failure.
        if (ok && stream->takeCrc) m_archiveCrc = stream->fileCrc;
        stream.reset();
    }
    if (!ok) {
        WriteLog(ErrorLog, L"Writing archive %s failed", archivePath.c_str());
        return false;
    }
    // The queue is cleared only on success; after a failure it still holds its entries.
    m_pending.clear();
    return true;
}

bool CSimpleTgz::AddFileToStream(TgzOutput* stream, const std::wstring& sourcePath, const std::wstring& archiveName,
                                 CCompressCallback* callback, bool copyFirst, const std::wstring& tempName) {
    return AddFile(stream, sourcePath, archiveName, callback, copyFirst, tempName, false);
}

bool CSimpleTgz::AddFolderToStream(TgzOutput* stream, const std::wstring& sourceFolder, const std::wstring& archiveFolder,
                                   CCompressCallback* callback, bool copyFirst, const std::wstring& tempName) {
    return AddFolder(stream, sourceFolder, archiveFolder, callback, copyFirst, tempName, false);
}

bool CSimpleTgz::Put(TgzOutput* stream, const void* bytes, size_t count) {
    // After the first failure every later write is refused, so the archive gets no more bytes.
    if (m_streamFailed) return false;
    if (!stream->gzip->Write(bytes, count)) {
        WriteLog(ErrorLog, L"Writing to the archive failed: %s%s", Utf8ToWide(stream->gzip->Error()).c_str(),
                 stream->writeError ? (L" (" + Win32ErrorText(stream->writeError) + L")").c_str() : L"");
        m_streamFailed = true;
        return false;
    }
    return true;
}

bool CSimpleTgz::PutZeros(TgzOutput* stream, uint64_t count) {
    static const uint8_t zeros[core::kTarRecordSize] = {};
    while (count > 0) {
        // Zeros go out in record-size pieces from one static buffer.
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
        if (!Put(stream, zeros, chunk)) return false;
        count -= chunk;
    }
    return true;
}

bool CSimpleTgz::AddFile(TgzOutput* stream, const std::wstring& sourcePath, const std::wstring& archiveName,
                         CCompressCallback* callback, bool copyFirst, const std::wstring& tempName, bool view64) {
    if (m_streamFailed) return false;

    // Find, copy and open the file with redirection off when the 64-bit view is asked for; the
    // open handle then reads the right file whatever the redirection state.
    std::wstring readPath = sourcePath;
    bool copied = false;
    UniqueFile file;
    {
        Wow64RedirectionGuard redirection(view64);
        bool copy = copyFirst && !tempName.empty();
        // A callback that rewrites files, or the always-copy setting, sends every copy-first file
        // through the copy.
        if (copy && !m_alwaysCopy && !(callback && callback->RewritesFiles())) {
            // A file that no one else may write while it is read is as stable as a copy of it:
            // holding it without write sharing saves writing and reading the whole file again.
            // Only a file open for writing elsewhere (a live log) goes through the copy.
            file.reset(::CreateFileW(sourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
            // A file held open for writing elsewhere fails this open and goes through the copy
            // instead.
            copy = !file;
        }
        if (copy) {
            ::SetFileAttributesW(tempName.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (::CopyFileW(sourcePath.c_str(), tempName.c_str(), FALSE)) {
                readPath = tempName;
                copied = true;
            } else {
                WriteLog(WarningLog, L"Copying %s failed, reading it in place: %s", sourcePath.c_str(),
                         Win32ErrorText(::GetLastError()).c_str());
            }
        }
        if (!file) {
            // Read in place with write sharing, for a file not copied or whose copy failed.
            file.reset(::CreateFileW(readPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        }
    }
    auto finish = [&](bool result) {
        // The handle is closed before the copy is deleted, since an open file cannot be removed.
        file.reset();
        if (copied) DeleteCopy(readPath);
        return result;
    };
    if (!file) {
        WriteLog(WarningLog, L"Skipped %s: %s", sourcePath.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return finish(false);
    }
    LARGE_INTEGER size{};
    FILETIME lastWrite{};
    if (!::GetFileSizeEx(file.get(), &size) || !::GetFileTime(file.get(), nullptr, nullptr, &lastWrite)) {
        WriteLog(WarningLog, L"Skipped %s: %s", sourcePath.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return finish(false);
    }
    uint64_t bytes = static_cast<uint64_t>(size.QuadPart);

    void* context = nullptr;
    // A callback that declines the file skips it before any header is written.
    if (callback && !callback->BeginFile(sourcePath, archiveName, readPath, bytes, &context)) return finish(false);
    // Begin file may rewrite the file (sanitization replaces text, which can change its length):
    // the member takes the size the file has now.
    if (callback && ::GetFileSizeEx(file.get(), &size)) bytes = static_cast<uint64_t>(size.QuadPart);

    const std::wstring tarName = core::TarNameFromArchiveName(archiveName);
    // The headers carry the name in the thread's ANSI code page and in UTF-8.
    const std::string headers = core::BuildTarMemberHeaders(WideToAnsi(tarName, CP_THREAD_ACP), WideToUtf8(tarName),
                                                            bytes, UnixSeconds(lastWrite));
    if (!Put(stream, headers.data(), headers.size())) return finish(false);

    uint64_t done = 0;
    bool stopped = false;
    while (done < bytes) {
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(bytes - done, m_block.size()));
        DWORD got = 0;
        // A short or failed read ends the loop; the zeros below make up the missing bytes.
        if (!::ReadFile(file.get(), m_block.data(), want, &got, nullptr) || got == 0) {
            WriteLog(ErrorLog, L"Reading %s stopped after %I64u of %I64u bytes: %s", sourcePath.c_str(), done, bytes,
                     Win32ErrorText(::GetLastError()).c_str());
            break;
        }
        // A callback refusal still pads the member below, but EndFile is not called and the file
        // counts as failed.
        if (callback && !callback->Data(m_block.data(), got, context)) {
            stopped = true;
            break;
        }
        if (!Put(stream, m_block.data(), got)) return finish(false);
        done += got;
    }
    // The header promised `bytes`: a member cut short is completed with zeros so that the members
    // after it stay readable; then the data is padded to a whole record.
    const uint64_t padding = (core::kTarRecordSize - bytes % core::kTarRecordSize) % core::kTarRecordSize;
    if (!PutZeros(stream, bytes - done + padding)) return finish(false);

    if (callback && !stopped) callback->EndFile(archiveName, readPath, bytes, context);
    // True only when every byte came from the file, even though the member is complete either way.
    return finish(done == bytes);
}

bool CSimpleTgz::AddFolder(TgzOutput* stream, const std::wstring& sourceFolder, const std::wstring& archiveFolder,
                           CCompressCallback* callback, bool copyFirst, const std::wstring& tempName, bool view64) {
    struct Found {
        std::wstring name;
        bool folder;
    };
    std::vector<Found> found;
    {
        Wow64RedirectionGuard redirection(view64);
        WIN32_FIND_DATAW data{};
        // The listing is taken under the redirection guard; each item is then added with the guard
        // entered again inside AddFile or AddFolder.
        UniqueFind find(::FindFirstFileW((sourceFolder + L"\\*.*").c_str(), &data));
        if (!find) return false;
        do {
            // Every name beginning with '.' is passed over, which covers "." and "..".
            if (data.cFileName[0] == L'.') continue;
            found.push_back({data.cFileName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        } while (::FindNextFileW(find.get(), &data));
    }
    bool all = true;
    for (const Found& item : found) {
        const std::wstring source = sourceFolder + L"\\" + item.name;
        const std::wstring name = archiveFolder + L"\\" + item.name;
        bool ok = item.folder ? AddFolder(stream, source, name, callback, copyFirst, tempName, view64)
                              : AddFile(stream, source, name, callback, copyFirst, tempName, view64);
        all = all && ok;
        // A failed stream ends the walk at once, while a skipped file only makes the result false.
        if (m_streamFailed) return false;
    }
    return all;
}

bool CSimpleTgz::Extract(const std::wstring& archivePath, CDecompressCallback& callback) {
    m_entryNames.clear();
    // OpenGz opens for reading and sets the enlarged read buffer.
    gzFile in = OpenGz(archivePath, "rb");
    if (!in) {
        WriteLog(ErrorLog, L"Could not open archive %s", archivePath.c_str());
        return false;
    }
    core::GzByteSource source(in);
    SinkAdapter sink(callback, m_entryNames);
    const core::TarWalkResult result = core::WalkTarStream(source, sink);
    // The file is closed whatever the walk's status.
    gzclose(in);
    if (result.status != core::TarWalkStatus::Ok) {
        WriteLog(ErrorLog, L"Reading archive %s failed: %s", archivePath.c_str(), Utf8ToWide(result.error).c_str());
        return false;
    }
    return true;
}

bool CSimpleTgz::ExtractEntry(const std::wstring& archivePath, const std::wstring& entryName,
                              const std::wstring& targetFolder) {
    // Only the member named entryName, in any case, is written below targetFolder.
    CSpecificFileDecompressCallback callback(targetFolder, entryName);
    return Extract(archivePath, callback);
}

bool CSimpleTgz::DecompressWholeFile(const std::wstring& gzipPath, const std::wstring& outputPath) {
    gzFile in = OpenGz(gzipPath, "rb");
    if (!in) {
        WriteLog(ErrorLog, L"Could not open %s", gzipPath.c_str());
        return false;
    }
    UniqueFile out(::CreateFileW(outputPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    if (!out || !::SetEndOfFile(out.get())) {
        WriteLog(ErrorLog, L"Could not create %s: %s", outputPath.c_str(), Win32ErrorText(::GetLastError()).c_str());
        gzclose(in);
        return false;
    }
    std::vector<uint8_t> chunk(kDecompressChunkBytes);
    bool ok = true;
    for (;;) {
        int got = gzread(in, chunk.data(), kDecompressChunkBytes);
        // A count of 0 with Z_OK from gzerror is the end of the stream; a negative count, or any
        // other code, is a failure such as a damaged stream.
        if (got <= 0) {
            int code = Z_OK;
            const char* message = gzerror(in, &code);
            if (got < 0 || code != Z_OK) {
                WriteLog(ErrorLog, L"Decompressing %s failed: %s", gzipPath.c_str(),
                         Utf8ToWide(message ? message : "").c_str());
                ok = false;
            }
            break;
        }
        DWORD written = 0;
        // A short write counts as a failure as well.
        if (!::WriteFile(out.get(), chunk.data(), static_cast<DWORD>(got), &written, nullptr) ||
            written != static_cast<DWORD>(got)) {
            WriteLog(ErrorLog, L"Writing %s failed: %s", outputPath.c_str(), Win32ErrorText(::GetLastError()).c_str());
            ok = false;
            break;
        }
    }
    gzclose(in);
    return ok;
}

// ---- C64BitSimpleTgz --------------------------------------------------------------------------

bool C64BitSimpleTgz::AddFileToStream(TgzOutput* stream, const std::wstring& sourcePath, const std::wstring& archiveName,
                                      CCompressCallback* callback, bool copyFirst, const std::wstring& tempName) {
    std::wstring path = sourcePath;
    // The prefix is stripped from the path here, and the find and open run with redirection off
    // when it was present; the base class passes the path unchanged with view64 false.
    const bool view64 = StripView64Prefix(path);
    return AddFile(stream, path, archiveName, callback, copyFirst, tempName, view64);
}

bool C64BitSimpleTgz::AddFolderToStream(TgzOutput* stream, const std::wstring& sourceFolder,
                                        const std::wstring& archiveFolder, CCompressCallback* callback, bool copyFirst,
                                        const std::wstring& tempName) {
    std::wstring path = sourceFolder;
    // The flag is passed on to every file and subfolder below this folder.
    const bool view64 = StripView64Prefix(path);
    return AddFolder(stream, path, archiveFolder, callback, copyFirst, tempName, view64);
}

}  // namespace kyr
