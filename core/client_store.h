#pragma once
// The client data store: a file of named entries that the client program carries, gzip-compressed,
// as an RCDATA resource. Decompressed, the store file is laid out as
//
//   0 ..                 the entries' data, at the offsets the directory gives
//   end - 4 - 136 * N    the directory: N entries of 136 bytes
//   end - 4              N, unsigned 32-bit little-endian
//
// A directory entry is the name as 64 UTF-16LE code units, NUL-padded (at most 63 characters),
// then the size and the offset (from the start of the file), both unsigned 32-bit little-endian.
//
// This file holds the platform-free side: building a store image from named entries (the packing
// tools), gzip in memory, and validating a directory read from a store file (the client).
// Nothing here keeps state; every function is safe to call from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core {

constexpr size_t kStoreNameUnits = 64;
constexpr size_t kStoreNameMaxChars = kStoreNameUnits - 1;
constexpr size_t kStoreEntryBytes = 136;
constexpr size_t kStoreCountBytes = 4;

struct StoreEntry {
    std::u16string name;
    uint32_t size = 0;
    uint32_t offset = 0;
};

// One entry to pack. The data is referenced, not owned: it must outlive the call.
struct StoreInput {
    std::u16string name;
    const uint8_t* data = nullptr;
    size_t bytes = 0;
};

// True for a name the client can extract as a file of its temporary folder: 1 to 63 characters,
// no path separators, no drive or stream colon, no "." or ".." (nor any name of only dots and
// spaces), no characters that are invalid in Windows file names, and no reserved device name
// ("CON", "NUL", "COM1", "LPT1.txt" ...). The packing tool refuses other names, and the client
// refuses to extract them.
bool IsPlainStoreFileName(std::u16string_view name);

// Builds a decompressed store image: the data of every entry in the given order, the directory,
// the count. Fails (with a reason) on an empty list, a name that is empty, longer than 63
// characters or holds a NUL, two names equal without regard to case, or an image that would not
// fit the 32-bit offsets. The image is written only on success.
bool BuildStoreImage(const std::vector<StoreInput>& inputs, std::vector<uint8_t>& image, std::string& error);

// Count of directory entries from the last 4 bytes of a store file.
uint32_t ReadStoreCount(const uint8_t last4[kStoreCountBytes]);

// Validates and decodes the directory of a store file of fileBytes bytes whose last 4 bytes held
// `count`. `directory` points at the count * 136 bytes that precede those 4 bytes (it is not read
// when the count is already impossible for the file, so it may then be null). Fails when the count
// is 0, when count * 136 + 4 exceeds the file, or when an entry's data reaches past the data area
// (the part of the file before the directory). A name is read up to its first NUL; a name that
// fills all 64 code units is read as its first 63. `entries` is written only on success.
bool ParseStoreDirectory(const uint8_t* directory, uint32_t count, uint64_t fileBytes, std::vector<StoreEntry>& entries,
                         std::string& error);

// The same for a whole decompressed image in memory.
bool ParseStoreImage(const uint8_t* image, size_t bytes, std::vector<StoreEntry>& entries, std::string& error);

// First entry whose name equals `name` without regard to ASCII case, or null.
const StoreEntry* FindStoreEntry(const std::vector<StoreEntry>& entries, std::u16string_view name);

// Equality of two names with ASCII letters folded; other code units compare exactly.
bool StoreNamesEqual(std::u16string_view a, std::u16string_view b);

// A gzip stream (RFC 1952) holding `bytes`, as the client's resource carries the store.
std::vector<uint8_t> GzipCompress(const uint8_t* data, size_t bytes);

// True when the bytes begin with the gzip magic 1F 8B.
bool LooksLikeGzip(const uint8_t* data, size_t bytes);

// Decompresses a complete gzip stream (concatenated members are accepted). Fails on data that is
// not gzip, a damaged or truncated stream, or output beyond maxOutputBytes. `output` is written
// only on success.
bool GzipDecompress(const uint8_t* data, size_t bytes, std::vector<uint8_t>& output, std::string& error,
                    uint64_t maxOutputBytes = uint64_t(1) << 32);

}  // namespace kyr::core
