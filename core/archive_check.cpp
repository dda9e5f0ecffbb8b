#include "core/archive_check.h"

#include <zlib.h>

#include <optional>
#include <vector>

#include "core/crc32.h"
#include "core/metadata_cipher.h"

namespace kyr::core {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCaseAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t n = 0; n < a.size(); ++n) {
        if (AsciiLower(a[n]) != AsciiLower(b[n])) return false;
    }
    return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 to Latin-1 when every character fits one byte; the client's file list holds names in its
// ANSI code page, which for Western systems agrees with Latin-1 on letters.
std::optional<std::string> Utf8ToLatin1(const std::string& text) {
    std::string out;
    for (size_t n = 0; n < text.size(); ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c & 0xE0) == 0xC0 && n + 1 < text.size() && (text[n + 1] & 0xC0) == 0x80) {
            const uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[n + 1]) & 0x3Fu);
            if (cp < 0x80 || cp > 0xFF) return std::nullopt;
            out += static_cast<char>(cp);
            ++n;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<uint32_t> ParseHex32(const std::string& text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

std::optional<uint32_t> ParseDecimal32(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    size_t last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    uint64_t value = 0;
    for (size_t n = first; n <= last; ++n) {
        if (text[n] < '0' || text[n] > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(text[n] - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// ---- A small XML reader: enough for the flat records the client writes --------------------------

class FlatXmlReader {
public:
    explicit FlatXmlReader(const std::string& text) : m_text(text) {}

    bool Read(const std::string& rootName, std::map<std::string, std::string>& fields) {
        if (m_text.compare(0, 3, "\xEF\xBB\xBF") == 0) m_pos = 3;
        // Prolog: declaration, comments, processing instructions, white space.
        for (;;) {
            SkipSpace();
            if (Starts("<?")) {
                if (!SkipPast("?>")) return false;
            } else if (Starts("<!--")) {
                if (!SkipPast("-->")) return false;
            } else if (Starts("<!")) {
                if (!SkipPast(">")) return false;
            } else {
                break;
            }
        }
        std::string name;
        bool empty = false;
        if (!ReadStartTag(name, empty) || name != rootName) return false;
        std::map<std::string, std::string> found;
        if (!empty) {
            for (;;) {
                std::string ignored;
                if (!ReadText(ignored)) return false;
                if (Starts("</")) break;
                std::string child;
                bool childEmpty = false;
                if (!ReadStartTag(child, childEmpty)) return false;
                std::string value;
                if (!childEmpty && !ReadElementContent(child, value, 1)) return false;
                found[child] = value;
            }
            if (!ReadEndTag(rootName)) return false;
        }
        fields = std::move(found);
        return true;
    }

private:
    bool Starts(const char* s) const { return m_text.compare(m_pos, std::char_traits<char>::length(s), s) == 0; }
    void SkipSpace() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r' ||
                                         m_text[m_pos] == '\n')) {
            ++m_pos;
        }
    }
    bool SkipPast(const char* s) {
        const size_t at = m_text.find(s, m_pos);
        if (at == std::string::npos) return false;
        m_pos = at + std::char_traits<char>::length(s);
        return true;
    }
    // The characters a document may hold (XML's Char production): no NUL, no other C0 controls
    // than tab, line feed and carriage return, no surrogates, no U+FFFE or U+FFFF.
    static bool IsXmlChar(uint32_t cp) {
        return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
               (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    }
    static bool IsNameChar(char c) {
        return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '>' && c != '/' && c != '=' && c != '<' &&
               c != '"' && c != '\'';
    }

    bool ReadStartTag(std::string& name, bool& empty) {
        if (m_pos >= m_text.size() || m_text[m_pos] != '<') return false;
        ++m_pos;
        const size_t start = m_pos;
        while (m_pos < m_text.size() && IsNameChar(m_text[m_pos])) ++m_pos;
        if (m_pos == start) return false;
        name = m_text.substr(start, m_pos - start);
        // Attributes are skipped, with quoted values that may hold '>'.
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '"' || c == '\'') {
                const size_t close = m_text.find(c, m_pos + 1);
                if (close == std::string::npos) return false;
                m_pos = close + 1;
            } else if (c == '>') {
                ++m_pos;
                empty = false;
                return true;
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '>') {
                m_pos += 2;
                empty = true;
                return true;
            } else if (c == '<') {
                return false;
            } else {
                ++m_pos;
            }
        }
        return false;
    }

    bool ReadEndTag(const std::string& name) {
        if (!Starts("</")) return false;
        m_pos += 2;
        if (m_text.compare(m_pos, name.size(), name) != 0) return false;
        m_pos += name.size();
        SkipSpace();
        if (m_pos >= m_text.size() || m_text[m_pos] != '>') return false;
        ++m_pos;
        return true;
    }

    // Character data up to the next tag that is not CDATA or a comment; entities resolved.
    bool ReadText(std::string& out) {
        while (m_pos < m_text.size()) {
            if (Starts("<![CDATA[")) {
                const size_t end = m_text.find("]]>", m_pos + 9);
                if (end == std::string::npos) return false;
                out.append(m_text, m_pos + 9, end - m_pos - 9);
                m_pos = end + 3;
            } else if (Starts("<!--")) {
                if (!SkipPast("-->")) return false;
            } else if (Starts("<?")) {
                if (!SkipPast("?>")) return false;
            } else if (m_text[m_pos] == '<') {
                return true;
            } else if (m_text[m_pos] == '&') {
                const size_t semi = m_text.find(';', m_pos);
                if (semi == std::string::npos || semi - m_pos > 12) return false;
                const std::string entity = m_text.substr(m_pos + 1, semi - m_pos - 1);
                if (entity == "lt") out += '<';
                else if (entity == "gt") out += '>';
                else if (entity == "amp") out += '&';
                else if (entity == "quot") out += '"';
                else if (entity == "apos") out += '\'';
                else if (entity.size() > 1 && entity[0] == '#') {
                    const bool hex = entity[1] == 'x' || entity[1] == 'X';
                    const std::string digits = entity.substr(hex ? 2 : 1);
                    if (digits.empty()) return false;
                    uint32_t cp = 0;
                    for (char c : digits) {
                        uint32_t d;
                        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
                        else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
                        else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
                        else return false;
                        cp = cp * (hex ? 16 : 10) + d;
                        if (cp > 0x10FFFF) return false;
                    }
                    if (!IsXmlChar(cp)) return false;
                    AppendUtf8(out, cp);
                } else {
                    return false;
                }
                m_pos = semi + 1;
            } else {
                out += m_text[m_pos++];
            }
        }
        return true;
    }

    // The content of an open element up to its end tag; `own` receives only the text directly
    // inside it. Nesting is bounded so that a hostile document cannot exhaust the stack.
    bool ReadElementContent(const std::string& name, std::string& own, int depth) {
        if (depth > 64) return false;
        for (;;) {
            if (!ReadText(own)) return false;
            if (m_pos >= m_text.size()) return false;
            if (Starts("</")) return ReadEndTag(name);
            std::string child;
            bool childEmpty = false;
            if (!ReadStartTag(child, childEmpty)) return false;
            std::string ignored;
            if (!childEmpty && !ReadElementContent(child, ignored, depth + 1)) return false;
        }
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

// ---- The walk -------------------------------------------------------------------------------------

class ArchiveCollector : public TarEntrySink {
public:
    struct Member {
        std::string name;       // '\' separators, 8-bit as stored
        std::optional<std::string> latin1;  // the same name in Latin-1 when it came as UTF-8
        uint32_t crc = 0;
        bool listed = false;
    };

    bool Entry(const TarEntry& entry) override {
        std::string name = entry.name;
        for (char& c : name) {
            if (c == '/') c = '\\';
        }
        if (EqualsNoCaseAscii(name, "Metadata.xml")) {
            if (sawMetadata || entry.size > kArchiveMaxMetadataBytes) return Refuse("unexpected Metadata.xml member");
            sawMetadata = true;
            m_kind = kMetadata;
        } else if (EqualsNoCaseAscii(name, "FileList.csv")) {
            if (sawFileList || entry.size > kArchiveMaxFileListBytes) return Refuse("unexpected FileList.csv member");
            sawFileList = true;
            m_kind = kFileList;
        } else {
            m_kind = kMember;
            Member member;
            member.name = name;
            if (entry.nameIsUtf8) member.latin1 = Utf8ToLatin1(name);
            members.push_back(std::move(member));
        }
        return true;
    }

    bool Data(const uint8_t* bytes, size_t count) override {
        switch (m_kind) {
            case kFileList: fileList.append(reinterpret_cast<const char*>(bytes), count); break;
            case kMetadata: metadata.insert(metadata.end(), bytes, bytes + count); break;
            default: members.back().crc = Crc32(bytes, count, members.back().crc); break;
        }
        return true;
    }

    bool Refuse(const std::string& why) {
        if (refusal.empty()) refusal = why;
        return false;
    }

    std::vector<Member> members;
    std::string fileList;
    std::vector<uint8_t> metadata;
    bool sawFileList = false;
    bool sawMetadata = false;
    std::string refusal;

private:
    enum Kind { kFileList, kMetadata, kMember };
    Kind m_kind = kMember;
};

bool NameMatches(const std::string& rest, const std::string& name) {
    if (name.empty() || rest.size() < name.size() + 2 || rest[name.size()] != ',') return false;
    return EqualsNoCaseAscii(rest.substr(0, name.size()), name);
}

// Every line after the header names one member: "<crc>,<member name>,<rest>". Names may hold
// commas, so the name after the first comma is matched against the member names themselves (the
// longest match wins); each member answers one line only.
bool CheckFileList(ArchiveCollector& archive, std::string& error) {
    size_t verified = 0;
    bool first = true;
    size_t pos = 0;
    const std::string& list = archive.fileList;
    while (pos < list.size()) {
        const size_t end = list.find_first_of("\r\n", pos);
        const std::string line = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? list.size() : end + 1;
        if (line.empty()) continue;
        const size_t comma = line.find(',');
        if (comma == std::string::npos || comma == 0 || comma + 1 >= line.size()) break;
        const std::string checksum = line.substr(0, comma);
        const bool header = first && checksum == "Checksum";
        first = false;
        if (header) continue;
        if (archive.members.empty()) {
            error = "the file list names members that the archive lacks";
            return false;
        }
        const std::optional<uint32_t> crc = ParseHex32(checksum);
        const std::string rest = line.substr(comma + 1);
        ArchiveCollector::Member* best = nullptr;
        size_t bestLength = 0;
        if (crc) {
            for (ArchiveCollector::Member& member : archive.members) {
                if (member.listed || member.crc != *crc) continue;
                size_t length = 0;
                if (NameMatches(rest, member.name)) length = member.name.size();
                else if (member.latin1 && NameMatches(rest, *member.latin1)) length = member.latin1->size();
                if (length > bestLength) {
                    best = &member;
                    bestLength = length;
                }
            }
        }
        if (!best) {
            error = "no archive member matches the file list line \"" + line + "\"";
            return false;
        }
        best->listed = true;
        ++verified;
    }
    if (verified != archive.members.size()) {
        for (const ArchiveCollector::Member& member : archive.members) {
            if (!member.listed) {
                error = "member " + member.name + " is not in the file list";
                break;
            }
        }
        return false;
    }
    return true;
}

}  // namespace

std::string DecipherMetadataText(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> plain(bytes, bytes + count);
    MetadataCipher().DecipherInPlace(plain.data(), plain.size());
    std::string out;
    for (size_t n = 0; n + 1 < plain.size(); n += 2) {
        uint32_t unit = static_cast<uint32_t>(plain[n] | (plain[n + 1] << 8));
        if (unit == 0) break;
        if (unit >= 0xD800 && unit <= 0xDBFF && n + 3 < plain.size()) {
            const uint32_t low = static_cast<uint32_t>(plain[n + 2] | (plain[n + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                n += 2;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        AppendUtf8(out, unit);
    }
    return out;
}

bool ReadFlatXmlRecord(const std::string& xml, const std::string& rootName, std::map<std::string, std::string>& fields) {
    return FlatXmlReader(xml).Read(rootName, fields);
}

ArchiveCheckResult CheckResultArchive(TarByteSource& source) {
    ArchiveCheckResult result;
    ArchiveCollector archive;
    const TarWalkResult walk = WalkTarStream(source, archive);
    result.members = archive.members.size();
    if (walk.status != TarWalkStatus::Ok) {
        result.error = "the archive cannot be read: " + (archive.refusal.empty() ? walk.error : archive.refusal);
        return result;
    }
    if (!archive.sawMetadata) {
        result.error = "the archive has no Metadata.xml";
        return result;
    }
    std::map<std::string, std::string> fields;
    const std::string text = DecipherMetadataText(archive.metadata.data(), archive.metadata.size());
    if (!ReadFlatXmlRecord(text, "metadata", fields)) {
        result.error = "Metadata.xml does not decipher to a metadata record";
        return result;
    }
    result.metadata = fields;
    const auto checksum = fields.find("filelistchecksum");
    const std::optional<uint32_t> expected =
        checksum == fields.end() ? std::nullopt : ParseDecimal32(checksum->second);
    if (!expected) {
        result.error = "the metadata record has no file list checksum";
        return result;
    }
    if (!archive.sawFileList || Crc32(archive.fileList.data(), archive.fileList.size()) != *expected) {
        result.error = "File list checksum does not match";
        return result;
    }
    if (!CheckFileList(archive, result.error)) return result;
    result.valid = true;
    return result;
}

ArchiveCheckResult CheckResultArchiveFile(const std::string& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) {
        ArchiveCheckResult result;
        result.error = "the archive cannot be opened";
        return result;
    }
    GzByteSource source(file);
    ArchiveCheckResult result = CheckResultArchive(source);
    gzclose(file);
    return result;
}

}  // namespace kyr::core
