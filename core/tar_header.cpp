/*
 * Writes and reads the 512-byte tar header records of the result archive and walks a tar stream
 * member by member. Writing goes from BuildTarMemberHeaders to BuildTarHeader, which fills fields
 * with PutText and PutTarNumber and seals the record with TarChecksum; a long name adds a pax
 * record from PaxRecord and a shortened fallback from ShortenTarName. Reading goes from
 * WalkTarStream to TarWalker, which pulls whole records from RecordReader (fed by a TarByteSource
 * such as GzByteSource), classifies each header with ParseTarHeader and ReadTarNumber, and holds
 * pax and long-name data until the member that follows uses it up. Each record pointer lives in a
 * buffer that the next refill overwrites, so its bytes are consumed before the next record is
 * asked for.
 */
#include "core/tar_header.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kyr::core {

namespace {

// Byte offsets and widths inside one 512-byte header record; mode, uid, gid, checksum and the
// device fields are 8 bytes wide, size and mtime 12.
constexpr size_t kNameOffset = 0, kNameBytes = 100;
constexpr size_t kModeOffset = 100, kUidOffset = 108, kGidOffset = 116;
constexpr size_t kSizeOffset = 124, kMtimeOffset = 136, kNumberBytes = 12;
constexpr size_t kChecksumOffset = 148, kChecksumBytes = 8;
constexpr size_t kTypeOffset = 156;
constexpr size_t kMagicOffset = 257;
constexpr size_t kUnameOffset = 265, kGnameOffset = 297;
constexpr size_t kDevMajorOffset = 329, kDevMinorOffset = 337;
constexpr size_t kPrefixOffset = 345, kPrefixBytes = 155;

// pax and GNU long-name headers carry a few hundred bytes; anything far larger is damage.
constexpr uint64_t kMaxMetaDataBytes = 1u << 20;

// Copies the text without a terminator; BuildTarHeader zeroes the record first, so a shorter text
// ends up NUL-padded, and the caller must keep offset plus size within the record.
void PutText(uint8_t* record, size_t offset, std::string_view text) {
    std::memcpy(record + offset, text.data(), text.size());
}

// An empty range counts as all zero.
bool AllZero(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

// Zero counts as one digit; PaxRecord uses this to size its own length prefix.
size_t DecimalDigits(size_t value) {
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Accepts plain ASCII digits and nothing else, so a sign, a space or an empty string yields
// nullopt rather than a partial value.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;  // 18 digits stay below 2^63
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

// Example: "X:" loses both characters and becomes empty, because the min keeps erase from running
// past the end; a name without ':' only has its separators turned.
std::wstring TarNameFromArchiveName(std::wstring_view archiveName) {
    std::wstring name(archiveName);
    size_t colon = name.find(L':');
    if (colon != std::wstring::npos) name.erase(0, std::min(colon + 2, name.size()));
    std::replace(name.begin(), name.end(), L'\\', L'/');
    return name;
}

// Example: a 120-byte path whose last part is 110 bytes ending in ".log" becomes that part's first
// 95 bytes plus ".log", 99 in all. An extension of 99 bytes or more cannot be kept, and the part
// is simply cut to 99.
std::string ShortenTarName(std::string_view name) {
    if (name.size() <= kTarNameFieldChars) return std::string(name);
    size_t slash = name.rfind('/');
    std::string_view part = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (part.size() <= kTarNameFieldChars) return std::string(part);
    size_t dot = part.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = part.substr(dot);
        if (extension.size() < kTarNameFieldChars) {
            return std::string(part.substr(0, kTarNameFieldChars - extension.size())) + std::string(extension);
        }
    }
    return std::string(part.substr(0, kTarNameFieldChars));
}

bool PutTarNumber(uint8_t* field, size_t width, int64_t value) {
    // Widths outside 2..16 are refused; within them the octal text, at most 15 digits and a NUL,
    // fits the 24-byte buffer.
    if (width < 2 || width > 16) return false;
    const size_t digits = width - 1;
    // 8^digits - 1, computed without overflow for the 21 digits an int64_t could need.
    const uint64_t octalMax = digits >= 21 ? UINT64_MAX : (uint64_t{1} << (3 * digits)) - 1;
    // Example: width 12 gives 11 digits and octalMax 8^11 - 1, so 1000 is written as "00000001750"
    // and a NUL, while 8^11 or any negative value goes to base-256.
    if (value >= 0 && static_cast<uint64_t>(value) <= octalMax) {
        char text[24] = {};
        std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(digits), static_cast<unsigned long long>(value));
        // snprintf wrote the digits and a NUL; only the digits are copied and the last byte is set
        // here, so nothing spills past width.
        std::memcpy(field, text, digits);
        field[digits] = 0;
        return true;
    }
    // Base-256: the marker byte, then the value in two's complement, big-endian, sign-extended.
    const size_t valueBytes = width - 1;
    // Fields with 8 or more value bytes hold every int64_t; a narrower one must hold the value as
    // a signed number, e.g. width 8 gives 7 bytes and the range -2^55 to 2^55 - 1.
    if (valueBytes < 8) {
        const int64_t limit = int64_t{1} << (8 * valueBytes - 1);
        if (value >= limit || value < -limit) return false;
    }
    field[0] = value < 0 ? 0xFF : 0x80;
    uint64_t bits = static_cast<uint64_t>(value);
    // Fills from the last byte backwards, least significant first; positions beyond the 8 bytes of
    // the int64_t repeat the sign, so -1 in a 12-byte field is 0xFF throughout.
    for (size_t i = 0; i < valueBytes; ++i) {
        size_t shift = 8 * i;
        uint8_t byte = shift < 64 ? static_cast<uint8_t>(bits >> shift) : (value < 0 ? 0xFF : 0x00);
        field[width - 1 - i] = byte;
    }
    return true;
}

std::optional<int64_t> ReadTarNumber(const uint8_t* field, size_t width) {
    if (width == 0) return std::nullopt;
    // A leading 0x80 or 0xFF marks base-256; any other first byte is read as octal text.
    if (field[0] == 0x80 || field[0] == 0xFF) {
        const bool negative = field[0] == 0xFF;
        const uint8_t fill = negative ? 0xFF : 0x00;
        // Bytes beyond the low eight must only extend the sign.
        size_t firstValueByte = width > 9 ? width - 8 : 1;
        // Only the low eight bytes carry the value: a 12-byte field reads bytes 4..11 and requires
        // bytes 1..3 to equal the sign fill, while an 8-byte field reads bytes 1..7 on top of an
        // all-ones or all-zeros start, which sign-extends them.
        for (size_t i = 1; i < firstValueByte; ++i) {
            if (field[i] != fill) return std::nullopt;
        }
        uint64_t bits = negative ? UINT64_MAX : 0;
        for (size_t i = firstValueByte; i < width; ++i) bits = (bits << 8) | field[i];
        int64_t value = static_cast<int64_t>(bits);
        // A marker that disagrees with the sign of the assembled value, such as 0x80 followed by a
        // top value byte of 0x80 in a 12-byte field, would read as a different number, so the
        // field is refused.
        if ((value < 0) != negative) return std::nullopt;
        return value;
    }
    // Octal text: leading spaces are skipped, then digits 0-7 are read until a NUL, a space or the
    // field end; an all-space or all-NUL field reads as 0.
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        // Twenty-one octal digits fill 63 bits, so a 22nd is refused before the shift could
        // overflow.
        if (digits >= 21) return std::nullopt;
        value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
    }
    // Any other character after the digits, such as '8' or a letter, makes the whole field
    // unreadable.
    if (i < width && field[i] != 0 && field[i] != ' ') return std::nullopt;
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
}

