#include "app/upload_archive_steps.h"

#include "result/result_creator.h"
#include "result/result_validator.h"
#include "result/simple_tgz.h"

namespace kyr {

UploadArchiveSteps ResultArchiveSteps() {
    UploadArchiveSteps steps;
    steps.readMetadata = [](const std::wstring& archivePath) -> std::optional<UploadMetadata> {
        std::optional<MetadataRecord> record = ReadResultMetadata(archivePath);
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
        CKYRValidator validator;
        bool valid = validator.Validate(archivePath);
        if (!valid) error = validator.ErrorText();
        return valid;
    };
    steps.pack = [](const std::vector<std::wstring>& files, const std::wstring& archivePath) {
        CSimpleTgz writer;
        for (const auto& path : files) writer.AddEntry(path, L"", false);
        TgzStream stream;
        return writer.WritePendingEntries(archivePath, nullptr, stream, true);
    };
    return steps;
}

}  // namespace kyr
