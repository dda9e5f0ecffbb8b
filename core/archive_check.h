#pragma once
// Platform-free check of a result archive, for the support server (and for any other reader that
// has no MSXML at hand). The rules are those the client applies before it uploads:
//
//   - "Metadata.xml" (any case) deciphers with the metadata cipher's default key to UTF-16LE XML
//     whose document element is `metadata` with a decimal `filelistchecksum` child;
//   - the CRC-32 of "FileList.csv" (any case) equals that checksum;
//   - every other member is listed in FileList.csv exactly once: a line "<crc hex>,<member name>,..."
//     where the member name is the archive name with '\' separators (the tar name turned back),
//     compared without regard to ASCII case, and the CRC is the CRC-32 of the member's bytes.
//
// Nothing is written anywhere; the archive is only read. No state is kept between calls.
#include <cstdint>
#include <map>
#include <string>

#include "core/tar_header.h"

namespace kyr::core {

struct ArchiveCheckResult {
    bool valid = false;
    // The first reason the archive failed, empty when it is valid.
    std::string error;
    // Text of every direct child element of `metadata` (UTF-8; the last one wins for repeated
    // names; elements with child elements of their own, such as `products`, keep only their
    // own text). Empty when the record could not be read.
    std::map<std::string, std::string> metadata;
    size_t members = 0;  // members other than FileList.csv and Metadata.xml
};

// Largest special members taken into memory; anything bigger is not from the client.
constexpr uint64_t kArchiveMaxFileListBytes = 256ull << 20;
constexpr uint64_t kArchiveMaxMetadataBytes = 16ull << 20;

// Checks the archive read from `source` (the tar stream, after the gzip layer).
ArchiveCheckResult CheckResultArchive(TarByteSource& source);

// Checks the .tgz file at `path` (a path in the native 8-bit form of the platform).
ArchiveCheckResult CheckResultArchiveFile(const std::string& path);

// The UTF-8 text of the enciphered metadata bytes (UTF-16LE after deciphering; the text ends at
// the first NUL code unit, unpaired surrogates become U+FFFD).
std::string DecipherMetadataText(const uint8_t* bytes, size_t count);

// Reads the children of the document element `rootName` of a small XML text: element names to
// their text, entities and CDATA resolved. False when the text is not such a document, or when a
// character reference names something XML does not allow in a document (NUL, a surrogate ...).
bool ReadFlatXmlRecord(const std::string& xml, const std::string& rootName, std::map<std::string, std::string>& fields);

}  // namespace kyr::core