std::string PaxRecord(std::string_view key, std::string_view value) {
    const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    // The length prefix counts its own digits, so it is found by iteration: a body of 98 bytes
    // first guesses 100, whose three digits give 101, which is stable; a body of 8 (key "path",
    // value "a") gives "9 path=a\n".
    size_t length = body + DecimalDigits(body);
    while (body + DecimalDigits(length) != length) length = body + DecimalDigits(length);
    std::string record = std::to_string(length);
    record += ' ';
    record += key;
    record += '=';
    record += value;
    record += '\n';
    return record;
}

// Each byte counts 0..255, so the sum stays at most 512 * 255 = 130560, well within the seven
// octal digits of the checksum field.
uint32_t TarChecksum(const uint8_t* record) {
    uint32_t sum = 0;
    for (size_t i = 0; i < kTarRecordSize; ++i) {
        sum += (i >= kChecksumOffset && i < kChecksumOffset + kChecksumBytes) ? uint32_t{' '} : record[i];
    }
    return sum;
}

void BuildTarHeader(uint8_t* record, std::string_view nameField, uint64_t size, int64_t mtime, char type) {
    // Zeroing first gives every unlisted field its NUL fill and lets PutText skip terminators.
    std::memset(record, 0, kTarRecordSize);
    PutText(record, kNameOffset, nameField.substr(0, kNameBytes));
    PutText(record, kModeOffset, "0000744");
    PutText(record, kUidOffset, "0000001");
    PutText(record, kGidOffset, "0000001");
    // No file reaches 2^63 bytes; the clamp only keeps the conversion defined.
    PutTarNumber(record + kSizeOffset, kNumberBytes, static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)));
    // As for the size, the result is ignored: a 12-byte field takes every int64_t, so PutTarNumber
    // cannot refuse it.
    PutTarNumber(record + kMtimeOffset, kNumberBytes, mtime);
    record[kTypeOffset] = static_cast<uint8_t>(type);
    // The explicit length of 8 keeps the final NUL, which a string_view built from the bare
    // literal would drop.
    PutText(record, kMagicOffset, std::string_view("ustar00\0", 8));
    PutText(record, kUnameOffset, "Support Toolkit");
    PutText(record, kGnameOffset, "Vardex");
    PutText(record, kDevMajorOffset, "0000000");
    PutText(record, kDevMinorOffset, "0000000");
    // The checksum comes last because it covers every other byte; its own field still holds zeros
    // here, but TarChecksum counts it as eight spaces either way, so the value matches what a
    // reader recomputes once the digits are in place.
    char checksum[16] = {};
    std::snprintf(checksum, sizeof checksum, "%07o", static_cast<unsigned>(TarChecksum(record)));
    std::memcpy(record + kChecksumOffset, checksum, 7);
    record[kChecksumOffset + 7] = 0;
}

