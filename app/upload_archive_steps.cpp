#include "app/upload_archive_steps.h"

#include <mutex>

#include "result/result_creator.h"
#include "result/result_validator.h"
#include "result/simple_tgz.h"

namespace kyr {

namespace {

// An upload reads the metadata record and then validates the same archive. Both need the whole
// archive decompressed (the record is its last member), so the metadata step validates as it
// reads and leaves the verdict here for the validation step, which takes it when the file is
// still the one that was checked (same size and last write time); otherwise it checks afresh.
struct Verdict {
    std::wstring path;
    uint64_t size = 0;
    FILETIME lastWrite{};
    bool valid = false;
    std::wstring error;
};
std::mutex g_verdictLock;
std::optional<Verdict> g_verdict;
// The archive's CRC-32 from the same read (or from the packing step that wrote it), for the
// pre-upload that announces it; taken the same way.
struct Checksum {
    std::wstring path;
    uint64_t size = 0;
    FILETIME lastWrite{};
    uint32_t crc = 0;
};
std::optional<Checksum> g_checksum;

bool Identify(const std::wstring& path, uint64_t& size, FILETIME& lastWrite) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    lastWrite = data.ftLastWriteTime;
    return true;
}

// Validates and keeps the verdict; the record's bytes when the walk reached them.
std::vector<uint8_t> ValidateAndRemember(const std::wstring& archivePath) {
    Verdict verdict;
    verdict.path = archivePath;
    const bool known = Identify(archivePath, verdict.size, verdict.lastWrite);
    CKYRValidator validator;
    verdict.valid = validator.Validate(archivePath);
    if (!verdict.valid) verdict.error = validator.ErrorText();
    std::lock_guard<std::mutex> lock(g_verdictLock);
    g_checksum.reset();
    if (known && validator.ArchiveCrc() && validator.ArchiveBytes() == verdict.size) {
        g_checksum = Checksum{archivePath, verdict.size, verdict.lastWrite, *validator.ArchiveCrc()};
    }
    if (known) {
        g_verdict = std::move(verdict);
    } else {
        g_verdict.reset();
    }
    return validator.MetadataBytes();
}

std::optional<Verdict> TakeVerdict(const std::wstring& archivePath) {
    std::optional<Verdict> verdict;
    {
        std::lock_guard<std::mutex> lock(g_verdictLock);
        verdict.swap(g_verdict);
    }
    uint64_t size = 0;
    FILETIME lastWrite{};
    if (!verdict || verdict->path != archivePath || !Identify(archivePath, size, lastWrite) || size != verdict->size ||
        ::CompareFileTime(&lastWrite, &verdict->lastWrite) != 0) {
        return std::nullopt;
    }
    return verdict;
}

bool Unchanged(const std::wstring& path, uint64_t size, const FILETIME& lastWrite) {
    uint64_t sizeNow = 0;
    FILETIME lastWriteNow{};
    return Identify(path, sizeNow, lastWriteNow) && sizeNow == size && ::CompareFileTime(&lastWriteNow, &lastWrite) == 0;
}

// Keeps the CRC-32 the packing step took of the archive it wrote, for the pre-upload.
void RememberChecksum(const std::wstring& archivePath, uint32_t crc) {
    uint64_t size = 0;
    FILETIME lastWrite{};
    const bool known = Identify(archivePath, size, lastWrite);
    std::lock_guard<std::mutex> lock(g_verdictLock);
    g_checksum.reset();
    if (known) g_checksum = Checksum{archivePath, size, lastWrite, crc};
}

std::optional<uint32_t> TakeChecksum(const std::wstring& archivePath) {
    std::optional<Checksum> checksum;
    {
        std::lock_guard<std::mutex> lock(g_verdictLock);
        checksum.swap(g_checksum);
    }
    if (!checksum || checksum->path != archivePath || !Unchanged(archivePath, checksum->size, checksum->lastWrite)) {
        return std::nullopt;
    }
    return checksum->crc;
}

}  // namespace

UploadArchiveSteps ResultArchiveSteps() {
    UploadArchiveSteps steps;
    steps.readMetadata = [](const std::wstring& archivePath) -> std::optional<UploadMetadata> {
        const std::vector<uint8_t> bytes = ValidateAndRemember(archivePath);
        // Without the whole member from the check (the archive is damaged before it ends), the
        // record is read on its own, as far as the archive goes.
        std::optional<MetadataRecord> record = bytes.empty() ? ReadResultMetadata(archivePath) : ParseResultMetadata(bytes);
        if (!record) return std::nullopt;
        UploadMetadata metadata;
        metadata.fileListChecksum = record->filelistchecksum;
        metadata.executionTime = record->executiontime;
        metadata.osName = record->osname;
        metadata.machineName = record->machinename;
        metadata.totalExecutionTime = record->totalexecutiontime;
        metadata.jrtUserId = record->jrtuserid;
        metadata.sessionId = record->sessionid;
        metadata.toXml = [record = *record](bool dirty) mutable {
            record.dirty = dirty ? 1 : 0;
            return record.ToXml();
        };
        return metadata;
    };
    steps.validate = [](const std::wstring& archivePath, std::wstring& error) {
        if (std::optional<Verdict> verdict = TakeVerdict(archivePath)) {
            if (!verdict->valid) error = verdict->error;
            return verdict->valid;
        }
        CKYRValidator validator;
        bool valid = validator.Validate(archivePath);
        if (!valid) error = validator.ErrorText();
        return valid;
    };
    steps.checksum = [](const std::wstring& archivePath) { return TakeChecksum(archivePath); };
    steps.pack = [](const std::vector<std::wstring>& files, const std::wstring& archivePath) {
        CSimpleTgz writer;
        writer.SetTakeArchiveCrc(true);
        for (const auto& path : files) writer.AddEntry(path, L"", false);
        TgzStream stream;
        if (!writer.WritePendingEntries(archivePath, nullptr, stream, true)) return false;
        if (writer.ArchiveCrc()) RememberChecksum(archivePath, *writer.ArchiveCrc());
        return true;
    };
    return steps;
}

}  // namespace kyr
