#pragma once
// Scrambling of the configuration files (the persisted "KYR.xml" and the configuration carried in
// a program's appended data block): the XML text as UTF-16LE without byte-order mark, every code
// unit XORed with kConfigScrambleMask. Not protection, only keeps the text from being read or
// edited in passing. Files made elsewhere for the appended block must use the same mask.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core {

constexpr uint16_t kConfigScrambleMask = 0x5A3C;

// The bytes to write: each code unit XORed with the mask, little-endian, no byte-order mark.
std::vector<uint8_t> ScrambleConfigText(std::u16string_view text);

// Reads back a file's bytes: a leading FF FE is skipped, the rest taken as UTF-16LE (an odd last
// byte is dropped), and when `scrambled` every code unit is XORed with the mask.
std::u16string UnscrambleConfigBytes(const uint8_t* data, size_t bytes, bool scrambled = true);

}  // namespace kyr::core