std::string BuildTarMemberHeaders(std::string_view name, std::string_view utf8Name, uint64_t size, int64_t mtime) {
    uint8_t record[kTarRecordSize];
    std::string out;
    std::string nameField(name);
    // The threshold is on the 8-bit name's byte count; utf8Name goes into the pax record whatever
    // its own length.
    if (name.size() > kTarNameFieldChars) {
        const std::string pax = PaxRecord("path", utf8Name);
        nameField = ShortenTarName(name);
        // The pax header's own name is the member's fallback name under "PaxHeader/", cut to 99
        // bytes.
        std::string paxName = ("PaxHeader/" + nameField).substr(0, kTarNameFieldChars);
        BuildTarHeader(record, paxName, pax.size(), mtime, 'x');
        out.append(reinterpret_cast<const char*>(record), kTarRecordSize);
        out += pax;
        // Pads the pax data to whole records: 120 bytes get 392 zeros, an exact 512 gets none.
        out.append((kTarRecordSize - pax.size() % kTarRecordSize) % kTarRecordSize, '\0');
    }
    BuildTarHeader(record, nameField, size, mtime, '0');
    out.append(reinterpret_cast<const char*>(record), kTarRecordSize);
    return out;
}

TarHeaderStatus ParseTarHeader(const uint8_t* record, TarHeader& header) {
    // Zero records are recognised before the magic test so an archive's end is not reported as
    // NotUstar, and the checksum is verified before any size is trusted.
    if (AllZero(record, kTarRecordSize)) return TarHeaderStatus::AllZero;
    if (std::memcmp(record + kMagicOffset, "ustar", 5) != 0) return TarHeaderStatus::NotUstar;

    std::optional<int64_t> stored = ReadTarNumber(record + kChecksumOffset, kChecksumBytes);
    if (!stored) return TarHeaderStatus::BadNumber;
    // Some old writers summed the bytes as signed chars; accept either sum.
    uint32_t unsignedSum = TarChecksum(record);
    int32_t signedSum = 0;
    for (size_t i = 0; i < kTarRecordSize; ++i) {
        // Bytes 0x80 and above count as negative here, so the two sums differ only when the record
        // holds such bytes.
        signedSum += (i >= kChecksumOffset && i < kChecksumOffset + kChecksumBytes)
                         ? int32_t{' '}
                         : static_cast<int32_t>(static_cast<int8_t>(record[i]));
    }
    if (*stored != static_cast<int64_t>(unsignedSum) && *stored != static_cast<int64_t>(signedSum)) {
        return TarHeaderStatus::BadChecksum;
    }

    std::optional<int64_t> size = ReadTarNumber(record + kSizeOffset, kNumberBytes);
    std::optional<int64_t> mtime = ReadTarNumber(record + kMtimeOffset, kNumberBytes);
    // A negative size, which only a base-256 field can carry, is refused; a negative mtime is
    // kept.
    if (!size || *size < 0 || !mtime) return TarHeaderStatus::BadNumber;

    TarHeader result;
    const char* text = reinterpret_cast<const char*>(record);
    // strnlen stops at the first NUL or at 100 bytes, so a name that fills the whole field with no
    // terminator is still read whole.
    result.name.assign(text + kNameOffset, strnlen(text + kNameOffset, kNameBytes));
    // GNU's own format ("ustar  ") keeps other data where the prefix would be.
    const bool gnuFormat = std::memcmp(record + kMagicOffset, "ustar  \0", 8) == 0;
    // An empty prefix (first byte NUL) leaves the name alone; otherwise prefix and name are joined
    // with '/'.
    if (!gnuFormat && record[kPrefixOffset] != 0) {
        std::string prefix(text + kPrefixOffset, strnlen(text + kPrefixOffset, kPrefixBytes));
        result.name = prefix + "/" + result.name;
    }
    result.size = static_cast<uint64_t>(*size);
    result.mtime = *mtime;
    result.type = static_cast<char>(record[kTypeOffset]);
    // header is written only on Ok; every failure returns before touching it.
    header = std::move(result);
    return TarHeaderStatus::Ok;
}

