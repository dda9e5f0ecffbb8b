#pragma once
// What the fuzz targets share: a check that turns a broken property into a finding (libFuzzer
// reports the abort together with the input that caused it), and a byte source over the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/tar_header.h"

#define KYR_FUZZ_CHECK(condition)                                                                   \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)

namespace kyr::fuzz {

// Hands out a buffer in uneven pieces, as a gzip stream does; with failAtEnd the end of the buffer
// reads as a damaged stream rather than as the clean end.
class PieceSource : public core::TarByteSource {
public:
    PieceSource(const uint8_t* data, size_t size, bool failAtEnd = false)
        : m_data(data), m_size(size), m_failAtEnd(failAtEnd) {}

    long long Read(uint8_t* buffer, size_t bytes) override {
        if (m_pos == m_size) return m_failAtEnd ? -1 : 0;
        static constexpr size_t kPieces[] = {4096, 1, 700, 65536, 511, 513, 3000};
        const size_t piece = std::min({bytes, m_size - m_pos, kPieces[m_calls++ % std::size(kPieces)]});
        std::copy(m_data + m_pos, m_data + m_pos + piece, buffer);
        m_pos += piece;
        return static_cast<long long>(piece);
    }

    std::string ErrorText() const override { return "read failed"; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    size_t m_calls = 0;
    bool m_failAtEnd;
};

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
inline bool IsValidUtf8(std::string_view text) {
    for (size_t n = 0; n < text.size();) {
        const auto lead = static_cast<unsigned char>(text[n]);
        if (lead < 0x80) {
            ++n;
            continue;
        }
        size_t extra = 0;
        uint32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return false;
        }
        if (n + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[n + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        n += extra + 1;
    }
    return true;
}

}  // namespace kyr::fuzz
