/*
 * Turns the bytes of a text file into UTF-16 by looking at its first bytes. A byte-order mark, or
 * a zero in one of the first two bytes, picks UTF-16 of that byte order. Everything else is
 * decoded as UTF-8 after skipping an optional EF BB BF.
 */
#include "tools/kyrstore/utf.h"

namespace kyrstore {

namespace {

std::optional<std::u16string> DecodeUtf16(const uint8_t* p, size_t bytes, bool bigEndian, std::string& error) {
    if (bytes % 2 != 0) {
        error = "UTF-16 text with an odd number of bytes";
        return std::nullopt;
    }
    std::u16string out;
    out.reserve(bytes / 2);
    for (size_t i = 0; i < bytes; i += 2) {
        // Pairs the bytes into units; big-endian puts the first byte of each pair in the high
        // half.
        out.push_back(bigEndian ? static_cast<char16_t>((p[i] << 8) | p[i + 1]) : static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
    }
    return out;
}

}  // namespace

std::optional<std::u16string> DecodeTextFile(const std::vector<uint8_t>& bytes, std::string& error) {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return DecodeUtf16(p + 2, n - 2, false, error);
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) return DecodeUtf16(p + 2, n - 2, true, error);
    // Without a mark, an ASCII first character shows the byte order: 'A' is 41 00 in little-endian
    // and 00 41 in big-endian.
    if (n >= 2 && p[0] != 0 && p[1] == 0) return DecodeUtf16(p, n, false, error);
    if (n >= 2 && p[0] == 0 && p[1] != 0) return DecodeUtf16(p, n, true, error);
    size_t skip = (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) ? 3 : 0;
    std::optional<std::u16string> text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(p) + skip, n - skip));
    if (!text) error = "the text is neither UTF-16 nor valid UTF-8 (save it as UTF-8 or UTF-16)";
    return text;
}

}  // namespace kyrstore