bool ParsePaxRecords(std::string_view data, PaxOverrides& overrides) {
    // Works on a copy so that a malformed record leaves the caller's overrides as they were;
    // values already in the caller's struct carry over unless a record replaces them.
    PaxOverrides result = overrides;
    size_t pos = 0;
    while (pos < data.size()) {
        if (data[pos] == '\0') break;  // padding after the last record
        size_t space = data.find(' ', pos);
        if (space == std::string_view::npos) return false;
        std::optional<uint64_t> length = ParseDecimal(data.substr(pos, space - pos));
        // Example: "9 path=a\n" has its space at 1, so a length of 9 must exceed 2, leaving room
        // for at least a newline after the space, and must fit in the rest of data.
        if (!length || *length <= space - pos + 1 || *length > data.size() - pos) return false;
        std::string_view record = data.substr(pos, static_cast<size_t>(*length));
        if (record.back() != '\n') return false;
        // Strips the length, the space and the trailing newline, leaving "path=a" in the example.
        std::string_view keyValue = record.substr(space - pos + 1, record.size() - (space - pos + 1) - 1);
        size_t equals = keyValue.find('=');
        if (equals == std::string_view::npos) return false;
        std::string_view key = keyValue.substr(0, equals);
        std::string_view value = keyValue.substr(equals + 1);
        if (key == "path") {
            if (value.empty()) result.path.reset();
            else result.path = std::string(value);
        } else if (key == "size") {
            if (value.empty()) {
                result.size.reset();
            } else {
                std::optional<uint64_t> size = ParseDecimal(value);
                if (!size) return false;
                result.size = size;
            }
        }
        // Records with other keys still advance by their stated length; that length alone decides
        // where the next record begins.
        pos += record.size();
    }
    overrides = std::move(result);
    return true;
}

