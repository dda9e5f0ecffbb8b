#pragma once
// The appended data block: a file may carry one block of data followed by a 40-byte trailer at
// its very end:
//
//   start .. start + size - 1   the data
//   end - 40  (20 bytes)        "<bs>" decimal start offset "</bs>", 8-bit text, rest free
//   end - 20  (20 bytes)        "<ds>" decimal size "</ds>", 8-bit text, rest free
//
// The file must be at least start + size + 40 bytes long. This program writes the free rest of
// each field as spaces. A reader takes a field as text up to its first NUL (or all 20 bytes),
// requires both tags in it, and reads the number as the first run of characters that are none of
// the tag's own characters ("<", "d", "s", ">" for the size; "<", "b", "s", ">" for the start).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kyr::core {

constexpr size_t kDataTrailerBytes = 40;
constexpr size_t kDataTrailerFieldBytes = 20;
// "<bs>" + digits + "</bs>" must fit 20 bytes: at most 11 digits.
constexpr uint64_t kDataTrailerMaxValue = 99999999999ull;

struct DataBlock {
    uint64_t start = 0;
    uint64_t size = 0;
};

// The 40 trailer bytes for a block of `size` bytes at `start`; none when a value has more than 11
// digits.
std::optional<std::array<uint8_t, kDataTrailerBytes>> BuildDataTrailer(uint64_t start, uint64_t size);

// Reads the trailer from the last 40 bytes of a file of fileBytes bytes. Fails (with a reason) when
// the last 20 bytes lack "<ds>" or "</ds>", the 20 before them lack "<bs>" or "</bs>", a number
// is missing, not decimal or too large, or start + size + 40 exceeds the file.
std::optional<DataBlock> ParseDataTrailer(const uint8_t last40[kDataTrailerBytes], uint64_t fileBytes, std::string& error);

}  // namespace kyr::core
