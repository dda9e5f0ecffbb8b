/*
 * Tests MD5 against known digests, both whole and fed in pieces, and a delta container: a 32-byte
 * header followed by the script enciphered under kDeltaKey. The header holds "VDRG" at byte 0, the
 * payload length at 8, a caller-given number at 12, and at 16..31 the MD5 of the whole container
 * taken with that digest field zeroed. Decoding checks the length, magic, digest, and a payload
 * limit, and reports the outcome as a code; the payload stays empty on failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/delta_container.h"
#include "core/md5.h"
#include "core/metadata_cipher.h"

using namespace kyr::core;

namespace {

// Each byte becomes two lowercase hex digits; the 3-byte buffer holds both digits and snprintf's
// NUL.
std::string Hex(const Md5Digest& digest) {
    std::string text;
    char two[3];
    for (uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(Md5Test, KnownDigestsWholeAndInPieces) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
        // Around the padding boundary: 56 bytes and more leave no room for the length in the last
        // block, so the padding runs into a further one.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(Hex(Md5::Of(c.input.data(), c.input.size())), c.digest);
        // Pieces that straddle the 64-byte blocks and the padding boundary give the same digest.
        for (size_t piece : {1u, 55u, 63u, 64u, 65u}) {
            // A fresh hasher for each piece size; min() shortens the final piece to what is left
            // of the input.
            Md5 md5;
            for (size_t at = 0; at < c.input.size(); at += piece) {
                md5.Update(c.input.data() + at, std::min(piece, c.input.size() - at));
            }
            EXPECT_EQ(Hex(md5.Finish()), c.digest) << piece;
        }
    }
}

TEST(DeltaContainerTest, RoundTripsWithTheLayoutAndKeyOfTheFormat) {
    const std::vector<uint8_t> script = Bytes("<Delta Id=\"42\"><Deltascript/></Delta>");
    // The 7 is the number stored at byte 12 and returned as decoded.number.
    std::vector<uint8_t> container = EncodeDeltaContainer(script, 7);
    ASSERT_EQ(container.size(), script.size() + 32);
    EXPECT_EQ(std::string(container.begin(), container.begin() + 4), "VDRG");
    // The script is shorter than 256 bytes, so its length fits the low byte of the field.
    EXPECT_EQ(container[8], script.size());
    EXPECT_EQ(container[12], 7);
    // The payload is the script enciphered under the delta key, not the metadata key.
    std::vector<uint8_t> payload(container.begin() + 32, container.end());
    EXPECT_EQ(MetadataCipher::Decipher(payload, kDeltaKey), script);
    // Without the delta key, Decipher uses another key and does not give back the script.
    EXPECT_NE(MetadataCipher::Decipher(payload), script);
    // The digest field holds the MD5 of the container with that field zeroed.
    std::vector<uint8_t> zeroed = container;
    std::fill(zeroed.begin() + 16, zeroed.begin() + 32, 0);
    Md5Digest digest = Md5::Of(zeroed.data(), zeroed.size());
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), container.begin() + 16));

    DeltaDecodeResult decoded = DecodeDeltaContainer(container.data(), container.size());
    EXPECT_EQ(decoded.code, kDeltaOk);
    EXPECT_EQ(decoded.payload, script);
    EXPECT_EQ(decoded.number, 7u);

    // An empty script too (its payload vector has no data pointer).
    std::vector<uint8_t> empty = EncodeDeltaContainer({});
    EXPECT_EQ(DecodeDeltaContainer(empty.data(), empty.size()).code, kDeltaOk);
}

TEST(DeltaContainerTest, DamagedOrOversizedContainersAreRefused) {
    const std::vector<uint8_t> script = Bytes(std::string(300, 'x'));
    const std::vector<uint8_t> good = EncodeDeltaContainer(script);
    // Recomputes the digest over the altered container so the digest still matches, and only the
    // magic or length check can refuse it.
    auto resealed = [](std::vector<uint8_t> c) {
        std::fill(c.begin() + 16, c.begin() + 32, 0);
        Md5Digest digest = Md5::Of(c.data(), c.size());
        std::copy(digest.begin(), digest.end(), c.begin() + 16);
        return c;
    };
    std::vector<uint8_t> wrongMagic = good;
    wrongMagic[0] = 'X';
    std::vector<uint8_t> longer = good;
    // One extra byte makes the actual size disagree with the stored length.
    longer.push_back(0);
    std::vector<uint8_t> hugeLength = good;
    // 0xFFFFFFFF + 32 cut to 32 bits is 31.
    hugeLength[8] = hugeLength[9] = hugeLength[10] = hugeLength[11] = 0xFF;  // L + 32 wraps in 32 bits
    const struct {
        const char* what;
        std::vector<uint8_t> data;
        size_t limit;
        long code;
    } cases[] = {
        {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 31), kDeltaMaxPayload,
         kDeltaInvalid},
        {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), kDeltaMaxPayload, kDeltaInvalid},
        {"one payload byte changed", [&] { auto c = good; c[100] ^= 1; return c; }(), kDeltaMaxPayload, kDeltaInvalid},
        {"digest changed", [&] { auto c = good; c[20] ^= 1; return c; }(), kDeltaMaxPayload, kDeltaInvalid},
        {"wrong magic with a matching digest", resealed(wrongMagic), kDeltaMaxPayload, kDeltaInvalid},
        {"length field disagrees", resealed(longer), kDeltaMaxPayload, kDeltaInvalid},
        {"length field wraps", resealed(hugeLength), kDeltaMaxPayload, kDeltaInvalid},
        {"payload above the limit", good, 299, kDeltaTooLarge},
        {"payload at the limit", good, 300, kDeltaOk},
    };
    // Each refused container must also come back with an empty payload.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeltaDecodeResult result = DecodeDeltaContainer(c.data.data(), c.data.size(), c.limit);
        EXPECT_EQ(result.code, c.code);
        if (c.code != kDeltaOk) {
            EXPECT_TRUE(result.payload.empty());
        }
    }
    // A null pointer with zero length is refused as invalid.
    EXPECT_EQ(DecodeDeltaContainer(nullptr, 0).code, kDeltaInvalid);
}

}  // namespace