bool IsSafeMemberName(std::wstring_view name) {
    if (name.empty() || name[0] == L'/' || name[0] == L'\\') return false;
    if (name.find(L':') != std::wstring_view::npos) return false;
    // A pax path can hold a NUL; the file functions would end the name there ("..\0x" is "..").
    if (name.find(L'\0') != std::wstring_view::npos) return false;
    size_t start = 0;
    // The <= lets a trailing separator yield a final empty component; after the last one start
    // becomes size + 1 and the loop ends. Example: "a/./b" passes, while "a/../b" and "a/. ./b"
    // fail.
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"/\\", start);
        if (end == std::wstring_view::npos) end = name.size();
        std::wstring_view component = name.substr(start, end - start);
        if (component == L"..") return false;
        if (!component.empty() && component != L"." &&
            component.find_first_not_of(L". ") == std::wstring_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

long long GzByteSource::Read(uint8_t* buffer, size_t bytes) {
    size_t total = 0;
    while (total < bytes) {
        // gzread takes an unsigned count and returns an int, so requests are split into chunks of
        // at most 2^30 bytes.
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes - total, 1u << 30));
        int got = gzread(m_file, buffer + total, chunk);
        if (got > 0) {
            total += static_cast<size_t>(got);
            // gzdirect is asked after the first successful read, once zlib has examined the
            // stream's first bytes; a stream read through unchanged fails the call even though
            // bytes arrived.
            if (!m_checkedFormat) {
                m_checkedFormat = true;
                if (gzdirect(m_file)) {
                    m_error = "not a gzip stream";
                    return -1;
                }
            }
            continue;
        }
        int code = Z_OK;
        const char* message = gzerror(m_file, &code);
        if (got < 0 || code != Z_OK) {
            // A stream cut short ends with Z_BUF_ERROR ("unexpected end of file"), a damaged one
            // with Z_DATA_ERROR; neither is the end of the archive.
            m_error = message && *message ? message : "gzip read error";
            return -1;
        }
        // A read of 0 with no error is the clean end of the stream: the bytes gathered so far,
        // possibly none, are returned.
        break;
    }
    return static_cast<long long>(total);
}

namespace {

// Hands out the stream 512 bytes at a time from a large buffer.
class RecordReader {
public:
    // 64 KiB is a whole number of records, so only the last refill can leave a partial tail.
    explicit RecordReader(TarByteSource& source) : m_source(source), m_buffer(64 * 1024) {}

    // The next whole record, or null at the end of the stream or on an error.
    const uint8_t* Next() {
        // The pointer aims into m_buffer and stays valid only until the next refill; callers
        // consume it before asking again.
        if (m_pos == m_have && !Refill()) return nullptr;
        const uint8_t* record = m_buffer.data() + m_pos;
        m_pos += kTarRecordSize;
        ++m_records;
        return record;
    }

    bool Failed() const { return m_failed; }
    bool EndedInsideRecord() const { return m_partial; }
    bool ReadAnything() const { return m_records > 0 || m_partial; }
    // Offset of the record last handed out.
    uint64_t LastOffset() const { return (m_records - 1) * kTarRecordSize; }

private:
    bool Refill() {
        m_pos = m_have = 0;
        // Once the source has ended or failed it is not read again, so later calls keep returning
        // null.
        if (m_ended) return false;
        size_t filled = 0;
        // Keeps reading until the buffer is full or the source ends, so short reads never leave a
        // record split across refills.
        while (filled < m_buffer.size()) {
            long long got = m_source.Read(m_buffer.data() + filled, m_buffer.size() - filled);
            if (got < 0) {
                m_failed = m_ended = true;
                return false;
            }
            if (got == 0) {
                m_ended = true;
                break;
            }
            filled += static_cast<size_t>(got);
        }
        size_t tail = filled % kTarRecordSize;
        // Trailing zero bytes are padding; anything else cut mid-record is a truncated stream.
        if (tail != 0 && !AllZero(m_buffer.data() + filled - tail, tail)) m_partial = true;
        m_have = filled - tail;
        // A source that ended with nothing left returns false, which Next reports as null.
        return m_have > 0;
    }

