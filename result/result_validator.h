#pragma once
// Checking a result archive before it leaves the machine, and reading its metadata record.
//
// An archive is valid when its "Metadata.xml" deciphers to a metadata record, the CRC-32 of its
// "FileList.csv" equals the record's `filelistchecksum`, and every other member is listed in
// FileList.csv exactly once, under its own name and with the CRC-32 of its bytes.
//
// Also here: the protected text files of a result (Metadata.xml and the detection Result.xml), the
// UTF-16LE bytes of a text enciphered with the metadata cipher's default key, no byte-order mark.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/archive_check.h"
#include "result/result_creator.h"

namespace kyr {

class IBkProcessStatusCallback;

// The enciphered bytes of a text, and back (an odd last byte is dropped; the text ends at the
// first NUL code unit).
std::vector<uint8_t> EncipherText(const std::wstring& text);
std::wstring DecipherText(const std::vector<uint8_t>& bytes);
// Writes the enciphered text to a file, created or replaced. An empty text writes nothing and
// counts as success. False when the file could not be written completely.
bool WriteProtectedText(const std::wstring& path, const std::wstring& text);
// Reads and deciphers a whole file; empty when it cannot be read.
std::optional<std::wstring> ReadProtectedText(const std::wstring& path);

// The metadata record of an archive (member "Metadata.xml", any case), read without writing any
// file. Empty on failure, which is logged. Needs COM on the calling thread.
std::optional<MetadataRecord> ReadResultMetadata(const std::wstring& archivePath);
// The same from the member's bytes as the archive holds them (CKYRValidator::MetadataBytes).
std::optional<MetadataRecord> ParseResultMetadata(const std::vector<uint8_t>& enciphered);

// Validates one archive with the check the support server applies too (core/archive_check.h), and
// reports its failures with this client's messages. One object may validate several archives in
// turn, on one thread.
class CKYRValidator : private core::ArchiveCheckObserver {
public:
    // True when the archive is valid (see the top of this file). The sink, when given, sees each
    // member (range: its 512-byte records; detail: its name) and each record (step); a false answer
    // from it stops the validation with false. The archive is never changed.
    bool Validate(const std::wstring& archivePath, IBkProcessStatusCallback* progress = nullptr);

    // The first failure of the last Validate: its text (empty when the archive simply did not
    // match its file list) and the platform error number where there was one.
    const std::wstring& ErrorText() const { return m_errorText; }
    DWORD ErrorCode() const { return m_errorCode; }
    // Metadata.xml of the last Validate as the archive holds it (enciphered), when the walk got to
    // it whole; empty otherwise.
    const std::vector<uint8_t>& MetadataBytes() const { return m_metadataBytes; }
    // CRC-32 (zlib's, start 0) and size of the whole archive file as the last Validate read it;
    // empty when that Validate could not read the file to its end.
    std::optional<uint32_t> ArchiveCrc() const { return m_archiveCrc; }
    uint64_t ArchiveBytes() const { return m_archiveBytes; }

private:
    // core::ArchiveCheckObserver: progress.
    bool Member(const core::TarEntry& entry) override;
    bool Record() override;

    bool ValidateArchive(const std::wstring& archivePath);
    void Fail(const std::wstring& text, DWORD code = 0);

    IBkProcessStatusCallback* m_progress = nullptr;
    std::wstring m_errorText;
    DWORD m_errorCode = 0;
    std::vector<uint8_t> m_metadataBytes;
    std::optional<uint32_t> m_archiveCrc;
    uint64_t m_archiveBytes = 0;
};

}  // namespace kyr
