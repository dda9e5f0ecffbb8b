/*
 * Tests the client store image, which holds a data area, then one 136-byte directory record per
 * file, then a 4-byte little-endian entry count at the very end. The helpers build images with
 * BuildStoreImage, find records by counting back from the trailing count, and patch single fields
 * with PutU32, so each damaged case differs from a good image by only a few bytes. Failed parses
 * and builds must leave their output argument exactly as it was. The remaining tests cover the
 * rules for names and for plain file names, and the gzip wrapper with its damage cases and output
 * limit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/client_store.h"

using namespace kyr::core;

namespace {


// Each StoreInput points into a string owned by `files`, so the pointers stay valid only until
// this function returns; BuildStoreImage runs within that time. A failed build is reported through
// EXPECT, and the caller then gets the untouched, empty image.
std::vector<uint8_t> BuildImage(const std::vector<std::pair<std::u16string, std::string>>& files) {
    std::vector<StoreInput> inputs;
    for (const auto& [name, data] : files) {
        inputs.push_back({name, reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    }
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(BuildStoreImage(inputs, image, error)) << error;
    return image;
}

// Writes the least significant byte first, matching the little-endian fields. at() throws on an
// out-of-range index, so a wrong offset fails the test instead of writing past the image.
void PutU32(std::vector<uint8_t>& image, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) image.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// Position of directory entry `index` in an image.
size_t RecordAt(const std::vector<uint8_t>& image, size_t index) {
    // The records end where the count begins. For two records and 11 data bytes, the image is 11 +
    // 272 + 4 = 287 bytes long, and record 1 starts at 287 - 4 - 272 + 136 = 147.
    uint32_t count = ReadStoreCount(image.data() + image.size() - 4);
    return image.size() - 4 - count * kStoreEntryBytes + index * kStoreEntryBytes;
}

// The image without its data area, every entry made empty: the smallest valid store for its count.
std::vector<uint8_t> DirectoryOnly(const std::vector<uint8_t>& image) {
    uint32_t count = ReadStoreCount(image.data() + image.size() - 4);
    // Copies the records and the count, which are the last count * 136 + 4 bytes.
    std::vector<uint8_t> result(image.end() - 4 - count * kStoreEntryBytes, image.end());
    for (uint32_t i = 0; i < count; ++i) {
        // Size at +128 and offset at +132 both become zero, so every entry is empty at offset 0
        // and lies inside the zero-length data area.
        PutU32(result, i * kStoreEntryBytes + 128, 0);
        PutU32(result, i * kStoreEntryBytes + 132, 0);
    }
    return result;
}

}  // namespace

// Data for the three files is 12 + 4 + 0 bytes, the records take 3 * 136 bytes, and the count
// takes 4, for 428 bytes in all.
TEST(ClientStore, BuildsTheDocumentedLayoutAndParsesItBack) {
    const std::string script = "<kyrscript/>";
    const std::string binary("\x00\x01\xff\x7f", 4);
    std::vector<uint8_t> image = BuildImage({{u"Script.xml", script}, {u"tool.bin", binary}, {u"empty.txt", ""}});

    // Data first, then three 136-byte records, then the count.
    ASSERT_EQ(image.size(), script.size() + binary.size() + 3 * 136 + 4);
    EXPECT_EQ(ReadStoreCount(image.data() + image.size() - 4), 3u);
    EXPECT_EQ(std::memcmp(image.data(), script.data(), script.size()), 0);
    const size_t second = RecordAt(image, 1);
    // Names are UTF-16LE, so the ASCII 't' is followed by a zero high byte.
    EXPECT_EQ(image[second], 't');
    EXPECT_EQ(image[second + 1], 0);
    // Byte +16 starts the ninth code unit, the first one after the eight characters of "tool.bin".
    EXPECT_EQ(image[second + 16], 0);  // NUL padding after "tool.bin"
    EXPECT_EQ(image[second + 128], 4);  // size
    // The offset is 12, past the script's bytes; that fits the low byte alone.
    EXPECT_EQ(image[second + 132], script.size());  // offset

    std::vector<StoreEntry> entries;
    std::string error;
    ASSERT_TRUE(ParseStoreImage(image.data(), image.size(), entries, error)) << error;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, u"Script.xml");
    EXPECT_EQ(entries[0].offset, 0u);
    EXPECT_EQ(entries[1].size, 4u);
    EXPECT_EQ(entries[1].offset, script.size());
    EXPECT_EQ(entries[2].size, 0u);

    // Lookup ignores ASCII case and takes the first match.
    const StoreEntry* found = FindStoreEntry(entries, u"script.XML");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, u"Script.xml");
    EXPECT_EQ(FindStoreEntry(entries, u"Script.xm"), nullptr);
}

// 64 non-NUL code units fill the whole 128-byte name field with no terminator left; the parser
// keeps 63 of them. The last one kept is index 62, which is 'A' + 62 % 26, giving 'K'.
TEST(ClientStore, FullLengthNameIsReadAsItsFirst63Characters) {
    std::vector<uint8_t> image = BuildImage({{u"a", "x"}});
    const size_t record = RecordAt(image, 0);
    for (size_t u = 0; u < 64; ++u) {
        image[record + 2 * u] = static_cast<uint8_t>('A' + u % 26);
        image[record + 2 * u + 1] = 0;
    }
    std::vector<StoreEntry> entries;
    std::string error;
    ASSERT_TRUE(ParseStoreImage(image.data(), image.size(), entries, error)) << error;
    ASSERT_EQ(entries[0].name.size(), 63u);
    EXPECT_EQ(entries[0].name.back(), u'A' + 62 % 26);
}

TEST(ClientStore, RejectsDamagedDirectories) {
    // Data is 5 + 6 = 11 bytes, and the whole image is 11 + 2 * 136 + 4 = 287 bytes.
    const std::vector<uint8_t> good = BuildImage({{u"one.txt", "hello"}, {u"two.txt", "world!"}});
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", {}, "shorter"});
    cases.push_back({"three bytes", {1, 0, 0}, "shorter"});
    // Drops the real count; the next line appends a zero count in its place.
    cases.push_back({"count zero", std::vector<uint8_t>(good.begin(), good.end() - 4), "no entries"});
    cases.back().image.insert(cases.back().image.end(), {0, 0, 0, 0});
    {
        std::vector<uint8_t> image = good;
        // Three records plus the count need 412 bytes, more than the 287 there are.
        PutU32(image, image.size() - 4, 3);
        cases.push_back({"count one too many", image, "directory count larger than the file"});
    }
    {
        // Directory and count only, one byte short of the two records.
        std::vector<uint8_t> image = DirectoryOnly(good);
        // The directory-only image is 2 * 136 + 4 = 276 bytes; removing one byte leaves 275.
        image.erase(image.begin());
        cases.push_back({"one byte short", image, "directory count larger than the file"});
    }
    {
        std::vector<uint8_t> image = good;
        // The expected directory size has to be found without a 32-bit product, because that
        // product would wrap to a small value.
        PutU32(image, image.size() - 4, 0xFFFFFFFFu);  // 136 * N overflows 32 bits
        cases.push_back({"count near 2^32", image, "directory count larger than the file"});
    }
    {
        std::vector<uint8_t> image = good;
        // Record 1 starts at data offset 5, so 5 + 7 = 12 runs past the 11 data bytes.
        PutU32(image, RecordAt(image, 1) + 128, 7);  // 5 + 7 > 11 data bytes
        cases.push_back({"size past the data area", image, "past the data area"});
    }
    {
        std::vector<uint8_t> image = good;
        PutU32(image, RecordAt(image, 0) + 128, 0xFFFFFFF0u);
        // 0x20 + 0xFFFFFFF0 is 0x1_0000_0010, which a 32-bit sum would cut to 0x10.
        PutU32(image, RecordAt(image, 0) + 132, 0x20u);  // offset + size wraps in 32 bits
        cases.push_back({"offset + size wraps", image, "past the data area"});
    }
    {
        std::vector<uint8_t> image = good;
        // Offset 12 with size 5 ends at 17, reaching into the directory beyond the 11 data bytes.
        PutU32(image, RecordAt(image, 0) + 132, 12);  // starts in the directory
        cases.push_back({"offset in the directory", image, "past the data area"});
    }
    {
        // A truncated store: the count and the last offset are gone; the last record's size (6)
        // now reads as the count.
        std::vector<uint8_t> image(good.begin(), good.end() - 8);
        // 279 bytes remain, and a count of 6 needs 6 * 136 + 4 = 820 of them.
        cases.push_back({"truncated", image, "directory count larger than the file"});
    }

    std::vector<StoreEntry> entries;
    std::string error;
    // A zero-length data area with empty entries is the lower bound that the "one byte short" case
    // goes below.
    std::vector<uint8_t> smallest = DirectoryOnly(good);
    EXPECT_TRUE(ParseStoreImage(smallest.data(), smallest.size(), entries, error)) << error;

    for (const Case& c : cases) {
        // Pre-filled with a sentinel entry so that any write to the output on failure shows up as
        // a changed size.
        std::vector<StoreEntry> entries{{u"keep", 1, 2}};
        std::string error;
        EXPECT_FALSE(ParseStoreImage(c.image.data(), c.image.size(), entries, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        ASSERT_EQ(entries.size(), 1u) << c.what << ": the output must stay untouched";
    }
}

TEST(ClientStore, BuildRefusesNamesTheDirectoryCannotHold) {
    const std::string data = "x";
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    struct Case {
        const char* what;
        std::vector<StoreInput> inputs;
    };
    const std::vector<Case> cases = {
        {"no entries", {}},
        {"empty name", {{u"", p, 1}}},
        {"64 characters", {{std::u16string(64, u'n'), p, 1}}},
        {"embedded NUL", {{std::u16string(u"a\0b", 3), p, 1}}},
        {"same name in another case", {{u"Setup.XML", p, 1}, {u"setup.xml", p, 1}}},
    };
    for (const Case& c : cases) {
        // The sentinel byte must survive every refused build.
        std::vector<uint8_t> image = {9};
        std::string error;
        EXPECT_FALSE(BuildStoreImage(c.inputs, image, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(image, std::vector<uint8_t>{9}) << c.what;
    }
    std::vector<uint8_t> image;
    std::string error;
    // 63 code units is the longest name accepted, which leaves room in the 64-unit field.
    EXPECT_TRUE(BuildStoreImage({{std::u16string(63, u'n'), p, 1}}, image, error)) << error;
}

// The reserved device names (CON, NUL, AUX, COMn, LPTn, CONIN$) are refused as whole names, with a
// trailing space, or before any extension, yet accepted when the part before the first dot is
// longer, as in "com10" and "nul_file.txt". Path separators, drive or stream colons, wildcard and
// control characters, names of only dots and spaces, and 64 characters are all refused.
TEST(ClientStore, PlainFileNames) {
    const std::u16string accepted[] = {u"generalconfig.xml", u"Vd64BitResolver.exe", u"English_eula.htm", u"a",
                                      u"..hidden", u"a..b", u"CONFIG.xml", u"com10", u"nul_file.txt",
                                      std::u16string(63, u'x')};
    for (const auto& name : accepted) EXPECT_TRUE(IsPlainStoreFileName(name)) << std::string(name.begin(), name.end());
    const std::u16string refused[] = {u"", u".", u"..", u"...", u". .", u"..\\evil.exe", u"../evil.exe", u"sub\\file",
                                     u"sub/file", u"C:evil.exe", u"file.txt:stream", u"a*b", u"a?b", u"a|b", u"a\"b",
                                     u"a<b", u"a>b", u"tab\tname", u"CON", u"con.txt", u"Nul ", u"aux.log", u"COM1",
                                     u"lpt9.dat", u"conin$", u"NUL.tar.gz", u"CON.a.b", std::u16string(64, u'x')};
    for (const auto& name : refused) EXPECT_FALSE(IsPlainStoreFileName(name)) << std::string(name.begin(), name.end());
}

TEST(ClientStore, GzipRoundTripAndDamagedStreams) {
    // 100000 repeated bytes compress far below their size, which the size check relies on.
    std::vector<uint8_t> image = BuildImage({{u"big.bin", std::string(100000, 'q')}, {u"small.txt", "abc"}});
    std::vector<uint8_t> gz = GzipCompress(image.data(), image.size());
    ASSERT_TRUE(LooksLikeGzip(gz.data(), gz.size()));
    ASSERT_LT(gz.size(), image.size());

    std::vector<uint8_t> back;
    std::string error;
    ASSERT_TRUE(GzipDecompress(gz.data(), gz.size(), back, error)) << error;
    EXPECT_EQ(back, image);

    // Two members in a row decompress to both contents, as zlib's file reader gives them.
    std::vector<uint8_t> twice = gz;
    // Two gzip members placed one after the other must decompress as one stream of twice the
    // bytes.
    twice.insert(twice.end(), gz.begin(), gz.end());
    ASSERT_TRUE(GzipDecompress(twice.data(), twice.size(), back, error)) << error;
    EXPECT_EQ(back.size(), 2 * image.size());

    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> corrupt = gz;
    corrupt[gz.size() / 2] ^= 0x55;
    std::vector<uint8_t> badCrc = gz;
    // A gzip stream ends with a 4-byte CRC-32 and then a 4-byte length, so the sixth byte from the
    // end lies inside the CRC.
    badCrc[gz.size() - 6] ^= 0x01;
    const std::vector<Case> cases = {
        {"empty", {}},
        {"plain store", image},
        {"truncated", std::vector<uint8_t>(gz.begin(), gz.begin() + gz.size() / 2)},
        {"header only", std::vector<uint8_t>(gz.begin(), gz.begin() + 10)},
        {"corrupt deflate data", corrupt},
        {"wrong checksum", badCrc},
    };
    for (const Case& c : cases) {
        // The output starts as {7} and must stay that way on each failure, so no partial data is
        // left behind.
        std::vector<uint8_t> output = {7};
        error.clear();
        EXPECT_FALSE(GzipDecompress(c.data.data(), c.data.size(), output, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(output, std::vector<uint8_t>{7}) << c.what;
    }

    // A bomb is stopped at the limit instead of filling memory.
    std::vector<uint8_t> zeros(1 << 20, 0);
    std::vector<uint8_t> bomb = GzipCompress(zeros.data(), zeros.size());
    // 1 MiB of zeros compresses to a small stream, and the limit of 1000 output bytes makes the
    // call fail instead of producing the full megabyte.
    EXPECT_FALSE(GzipDecompress(bomb.data(), bomb.size(), back, error, 1000));
}