    TarByteSource& m_source;
    std::vector<uint8_t> m_buffer;
    // m_pos and m_have index the current buffer; m_records counts records handed out over the
    // whole stream, which LastOffset turns into a byte offset.
    size_t m_pos = 0;
    size_t m_have = 0;
    uint64_t m_records = 0;
    bool m_ended = false;
    bool m_failed = false;
    bool m_partial = false;
};

// Offsets count bytes of the tar stream, not of any compressed input.
std::string Offset(uint64_t offset) { return std::to_string(offset); }

// One walk over a stream. Each step returns nothing while the walk goes on, or the result it
// ends with.
class TarWalker {
public:
    // Reader and walker share one source: the reader takes records from it, the walker only its
    // error text.
    TarWalker(TarByteSource& source, TarEntrySink& sink) : m_source(source), m_sink(sink), m_reader(source) {}

    TarWalkResult Walk() {
        for (;;) {
            const uint8_t* record = m_reader.Next();
            if (!record) return End();
            const uint64_t headerOffset = m_reader.LastOffset();
            TarHeader header;
            switch (ParseTarHeader(record, header)) {
                case TarHeaderStatus::Ok: break;
                // Zero records are skipped wherever they occur; the walk ends only when the stream
                // runs out, not at the first zero record.
                case TarHeaderStatus::AllZero: continue;
                case TarHeaderStatus::NotUstar:
                    return Fail(TarWalkStatus::BadHeader, "no tar header at offset " + Offset(headerOffset));
                case TarHeaderStatus::BadChecksum:
                    return Fail(TarWalkStatus::BadHeader, "tar header checksum mismatch at offset " + Offset(headerOffset));
                case TarHeaderStatus::BadNumber:
                    return Fail(TarWalkStatus::BadHeader, "unreadable tar header field at offset " + Offset(headerOffset));
            }
            std::optional<TarWalkResult> ended;
            switch (header.type) {
                case 'x':  // pax header for the next member
                case 'g':  // pax global header: nothing in it matters here
                case 'L':  // GNU long name for the next member
                case 'K':  // GNU long link name
                    // All four types have their data read within a size bound; only 'x' and 'L'
                    // change what the next member sees, while 'g' and 'K' data is dropped.
                    ended = MetadataMember(header, headerOffset);
                    break;
                case '0':
                case '\0':
                case '7':
                    ended = FileMember(header);
                    break;
                default:  // folders, links, devices: their data (if any) is skipped
                    ended = SkipMember(header);
                    break;
            }
            if (ended) return *ended;
        }
    }

private:
    // Returns a copy of the running result, so the entry count reached so far survives in a
    // failure.
    TarWalkResult Fail(TarWalkStatus status, std::string error) {
        m_result.status = status;
        m_result.error = std::move(error);
        return m_result;
    }

    // The stream ended where a record was needed: a read error or a cut.
    TarWalkResult Missing(const std::string& where) {
        if (m_reader.Failed()) return Fail(TarWalkStatus::ReadError, "archive stream damaged: " + m_source.ErrorText());
        return Fail(TarWalkStatus::Truncated, "archive ends inside " + where);
    }

    // No record is left where a header could start.
    TarWalkResult End() {
        if (m_reader.Failed()) return Fail(TarWalkStatus::ReadError, "archive stream damaged: " + m_source.ErrorText());
        if (m_reader.EndedInsideRecord()) return Fail(TarWalkStatus::Truncated, "archive ends inside a record");
        if (!m_reader.ReadAnything()) return Fail(TarWalkStatus::Empty, "archive is empty");
        // Metadata still waiting for a member means the member it described never came.
        if (m_pax.path || m_pax.size || m_longName) {
            return Fail(TarWalkStatus::Truncated, "archive ends after an extended header");
        }
        return m_result;
    }

