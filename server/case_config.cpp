/*
 * Turns a case record into the client's configuration XML and splices that XML, scrambled, into a
 * copy of the client program behind a data trailer, replacing any block an earlier preparation
 * left there. BuildCaseDownload builds the XML with BuildCaseConfigXml, converts it to UTF-16 and
 * passes it to the scramble and trailer helpers. CheckCaseTextFits measures the same text fields
 * the way the client escapes them. Around these sit strict number parsers, a GUID generator, a UTC
 * time formatter and an escaper that makes outside text printable. A helper writes to a temporary
 * file and renames it, and the command line uses it for downloads and published builds.
 */
#include "server/case_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>

#include "core/config_scramble.h"
#include "core/data_trailer.h"
#include "core/utf_text.h"

namespace kyr::server {

// Escapes all five XML special characters, so the result fits element text as well as a single- or
// double-quoted attribute; every other byte, non-ASCII UTF-8 included, passes through unchanged.
std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
    return out;
}

namespace {

// Bytes of a text as the client writes it into an XML element: '&', '<', '>' and CR escaped.
size_t ClientXmlBytes(const std::string& text) {
    size_t bytes = 0;
    // '&' and CR count 5 bytes each, '<' and '>' 4, any other byte 1; example: "a<&" counts 1 + 4
    // + 5 = 10.
    for (char c : text) bytes += c == '&' || c == '\r' ? 5 : c == '<' || c == '>' ? 4 : 1;
    return bytes;
}

}  // namespace

// The comment and the other fields are counted apart only so the error can report both figures;
// the limit applies to their sum.
bool CheckCaseTextFits(const CaseRecord& record, std::string& error) {
    const size_t comment = ClientXmlBytes(record.comment);
    size_t others = ClientXmlBytes(record.email);
    // Each product also costs its element and its techsupport flag.
    for (const std::string& product : record.products) {
        others += ClientXmlBytes(product) + std::strlen("<product><techsupport>1</techsupport></product>");
    }
    if (comment + others <= kMaxCaseTextBytes) return true;
    error = "the comment is too long for the case's uploads: comment, e-mail and products may take at most " +
            std::to_string(kMaxCaseTextBytes) + " bytes together as the client sends them ('&' counts 5, '<' and '>' 4); " +
            "the comment takes " + std::to_string(comment) + ", the rest " + std::to_string(others);
    return false;
}

