#pragma once
// The result archive (.tgz): a tar stream of 512-byte ustar records compressed as one gzip stream.
// The header layout and the tar reader live in core/tar_header.h; this is the Windows side: files,
// the gzip stream, the 64-bit view and the callbacks.
//
// Writing: entries are collected first (AddEntry) and then written in one or more passes into the
// same open stream (WritePendingEntries), each file reported to a CCompressCallback. The stream is
// one gzip member, compressed on several threads where the machine has the processors
// (core/gzip_writer.h). Reading:
// Extract walks an archive and hands each member to a CDecompressCallback, which keeps the bytes
// (validation) or writes files (CFileDecompressCallback, CSpecificFileDecompressCallback).
//
// An object is used by one thread at a time. Sizes are 64-bit throughout: a member may exceed 4 GiB.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/view64_prefix.h"
#include "win/unique_handle.h"

namespace kyr {

struct ArchiveEntry {
    std::wstring sourcePath;   // may begin with "64": read from the 64-bit view (C64BitSimpleTgz)
    std::wstring archiveName;  // name inside the archive, '\' separators
    bool isFolder = false;     // the whole folder below sourcePath, named below archiveName
    bool copyFirst = false;    // read from a temporary copy of the file
};

// An archive open for writing between passes of WritePendingEntries: the file and the gzip
// stream in front of it. Letting go of it completes the stream and closes the file.
struct TgzOutput;
struct TgzOutputCloser {
    void operator()(TgzOutput* output) const;
};
using TgzStream = std::unique_ptr<TgzOutput, TgzOutputCloser>;

// The number of threads that compress an archive unless told otherwise: the processors of the
// machine (one on a one-processor machine, which then gets a single plain deflate stream).
unsigned DefaultCompressionThreads();

// Told about every file the writer adds; the result creator computes checksums and the file list.
class CCompressCallback {
public:
    virtual ~CCompressCallback() = default;
    // Whether BeginFile may rewrite the file it is given. A copy-first file is then always read
    // through its temporary copy; otherwise the copy is made only when the file cannot be held
    // against writers while it is read (someone has it open for writing).
    virtual bool RewritesFiles() const { return true; }
    // Before a file is written. `readPath` is the file actually read (the temporary copy when one
    // was made); it is open for reading, sharing read and write, and the callback may rewrite it
    // (sanitization): its size is taken again afterwards. False leaves the file out. `context`
    // receives a per-file value handed back below.
    virtual bool BeginFile(const std::wstring& sourcePath, const std::wstring& archiveName,
                           const std::wstring& readPath, uint64_t size, void** context) = 0;
    // The file's bytes, in order, in blocks of any size. False stops this file: its end-file call
    // is not made, and the member is completed with zeros so that the archive stays readable.
    virtual bool Data(const uint8_t* bytes, size_t count, void* context) = 0;
    // After the last byte of a file that was written whole or cut short by a read error; `size`
    // is the member's size as written into its header.
    virtual void EndFile(const std::wstring& archiveName, const std::wstring& readPath, uint64_t size,
                         void* context) = 0;
};

// Told about every member the reader meets.
class CDecompressCallback {
public:
    virtual ~CDecompressCallback() = default;
    // A member begins: its name with '\' separators. False ends the extraction with failure.
    virtual bool Entry(const std::wstring& name, uint64_t size) = 0;
    // The member's bytes, one call per 512-byte record (the last one shorter). False ends the
    // extraction with failure.
    virtual bool Data(const uint8_t* bytes, size_t count) = 0;
};

// Writes every member as a file below a target folder, creating folders as needed. Member names
// that could lead outside the target folder (a ".." component, a drive, a leading separator, an
// absolute path) are refused with an error in the log and a false answer.
class CFileDecompressCallback : public CDecompressCallback {
public:
    explicit CFileDecompressCallback(std::wstring targetFolder);
    ~CFileDecompressCallback() override;

    bool Entry(const std::wstring& name, uint64_t size) override;
    bool Data(const uint8_t* bytes, size_t count) override;

protected:
    // The full path for a member name, or empty when the name is refused (logged).
    std::wstring TargetPathFor(const std::wstring& name) const;
    bool Flush();
    void CloseOutput();

    UniqueFile m_file;
    uint64_t m_bytesExpected = 0;
    std::wstring m_targetFolder;  // ends in a backslash
    bool m_refused = false;       // the last entry was refused for its name
    std::vector<uint8_t> m_pending;
};

// Extracts only the member whose name equals the wanted one (without regard to case); other
// members are passed over. A wanted member that cannot be created is passed over too; one whose
// name is refused ends the extraction with failure.
class CSpecificFileDecompressCallback : public CFileDecompressCallback {
public:
    CSpecificFileDecompressCallback(std::wstring targetFolder, std::wstring wantedName);

    bool Entry(const std::wstring& name, uint64_t size) override;
    bool Data(const uint8_t* bytes, size_t count) override;

private:
    std::wstring m_wantedName;
    bool m_extracting = false;
};

class CSimpleTgz {
public:
    CSimpleTgz();
    virtual ~CSimpleTgz();
    CSimpleTgz(const CSimpleTgz&) = delete;
    CSimpleTgz& operator=(const CSimpleTgz&) = delete;