    // Reads the data of a metadata member (pax or long name) whole.
    bool ReadMetadata(uint64_t size, std::string& data) {
        data.clear();
        for (uint64_t left = size; left > 0;) {
            const uint8_t* record = m_reader.Next();
            if (!record) return false;
            // Taking min(left, 512) from each record leaves the zero padding of the last record
            // out of data.
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, kTarRecordSize));
            data.append(reinterpret_cast<const char*>(record), take);
            left -= take;
        }
        return true;
    }

    // A pax or GNU long-name header: kept for the member that follows.
    std::optional<TarWalkResult> MetadataMember(const TarHeader& header, uint64_t headerOffset) {
        // The size is checked before any data is read, so a bad size field cannot make the walker
        // buffer more than 1 MiB.
        if (header.size > kMaxMetaDataBytes) {
            return Fail(TarWalkStatus::BadHeader, "oversized extended header at offset " + Offset(headerOffset));
        }
        std::string data;
        if (!ReadMetadata(header.size, data)) return Missing("an extended header");
        if (header.type == 'x' && !ParsePaxRecords(data, m_pax)) {
            return Fail(TarWalkStatus::BadHeader, "malformed pax header at offset " + Offset(headerOffset));
        }
        // A GNU long name ends at its first NUL; with none, the whole data is the name.
        if (header.type == 'L') m_longName = data.substr(0, data.find('\0'));
        return std::nullopt;
    }

    // A regular file: named and sized by the headers before it, handed to the sink with its data.
    std::optional<TarWalkResult> FileMember(const TarHeader& header) {
        TarEntry entry;
        if (m_pax.path) {
            entry.name = *m_pax.path;
            entry.nameIsUtf8 = true;
        } else {
            entry.name = m_longName ? *m_longName : header.name;
        }
        // A pax size replaces the header's size, so the number of data records read below follows
        // the pax value.
        entry.size = m_pax.size ? *m_pax.size : header.size;
        entry.mtime = header.mtime;
        // The overrides are used up by this one member; clearing them here keeps them from
        // reaching the next.
        m_pax = {};
        m_longName.reset();

        if (!m_sink.Entry(entry)) return Fail(TarWalkStatus::Stopped, "stopped at member " + entry.name);
        for (uint64_t left = entry.size; left > 0;) {
            const uint8_t* data = m_reader.Next();
            if (!data) return Missing("member " + entry.name);
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, kTarRecordSize));
            // take is the record's meaningful bytes: 700 bytes arrive as 512 then 188, and the
            // last record's padding is never passed on.
            if (!m_sink.Data(data, take)) return Fail(TarWalkStatus::Stopped, "stopped in member " + entry.name);
            left -= take;
        }
        ++m_result.entries;
        return std::nullopt;
    }

    std::optional<TarWalkResult> SkipMember(const TarHeader& header) {
        uint64_t size = m_pax.size ? *m_pax.size : header.size;
        m_pax = {};
        m_longName.reset();
        // Rounds up to whole records: size 0 skips none, 1 or 512 skip one, 513 skips two.
        for (uint64_t records = (size + kTarRecordSize - 1) / kTarRecordSize; records > 0; --records) {
            if (!m_reader.Next()) return Missing("member " + header.name);
        }
        return std::nullopt;
    }

    TarByteSource& m_source;
    TarEntrySink& m_sink;
    RecordReader m_reader;
    // m_result gathers the entry count across members; each step that ends the walk returns it.
    TarWalkResult m_result;
    PaxOverrides m_pax;
    std::optional<std::string> m_longName;
};

}  // namespace

// Each call builds a fresh walker, so no pax or long-name state crosses between streams.
TarWalkResult WalkTarStream(TarByteSource& source, TarEntrySink& sink) { return TarWalker(source, sink).Walk(); }

}  // namespace kyr::core
