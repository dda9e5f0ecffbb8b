/*
 * Converts configuration text to and from its scrambled byte form. Each UTF-16 unit is XORed with
 * the mask and stored low byte first. The reverse direction also reads unscrambled files that
 * start with a byte-order mark.
 */
#include "core/config_scramble.h"

namespace kyr::core {

std::vector<uint8_t> ScrambleConfigText(std::u16string_view text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        uint16_t value = static_cast<uint16_t>(unit) ^ kConfigScrambleMask;
        bytes.push_back(static_cast<uint8_t>(value));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    return bytes;
}

std::u16string UnscrambleConfigBytes(const uint8_t* data, size_t bytes, bool scrambled) {
    size_t pos = 0;
    if (bytes >= 2 && data[0] == 0xFF && data[1] == 0xFE) pos = 2;
    // A mask of 0 makes the XOR a no-op, so the same loop reads plain UTF-16LE.
    const uint16_t mask = scrambled ? kConfigScrambleMask : 0;
    std::u16string text;
    text.reserve((bytes - pos) / 2);
    for (; pos + 1 < bytes; pos += 2) {
        uint16_t value = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
        text.push_back(static_cast<char16_t>(value ^ mask));
    }
    return text;
}

}  // namespace kyr::core
