/*
 * Tests the tar support: member headers field by field, octal and base-256 number fields, pax
 * records, name shortening and safety checks, and walking a tar stream, plain or gzip-compressed,
 * member by member. Every walk pairs a byte source with CollectingSink. MemorySource hands a
 * string out in fixed slices, so the walker must refill across record edges, while WalkGzFile puts
 * the zlib-backed GzByteSource in front of a real file. CollectingSink opens a Member on each
 * Entry call and appends every later Data call to it, so it relies on the walker reporting a
 * header before that member's data. On non-Windows builds a last group drives GNU tar through a
 * shell to check both directions, and skips when GNU tar is absent.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/tar_header.h"

namespace core = kyr::core;
namespace fs = std::filesystem;

namespace {

// Reads a byte string in slices of a chosen size, to exercise the walker's refilling.
class MemorySource : public core::TarByteSource {
public:
    // The 1 MiB default slice hands every test stream out in one read; a small slice such as 7
    // makes each 512-byte record arrive in many pieces.
    explicit MemorySource(std::string data, size_t slice = 1 << 20) : m_data(std::move(data)), m_slice(slice) {}
    long long Read(uint8_t* buffer, size_t bytes) override {
        // take is the smallest of the request, the slice and what is left, so once m_pos reaches
        // the end every call returns 0. Example: 1500 bytes, slice 7, a request for 512 gives 7.
        size_t take = std::min({bytes, m_slice, m_data.size() - m_pos});
        std::memcpy(buffer, m_data.data() + m_pos, take);
        m_pos += take;
        // The count is never negative, so read failures are exercised only through the gzip
        // source.
        return static_cast<long long>(take);
    }

private:
    std::string m_data;
    size_t m_slice;
    size_t m_pos = 0;
};

// One member as the sink saw it; chunks keeps the size of each Data call, so a test can check how
// the data was split, e.g. {512, 1} for 513 bytes.
struct Member {
    std::string name;
    bool utf8 = false;
    std::string data;
    std::vector<size_t> chunks;
};

class CollectingSink : public core::TarEntrySink {
public:
    // The new Member is pushed before returning, so later Data calls land in it. Returning false
    // asks the walker to stop; with the default stopAtEntry of 0 the size (at least 1 after the
    // push) never matches, so the walk never stops. With 1 the first entry stops it.
    bool Entry(const core::TarEntry& entry) override {
        members.push_back({entry.name, entry.nameIsUtf8, {}, {}});
        sizes.push_back(entry.size);
        return stopAtEntry != members.size();
    }
    // Requires a preceding Entry call, since the bytes go to members.back().
    bool Data(const uint8_t* bytes, size_t count) override {
        members.back().data.append(reinterpret_cast<const char*>(bytes), count);
        members.back().chunks.push_back(count);
        return true;
    }
    std::vector<Member> members;
    // Kept apart from members to check the size each header reports, including a size taken from a
    // pax record.
    std::vector<uint64_t> sizes;
    size_t stopAtEntry = 0;
};

// A member as the archive writer lays it out: headers, then data padded to whole records.
std::string MemberBytes(const std::string& name, const std::string& data, int64_t mtime = 1700000000) {
    // The name goes in as both name arguments. The padding is (512 - n % 512) % 512: 513 bytes get
    // 511 zeros, while 0 and 1024 bytes get none thanks to the outer modulo.
    std::string out = core::BuildTarMemberHeaders(name, name, data.size(), mtime);
    out += data;
    out.append((core::kTarRecordSize - data.size() % core::kTarRecordSize) % core::kTarRecordSize, '\0');
    return out;
}

std::string Field(const std::string& record, size_t offset, size_t bytes) { return record.substr(offset, bytes); }

// Seeded, so each test's data is the same on every run and holds NUL and high bytes as well.
std::string Pattern(size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(bytes, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// Anything left by an earlier run is removed first, so each test starts from an empty folder.
fs::path ScratchFolder(const std::string& name) {
    fs::path folder = fs::temp_directory_path() / ("kyr-tar-test-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// A failing ASSERT here ends only this void helper; the calling test goes on and fails on its next
// check.
void WriteGz(const fs::path& path, const std::string& bytes) {
    gzFile file = gzopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating matters because case.tgz is rewritten for every case; the empty case must leave a
// zero-length file.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened is reported as ReadError with zero entries, without reaching the
// walker. The gz handle is closed only after the walk ends.
core::TarWalkResult WalkGzFile(const fs::path& path, CollectingSink& sink) {
    gzFile file = gzopen(path.string().c_str(), "rb");
    if (!file) return {core::TarWalkStatus::ReadError, "open", 0};
    core::GzByteSource source(file);
    core::TarWalkResult result = core::WalkTarStream(source, sink);
    gzclose(file);
    return result;
}

}  // namespace

// The expected record is assembled independently, byte by byte: mode 0000744, uid and gid 1, size
// 513 as octal 1001, type '0', then the magic and owner names.
TEST(TarHeader, RecordMatchesTheLayoutFieldByField) {
    std::string record = core::BuildTarMemberHeaders("Temp/x.log", "Temp/x.log", 513, 01234567012);
    ASSERT_EQ(record.size(), 512u);

    std::string expected(512, '\0');
    auto put = [&](size_t offset, std::string_view text) { expected.replace(offset, text.size(), text); };
    put(0, "Temp/x.log");
    put(100, "0000744");
    put(108, "0000001");
    put(116, "0000001");
    put(124, "00000001001");
    put(136, "01234567012");
    put(156, "0");
    put(257, std::string_view("ustar00\0", 8));
    put(265, "Support Toolkit");
    put(297, "Vardex");
    put(329, "0000000");
    put(337, "0000000");
    // The checksum field must hold eight spaces while summing; putting them in after the sum would
    // give a different value.
    put(148, "        ");
    unsigned sum = 0;
    for (unsigned char c : expected) sum += c;
    char checksum[9] = {};
    // Seven octal digits plus the NUL fill eight of the nine buffer bytes, and exactly those eight
    // are copied into the field.
    std::snprintf(checksum, sizeof checksum, "%07o", sum);
    expected.replace(148, 8, std::string(checksum, 8));  // seven digits and a NUL

    EXPECT_EQ(record, expected);
    EXPECT_EQ(Field(record, 257, 8), std::string("ustar00\0", 8));
}

// A 12-byte field takes at most 11 octal digits, so 8^11 - 1 = 8589934591 is the largest octal
// value. 2^33 switches to base-256: a 0x80 marker byte, then the value big-endian, here bytes 00
// 00 00 02 00 00 00 00 at the end. -1 becomes all 0xFF.
TEST(TarHeader, SizeAndTimeFieldsNeverTruncate) {
    struct Case {
        int64_t value;
        std::string field;  // the 12 bytes expected
    };
    const std::string b256("\x80\0\0\0", 4);
    const Case cases[] = {
        {0, std::string("00000000000\0", 12)},
        {8589934591LL, std::string("77777777777\0", 12)},  // 8 GiB - 1: the last octal value
        {8589934592LL, b256 + std::string("\0\0\0\x02\0\0\0\0", 8)},
        {(1LL << 40) + 5, b256 + std::string("\0\0\x01\0\0\0\0\x05", 8)},
        {-1, std::string(12, '\xFF')},
    };
    for (const Case& c : cases) {
        uint8_t field[12];
        ASSERT_TRUE(core::PutTarNumber(field, 12, c.value)) << c.value;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 12), c.field) << c.value;
        EXPECT_EQ(core::ReadTarNumber(field, 12), c.value) << c.value;
    }
    // These values are only checked for surviving a write and read, not for their exact bytes.
    for (int64_t value : {INT64_MAX, int64_t{-1700000000}, int64_t{1} << 33}) {
        uint8_t field[12];
        ASSERT_TRUE(core::PutTarNumber(field, 12, value));
        EXPECT_EQ(core::ReadTarNumber(field, 12), value);
    }

    // A member over 8 GiB keeps its size through a header round trip.
    std::string record = core::BuildTarMemberHeaders("big.bin", "big.bin", 9876543210ULL, -86400);
    core::TarHeader header;
    // The 9876543210-byte size exceeds the octal range and the mtime is negative, so both fields
    // go through base-256 and must still parse.
    ASSERT_EQ(core::ParseTarHeader(reinterpret_cast<const uint8_t*>(record.data()), header), core::TarHeaderStatus::Ok);
    EXPECT_EQ(header.size, 9876543210ULL);
    EXPECT_EQ(header.mtime, -86400);
}

// Other writers pad with leading spaces, end with a space instead of a NUL, or leave the field all
// NUL, which reads as 0. The last two fields, a non-octal digit and a high-bit first byte, are
// refused as a whole.
TEST(TarHeader, ReadsOctalFieldsOfOtherWriters) {
    struct Case {
        std::string field;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {std::string("  1234 \0", 8), 01234},
        {std::string("0000644\0", 8), 0644},
        {std::string("0000017", 7) + " ", 017},
        {std::string(8, '\0'), 0},
        {std::string("12x4\0\0\0\0", 8), std::nullopt},
        {std::string("\x81\0\0\0\0\0\0\x01", 8), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::ReadTarNumber(reinterpret_cast<const uint8_t*>(c.field.data()), c.field.size()), c.value)
            << c.field;
    }
}

// The drive prefix is dropped and backslashes become slashes one for one, so a doubled backslash
// stays doubled. Shortening keeps names within 99 bytes: a 109-character folder is dropped for its
// last component, and 150 letters plus ".txt" become 95 letters plus ".txt".
TEST(TarHeader, ArchiveNamesAndTheShortFallback) {
    EXPECT_EQ(core::TarNameFromArchiveName(L"C:\\Temp\\x.log"), L"Temp/x.log");
    EXPECT_EQ(core::TarNameFromArchiveName(L"4711\\\\FileList.csv"), L"4711//FileList.csv");
    EXPECT_EQ(core::TarNameFromArchiveName(L"Result.xml"), L"Result.xml");

    const std::string folder(109, 'd');
    EXPECT_EQ(core::ShortenTarName(folder + "/report.txt"), "report.txt");
    EXPECT_EQ(core::ShortenTarName(std::string(150, 'n') + ".txt"), std::string(95, 'n') + ".txt");
    EXPECT_EQ(core::ShortenTarName(std::string(150, 'n')), std::string(99, 'n'));
    EXPECT_EQ(core::ShortenTarName(std::string(99, 'a')), std::string(99, 'a'));
}

// A pax record's leading length counts its own digits. For 990 characters the rest is 990 + 7 =
// 997 bytes; three digits would make 1000, which has four, so the record is 1001 bytes long.
TEST(TarHeader, LongNamesTravelWholeInAPaxHeader) {
    // Lengths around the points where the pax record's own length gains a digit.
    for (size_t chars : {100, 101, 150, 990, 991, 995, 1000, 5000}) {
        std::string name = "case/" + std::string(chars - 5, 'x');
        std::string headers = core::BuildTarMemberHeaders(name, name, 3, 42);
        // Headers always come in whole 512-byte records.
        ASSERT_EQ(headers.size() % 512, 0u);
        // The first record is the pax extended header, typeflag 'x'.
        EXPECT_EQ(headers[156], 'x');

        std::string record = core::PaxRecord("path", name);
        EXPECT_EQ(std::to_string(record.size()) + " path=" + name + "\n", record) << chars;
        // The pax record begins right after that header, at the start of the second record.
        EXPECT_EQ(headers.substr(512, record.size()), record);

        // The member's own header carries the short fallback in its name field.
        std::string own = headers.substr(headers.size() - 512);
        EXPECT_EQ(own[156], '0');
        // c_str stops at the first NUL, which yields the name field's text alone.
        EXPECT_EQ(std::string(own.c_str()), core::ShortenTarName(name));

        CollectingSink sink;
        // Three data bytes padded to one record; no end-of-archive records follow, and the walk is
        // still expected to end Ok.
        MemorySource source(headers + std::string("abc") + std::string(509, '\0'));
        ASSERT_EQ(core::WalkTarStream(source, sink).status, core::TarWalkStatus::Ok);
        ASSERT_EQ(sink.members.size(), 1u);
        EXPECT_EQ(sink.members[0].name, name);
        // A name taken from the pax path is flagged as UTF-8.
        EXPECT_TRUE(sink.members[0].utf8);
        EXPECT_EQ(sink.members[0].data, "abc");
    }
    // 99 bytes still fit the name field without a pax header.
    EXPECT_EQ(core::BuildTarMemberHeaders(std::string(99, 'a'), "", 0, 0).size(), 512u);
}

// Each damaged copy changes one thing in a valid header. The magic change leaves the checksum
// stale, yet NotUstar is expected, so the magic must be checked before the checksum.
TEST(TarHeader, RefusesDamagedHeaders) {
    std::string good = core::BuildTarMemberHeaders("a.txt", "a.txt", 1, 0);
    auto parse = [](const std::string& record) {
        core::TarHeader header;
        return core::ParseTarHeader(reinterpret_cast<const uint8_t*>(record.data()), header);
    };
    EXPECT_EQ(parse(good), core::TarHeaderStatus::Ok);
    EXPECT_EQ(parse(std::string(512, '\0')), core::TarHeaderStatus::AllZero);

    std::string flipped = good;
    flipped[3] ^= 0x01;
    EXPECT_EQ(parse(flipped), core::TarHeaderStatus::BadChecksum);

    std::string noMagic = good;
    noMagic[258] = 'X';
    EXPECT_EQ(parse(noMagic), core::TarHeaderStatus::NotUstar);

    std::string badSize = good;
    // The checksum is recomputed after the size is spoiled, so the bad octal digits are the only
    // fault and BadNumber is reached.
    badSize.replace(124, 3, "9zz");
    badSize.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : badSize) sum += c;
    char checksum[9] = {};
    std::snprintf(checksum, sizeof checksum, "%07o", sum);
    badSize.replace(148, 8, std::string(checksum, 8));
    EXPECT_EQ(parse(badSize), core::TarHeaderStatus::BadNumber);
}

// Writes "some/dir/" into the prefix field at offset 345 under a chosen magic and recomputes the
// checksum. Under the POSIX magic the prefix is joined with a slash even though it already ends in
// one, giving a doubled slash; under the GNU magic the prefix is ignored.
TEST(TarHeader, PrefixFieldIsJoinedExceptInGnuFormat) {
    auto withMagic = [](std::string_view magic) {
        std::string record = core::BuildTarMemberHeaders("file.txt", "", 0, 0);
        record.replace(257, 8, magic);
        record.replace(345, 9, "some/dir/");
        record.replace(148, 8, "        ");
        unsigned sum = 0;
        for (unsigned char c : record) sum += c;
        char checksum[9] = {};
        std::snprintf(checksum, sizeof checksum, "%07o", sum);
        record.replace(148, 8, std::string(checksum, 8));
        core::TarHeader header;
        EXPECT_EQ(core::ParseTarHeader(reinterpret_cast<const uint8_t*>(record.data()), header),
                  core::TarHeaderStatus::Ok);
        return header.name;
    };
    EXPECT_EQ(withMagic(std::string_view("ustar\0" "00", 8)), "some/dir//file.txt");
    EXPECT_EQ(withMagic(std::string_view("ustar  \0", 8)), "file.txt");
}

// The trailing NULs are the record padding after the pax data and must be accepted, as is a
// fractional mtime.
TEST(TarHeader, PaxRecords) {
    core::PaxOverrides overrides;
    std::string data = core::PaxRecord("mtime", "1.5") + core::PaxRecord("path", "a/b") +
                       core::PaxRecord("size", "9876543210") + std::string(7, '\0');
    ASSERT_TRUE(core::ParsePaxRecords(data, overrides));
    EXPECT_EQ(overrides.path, "a/b");
    EXPECT_EQ(overrides.size, 9876543210ULL);

    // The bad inputs in turn: a length longer than the data, no closing newline, no '=', a
    // non-numeric length, and a size with a non-octal-free digit string. After any of them the
    // path must still read "kept".
    for (std::string bad : {std::string("99 path=a\n"), std::string("10 path=ab"), std::string("9 pathab\n"),
                            std::string("x path=a\n"), std::string("12 size=1z3\n")}) {
        core::PaxOverrides untouched;
        untouched.path = "kept";
        EXPECT_FALSE(core::ParsePaxRecords(bad, untouched)) << bad;
        EXPECT_EQ(untouched.path, "kept");
    }
}

// ".." is refused only as a whole component; "..name" and "...b" pass. Components of three dots,
// or dots with a space, are refused, as are any colon, a drive letter, a rooted or UNC name and
// the empty name.
TEST(TarHeader, MemberNameSafety) {
    for (const wchar_t* name : {L"a.txt", L"4711\\\\FileList.csv", L"4711//FileList.csv", L"./dir/file", L"a/b/c.log",
                                L"..name", L"name..", L"a/...b/c.txt"}) {
        EXPECT_TRUE(core::IsSafeMemberName(name)) << name;
    }
    for (const wchar_t* name : {L"", L"../evil", L"a/../../evil", L"a\\..\\..\\evil", L"..", L"/etc/x", L"\\x",
                                L"\\\\server\\share\\x", L"C:/x", L"C:x", L"a/b:stream", L"a/.../b", L"a/. ./b",
                                L"a/.. /b"}) {
        EXPECT_FALSE(core::IsSafeMemberName(name)) << name;
    }
    // A pax path may carry a NUL; the platform's file functions would end the name there.
    for (const std::wstring& name : {std::wstring(L"..\0evil", 7), std::wstring(L"a/..\0/x", 7),
                                     std::wstring(L"\0abc", 4), std::wstring(L"a.txt\0", 6)}) {
        // The size is printed because the name's text would stop at the NUL in the message.
        EXPECT_FALSE(core::IsSafeMemberName(name)) << name.size();
    }
}

// The stream mixes an empty member, a 513-byte member, a long name carried by pax, a folder entry,
// a pax-only size and a final member, then 1024 zero bytes. Slices of 1 MiB, 1000 and 7 bytes must
// all give the same result.
TEST(TarWalk, HandsOutEveryMemberRecordByRecord) {
    const std::string big = Pattern(513, 1);
    const std::string longName = "case/" + std::string(140, 'L') + "/report.txt";
    std::string stream = MemberBytes("empty.txt", "") + MemberBytes("case//big.bin", big) + MemberBytes(longName, "xyz");
    // A folder entry from another writer, skipped with its (nominal) data.
    std::string folder(512, '\0');
    // The folder header claims 512 bytes of data, which the walker has to skip without reporting
    // the entry; that is why 5 entries are expected, not 6.
    core::BuildTarHeader(reinterpret_cast<uint8_t*>(folder.data()), "dir/", 512, 0, '5');
    stream += folder + std::string(512, '\0');
    // A member whose size only a pax record gives (its header says 0), as other writers do for
    // sizes the octal field cannot hold.
    const std::string sized = Pattern(600, 4);
    const std::string sizeRecord = core::PaxRecord("size", "600");
    std::string pax(512, '\0'), own(512, '\0');
    core::BuildTarHeader(reinterpret_cast<uint8_t*>(pax.data()), "PaxHeader/sized.bin", sizeRecord.size(), 0, 'x');
    core::BuildTarHeader(reinterpret_cast<uint8_t*>(own.data()), "sized.bin", 0, 0, '0');
    // 600 data bytes plus 424 zeros fill exactly two records.
    stream += pax + sizeRecord + std::string(512 - sizeRecord.size(), '\0') + own + sized + std::string(424, '\0');
    stream += MemberBytes("last.txt", "L");
    stream += std::string(1024, '\0');  // end-of-archive records of other writers

    for (size_t slice : {size_t{1} << 20, size_t{1000}, size_t{7}}) {
        CollectingSink sink;
        MemorySource source(stream, slice);
        core::TarWalkResult result = core::WalkTarStream(source, sink);
        ASSERT_EQ(result.status, core::TarWalkStatus::Ok) << result.error;
        // The pax headers and the folder entry are not counted as entries.
        EXPECT_EQ(result.entries, 5u);
        ASSERT_EQ(sink.members.size(), 5u);
        EXPECT_EQ(sink.members[0].name, "empty.txt");
        EXPECT_TRUE(sink.members[0].chunks.empty());
        EXPECT_EQ(sink.members[1].name, "case//big.bin");
        EXPECT_EQ(sink.members[1].data, big);
        // The data arrives record by record, whatever slice size the source uses.
        EXPECT_EQ(sink.members[1].chunks, (std::vector<size_t>{512, 1}));
        EXPECT_EQ(sink.members[2].name, longName);
        EXPECT_EQ(sink.members[3].name, "sized.bin");
        EXPECT_EQ(sink.members[3].data, sized);
        EXPECT_EQ(sink.members[4].name, "last.txt");
        // 600 comes from the pax record, although the member's own header says 0.
        EXPECT_EQ(sink.sizes, (std::vector<uint64_t>{0, 513, 3, 600, 1}));
    }
}

TEST(TarWalk, DamagedStreamsFail) {
    // 1500 data bytes make 512 header bytes plus 1536 data bytes, 2048 in all, so a cut at 1024
    // lands inside the data and 700 inside a record.
    const std::string member = MemberBytes("a.bin", Pattern(1500, 2));
    std::string corruptSecond = member + MemberBytes("b.txt", "b");
    // Byte 10 of the second header lies in its name; flipping 0x20 changes the letter's case and
    // breaks the checksum.
    corruptSecond[member.size() + 10] ^= 0x20;
    std::string garbage = Pattern(4096, 3);

    struct Case {
        const char* what;
        std::string bytes;
        core::TarWalkStatus status;
    };
    const Case cases[] = {
        {"empty", "", core::TarWalkStatus::Empty},
        {"cut inside the data", member.substr(0, 1024), core::TarWalkStatus::Truncated},
        {"cut inside a record", member.substr(0, 700), core::TarWalkStatus::Truncated},
        {"cut after a pax header", MemberBytes(std::string(120, 'p'), "x").substr(0, 1024),
         core::TarWalkStatus::Truncated},
        {"second header damaged", corruptSecond, core::TarWalkStatus::BadHeader},
        {"random bytes", garbage, core::TarWalkStatus::BadHeader},
    };
    for (const Case& c : cases) {
        CollectingSink sink;
        MemorySource source(c.bytes);
        core::TarWalkResult result = core::WalkTarStream(source, sink);
        EXPECT_EQ(result.status, c.status) << c.what;
        // Each failure must also come with a message, not just a status.
        EXPECT_FALSE(result.error.empty()) << c.what;
    }

    CollectingSink stopping;
    // The sink refuses the first entry, which must end the walk as Stopped.
    stopping.stopAtEntry = 1;
    MemorySource source(member);
    EXPECT_EQ(core::WalkTarStream(source, stopping).status, core::TarWalkStatus::Stopped);
}

TEST(TarWalk, GzipLayerReportsCutAndForeignInput) {
    fs::path folder = ScratchFolder("gz");
    // 70000 pattern bytes give a compressed body long enough that cutting it in half leaves a
    // partial stream.
    const std::string stream = MemberBytes("a.bin", Pattern(70000, 4)) + MemberBytes("b.txt", "bee");
    WriteGz(folder / "whole.tgz", stream);

    CollectingSink whole;
    core::TarWalkResult result = WalkGzFile(folder / "whole.tgz", whole);
    ASSERT_EQ(result.status, core::TarWalkStatus::Ok) << result.error;
    EXPECT_EQ(whole.members.size(), 2u);

    const std::string compressed = ReadFile(folder / "whole.tgz");
    struct Case {
        const char* what;
        std::string bytes;
        core::TarWalkStatus status;
    };
    std::string badCrc = compressed;
    // A gzip file ends with a 4-byte CRC-32 and a 4-byte length, so the byte six from the end lies
    // inside the CRC.
    badCrc[badCrc.size() - 6] ^= 0x55;
    const Case cases[] = {
        {"cut in the middle", compressed.substr(0, compressed.size() / 2), core::TarWalkStatus::ReadError},
        {"trailer missing", compressed.substr(0, compressed.size() - 8), core::TarWalkStatus::ReadError},
        {"crc wrong", badCrc, core::TarWalkStatus::ReadError},
        {"plain tar, no gzip", stream, core::TarWalkStatus::ReadError},
        {"empty file", "", core::TarWalkStatus::Empty},
    };
    for (const Case& c : cases) {
        WriteFile(folder / "case.tgz", c.bytes);
        CollectingSink sink;
        result = WalkGzFile(folder / "case.tgz", sink);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.error;
    }
    fs::remove_all(folder);
}

#ifndef _WIN32
// GNU tar is the reference reader and writer on the receiving side; these run in the native build only.
namespace {

// Standard error is merged into the output, so an empty result means the command printed no
// warning or error.
std::string RunShell(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    return output;
}

// Checking the version text, not just running tar, skips other tar programs as well.
bool HaveGnuTar() { return RunShell("tar --version").find("GNU tar") != std::string::npos; }

}  // namespace

TEST(TarGnuCompatibility, GnuTarListsAndExtractsWhatWeWrite) {
    if (!HaveGnuTar()) GTEST_SKIP() << "GNU tar not installed";
    fs::path folder = ScratchFolder("gnu-write");
    struct File {
        std::string name;
        std::string data;
    };
    const std::vector<File> files = {
        {"empty.txt", ""},
        {"Temp/x.log", Pattern(513, 5)},
        {"4711/sub/" + std::string(130, 'q') + "/report.txt", Pattern(2000, 6)},
        {"4711/" + std::string(200, 'n') + ".csv", "a,b\n"},
    };
    std::string stream;
    for (const File& f : files) stream += MemberBytes(f.name, f.data);
    WriteGz(folder / "a.tgz", stream);

    // The listing must name every member in order, one per line, so the long names have to come
    // back whole from the pax headers.
    std::string listing = RunShell("tar -tzf " + (folder / "a.tgz").string());
    std::string expectedListing;
    for (const File& f : files) expectedListing += f.name + "\n";
    EXPECT_EQ(listing, expectedListing);

    fs::create_directories(folder / "out");
    // Extraction must print nothing; then each extracted file is compared with its data.
    EXPECT_EQ(RunShell("tar -xzf " + (folder / "a.tgz").string() + " -C " + (folder / "out").string()), "");
    for (const File& f : files) EXPECT_EQ(ReadFile(folder / "out" / f.name), f.data) << f.name;
    fs::remove_all(folder);
}

TEST(TarGnuCompatibility, GnuTarReadsBase256SizesAndTimes) {
    if (!HaveGnuTar()) GTEST_SKIP() << "GNU tar not installed";
    fs::path folder = ScratchFolder("gnu-b256");
    // A header only: GNU tar prints the member line before it misses the data.
    WriteFile(folder / "big.tar", core::BuildTarMemberHeaders("big.bin", "big.bin", 8589934597ULL, 9000000000LL));
    // 8589934597 is 2^33 + 5 and 9000000000 is past 8^11 - 1, so both size and time are written in
    // base-256. TZ=UTC and --full-time make the printed time independent of the machine.
    std::string listing = RunShell("TZ=UTC tar --full-time -tvf " + (folder / "big.tar").string());
    EXPECT_NE(listing.find("8589934597 2255-03-14 16:00:00 big.bin"), std::string::npos) << listing;
    fs::remove_all(folder);
}

TEST(TarGnuCompatibility, WeReadWhatGnuTarWrites) {
    if (!HaveGnuTar()) GTEST_SKIP() << "GNU tar not installed";
    fs::path folder = ScratchFolder("gnu-read");
    // 187 characters: ustar can store it only split into prefix and name, at the slash after the
    // 120 a's.
    const std::string deep = "d/" + std::string(120, 'a') + "/" + std::string(60, 'b') + ".txt";
    const std::string longest = std::string(180, 'c') + ".log";
    fs::create_directories(folder / "src" / fs::path(deep).parent_path());
    WriteFile(folder / "src" / deep, Pattern(3000, 7));
    WriteFile(folder / "src" / longest, Pattern(10, 8));
    WriteFile(folder / "src" / "small.txt", "");

    for (const char* format : {"gnu", "posix", "ustar"}) {
        std::string tgz = (folder / (std::string(format) + ".tgz")).string();
        std::string command = "tar --format=" + std::string(format) + " -czf " + tgz + " -C " +
                              (folder / "src").string() + " " + deep + " small.txt";
        // ustar cannot hold a 184-character single name; the other two can.
        if (std::string(format) != "ustar") command += " " + longest;
        ASSERT_EQ(RunShell(command), "") << format;

        CollectingSink sink;
        core::TarWalkResult result = WalkGzFile(tgz, sink);
        ASSERT_EQ(result.status, core::TarWalkStatus::Ok) << format << ": " << result.error;
        // Members are expected in command-line order: the deep file first, then small.txt.
        ASSERT_GE(sink.members.size(), 2u) << format;
        EXPECT_EQ(sink.members[0].name, deep) << format;
        EXPECT_EQ(sink.members[0].data, ReadFile(folder / "src" / deep)) << format;
        EXPECT_EQ(sink.members[1].name, "small.txt") << format;
        if (std::string(format) != "ustar") {
            ASSERT_EQ(sink.members.size(), 3u);
            EXPECT_EQ(sink.members[2].name, longest) << format;
        }
    }
    fs::remove_all(folder);
}
#endif
