/*
 * Checks a result archive (tar, read through zlib) against its own manifest. WalkTarStream feeds
 * each entry to ArchiveCollector, which keeps Metadata.xml and FileList.csv whole and a running
 * CRC-32 for every other member. CheckResultArchive then deciphers the metadata to UTF-8, reads it
 * with FlatXmlReader and compares the list's CRC-32 with the "filelistchecksum" field.
 * CheckFileList then pairs each list line with exactly one member through FileListMatcher; names
 * stored as UTF-8 are compared with LooseFit, within a work budget. The first failure found is
 * recorded in the result and ends the check.
 */
#include "core/archive_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/crc32.h"
#include "core/metadata_cipher.h"

namespace kyr::core {

namespace {

// Folds only ASCII letters; bytes from 0x80 up stay as they are, so comparisons never depend on a
// locale.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t n = 0; n < a.size(); ++n) {
        if (AsciiLower(a[n]) != AsciiLower(b[n])) return false;
    }
    return true;
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Length of the well-formed UTF-8 sequence at `at`; 1 for a byte that does not begin one.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
    // Second-byte limits reject overlong forms (E0 needs A0..BF, F0 needs 90..BF), surrogates (ED
    // needs 80..9F) and values past U+10FFFF (F4 needs 80..8F); C0, C1, F5 and up, and stray
    // continuation bytes keep length 1. E2 82 AC gives 3, while E0 80 80 gives 1.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    // A sequence cut off by the end of the text counts as one bad byte.
    if (length == 1 || at + length > text.size()) return 1;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 1;
    for (size_t n = 2; n < length; ++n) {
        if ((static_cast<unsigned char>(text[at + n]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

// Text for a log line or a stored verdict: printable ASCII and well-formed UTF-8 as they are,
// every other byte as "\xNN".
std::string Printable(std::string_view text) {
    std::string out;
    for (size_t n = 0; n < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        const size_t length = c >= 0x80 ? Utf8SequenceLength(text, n) : 1;
        // A valid multibyte sequence is copied whole; a control byte, DEL or a lone high byte
        // becomes "\xNN", so a tab becomes "\x09".
        if ((c >= 0x20 && c < 0x7F) || length > 1) {
            out.append(text, n, length);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
        n += length;
    }
    return out;
}

// Callers pass code points up to 0x10FFFF: 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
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

std::optional<uint32_t> ParseHex32(std::string_view text) {
    // At most eight digits, so the value always fits 32 bits without an overflow check; no sign,
    // prefix or blanks are allowed: "0000001F" gives 31, and " 1F" fails.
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
    // Blanks are allowed at both ends, and the range is checked after every digit, so "4294967296"
    // fails.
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
    // m_text is a reference, so the reader must not outlive the string; ReadFlatXmlRecord uses a
    // temporary reader for that reason.
    explicit FlatXmlReader(const std::string& text) : m_text(text) {}

    // Accepts one root element whose children are read as name and value. A later child with the
    // same name overwrites an earlier one, and text between children is ignored. fields is
    // replaced only when the whole root has been read.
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
        // The root must be the first element after the prolog, and its name is compared exactly,
        // case included.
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
                // A child's own nested elements are read and thrown away, so only its direct text
                // counts: <a>x<b>y</b>z</a> gives "xz".
                if (!childEmpty && !ReadElementContent(child, value, 1)) return false;
                found[child] = value;
            }
            // Nothing after the root's end tag is looked at.
            if (!ReadEndTag(rootName)) return false;
        }
        fields = std::move(found);
        return true;
    }

private:
    // Near the end of the text the comparison covers fewer characters and so fails, rather than
    // matching a cut-off marker.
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

    // The name runs until a blank, '>', '/', '=', '<' or a quote. For <a x='1>2'/> the name is "a"
    // and empty is true, because the quoted '>' is skipped.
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
        // The end tag's name must match exactly and be followed only by blanks before '>': for
        // name "a", "</ab>" fails on the 'b'.
        if (m_text.compare(m_pos, name.size(), name) != 0) return false;
        m_pos += name.size();
        SkipSpace();
        if (m_pos >= m_text.size() || m_text[m_pos] != '>') return false;
        ++m_pos;
        return true;
    }

    // Character data up to the next tag that is not CDATA or a comment; entities resolved.
    bool ReadText(std::string& out) {
        // Appends to out, so CDATA sections and the text pieces around comments join into one
        // value.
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
                // At most 12 characters from '&' to ';'. Only the five named entities and numeric
                // references are known: "&#x41;" gives 'A', while "&#0;" fails IsXmlChar and
                // "&nbsp;" fails outright.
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
                        // The limit is checked after each digit, so a long run of digits stops
                        // before the value can overflow.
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
        // Read passes 1 for the root's children, so elements nested more than 64 levels below the
        // root fail the whole read.
        if (depth > 64) return false;
        for (;;) {
            if (!ReadText(own)) return false;
            // Running out of text inside an element means its end tag is missing.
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

// ---- Names ---------------------------------------------------------------------------------------

enum class Fit { No, Yes, OutOfWork };

// Whether a UTF-8 name can be what the client's code page made of it at the start of `listed` (see
// the top of archive_check.h), ending at a position `acceptEnd` takes. The positions the name read
// so far can end at are followed character by character; a run of non-ASCII characters moves them
// all at once. `work` counts the positions handled; past `budget` the answer is OutOfWork.
template <typename AcceptEnd>
Fit LooseFit(std::string_view name, std::string_view listed, AcceptEnd acceptEnd, uint64_t& work, uint64_t budget,
             std::vector<size_t>& now, std::vector<size_t>& next) {
    // now holds, in ascending order and without duplicates, the positions in listed where the name
    // read so far can end. An ASCII byte advances each position whose byte matches it, case
    // folded. A run of non-ASCII characters advances each position by at least one byte per
    // character and at most two, or four for a four-byte sequence. For a name of one two-byte
    // character followed by ".txt", position 0 becomes {1, 2}, and '.' keeps those at which listed
    // holds a dot.
    now.assign(1, 0);
    size_t n = 0;
    while (n < name.size()) {
        next.clear();
        if (static_cast<unsigned char>(name[n]) < 0x80) {
            const char wanted = AsciiLower(name[n++]);
            for (size_t at : now) {
                if (at < listed.size() && AsciiLower(listed[at]) == wanted) next.push_back(at + 1);
            }
        } else {
            size_t least = 0, most = 0;
            while (n < name.size() && static_cast<unsigned char>(name[n]) >= 0x80) {
                const size_t length = Utf8SequenceLength(name, n);
                least += 1;
                most += length == 4 ? 4 : 2;
                n += length;
            }
            // from keeps overlapping ranges from adding a position twice: now {3, 4} with least 1
            // and most 2 gives ranges 4..5 and 5..6, so next is {4, 5, 6}.
            size_t from = 0;  // the first position not yet in `next`: `now` is in ascending order
            for (size_t at : now) {
                const size_t last = std::min(at + most, listed.size());
                for (size_t p = std::max(at + least, from); p <= last; ++p) next.push_back(p);
                from = std::max(from, last + 1);
            }
        }
        // Work grows with both lists at every step, so names that keep many positions alive use up
        // the budget sooner.
        work += now.size() + next.size();
        if (work > budget) return Fit::OutOfWork;
        if (next.empty()) return Fit::No;
        now.swap(next);
    }
    // Every remaining position is offered to acceptEnd: ListedNameMatches accepts only the end of
    // listed, TakeLoose any position followed by a comma.
    return std::any_of(now.begin(), now.end(), acceptEnd) ? Fit::Yes : Fit::No;
}

// Hash of a name with ASCII letters folded, taken a byte at a time so that a file-list line yields
// the hash of each of its prefixes on the way. Two moduli, so that it stays within 64-bit products.
class NameHash {
public:
    void Add(char c) {
        // One is added to every folded byte, so a zero byte still changes the hash.
        const uint64_t value = static_cast<unsigned char>(AsciiLower(c)) + 1u;
        m_a = (m_a * 257 + value) % 2147483647u;
        m_b = (m_b * 263 + value) % 2147483629u;
    }
    // The key of a name of `length` bytes, with this hash, whose member has the CRC-32 `crc`.
    uint64_t Key(size_t length, uint32_t crc) const {
        // The CRC and length are mixed in, so names with equal bytes but different CRCs fall under
        // different keys; equal keys do not prove equal names, which is why TakeExact compares the
        // bytes as well.
        return ((m_a << 32) | m_b) ^ (uint64_t{crc} * 0x9E3779B97F4A7C15ull) ^
               (static_cast<uint64_t>(length) * 0xC2B2AE3D27D4EB4Full);
    }

private:
    uint64_t m_a = 0, m_b = 0;
};

// ---- The walk -------------------------------------------------------------------------------------

struct Member {
    std::string name;    // '\' separators, 8-bit or UTF-8 as stored
    bool utf8 = false;   // from a pax "path" record
    bool loose = false;  // UTF-8 with non-ASCII characters: compared loosely
    uint32_t crc = 0;
    bool listed = false;
};

class ArchiveCollector : public TarEntrySink {
public:
    explicit ArchiveCollector(ArchiveCheckObserver* observer) : m_observer(observer) {}

    // Separators become backslashes before the special names are recognised, so "dir/Metadata.xml"
    // is an ordinary member. A second Metadata.xml or FileList.csv, or one over its size limit,
    // makes the walk fail with that reason.
    bool Entry(const TarEntry& entry) override {
        std::string name = entry.name;
        std::replace(name.begin(), name.end(), '/', '\\');
        if (EqualsNoCaseAscii(name, "Metadata.xml")) {
            if (sawMetadata || entry.size > kArchiveMaxMetadataBytes) return Refuse("unexpected Metadata.xml member");
            sawMetadata = true;
            metadataSize = entry.size;
            // m_kind tells Data where the bytes that follow this header go.
            m_kind = kMetadata;
        } else if (EqualsNoCaseAscii(name, "FileList.csv")) {
            if (sawFileList || entry.size > kArchiveMaxFileListBytes) return Refuse("unexpected FileList.csv member");
            sawFileList = true;
            m_kind = kFileList;
        } else {
            m_kind = kMember;
            Member member;
            member.utf8 = entry.nameIsUtf8;
            member.loose = entry.nameIsUtf8 && !IsAscii(name);
            member.name = std::move(name);
            members.push_back(std::move(member));
        }
        // The observer may stop the walk at any entry or data chunk; stopped keeps that apart from
        // an unreadable archive.
        if (m_observer && !m_observer->Member(entry)) return Stop();
        return true;
    }

    bool Data(const uint8_t* bytes, size_t count) override {
        switch (m_kind) {
            case kFileList: fileList.append(reinterpret_cast<const char*>(bytes), count); break;
            case kMetadata: metadata.insert(metadata.end(), bytes, bytes + count); break;
            // The CRC-32 runs across chunks from the member's starting value of 0; this relies on
            // Entry having pushed the member first.
            default: members.back().crc = Crc32(bytes, count, members.back().crc); break;
        }
        if (m_observer && !m_observer->Record()) return Stop();
        return true;
    }

    // Only the first reason is kept, so a later refusal cannot hide the one that ended the walk.
    bool Refuse(const std::string& why) {
        if (refusal.empty()) refusal = why;
        return false;
    }
    bool Stop() {
        stopped = true;
        return false;
    }

    std::vector<Member> members;
    std::string fileList;
    std::vector<uint8_t> metadata;
    // CheckResultArchive compares this with the bytes received, to tell whether the whole member
    // arrived.
    uint64_t metadataSize = 0;  // as its header gave it
    bool sawFileList = false;
    bool sawMetadata = false;
    bool stopped = false;
    std::string refusal;

private:
    enum Kind { kFileList, kMetadata, kMember };
    Kind m_kind = kMember;
    ArchiveCheckObserver* m_observer;
};

// Pairs the lines of the file list with the members. Members are found by name through hash maps:
// exactly compared names by their folded bytes and CRC, loosely compared ones by their CRC. Within
// one key members are taken in archive order, the order in which the client lists them, so that a
// list as the client writes it costs one comparison per line.
class FileListMatcher {
public:
    // Budget example: a list of 1,048,576 bytes gets 16,777,216 + 33,554,432 = 50,331,648 units of
    // work.
    FileListMatcher(std::vector<Member>& members, size_t fileListBytes)
        : m_members(members), m_budget((uint64_t{1} << 24) + 32 * static_cast<uint64_t>(fileListBytes)) {
        for (size_t n = 0; n < members.size(); ++n) {
            const Member& member = members[n];
            // Loose names have no fixed listed bytes to hash in advance, so they are keyed by CRC
            // alone.
            if (member.loose) {
                m_loose[member.crc].members.push_back(n);
                continue;
            }
            NameHash hash;
            for (char c : member.name) hash.Add(c);
            m_exact[hash.Key(member.name.size(), member.crc)].members.push_back(n);
            // The longest exact name bounds how far TakeExact scans into a line.
            m_longestExact = std::max(m_longestExact, member.name.size());
        }
    }

    // The member that a line names, marked as listed; null when there is none. `rest` is the line
    // after its first comma.
    Member* Take(uint32_t crc, std::string_view rest) {
        // A loose comparison is tried only when no exact name matches.
        Member* found = TakeExact(crc, rest);
        return found ? found : TakeLoose(crc, rest);
    }

    bool OutOfWork() const { return m_outOfWork; }

private:
    struct Bucket {
        std::vector<size_t> members;
        size_t next = 0;  // the members before it are all listed
    };

    // The name must be followed by a comma and at least one more byte.
    static bool NameEndsAt(std::string_view rest, size_t at) {
        // at >= 1 refuses an empty name; "a.txt,x" can end at 5, but "a.txt," cannot, since
        // nothing follows the comma.
        return at >= 1 && at + 1 < rest.size() && rest[at] == ',';
    }

    // Names may hold commas, so every comma within reach is a candidate end. The prefix before it
    // is looked up by hash, CRC and length, and the longest match wins. With members "a" and "a,b"
    // of equal CRC and rest "a,b,c", both are found, at 1 and at 3, and "a,b" is kept.
    Member* TakeExact(uint32_t crc, std::string_view rest) {
        Member* best = nullptr;  // the longest name wins
        NameHash hash;
        // Plus one, so that a comma right after the longest name is still examined.
        const size_t limit = std::min(rest.size(), m_longestExact + 1);
        for (size_t at = 0; at < limit; ++at) {
            if (NameEndsAt(rest, at)) {
                const auto found = m_exact.find(hash.Key(at, crc));
                if (found != m_exact.end()) {
                    Bucket& bucket = found->second;
                    SkipListed(bucket);
                    // Within a bucket the first unlisted member in archive order is taken.
                    for (size_t k = bucket.next; k < bucket.members.size(); ++k) {
                        Member& member = m_members[bucket.members[k]];
                        if (!member.listed && member.crc == crc && EqualsNoCaseAscii(member.name, rest.substr(0, at))) {
                            best = &member;
                            break;
                        }
                    }
                }
            }
            // The byte is added after the lookup, so the hash at position at covers exactly
            // rest[0..at).
            hash.Add(rest[at]);
        }
        // Only the winner is marked; shorter candidates stay free for other lines.
        if (best) best->listed = true;
        return best;
    }

    // Takes the first unlisted member with this CRC whose name loosely fits; running out of work
    // sets a flag that stays set and returns null.
    Member* TakeLoose(uint32_t crc, std::string_view rest) {
        const auto found = m_loose.find(crc);
        if (found == m_loose.end()) return nullptr;
        Bucket& bucket = found->second;
        SkipListed(bucket);
        for (size_t k = bucket.next; k < bucket.members.size(); ++k) {
            Member& member = m_members[bucket.members[k]];
            if (member.listed) continue;
            const Fit fit = LooseFit(member.name, rest, [&](size_t at) { return NameEndsAt(rest, at); }, m_work,
                                     m_budget, m_now, m_next);
            if (fit == Fit::OutOfWork) {
                m_outOfWork = true;
                return nullptr;
            }
            if (fit == Fit::Yes) {
                member.listed = true;
                return &member;
            }
        }
        return nullptr;
    }

    // next moves past members already listed, so a list in archive order costs one step per line;
    // members listed out of order are passed over in the loops.
    void SkipListed(Bucket& bucket) const {
        while (bucket.next < bucket.members.size() && m_members[bucket.members[bucket.next]].listed) ++bucket.next;
    }

    std::vector<Member>& m_members;
    std::unordered_map<uint64_t, Bucket> m_exact;
    std::unordered_map<uint32_t, Bucket> m_loose;
    size_t m_longestExact = 0;
    // Loose comparisons of a hostile archive could take time without end: their work is bounded
    // far above what any list the client writes needs.
    uint64_t m_work = 0;
    const uint64_t m_budget;
    bool m_outOfWork = false;
    // Reused by every LooseFit call, so their storage is not allocated again for each comparison.
    std::vector<size_t> m_now, m_next;
};

// Sets the failure kind and its message together; callers return right after, so the first failure
// is the one kept.
void Fail(ArchiveCheckResult& result, ArchiveCheckFailure failure, std::string error) {
    result.failure = failure;
    result.error = std::move(error);
}

// Every line after the header names one member: "<crc>,<member name>,<rest>"; each member answers
// one line only. A line with a missing token ends the list.
bool CheckFileList(ArchiveCollector& archive, ArchiveCheckResult& result) {
    FileListMatcher matcher(archive.members, archive.fileList.size());
    size_t verified = 0;
    bool first = true;
    size_t pos = 0;
    const std::string_view list = archive.fileList;
    while (pos < list.size()) {
        // Lines end at CR or LF; the empty piece between a CR and its LF is skipped.
        const size_t end = list.find_first_of("\r\n", pos);
        const std::string_view line = list.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? list.size() : end + 1;
        if (line.empty()) continue;
        const size_t comma = line.find(',');
        // A line with no comma, a comma first or a comma last ends the list; later lines are not
        // read, and the members they would have named are reported as unlisted.
        if (comma == std::string_view::npos || comma == 0 || comma + 1 >= line.size()) break;
        const std::string_view checksum = line.substr(0, comma);
        // Only the first non-empty line may be the header, recognised by "Checksum" as its first
        // field.
        const bool header = first && checksum == "Checksum";
        first = false;
        if (header) continue;
        // With no members, the first data line fails at once.
        if (archive.members.empty()) {
            result.line = std::string(line);
            Fail(result, ArchiveCheckFailure::FileListLine, "the file list names members that the archive lacks");
            return false;
        }
        const std::optional<uint32_t> crc = ParseHex32(checksum);
        if (!crc || !matcher.Take(*crc, line.substr(comma + 1))) {
            result.line = std::string(line);
            if (matcher.OutOfWork()) {
                Fail(result, ArchiveCheckFailure::FileListOutOfWork,
                     "the file list cannot be matched with the archive's names within the work allowed");
            } else {
                Fail(result, ArchiveCheckFailure::FileListLine,
                     "no archive member matches the file list line \"" + Printable(line) + "\"");
            }
            return false;
        }
        ++verified;
    }
    // Each line marks a different member, so the counts agree only when every member was claimed;
    // otherwise all unclaimed members are collected and the first one is named.
    if (verified != archive.members.size()) {
        for (const Member& member : archive.members) {
            if (!member.listed) result.unlisted.push_back({member.name, member.utf8});
        }
        Fail(result, ArchiveCheckFailure::Unlisted,
             "member " + Printable(result.unlisted.front().name) + " is not in the file list");
        return false;
    }
    return true;
}

}  // namespace

// Deciphers a copy and reads it as UTF-16LE up to a zero unit or the end; an odd last byte is
// ignored. Valid surrogate pairs are joined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. A lone surrogate becomes U+FFFD.
std::string DecipherMetadataText(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> plain(bytes, bytes + count);
    MetadataCipher().DecipherInPlace(plain.data(), plain.size());
    std::string out;
    for (size_t n = 0; n + 1 < plain.size(); n += 2) {
        uint32_t unit = static_cast<uint32_t>(plain[n] | (plain[n + 1] << 8));
        if (unit == 0) break;
        // n + 3 < size makes sure the low unit is fully present before it is read.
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

bool ListedNameMatches(std::string_view listed, const ArchiveMemberName& member) {
    // Names that are not UTF-8, or are plain ASCII, are compared byte for byte with ASCII case
    // folded; other names must loosely fill all of listed, with no work limit.
    if (!member.utf8 || IsAscii(member.name)) return EqualsNoCaseAscii(listed, member.name);
    uint64_t work = 0;
    std::vector<size_t> now, next;
    return LooseFit(member.name, listed, [&](size_t at) { return at == listed.size(); }, work, UINT64_MAX, now, next) ==
           Fit::Yes;
}

ArchiveCheckResult CheckResultArchive(TarByteSource& source, ArchiveCheckObserver* observer) {
    ArchiveCheckResult result;
    ArchiveCollector archive(observer);
    const TarWalkResult walk = WalkTarStream(source, archive);
    result.members = archive.members.size();
    // The metadata bytes are handed out only when complete, even when the check fails later.
    if (archive.sawMetadata && archive.metadata.size() == archive.metadataSize) result.metadataBytes = archive.metadata;
    // Checked first, so a walk that the observer stopped is not reported as unreadable.
    if (archive.stopped) {
        Fail(result, ArchiveCheckFailure::Stopped, "the check was stopped");
        return result;
    }
    if (walk.status != TarWalkStatus::Ok) {
        Fail(result, ArchiveCheckFailure::Unreadable,
             "the archive cannot be read: " + Printable(archive.refusal.empty() ? walk.error : archive.refusal));
        return result;
    }
    if (!archive.sawMetadata) {
        Fail(result, ArchiveCheckFailure::NoMetadata, "the archive has no Metadata.xml");
        return result;
    }
    std::map<std::string, std::string> fields;
    const std::string text = DecipherMetadataText(archive.metadata.data(), archive.metadata.size());
    if (!ReadFlatXmlRecord(text, "metadata", fields)) {
        Fail(result, ArchiveCheckFailure::BadMetadata, "Metadata.xml does not decipher to a metadata record");
        return result;
    }
    result.metadata = fields;
    // The field name is matched exactly, in lowercase.
    const auto checksum = fields.find("filelistchecksum");
    const std::optional<uint32_t> expected =
        checksum == fields.end() ? std::nullopt : ParseDecimal32(checksum->second);
    if (!expected) {
        Fail(result, ArchiveCheckFailure::BadMetadata, "the metadata record has no file list checksum");
        return result;
    }
    // A missing file list fails the same way as a checksum mismatch.
    if (!archive.sawFileList || Crc32(archive.fileList.data(), archive.fileList.size()) != *expected) {
        Fail(result, ArchiveCheckFailure::FileListChecksum, "File list checksum does not match");
        return result;
    }
    if (!CheckFileList(archive, result)) return result;
    result.valid = true;
    return result;
}

ArchiveCheckResult CheckResultArchiveFile(const std::string& path) {
    // zlib's gzopen also reads a file that is not gzip-compressed, as it stands.
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) {
        ArchiveCheckResult result;
        Fail(result, ArchiveCheckFailure::Unreadable, "the archive cannot be opened");
        return result;
    }
    GzByteSource source(file);
    ArchiveCheckResult result = CheckResultArchive(source);
    // The file is closed only after the whole check, since the source reads from it throughout.
    gzclose(file);
    return result;
}

}  // namespace kyr::core
