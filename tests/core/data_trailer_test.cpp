/*
 * Tests a 40-byte trailer made of two 20-byte text fields, "<bs>start</bs>" and "<ds>size</ds>",
 * each padded out, which locate a data block inside a file. Parsing reads a decimal number between
 * the tags and accepts the block only when start + size + 40 is no more than the file length. The
 * last test round-trips configuration text through the XOR scramble of its UTF-16 code units.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config_scramble.h"
#include "core/data_trailer.h"

using namespace kyr::core;

namespace {

// Two 20-byte fields from the texts given, padded with `pad`.
std::vector<uint8_t> Trailer(const std::string& start, const std::string& size, char pad = ' ') {
    // The whole 40 bytes start as padding, so whatever a field's text leaves unused is padding;
    // text longer than 20 bytes is cut off.
    std::vector<uint8_t> bytes(40, static_cast<uint8_t>(pad));
    std::memcpy(bytes.data(), start.data(), std::min<size_t>(start.size(), 20));
    std::memcpy(bytes.data() + 20, size.data(), std::min<size_t>(size.size(), 20));
    return bytes;
}

}  // namespace

TEST(DataTrailer, BuildsFieldsThatParseBack) {
    auto trailer = BuildDataTrailer(1234567, 890);
    ASSERT_TRUE(trailer);
    // Each field is padded with spaces to 20 bytes.
    EXPECT_EQ(std::string(trailer->begin(), trailer->begin() + 20), "<bs>1234567</bs>    ");
    EXPECT_EQ(std::string(trailer->begin() + 20, trailer->end()), "<ds>890</ds>        ");

    std::string error;
    // A file length of exactly 1234567 + 890 + 40 is the smallest that holds this block and its
    // trailer.
    auto block = ParseDataTrailer(trailer->data(), 1234567 + 890 + 40, error);
    ASSERT_TRUE(block) << error;
    EXPECT_EQ(block->start, 1234567u);
    EXPECT_EQ(block->size, 890u);

    // The largest values that fit a field; one digit more does not.
    EXPECT_TRUE(BuildDataTrailer(kDataTrailerMaxValue, 0));
    EXPECT_FALSE(BuildDataTrailer(kDataTrailerMaxValue + 1, 0));
    EXPECT_FALSE(BuildDataTrailer(0, kDataTrailerMaxValue + 1));
}

TEST(DataTrailer, ReadsFieldsWrittenOtherwise) {
    struct Case {
        const char* what;
        std::vector<uint8_t> trailer;
        uint64_t start, size;
    };
    // The three cases show that NUL padding, leading zeros, and spaces around the digits are all
    // read as the plain number.
    const std::vector<Case> cases = {
        {"NUL padding", Trailer("<bs>100</bs>", "<ds>20</ds>", '\0'), 100, 20},
        {"leading zeros", Trailer("<bs>0000000042</bs>", "<ds>00</ds>"), 42, 0},
        {"spaces around digits", Trailer("<bs> 5 </bs>", "<ds>6 </ds>"), 5, 6},
    };
    for (const Case& c : cases) {
        std::string error;
        auto block = ParseDataTrailer(c.trailer.data(), 1000, error);
        ASSERT_TRUE(block) << c.what << ": " << error;
        EXPECT_EQ(block->start, c.start) << c.what;
        EXPECT_EQ(block->size, c.size) << c.what;
    }
}

TEST(DataTrailer, RejectsBrokenTrailers) {
    struct Case {
        const char* what;
        std::vector<uint8_t> trailer;
        uint64_t fileBytes;
    };
    // For "one past the end", 900 + 61 + 40 = 1001 > 1000. The 20-digit start leaves no room for
    // "</bs>", and the file length of UINT64_MAX rules out the bounds check, so only the parse can
    // refuse it. A 39-byte file cannot hold the 40-byte trailer itself.
    const std::vector<Case> cases = {
        {"size tag but no start tag before it", Trailer("xxxx100</bs>", "<ds>20</ds>"), 1000},
        {"no start field at all", Trailer("", "<ds>20</ds>"), 1000},
        {"no size close tag", Trailer("<bs>100</bs>", "<ds>20"), 1000},
        {"no size tags", Trailer("<bs>100</bs>", "20"), 1000},
        {"tags swapped", Trailer("<ds>20</ds>", "<bs>100</bs>"), 1000},
        {"tags after a NUL", Trailer(std::string("\0<bs>1</bs>", 11), "<ds>2</ds>"), 1000},
        {"empty size", Trailer("<bs>100</bs>", "<ds></ds>"), 1000},
        {"letters in the size", Trailer("<bs>100</bs>", "<ds>2x0</ds>"), 1000},
        {"negative start", Trailer("<bs>-1</bs>", "<ds>2</ds>"), 1000},
        {"hexadecimal", Trailer("<bs>0x10</bs>", "<ds>2</ds>"), 1000},
        {"start + size + 40 one past the end", Trailer("<bs>900</bs>", "<ds>61</ds>"), 1000},
        {"start past the end", Trailer("<bs>999</bs>", "<ds>0</ds>"), 1000},
        {"largest values", Trailer("<bs>99999999999</bs>", "<ds>99999999999</ds>"), 1000},
        {"number runs over the close tag", Trailer("<bs>99999999999999999999", "<ds>0</ds>"), UINT64_MAX},
        // Padding in front of a tag is the first run of non-tag characters: not a number.
        {"padding before the start tag", Trailer("  <bs>7</bs>", "<ds>3</ds>"), 1000},
        {"file shorter than the trailer", Trailer("<bs>0</bs>", "<ds>0</ds>"), 39},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseDataTrailer(c.trailer.data(), c.fileBytes, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    // The boundary: start + size + 40 equal to the length is a valid block.
    std::string error;
    // 900 + 60 + 40 = 1000, which equals the file length.
    EXPECT_TRUE(ParseDataTrailer(Trailer("<bs>900</bs>", "<ds>60</ds>").data(), 1000, error)) << error;
}

TEST(ConfigScramble, RoundTripsAndSkipsByteOrderMark) {
    const std::u16string text = u"<config><caseid>4711</caseid><comment>Grüße ☃ \U0001F600</comment></config>";
    // Each UTF-16 code unit becomes two bytes; the emoji is a surrogate pair and so counts as two
    // units in text.size().
    std::vector<uint8_t> bytes = ScrambleConfigText(text);
    ASSERT_EQ(bytes.size(), text.size() * 2);
    // '<' is 0x003C: scrambled little-endian it is mask ^ 0x003C; no byte-order mark in front.
    EXPECT_EQ(bytes[0], static_cast<uint8_t>((kConfigScrambleMask ^ 0x3C) & 0xFF));
    EXPECT_EQ(bytes[1], static_cast<uint8_t>(kConfigScrambleMask >> 8));
    EXPECT_EQ(UnscrambleConfigBytes(bytes.data(), bytes.size()), text);

    // A file written with a byte-order mark in front, scrambled or not, reads the same.
    std::vector<uint8_t> withMark = {0xFF, 0xFE};
    withMark.insert(withMark.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(UnscrambleConfigBytes(withMark.data(), withMark.size()), text);
    std::vector<uint8_t> plain = {0xFF, 0xFE, '<', 0, 'a', 0, '/', 0, '>', 0, 'x'};
    // With the third argument false, the bytes are read without unscrambling; the odd trailing
    // byte is dropped along with the byte-order mark.
    EXPECT_EQ(UnscrambleConfigBytes(plain.data(), plain.size(), false), u"<a/>");
    // Null input of length zero gives an empty string.
    EXPECT_EQ(UnscrambleConfigBytes(nullptr, 0), u"");
}
