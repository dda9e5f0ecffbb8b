#pragma once
// The tar layer of the result archive, free of any platform code: building the header records of
// a member, parsing them back, checking member names before they become paths, and walking a tar
// stream record by record. The gzip layer and the files themselves belong to the caller
// (result/simple_tgz.h on Windows).
//
// Header layout written for every member (512 bytes, zero unless listed; text NUL-terminated):
//   0 name (100)  100 mode "0000744"  108 uid "0000001"  116 gid "0000001"  124 size (12)
//   136 mtime (12)  148 checksum "%07o" + NUL  156 type '0'  257 "ustar00" + NUL
//   265 uname "Support Toolkit"  297 gname "Vardex"  329 devmajor "0000000"  337 devminor "0000000"
// Numbers use 11 octal digits and a NUL while they fit (sizes up to 8 GiB - 1); larger sizes, and
// mtimes outside 0..8^11-1, use the base-256 form that GNU tar reads (first byte 0x80 for a
// positive value, 0xFF for a negative one, the value big-endian in the rest of the field).
//
// Names: a name of at most 99 bytes goes into the name field. A longer one is kept whole through a
// pax extended header (type 'x', one "path" record in UTF-8) written before the member's own
// header, whose name field then holds a shortened fallback for readers without pax support. The
// ustar prefix field is never used for writing: with the "ustar00" magic this archive carries, GNU
// tar treats the header as pre-POSIX and ignores the prefix, so a split name would list cut short.
//
// Reading accepts what this writer produces and the common tar dialects: the prefix field (not for
// GNU's "ustar  " magic), pax "path" and "size" records, GNU long names (type 'L'), and base-256
// numbers. Checksums are verified (unsigned or historic signed sum); a header that fails its
// checksum stops the walk with an error rather than being taken for data.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core {

constexpr size_t kTarRecordSize = 512;
// Largest value the 11-digit octal form holds: 8 GiB - 1.
constexpr uint64_t kTarOctalMax = 077777777777ull;
// A member name of more bytes than this needs a pax header.
constexpr size_t kTarNameFieldChars = 99;

// ---- Writing ----------------------------------------------------------------------------------

// The archive name as it goes into a header, still as UTF-16 text: the drive part (everything up to
// and including the character after the first ':', so "C:\" of "C:\Temp\x.log") is dropped and
// every '\' becomes '/'. Nothing else changes: "case\\file" keeps its two separators.
std::wstring TarNameFromArchiveName(std::wstring_view archiveName);

// Fits a name into the name field the short way (at most 99 bytes): a short name unchanged;
// otherwise the part after the last '/' if that fits, else that part cut so that its extension
// survives, else its first 99 bytes. Only the fallback name of a pax member uses this.
std::string ShortenTarName(std::string_view name);

// Writes a number into a numeric header field of `width` bytes: width-1 octal digits and a NUL when
// the value fits, else base-256. Every int64_t fits a 12-byte field; narrower fields are for the
// small constants. Returns false (field untouched) when the value does not fit the field at all.
bool PutTarNumber(uint8_t* field, size_t width, int64_t value);

// One pax record, "<length> <key>=<value>\n", where <length> counts the whole record itself.
std::string PaxRecord(std::string_view key, std::string_view value);

// Sum of the 512 bytes as unsigned values with the checksum field counted as eight spaces.
uint32_t TarChecksum(const uint8_t* record);

// Builds one complete header record of this archive's layout (see the top of this file), type
// `type`, with `nameField` (at most 100 bytes; longer is cut) in the name field.
void BuildTarHeader(uint8_t* record, std::string_view nameField, uint64_t size, int64_t mtime, char type = '0');

// The records that open a regular-file member: the member's header, preceded by a pax header and
// its data records when the name is longer than 99 bytes. `name` is the 8-bit name for the header
// fields (the client's ANSI code page); `utf8Name` the same name in UTF-8 for the pax "path"
// record. Data records follow from the caller: the file's bytes padded with zeros to a multiple
// of 512, nothing for an empty file.
std::string BuildTarMemberHeaders(std::string_view name, std::string_view utf8Name, uint64_t size, int64_t mtime);

// ---- Reading ----------------------------------------------------------------------------------

