#pragma once
// The check of a result archive, free of any platform code: the client applies it before an upload
// (result/result_validator.h turns its verdict into the client's messages) and the support server
// after one, so both give the same verdict for the same bytes.
//
//   - "Metadata.xml" (any case) deciphers with the metadata cipher's default key to UTF-16LE XML
//     whose document element is `metadata` with a decimal `filelistchecksum` child;
//   - the CRC-32 of "FileList.csv" (any case) equals that checksum;
//   - every other member is named by exactly one line of FileList.csv, "<crc hex>,<name>,...", whose
//     CRC is the CRC-32 of the member's bytes, and every line after the header names a member.
//
// Names. FileList.csv holds each name as the client wrote it: 8-bit text in the client's ANSI code
// page with '\' separators. A member carries its name in one of two forms:
//   - in its tar header (names of up to 99 bytes; also GNU long names): those same 8-bit bytes with
//     '/' separators. After '/' becomes '\' the bytes are compared as they are, ASCII letters
//     without regard to case.
//   - in a pax "path" record (the writer's form for longer names): UTF-8. The archive does not say
//     which code page the list was written in, so no conversion can reproduce the list's bytes.
//     Every ASCII character is the same in all ANSI code pages and is compared as above; every other
//     character stands for one or two bytes of the list (up to four for a character beyond U+FFFF,
//     a surrogate pair), which covers whatever the conversion wrote for it: its own byte or byte
//     pair, "?" where the code page lacks it, or a look-alike ASCII letter. A name of ASCII only is
//     compared exactly.
// A line names a member when, after the first comma, the member's name follows, then a comma and
// at least one more byte (names may hold commas: the longest exactly matching name wins). The CRC
// must match too, so the looser comparison of long non-ASCII names never pairs a line with a member
// of other bytes. Members are found through hash maps, and members under one key are tried in
// archive order, the order in which the client lists them; as the loose comparison cannot be
// hashed, its work is bounded far above what such a list needs, and a list that would need more
// (thousands of long non-ASCII names of equal contents, listed out of order) is refused.
//
// Nothing is written anywhere; the archive is only read. No state is kept between calls.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/tar_header.h"

namespace kyr::core {

enum class ArchiveCheckFailure {
    None,
    Unreadable,        // not a whole tar stream, or a second or oversized FileList.csv or Metadata.xml
    Stopped,           // the observer asked to stop
    NoMetadata,        // no Metadata.xml
    BadMetadata,       // Metadata.xml is not a metadata record with a decimal file list checksum
    FileListChecksum,  // no FileList.csv, or its CRC-32 is not the recorded checksum
    FileListLine,      // a line of the file list names no member of the archive (`line`)
    FileListOutOfWork, // pairing the list with loosely compared names needs more than the work allowed
    Unlisted,          // members that no line of the file list names (`unlisted`)
};

struct ArchiveMemberName {
    std::string name;   // '\' separators; UTF-8 when `utf8`, else 8-bit as stored
    bool utf8 = false;  // the name came from a pax "path" record
};

struct ArchiveCheckResult {
    bool valid = false;
    ArchiveCheckFailure failure = ArchiveCheckFailure::None;
    // The first reason the archive failed, printable (bytes that are not UTF-8 text appear as
    // "\xNN"); empty when it is valid.
    std::string error;
    // FileListLine, FileListOutOfWork: the line as the file list holds it.
    std::string line;
    // Unlisted: every member without a line, in archive order.
    std::vector<ArchiveMemberName> unlisted;
    // Text of every direct child element of `metadata` (UTF-8; the last one wins for repeated
    // names; elements with child elements of their own, such as `products`, keep only their
    // own text). Empty when the record could not be read.
    std::map<std::string, std::string> metadata;
    // Metadata.xml as the archive holds it (enciphered), whenever the walk got to it whole, even
    // when the archive fails afterwards: a reader of the record needs no second pass.
    std::vector<uint8_t> metadataBytes;
    size_t members = 0;  // members other than FileList.csv and Metadata.xml
};

// Told about the walk, for progress. A false answer stops the check (failure Stopped).
class ArchiveCheckObserver {
public:
    virtual ~ArchiveCheckObserver() = default;
    // A member begins (FileList.csv and Metadata.xml too).
    virtual bool Member(const TarEntry& entry) = 0;
    // One 512-byte record of the member's data was read (the last one may be shorter).
    virtual bool Record() = 0;
};

// Largest special members taken into memory; anything bigger is not from the client.
constexpr uint64_t kArchiveMaxFileListBytes = 256ull << 20;
constexpr uint64_t kArchiveMaxMetadataBytes = 16ull << 20;

// Checks the archive read from `source` (the tar stream, after the gzip layer).
ArchiveCheckResult CheckResultArchive(TarByteSource& source, ArchiveCheckObserver* observer = nullptr);

// Checks the .tgz file at `path` (a path in the native 8-bit form of the platform).
ArchiveCheckResult CheckResultArchiveFile(const std::string& path);

// Whether `listed` (a whole name as FileList.csv holds it) names the member, by the rules above.
bool ListedNameMatches(std::string_view listed, const ArchiveMemberName& member);

// The UTF-8 text of the enciphered metadata bytes (UTF-16LE after deciphering; the text ends at
// the first NUL code unit, unpaired surrogates become U+FFFD).
std::string DecipherMetadataText(const uint8_t* bytes, size_t count);

// Reads the children of the document element `rootName` of a small XML text: element names to
// their text, entities and CDATA resolved. False when the text is not such a document, or when a
// character reference names something XML does not allow in a document (NUL, a surrogate ...).
bool ReadFlatXmlRecord(const std::string& xml, const std::string& rootName, std::map<std::string, std::string>& fields);

}  // namespace kyr::core
