#include "result/result_validator.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "base/bk_process.h"
#include "base/log.h"
#include "core/crc32.h"
#include "core/metadata_cipher.h"
#include "win/fs.h"
#include "win/text.h"

namespace kyr {

namespace {

constexpr wchar_t kFileListName[] = L"FileList.csv";
constexpr wchar_t kMetadataName[] = L"metadata.xml";

// Keeps the bytes of the one member named "metadata.xml" (any case).
class MetadataCapture : public CDecompressCallback {
public:
    bool Entry(const std::wstring& name, uint64_t size) override {
        m_capturing = EqualsNoCase(name, kMetadataName);
        if (!m_capturing) return true;
        if (found || size > CKYRValidator::kMaxMetadataBytes) return false;  // a second one, or not ours
        found = true;
        expected = size;
        return true;
    }
    bool Data(const uint8_t* bytes, size_t count) override {
        if (m_capturing) data.insert(data.end(), bytes, bytes + count);
        return true;
    }
    bool Complete() const { return found && data.size() == expected; }

    bool found = false;
    uint64_t expected = 0;
    std::vector<uint8_t> data;

private:
    bool m_capturing = false;
};

std::optional<unsigned> ParseHex32(const std::string& text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

// ---- Protected text ---------------------------------------------------------------------------

std::vector<uint8_t> EncipherText(const std::wstring& text) {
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
    std::vector<uint8_t> plain = bytes;
    core::MetadataCipher().DecipherInPlace(plain.data(), plain.size());
    std::wstring text;
    text.reserve(plain.size() / 2);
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
    std::optional<MetadataRecord> record = MetadataRecord::FromXml(DecipherText(capture.data));
    if (!record) {
        WriteLog(ErrorLog, L"failed to deserialize meta data xml file");
        return std::nullopt;
    }
    return record;
}

// ---- CKYRValidator ----------------------------------------------------------------------------

void CKYRValidator::Fail(const std::wstring& text, DWORD code) {
    if (!m_errorText.empty()) return;  // the first failure is the one that counts
    m_errorText = text;
    m_errorCode = code;
    if (!text.empty()) WriteLog(ErrorLog, L"%s", text.c_str());
}

bool CKYRValidator::Validate(const std::wstring& archivePath, IBkProcessStatusCallback* progress) {
    m_members.clear();
    m_kind = kMember;
    m_sawFileList = false;
    m_sawMetadata = false;
    m_fileList.clear();
    m_metadata.clear();
    m_errorText.clear();
    m_errorCode = 0;
    m_progress = progress;
    bool valid = false;
    try {
        valid = ValidateArchive(archivePath);
    } catch (const std::exception& e) {
        const DWORD code = ::GetLastError();
        WriteLog(ErrorLog, L"Exception in validation KYR Result for upload %s %d", Utf8ToWide(e.what()).c_str(),
                 static_cast<int>(code));
        Fail(Utf8ToWide(e.what()), code);
        valid = false;
    }
    m_progress = nullptr;
    m_fileList.clear();
    m_fileList.shrink_to_fit();
    m_metadata.clear();
    return valid;
}

bool CKYRValidator::ValidateArchive(const std::wstring& archivePath) {
    CSimpleTgz reader;
    if (!reader.Extract(archivePath, *this)) {
        Fail(L"Failed to decmpress file for validation", ::GetLastError());
        return false;
    }
    if (!m_sawMetadata) {
        Fail(L"failed to decrypt metadata xml");
        return false;
    }
    std::optional<MetadataRecord> record = MetadataRecord::FromXml(DecipherText(m_metadata));
    if (!record) {
        Fail(L"Failed to deserialize KYR meta data");
        return false;
    }
    const uint32_t crc = core::Crc32(m_fileList.data(), m_fileList.size());
    if (!m_sawFileList || crc != record->filelistchecksum) {
        Fail(L"File list checksum does not match");
        return false;
    }
    return CheckFileList();
}

bool CKYRValidator::Entry(const std::wstring& name, uint64_t size) {
    if (EqualsNoCase(name, kMetadataName)) {
        if (m_sawMetadata || size > kMaxMetadataBytes) return false;  // a second record, or not one of ours
        m_kind = kMetadata;
        m_sawMetadata = true;
    } else if (EqualsNoCase(name, kFileListName)) {
        if (m_sawFileList || size > kMaxFileListBytes) return false;
        m_kind = kFileList;
        m_sawFileList = true;
    } else {
        m_kind = kMember;
        m_members.push_back({name, 0, false});
    }
    if (!m_progress) return true;
    const uint64_t records = size / 512 + (size % 512 ? 1 : 0);
    bool goOn = m_progress->SetProgressRange(static_cast<int>(std::min<uint64_t>(records, INT_MAX)));
    goOn = m_progress->SetDetailText(name) && goOn;
    return goOn;
}

bool CKYRValidator::Data(const uint8_t* bytes, size_t count) {
    switch (m_kind) {
        case kFileList: m_fileList.append(reinterpret_cast<const char*>(bytes), count); break;
        case kMetadata: m_metadata.insert(m_metadata.end(), bytes, bytes + count); break;
        default: m_members.back().crc = core::Crc32(bytes, count, m_members.back().crc); break;
    }
    return m_progress ? m_progress->StepProgress() : true;
}

// Every line after the header names one member: "<crc>,<member name>,<rest>". Names may hold
// commas, so a line is matched against the member names themselves rather than cut at the second
// comma: the name must follow the first comma, be followed by a comma and something after it,
// and the member's CRC must be the line's. Each member answers one line only.
bool CKYRValidator::CheckFileList() {
    struct Candidate {
        std::wstring name;  // as it reads after a round trip through the ANSI code page
        size_t index;
    };
    std::vector<Candidate> candidates;
    for (size_t n = 0; n < m_members.size(); ++n) {
        candidates.push_back({AnsiToWide(WideToAnsi(m_members[n].name, CP_THREAD_ACP), CP_THREAD_ACP), n});
    }

    size_t verified = 0;
    bool first = true;
    size_t pos = 0;
    while (pos < m_fileList.size()) {
        const size_t end = m_fileList.find_first_of("\r\n", pos);
        const std::string line = m_fileList.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? m_fileList.size() : end + 1;
        if (line.empty()) continue;

        const size_t comma = line.find(',');
        if (comma == std::string::npos || comma == 0 || comma + 1 >= line.size()) break;  // a token is missing
        const std::string checksum = line.substr(0, comma);
        const bool header = first && checksum == "Checksum";
        first = false;
        if (header) continue;
        if (m_members.empty()) {
            WriteLog(WarningLog, L"Validation: the file list names members that the archive lacks");
            return false;
        }

        const std::optional<unsigned> crc = ParseHex32(checksum);
        const std::wstring rest = AnsiToWide(line.substr(comma + 1), CP_THREAD_ACP);
        const Candidate* best = nullptr;
        if (crc) {
            for (const Candidate& candidate : candidates) {
                const Member& member = m_members[candidate.index];
                const size_t length = candidate.name.size();
                if (member.listed || member.crc != *crc || length == 0 || rest.size() < length + 2) continue;
                if (rest[length] != L',' || !EqualsNoCase(rest.substr(0, length), candidate.name)) continue;
                if (!best || length > best->name.size()) best = &candidate;
            }
        }
        if (!best) {
            WriteLog(WarningLog, L"Validation: no archive member matches the file list line \"%s\"",
                     AnsiToWide(line, CP_THREAD_ACP).c_str());
            return false;
        }
        m_members[best->index].listed = true;
        ++verified;
    }
    if (verified != m_members.size()) {
        for (const Member& member : m_members) {
            if (!member.listed) WriteLog(WarningLog, L"Validation: member %s is not in the file list", member.name.c_str());
        }
        return false;
    }
    return true;
}

}  // namespace kyr
