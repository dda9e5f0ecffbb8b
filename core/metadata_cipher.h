#pragma once
// The byte-stream cipher that protects "Metadata.xml" and the product-detection "Result.xml" of a
// result, so that the recorded checksums and case data cannot be read or edited in a text editor.
// It is not cryptographic protection: the key is built into the program.
//
// Key stream: RC4 (key schedule over the key bytes, then the usual generator). The first key-stream
// byte is not used for data; it seeds a feedback byte that carries the XOR of every plain byte seen
// so far. Each plain byte p is enciphered with R pairs of key-stream bytes:
//     feedback ^= p;  c = (k1 ^ feedback) + k2;  then for each further round: c ^= k; c += k'
// so one changed plain byte changes every cipher byte after it. Cipher text has the length of the
// plain text. The support server deciphers with the same rules and key: both are fixed.
//
// A MetadataCipher object is one stream: enciphering (or deciphering) several buffers in turn is
// the same as doing their concatenation at once. Use one object for one direction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kyr::core {

class MetadataCipher {
public:
    // The key every caller uses: this GUID text as its 38 ASCII bytes.
    static constexpr std::string_view kDefaultKey = "{3D5A9C21-7B4E-4F08-A1D6-52C8E0B97F3A}";

    // An empty key means kDefaultKey. `rounds` below 1 counts as 1 (every use here has 1).
    explicit MetadataCipher(std::string_view key = {}, int rounds = 1);

    void EncipherInPlace(uint8_t* bytes, size_t count);
    void DecipherInPlace(uint8_t* bytes, size_t count);

    // One-shot forms with a fresh stream; an empty key means kDefaultKey.
    static std::vector<uint8_t> Encipher(const std::vector<uint8_t>& plain, std::string_view key = {});
    static std::vector<uint8_t> Decipher(const std::vector<uint8_t>& cipher, std::string_view key = {});

private:
    uint8_t Next();

    std::array<uint8_t, 256> m_s{};
    uint8_t m_i = 0;
    uint8_t m_j = 0;
    uint8_t m_feedback = 0;
    int m_rounds = 1;
    std::vector<uint8_t> m_a;  // per-byte key-stream scratch for deciphering, one pair per round
    std::vector<uint8_t> m_b;
};

}  // namespace kyr::core
