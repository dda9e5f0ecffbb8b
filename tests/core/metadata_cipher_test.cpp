/*
 * Tests MetadataCipher, a keyed stream cipher whose output at each byte depends on every earlier
 * plaintext byte. It pins cipher texts for a short key and for the default key, and round-trips
 * with empty, short and over-long keys and several round counts. It also checks streaming across
 * buffers, determinism, and that a different key does not recover the text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/metadata_cipher.h"

using kyr::core::MetadataCipher;

namespace {

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Pseudo-random bytes from a seeded mt19937, so every run enciphers the same input.
std::vector<uint8_t> Random(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(count);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// Emits each code unit low byte first, so '<' (0x3C) gives 3C 00.
std::vector<uint8_t> Utf16Le(std::u16string_view text) {
    std::vector<uint8_t> out;
    for (char16_t unit : text) {
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return out;
}

}  // namespace

// The server deciphers what the client writes, so the exact bytes matter. The first vector is
// worked by hand from the published RC4 key stream of the key "Key" (EB 9F 77 81 ...): EB seeds
// the feedback, 'P' uses 9F/77 and 'l' uses 81/B7. The second pins the default key.
TEST(MetadataCipher, MatchesKnownCipherText) {
    EXPECT_EQ(MetadataCipher::Encipher(Bytes("Pl"), "Key"), (std::vector<uint8_t>{0x9B, 0x0D}));

    const std::vector<uint8_t> expected = {0xed, 0xc1, 0xaa, 0x39, 0x36, 0x9e, 0x9e, 0xdc, 0xc0, 0x45, 0x74,
                                           0xe3, 0x98, 0x2b, 0x27, 0xa6, 0x28, 0xeb, 0x66, 0xb0, 0x0e, 0xd2};
    const std::vector<uint8_t> plain = Utf16Le(u"<metadata/>");
    EXPECT_EQ(MetadataCipher::Encipher(plain), expected);
    EXPECT_EQ(MetadataCipher::Encipher(plain, MetadataCipher::kDefaultKey), expected);
    EXPECT_EQ(MetadataCipher::Decipher(expected), plain);
    // The default key's length is pinned at 38 characters, so a change to it fails here as well as
    // in the cipher text.
    EXPECT_EQ(MetadataCipher::kDefaultKey.size(), 38u);
}

TEST(MetadataCipher, RoundTripsAnyBytesWithAnyKeyAndRoundCount) {
    const std::string longKey(300, 'q');  // longer than the 256-byte schedule
    struct Case {
        std::string_view key;
        int rounds;
        size_t length;
    } cases[] = {
        {"", 1, 0}, {"", 1, 1}, {"", 1, 4099}, {"k", 1, 256}, {longKey, 1, 1000}, {"", 3, 777}, {"Key", 2, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key size " << c.key.size() << ", rounds " << c.rounds << ", length "
                                        << c.length);
        const std::vector<uint8_t> plain = Random(c.length, static_cast<unsigned>(c.length + c.rounds));
        std::vector<uint8_t> data = plain;
        MetadataCipher(c.key, c.rounds).EncipherInPlace(data.data(), data.size());
        ASSERT_EQ(data.size(), plain.size());
        // Short outputs are only checked for length, since a few enciphered bytes may equal the
        // plaintext by chance.
        if (c.length > 16) {
            EXPECT_NE(data, plain);
        }

        // One stream across several buffers gives what one call gives.
        MetadataCipher pieces(c.key, c.rounds);
        std::vector<uint8_t> chunked = data;
        // Deciphering in 7-byte slices with one object must match the one-shot enciphering, so the
        // object carries its stream state between calls.
        for (size_t at = 0; at < chunked.size(); at += 7) {
            pieces.DecipherInPlace(chunked.data() + at, std::min<size_t>(7, chunked.size() - at));
        }
        EXPECT_EQ(chunked, plain);
    }
}

TEST(MetadataCipher, IsDeterministicAndCarriesAChangeToEveryLaterByte) {
    const std::vector<uint8_t> plain = Random(200, 7);
    const std::vector<uint8_t> first = MetadataCipher::Encipher(plain);
    EXPECT_EQ(MetadataCipher::Encipher(plain), first);  // fixed key, no salt

    std::vector<uint8_t> changed = plain;
    // Flipping the lowest bit of byte 50 must leave bytes 0 to 49 as they were and change every
    // byte from 50 onward.
    changed[50] ^= 0x01;
    const std::vector<uint8_t> second = MetadataCipher::Encipher(changed);
    for (size_t n = 0; n < plain.size(); ++n) {
        if (n < 50) {
            EXPECT_EQ(second[n], first[n]) << n;
        } else {
            EXPECT_NE(second[n], first[n]) << n;
        }
    }
}

TEST(MetadataCipher, AnotherKeyDoesNotDecipher) {
    const std::vector<uint8_t> plain = Utf16Le(u"<metadata><caseid>4711</caseid></metadata>");
    const std::vector<uint8_t> cipher = MetadataCipher::Encipher(plain, "{00000000-0000-0000-0000-000000000000}");
    // The default key must not recover text enciphered under another key, while that same key
    // does.
    EXPECT_NE(MetadataCipher::Decipher(cipher), plain);
    EXPECT_EQ(MetadataCipher::Decipher(cipher, "{00000000-0000-0000-0000-000000000000}"), plain);
}
