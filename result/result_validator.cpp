/*
 * Checks a result archive and reads its metadata record, and enciphers or deciphers the protected
 * text files of a result. ReadResultMetadata walks the archive with CSimpleTgz and MetadataCapture
 * to keep only the metadata member, then deciphers and parses it. CKYRValidator::Validate opens
 * the archive, runs core::CheckResultArchive over a GzipCrcSource that takes a CRC-32 of the raw
 * file on the way, and maps each kind of failure to a message or log line. While the check runs,
 * the Member and Record overrides forward progress to the sink passed to Validate. Validate clears
 * every result of an earlier run first, so one object can be reused.
 */
#include "result/result_validator.h"

#include <algorithm>
#include <climits>
#include <exception>

#include <zlib.h>

#include "base/bk_process.h"
#include "base/log.h"
#include "core/gzip_crc_source.h"
#include "core/metadata_cipher.h"
#include "result/simple_tgz.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Compared without regard to case, so a member named "Metadata.xml" matches too.
constexpr wchar_t kMetadataName[] = L"metadata.xml";

// Keeps the bytes of the one member named "metadata.xml" (any case).
class MetadataCapture : public CDecompressCallback {
public:
    // Each header resets m_capturing, so Data keeps only the bytes of the matching member. A
    // second match, or one larger than core::kArchiveMaxMetadataBytes, returns false, which asks
    // the walk to stop; Complete then decides whether what was kept counts.
    bool Entry(const std::wstring& name, uint64_t size) override {
        m_capturing = EqualsNoCase(name, kMetadataName);
        if (!m_capturing) return true;
        if (found || size > core::kArchiveMaxMetadataBytes) return false;  // a second one, or not ours
        found = true;
        expected = size;
        return true;
    }
    // Bytes of other members are accepted and dropped so the walk can go on.
    bool Data(const uint8_t* bytes, size_t count) override {
        if (m_capturing) data.insert(data.end(), bytes, bytes + count);
        return true;
    }
    // A member cut short holds fewer bytes than its header declared and counts as missing; e.g.
    // expected 900 with 512 received gives false.
    bool Complete() const { return found && data.size() == expected; }

    bool found = false;
    uint64_t expected = 0;
    std::vector<uint8_t> data;

private:
    bool m_capturing = false;
};

// A member's name as the archive reader gives it: UTF-16 with '\' separators.
std::wstring MemberName(const core::ArchiveMemberName& member) {
    // Names flagged as UTF-8 are converted from UTF-8, all others from the thread's ANSI code
    // page.
    std::wstring name = member.utf8 ? Utf8ToWide(member.name) : AnsiToWide(member.name, CP_THREAD_ACP);
    std::replace(name.begin(), name.end(), L'/', L'\\');
    return name;
}

}  // namespace

// ---- Protected text ---------------------------------------------------------------------------