    // Queues a file. A leading "64" is looked up in the 64-bit view; a path where no file exists
    // adds nothing. An empty archive name means the source's file-name part.
    void AddEntry(const std::wstring& sourcePath, const std::wstring& archiveName, bool copyFirst);
    // Queues a whole folder (names beginning with "." are skipped), its files named below
    // archiveFolder. A folder that does not exist adds nothing.
    void AddFolderEntry(const std::wstring& sourceFolder, const std::wstring& archiveFolder, bool copyFirst);

    // Writes the queued entries into the stream and empties the queue. When `stream` is null the
    // archive at archivePath is created first and `stream` receives it; with `close` the stream is
    // closed and `stream` set to null. False when nothing was queued, the archive cannot be created,
    // or writing to it failed (the queue is then left as it was).
    bool WritePendingEntries(const std::wstring& archivePath, CCompressCallback* callback, TgzStream& stream, bool close);

    // Threads that compress the next archive this object creates (0 or 1: one deflate stream on
    // the calling thread). The default is DefaultCompressionThreads().
    void SetCompressionThreads(unsigned threads) { m_threads = threads; }
    // Copy-first entries always read through a temporary copy, even when they could be held
    // against writers instead (for measuring the difference).
    void SetAlwaysCopy(bool always) { m_alwaysCopy = always; }
    // The next archive this object creates takes the CRC-32 of its own bytes as they are written
    // (for an upload that announces it), so that nobody has to read the archive again for it.
    // ArchiveCrc() has it once WritePendingEntries closed that archive without a fault.
    void SetTakeArchiveCrc(bool take) { m_takeArchiveCrc = take; }
    std::optional<uint32_t> ArchiveCrc() const { return m_archiveCrc; }

    // Walks the archive and hands every member to the callback. True when the whole archive was
    // read and the callback accepted everything; false for a missing, damaged, truncated or foreign
    // file, or when the callback said stop (the reason is logged).
    bool Extract(const std::wstring& archivePath, CDecompressCallback& callback);
    // Extracts the one member named entryName (any case) into targetFolder.
    bool ExtractEntry(const std::wstring& archivePath, const std::wstring& entryName, const std::wstring& targetFolder);

    // Decompresses a whole gzip file into outputPath (created, or opened and truncated so that its
    // attributes stay). False when the stream is damaged or cut short.
    static bool DecompressWholeFile(const std::wstring& gzipPath, const std::wstring& outputPath);

    const std::vector<ArchiveEntry>& PendingEntries() const { return m_pending; }
    // Member names met by the last Extract, in archive order.
    const std::vector<std::wstring>& EntryNames() const { return m_entryNames; }

    // Adds one file or one folder tree to an open stream. `tempName` is the reserved temporary
    // file that copy-first reads through. The answer tells whether the member was written whole.
    virtual bool AddFileToStream(TgzOutput* stream, const std::wstring& sourcePath, const std::wstring& archiveName,
                                 CCompressCallback* callback, bool copyFirst, const std::wstring& tempName);
    virtual bool AddFolderToStream(TgzOutput* stream, const std::wstring& sourceFolder, const std::wstring& archiveFolder,
                                   CCompressCallback* callback, bool copyFirst, const std::wstring& tempName);

protected:
    // The work of the two operations above; view64 turns redirection off around file access.
    bool AddFile(TgzOutput* stream, const std::wstring& sourcePath, const std::wstring& archiveName,
                 CCompressCallback* callback, bool copyFirst, const std::wstring& tempName, bool view64);
    bool AddFolder(TgzOutput* stream, const std::wstring& sourceFolder, const std::wstring& archiveFolder,
                   CCompressCallback* callback, bool copyFirst, const std::wstring& tempName, bool view64);

private:
    bool Put(TgzOutput* stream, const void* bytes, size_t count);
    bool PutZeros(TgzOutput* stream, uint64_t count);

    std::vector<ArchiveEntry> m_pending;
    std::vector<std::wstring> m_entryNames;
    std::vector<uint8_t> m_block;  // file data moves through this buffer
    bool m_streamFailed = false;   // a write to the current stream failed
    unsigned m_threads;
    bool m_alwaysCopy = false;
    bool m_takeArchiveCrc = false;
    std::optional<uint32_t> m_archiveCrc;
};

// The writer for results: a source path beginning with "64" is read from the 64-bit view of the
// file system (the prefix is stripped and redirection is off while the file is found, copied,
// opened or listed; the compress callback sees the path without the prefix). Plain CSimpleTgz
// takes the prefix as part of the path.
class C64BitSimpleTgz : public CSimpleTgz {
public:
    bool AddFileToStream(TgzOutput* stream, const std::wstring& sourcePath, const std::wstring& archiveName,
                         CCompressCallback* callback, bool copyFirst, const std::wstring& tempName) override;
    bool AddFolderToStream(TgzOutput* stream, const std::wstring& sourceFolder, const std::wstring& archiveFolder,
                           CCompressCallback* callback, bool copyFirst, const std::wstring& tempName) override;
};

// Strips a leading "64" (the 64-bit view marker) from a path; true when there was one.
using core::StripView64Prefix;

}  // namespace kyr