std::string PrintableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Writes a byte as the four characters \xNN; the 8-byte buffer holds those four and the
    // terminating NUL.
    auto escapeByte = [&](unsigned char c) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += escaped;
    };
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            // Tab, CR and LF are below 0x20, so they are escaped as well.
            if (c < 0x20 || c == 0x7F) escapeByte(c);
            else out += static_cast<char>(c);
            ++at;
            continue;
        }
        // One UTF-8 sequence in its shortest form, or a byte that starts none.
        size_t length = 0;
        uint32_t code = 0, least = 0;
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms and 0xF5 and above
        // would pass U+10FFFF, so they keep length 0; so does a stray continuation byte 0x80 to
        // 0xBF, and all of them are escaped.
        if (c >= 0xC2 && c <= 0xDF) length = 2, code = c & 0x1F, least = 0x80;
        else if (c >= 0xE0 && c <= 0xEF) length = 3, code = c & 0x0F, least = 0x800;
        else if (c >= 0xF0 && c <= 0xF4) length = 4, code = c & 0x07, least = 0x10000;
        // A sequence cut off by the end of the text is invalid; only its lead byte is escaped and
        // the bytes after it are examined again from the next position.
        bool valid = length != 0 && at + length <= text.size();
        for (size_t n = 1; valid && n < length; ++n) {
            const unsigned char next = static_cast<unsigned char>(text[at + n]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // least rejects overlong forms: E0 80 80 decodes to 0, below 0x800, so E0 is escaped and
        // each 0x80 after it is escaped on its own later; surrogates D800 to DFFF are rejected
        // because UTF-8 may not carry them.
        valid = valid && code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!valid) {
            escapeByte(c);
            ++at;
            continue;
        }
        // 200E and 200F are the left-to-right and right-to-left marks; 202A to 202E and 2066 to
        // 2069 are the embedding, override and isolate controls.
        const bool control = (code >= 0x80 && code <= 0x9F) || code == 0x200E || code == 0x200F ||
                             (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
                             code == 0x2028 || code == 0x2029;
        if (control) {
            char escaped[12];
            // Every code point chosen here is at most 0x2069, so the output is always exactly four
            // hex digits.
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

// Writes each code unit low byte first, and a surrogate pair as its two units in order; example:
// u"A" becomes 41 00.
std::string Utf16LeBytes(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

std::string FormatCaseTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    // Example: 0 seconds gives "01/01/1970 00:00:00"; tm_mon counts from 0 and tm_year from 1900,
    // hence the additions.
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::optional<int64_t> ParseInt64(const std::string& text) {
    size_t n = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) n = 1;
    // Rejects empty text, a lone '-', and more than 19 digits; nineteen nines stay below 2^64, so
    // the unsigned accumulator cannot wrap.
    if (n >= text.size() || text.size() - n > 19) return std::nullopt;
    uint64_t value = 0;
    for (; n < text.size(); ++n) {
        if (text[n] < '0' || text[n] > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(text[n] - '0');
    }
    if (!negative && value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    // The negative range is one larger: "-9223372036854775808" gives 2^63, which 0 - value turns
    // into INT64_MIN; "-0" gives 0.
    if (negative && value > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::optional<uint32_t> ParseUInt32(const std::string& text) {
    // Ten digits at most keep the 64-bit accumulator far from wrapping; the check below then
    // rejects 4294967296 through 9999999999, and no sign is accepted.
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::string NewGuid() {
    std::random_device device;
    // A fresh generator is seeded on every call from two random_device draws mixed with the clock,
    // and each of the 16 bytes is the low byte of one output.
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(std::time(nullptr)));
    uint8_t bytes[16];
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
    // Sets the version nibble to 4 and the variant bits to 10, the layout of a random version-4
    // UUID, so the third group always starts with '4'.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string BuildCaseConfigXml(const CaseRecord& r) {
    auto element = [](const char* name, const std::string& value) {
        return std::string("  <") + name + ">" + XmlEscape(value) + "</" + name + ">\n";
    };
    // The comment goes into one CDATA section; "]]>" inside it is split across two sections.
    std::string comment = r.comment;
    // The search resumes 15 bytes past the match, the length of the replacement, so the "]]>"
    // inside the replacement is not found again; example: "a]]>b" becomes "a]]]]><![CDATA[>b",
    // which a parser reads back as "a]]>b".
    for (size_t at = comment.find("]]>"); at != std::string::npos; at = comment.find("]]>", at + 15)) {
        comment.replace(at, 3, "]]]]><![CDATA[>");
    }
    std::string xml = "<config>\n";
    xml += element("ishttps", std::to_string(r.https));
    xml += element("caseguid", r.guid);
    xml += element("caseid", r.number);
    xml += element("email", r.email);
    xml += "  <comment><![CDATA[" + comment + "]]></comment>\n";
    xml += element("uploadserver", r.uploadServer);
    xml += element("uploadurl", r.uploadUrl);
    xml += element("createdon", r.createdOn);
    // currenttime carries the same value as createdon.
    xml += element("currenttime", r.createdOn);
    xml += "  <products>\n";
    for (const std::string& product : r.products) {
        // Products carry a techsupport attribute here, while CheckCaseTextFits sizes them in the
        // element form the client writes into its uploads.
        xml += "    <product techsupport=\"1\">" + XmlEscape(product) + "</product>\n";
    }
    xml += "  </products>\n";
    xml += element("KYRExeType", std::to_string(r.exeType));
    xml += element("BaseKYRExeType", std::to_string(r.baseExeType));
    xml += element("defaultlanguage", r.language);
    xml += element("selfupdateurl", r.selfUpdateUrl);
    // This server also answers the service-request and delta-script questions, which are always
    // asked over HTTPS: only a case served over HTTPS can name it.
    if (r.https) xml += element("supporthost", r.uploadServer);
    xml += "</config>\n";
    return xml;
}

bool BuildCaseDownload(const std::vector<uint8_t>& program, const CaseRecord& record, std::vector<uint8_t>& download,
                       std::string& error) {
    // start is where the new block goes: the program's end, unless a parsed trailer shows an
    // earlier block, which is then cut off.
    size_t start = program.size();
    if (program.size() >= core::kDataTrailerBytes) {
        std::string ignored;
        const uint8_t* trailer = program.data() + program.size() - core::kDataTrailerBytes;
        // A trailer that does not parse is treated as part of the program and the new block
        // follows it; the parser's error is dropped.
        if (std::optional<core::DataBlock> block = core::ParseDataTrailer(trailer, program.size(), ignored)) {
            // Example: a 1000-byte program whose trailer describes a 200-byte block at 760 passes,
            // since 760 + 200 + 40 = 1000, and start becomes 760.
            if (block->start + block->size + core::kDataTrailerBytes != program.size()) {
                error = "the program carries a data trailer whose block does not end at the trailer";
                return false;
            }
            start = static_cast<size_t>(block->start);
        }
    }
    const std::optional<std::u16string> text = Utf8ToUtf16(BuildCaseConfigXml(record));
    if (!text) {
        error = "the case settings are not valid UTF-8";
        return false;
    }
    const std::vector<uint8_t> block = core::ScrambleConfigText(*text);
    const auto trailer = core::BuildDataTrailer(start, block.size());
    // BuildDataTrailer returns nothing when the offset or size does not fit its fields.
    if (!trailer) {
        error = "the program is too large for a data trailer";
        return false;
    }
    // Copies only the program's first start bytes, which drops any old block and trailer, then
    // appends the new block and trailer; download changes only on success.
    std::vector<uint8_t> out(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(start));
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), trailer->begin(), trailer->end());
    download = std::move(out);
    return true;
}

std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reaching the end of the file sets eofbit but not badbit, so only a real read error fails; an
    // empty file yields an empty vector, not nullopt.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t bytes, std::string& error) {
    const std::string temporary = path + ".tmp-" + NewGuid();
    // The temporary name carries a fresh GUID and O_EXCL refuses an existing file, so two writers
    // never share a temporary file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop continues from where it stopped; it
    // retries on EINTR and stops on any other error or a zero return, leaving done short.
    while (done < bytes) {
        const ssize_t n = ::write(fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // fsync comes before rename so the contents are on disk before they replace the target; a
    // short write or failed fsync skips the rename and leaves the old file as it was.
    const bool ok = done == bytes && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace kyr::server