// A number from a header field: octal digits (leading spaces allowed, ended by NUL, space or the
// field's end) or base-256. Empty for a field that is neither.
std::optional<int64_t> ReadTarNumber(const uint8_t* field, size_t width);

enum class TarHeaderStatus {
    Ok,
    AllZero,      // an end-of-archive (or padding) record
    NotUstar,     // bytes 257..261 are not "ustar"
    BadChecksum,
    BadNumber,    // size, mtime or checksum field unreadable, or a negative size
};

struct TarHeader {
    std::string name;  // prefix, '/' and name field, as stored (8-bit)
    uint64_t size = 0;
    int64_t mtime = 0;
    char type = '0';
};

TarHeaderStatus ParseTarHeader(const uint8_t* record, TarHeader& header);

// The records of a pax extended header that this reader honours.
struct PaxOverrides {
    std::optional<std::string> path;  // UTF-8
    std::optional<uint64_t> size;
};

// Parses the data of a pax header; false for malformed records. Later records override earlier
// ones; keys other than "path" and "size" are ignored; an empty value removes the override.
bool ParsePaxRecords(std::string_view data, PaxOverrides& overrides);

// Whether a member name (either separator) may become a path under a target folder: refuses an
// empty name, a leading '/' or '\', any ':' (a drive such as "C:" or an alternate data stream),
// any NUL (the platform would end the name there), a ".." component, and components made only
// of dots and spaces other than "." itself (the platform trims trailing dots and spaces, so "... "
// could turn into something else). Empty components ("case//file") are harmless and allowed.
bool IsSafeMemberName(std::wstring_view name);

// ---- Walking a stream -------------------------------------------------------------------------

// Where the walker gets its bytes from.
class TarByteSource {
public:
    virtual ~TarByteSource() = default;
    // Fills up to `bytes`; returns the count, 0 at the clean end of the stream, or -1 on an error,
    // after which ErrorText() says what went wrong.
    virtual long long Read(uint8_t* buffer, size_t bytes) = 0;
    virtual std::string ErrorText() const { return {}; }
};

// A gzip stream opened by the caller (the caller keeps ownership and closes it). Refuses input that
// is not gzip at all (zlib would otherwise pass it through unchanged), and reports a stream that
// ends early or fails its CRC as an error rather than as the end.
class GzByteSource : public TarByteSource {
public:
    explicit GzByteSource(gzFile file) : m_file(file) {}
    long long Read(uint8_t* buffer, size_t bytes) override;
    std::string ErrorText() const override { return m_error; }

private:
    gzFile m_file;
    bool m_checkedFormat = false;
    std::string m_error;
};

struct TarEntry {
    std::string name;         // '/' separators, as in the archive
    bool nameIsUtf8 = false;  // true when the name came from a pax "path" record, else 8-bit text
    uint64_t size = 0;
    int64_t mtime = 0;
};

// Receives the regular-file members of a stream. Data arrives as one call per 512-byte record
// (min(512, bytes left) each), so a sink can count records for progress. A false answer stops.
class TarEntrySink {
public:
    virtual ~TarEntrySink() = default;
    virtual bool Entry(const TarEntry& entry) = 0;
    virtual bool Data(const uint8_t* bytes, size_t count) = 0;
};

enum class TarWalkStatus {
    Ok,         // the stream ended at a record boundary outside any member
    Empty,      // no record at all
    ReadError,  // the byte source failed (a damaged or truncated gzip stream)
    Truncated,  // the stream ended inside a member or inside a record
    BadHeader,  // a record at a header position is neither a header nor zeros, or fails its checks
    Stopped,    // the sink answered false
};

struct TarWalkResult {
    TarWalkStatus status = TarWalkStatus::Ok;
    std::string error;  // what went wrong, for the log; empty when status is Ok
    size_t entries = 0; // regular-file members handed to the sink
};

// Walks the stream: hands each regular-file member to the sink, applies pax and GNU long-name
// headers to the member that follows them, skips zero records and the data of other member types
// (folders, links, devices: extraction creates parent folders itself and never follows links).
TarWalkResult WalkTarStream(TarByteSource& source, TarEntrySink& sink);

}  // namespace kyr::core