std::vector<uint8_t> EncipherText(const std::wstring& text) {
    // Two bytes per code unit, low byte first: L'A' (0x0041) becomes 0x41, 0x00.
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (wchar_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    core::MetadataCipher().EncipherInPlace(bytes.data(), bytes.size());
    return bytes;
}

std::wstring DecipherText(const std::vector<uint8_t>& bytes) {
    // A copy is deciphered, so the caller's bytes stay enciphered.
    std::vector<uint8_t> plain = bytes;
    core::MetadataCipher().DecipherInPlace(plain.data(), plain.size());
    std::wstring text;
    text.reserve(plain.size() / 2);
    // The condition n + 1 < size passes over an odd last byte: 5 bytes yield at most 2 code units.
    for (size_t n = 0; n + 1 < plain.size(); n += 2) {
        const wchar_t unit = static_cast<wchar_t>(plain[n] | (plain[n + 1] << 8));
        if (unit == L'\0') break;
        text += unit;
    }
    return text;
}

bool WriteProtectedText(const std::wstring& path, const std::wstring& text) {
    if (text.empty()) return true;
    return WriteWholeFile(path, EncipherText(text));
}

std::optional<std::wstring> ReadProtectedText(const std::wstring& path) {
    std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(path);
    if (!bytes) return std::nullopt;
    return DecipherText(*bytes);
}

std::optional<MetadataRecord> ReadResultMetadata(const std::wstring& archivePath) {
    MetadataCapture capture;
    CSimpleTgz reader;
    // The members after Metadata.xml do not matter here: a damaged tail is the validator's concern.
    reader.Extract(archivePath, capture);
    if (!capture.Complete()) {
        WriteLog(ErrorLog, L"Failed to read and decrypt metadata xml file");
        return std::nullopt;
    }
    return ParseResultMetadata(capture.data);
}

std::optional<MetadataRecord> ParseResultMetadata(const std::vector<uint8_t>& enciphered) {
    // Deciphering cannot fail on its own; an empty or malformed text shows up as FromXml returning
    // no record.
    std::optional<MetadataRecord> record = MetadataRecord::FromXml(DecipherText(enciphered));
    if (!record) {
        WriteLog(ErrorLog, L"failed to deserialize meta data xml file");
        return std::nullopt;
    }
    return record;
}

// ---- CKYRValidator ----------------------------------------------------------------------------

void CKYRValidator::Fail(const std::wstring& text, DWORD code) {
    // A Fail with empty text records its code but leaves the text empty, so a later Fail still
    // replaces both.
    if (!m_errorText.empty()) return;  // the first failure is the one that counts
    m_errorText = text;
    m_errorCode = code;
    if (!text.empty()) WriteLog(ErrorLog, L"%s", text.c_str());
}

bool CKYRValidator::Validate(const std::wstring& archivePath, IBkProcessStatusCallback* progress) {
    // Every result of the previous run is cleared, so stale metadata or a stale CRC is never
    // reported for this archive.
    m_errorText.clear();
    m_errorCode = 0;
    m_metadataBytes.clear();
    m_archiveCrc.reset();
    m_archiveBytes = 0;
    m_progress = progress;
    bool valid = false;
    try {
        valid = ValidateArchive(archivePath);
    } catch (const std::exception& e) {
        // Taken before logging, since WriteLog may change the thread's last error.
        const DWORD code = ::GetLastError();
        WriteLog(ErrorLog, L"Exception in validation KYR Result for upload %s %d", Utf8ToWide(e.what()).c_str(),
                 static_cast<int>(code));
        Fail(Utf8ToWide(e.what()), code);
        valid = false;
    }
    // The sink is held only for the length of this call.
    m_progress = nullptr;
    return valid;
}

bool CKYRValidator::ValidateArchive(const std::wstring& archivePath) {
    // Write sharing lets an archive still open elsewhere be checked; this handle only reads.
    UniqueFile file(::CreateFileW(archivePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        WriteLog(ErrorLog, L"Could not open archive %s", archivePath.c_str());
        Fail(L"Failed to decmpress file for validation", code);
        return false;
    }
    // The compressed bytes pass through here once: their CRC-32 is taken on the way, for the
    // upload that announces it.
    core::GzipCrcSource source([&file](uint8_t* buffer, size_t bytes) -> long long {
        DWORD got = 0;
        // Each read is capped at 1 GiB so its size fits a DWORD; -1 reports a read error and 0 the
        // end of the file.
        if (!::ReadFile(file.get(), buffer, static_cast<DWORD>(std::min<size_t>(bytes, 1u << 30)), &got, nullptr)) {
            return -1;
        }
        return got;
    });
    core::ArchiveCheckResult result = core::CheckResultArchive(source, this);
    // The CRC and size are kept only when the walk was not stopped and DrainRaw succeeds;
    // otherwise ArchiveCrc stays empty.
    if (result.failure != core::ArchiveCheckFailure::Stopped && source.DrainRaw()) {
        m_archiveCrc = source.RawCrc();
        m_archiveBytes = source.RawBytes();
    }
    file.reset();
    // The metadata bytes are kept whatever the outcome, so ParseResultMetadata can use them later.
    m_metadataBytes = std::move(result.metadataBytes);

    using core::ArchiveCheckFailure;
    switch (result.failure) {
        case ArchiveCheckFailure::None:
            // With no failure kind, the check's own verdict decides.
            return result.valid;
        case ArchiveCheckFailure::Unreadable:
        case ArchiveCheckFailure::Stopped:
            WriteLog(ErrorLog, L"Reading archive %s failed: %s", archivePath.c_str(), Utf8ToWide(result.error).c_str());
            Fail(L"Failed to decmpress file for validation", ::GetLastError());
            return false;
        case ArchiveCheckFailure::NoMetadata:
            Fail(L"failed to decrypt metadata xml");
            return false;
        case ArchiveCheckFailure::BadMetadata:
            Fail(L"Failed to deserialize KYR meta data");
            return false;
        // File-list mismatches below only log warnings and never call Fail, so ErrorText stays
        // empty for them.
        case ArchiveCheckFailure::FileListChecksum:
            Fail(L"File list checksum does not match");
            return false;
        case ArchiveCheckFailure::FileListLine:
            if (result.members == 0) {
                WriteLog(WarningLog, L"Validation: the file list names members that the archive lacks");
            } else {
                WriteLog(WarningLog, L"Validation: no archive member matches the file list line \"%s\"",
                         AnsiToWide(result.line, CP_THREAD_ACP).c_str());
            }
            return false;
        case ArchiveCheckFailure::FileListOutOfWork:
            WriteLog(WarningLog, L"Validation: %s", Utf8ToWide(result.error).c_str());
            return false;
        case ArchiveCheckFailure::Unlisted:
            for (const core::ArchiveMemberName& member : result.unlisted) {
                WriteLog(WarningLog, L"Validation: member %s is not in the file list", MemberName(member).c_str());
            }
            return false;
    }
    return false;
}

bool CKYRValidator::Member(const core::TarEntry& entry) {
    if (!m_progress) return true;
    // Whole 512-byte records, rounded up: a 1300-byte member gives 2 + 1 = 3.
    const uint64_t records = entry.size / 512 + (entry.size % 512 ? 1 : 0);
    // Clamped to INT_MAX because the sink takes an int range.
    bool goOn = m_progress->SetProgressRange(static_cast<int>(std::min<uint64_t>(records, INT_MAX)));
    // SetDetailText is called even when SetProgressRange asked to stop; a false from either stops
    // the walk.
    goOn = m_progress->SetDetailText(MemberName({entry.name, entry.nameIsUtf8})) && goOn;
    return goOn;
}

// Without a sink, every record is accepted.
bool CKYRValidator::Record() { return m_progress ? m_progress->StepProgress() : true; }

}  // namespace kyr
