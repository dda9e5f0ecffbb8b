#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/archive_check.h"
#include "core/client_store.h"
#include "tests/support/result_archive.h"

using namespace kyr;
using namespace kyr::testing;

namespace {

// Reads a byte string as the tar stream.
class MemorySource : public core::TarByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> data) : m_data(std::move(data)) {}
    long long Read(uint8_t* buffer, size_t bytes) override {
        const size_t take = std::min(bytes, m_data.size() - m_pos);
        if (take) std::memcpy(buffer, m_data.data() + m_pos, take);
        m_pos += take;
        return static_cast<long long>(take);
    }

private:
    std::vector<uint8_t> m_data;
    size_t m_pos = 0;
};

// Checks a .tgz held in memory; bytes that are not gzip at all fail as an unreadable archive would.
core::ArchiveCheckResult CheckBytes(const std::vector<uint8_t>& archive) {
    std::vector<uint8_t> tar;
    std::string error;
    if (!core::GzipDecompress(archive.data(), archive.size(), tar, error)) {
        core::ArchiveCheckResult result;
        result.error = "the archive cannot be read: " + error;
        return result;
    }
    MemorySource source(std::move(tar));
    return core::CheckResultArchive(source);
}

TEST(ArchiveCheck, AcceptsAnArchiveLaidOutLikeTheClientsAndReadsItsMetadata) {
    ArchiveSpec spec;
    spec.members = SampleMembers();
    const core::ArchiveCheckResult result = CheckBytes(BuildResultArchive(spec));
    EXPECT_TRUE(result.valid) << result.error;
    EXPECT_EQ(result.members, 3u);
    EXPECT_EQ(result.metadata.at("machinename"), "VM");
    EXPECT_EQ(result.metadata.at("osname"), "Win7_SP1");
    EXPECT_EQ(result.metadata.at("comment"), "a <b> & c");
}

// Names longer than 99 bytes travel in a pax record (UTF-8), while FileList.csv (and the header's
// short fallback) hold them in the client's ANSI code page, which the archive does not record.
// Whatever the client's code page, the archive it wrote passes.
TEST(ArchiveCheck, AcceptsLongNonAsciiNamesInTheFormEveryCodePageWritesThem) {
    const std::string folder = "4-1234567\\Logs\\" + std::string(90, 'd') + "\\";
    const struct {
        const char* what;
        std::string ansi;  // as FileList.csv holds the file name
        std::string utf8;  // as the pax record holds it
    } names[] = {
        {"Western code page, German letters it holds", "\xDC" "berwachung_Gr\xF6\xDF" "e.log",
         "\xC3\x9C" "berwachung_Gr\xC3\xB6\xC3\x9F" "e.log"},
        {"Western code page, Cyrillic letters it lacks", "?????.txt", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt"},
        {"Cyrillic code page", "\xCE\xF2\xF7\xB8\xF2.txt", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt"},
        {"Japanese code page, trail bytes that read as a backslash",
         "\x95\x5C\x8E\xA6\x83\x5C\x83\x74\x83\x67.txt",
         "\xE8\xA1\xA8\xE7\xA4\xBA\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88.txt"},
        {"look-alike letters of a best-fit conversion, and a comma", "L\xF3" "dz, 2024.txt",
         "\xC5\x81\xC3\xB3" "d\xC5\xBA, 2024.txt"},
        {"a character beyond U+FFFF", "report ??.txt", "report \xF0\x9F\x93\x8A.txt"},
    };
    ArchiveSpec spec;
    for (const auto& name : names) {
        spec.members.push_back({folder + name.ansi, std::string("data of ") + name.what, folder + name.utf8});
    }
    // A short name keeps the client's 8-bit bytes in the header itself.
    spec.members.push_back({"4-1234567\\\\\xCE\xF2\xF7\xB8\xF2.txt", "short Cyrillic name"});
    spec.members.push_back({"Result.xml", "detection"});
    const core::ArchiveCheckResult result = CheckBytes(BuildResultArchive(spec));
    EXPECT_TRUE(result.valid) << result.error;
    EXPECT_EQ(result.members, spec.members.size());
}

// A name from the tar header is the client's own 8-bit bytes; a UTF-8 name with non-ASCII letters
// allows one or two bytes for each of them (four beyond U+FFFF), and nothing else.
TEST(ArchiveCheck, ListedNamesAgainstMemberNames) {
    const std::string otchet = "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt";  // five Cyrillic letters
    const struct {
        std::string listed;
        std::string member;
        bool utf8;
        bool matches;
    } cases[] = {
        {"Logs\\a.txt", "Logs\\a.txt", false, true},
        {"LOGS\\A.TXT", "Logs\\a.txt", false, true},
        {"Logs\\b.txt", "Logs\\a.txt", false, false},
        {"Logs\\a.txt", "Logs\\a.txt ", false, false},
        {"\xCE\xF2\xF7\xB8\xF2.txt", "\xCE\xF2\xF7\xB8\xF2.txt", false, true},
        {"\xEE\xF2\xF7\xB8\xF2.txt", "\xCE\xF2\xF7\xB8\xF2.txt", false, false},  // only ASCII is folded
        {"Logs\\abc", "Logs\\abc", true, true},                                 // ASCII UTF-8: exact
        {"Logs\\ab?", "Logs\\abc", true, false},
        {"?????.txt", otchet, true, true},
        {"\xCE\xF2\xF7\xB8\xF2.txt", otchet, true, true},
        {"\x8E\xA6\x8E\xA6\x8E\xA6\x8E\xA6\x8E\xA6.txt", otchet, true, true},
        {"????.txt", otchet, true, false},          // fewer bytes than letters
        {"???????????.txt", otchet, true, false},   // more than two bytes a letter
        {"?????.TXT", otchet, true, true},
        {"?????.tx_", otchet, true, false},
        {"?????txt", otchet, true, false},
        {"report ????.txt", "report \xF0\x9F\x93\x8A.txt", true, true},
        {"report ?????.txt", "report \xF0\x9F\x93\x8A.txt", true, false},
        {"a?b", "a\xFF" "b", true, true},  // a byte that is not UTF-8 counts as one character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::ListedNameMatches(c.listed, {c.member, c.utf8}), c.matches) << c.listed << " / " << c.member;
    }
}

// Loosely compared names cannot be hashed: members of equal contents are tried in archive order,
// the order of the client's list. A hostile list in another order meets a bound on the work.
TEST(ArchiveCheck, LongNonAsciiNamesOfEqualContentsAreMatchedInListOrder) {
    ArchiveSpec spec;
    const std::string folder = "4711\\Logs\\" + std::string(100, 'd') + "\\";
    for (int n = 0; n < 1000; ++n) {
        const std::string number = std::to_string(10000 + n);
        const std::string listed = folder + std::string(5, '?') + "-" + number + ".log";
        spec.members.push_back({listed, "", folder + "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82-" + number + ".log"});
    }
    const core::ArchiveCheckResult inOrder = CheckBytes(BuildResultArchive(spec));
    EXPECT_TRUE(inOrder.valid) << inOrder.error;

    spec.listed.assign(spec.members.rbegin(), spec.members.rend());
    spec.useListed = true;
    const core::ArchiveCheckResult reversed = CheckBytes(BuildResultArchive(spec));
    EXPECT_FALSE(reversed.valid);
    EXPECT_NE(reversed.error.find("within the work allowed"), std::string::npos) << reversed.error;
}

TEST(ArchiveCheck, RefusesDamagedOrTamperedArchives) {
    struct Case {
        const char* what;
        ArchiveSpec spec;
        const char* errorPart;
    };
    std::vector<Case> cases;
    {
        Case c{"a collected file changed after listing", {}, "no archive member matches"};
        c.spec.members = SampleMembers();
        c.spec.flipByteOfMember = 1;
        cases.push_back(c);
    }
    {
        Case c{"the file list header edited", {}, "File list checksum does not match"};
        c.spec.members = SampleMembers();
        c.spec.fileListOverride = "checksum,ArchivePath,FileName,Size,CreatedTime,ModifiedTime\n";
        cases.push_back(c);
    }
    {
        Case c{"metadata enciphered with another key", {}, "does not decipher"};
        c.spec.members = SampleMembers();
        c.spec.metadataKey = "{00000000-0000-0000-0000-000000000000}";
        cases.push_back(c);
    }
    {
        Case c{"a member the file list does not name", {}, "not in the file list"};
        c.spec.members = SampleMembers();
        c.spec.unlisted = {{"4-1234567\\\\extra.txt", "added later"}};
        cases.push_back(c);
    }
    {
        Case c{"a member with a long non-ASCII name changed after listing", {}, "no archive member matches"};
        c.spec.members = SampleMembers();
        const std::string folder = "4-1234567\\\\" + std::string(100, 'f') + "\\";
        const std::string otchet = "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt";
        c.spec.members.insert(c.spec.members.begin(), {folder + "?????.txt", "contents", folder + otchet});
        c.spec.flipByteOfMember = 0;
        cases.push_back(c);
    }
    {
        Case c{"one member named by two lines", {}, "no archive member matches"};
        c.spec.members = SampleMembers();
        c.spec.listed = c.spec.members;
        c.spec.listed.push_back(c.spec.members[0]);
        c.spec.useListed = true;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        const core::ArchiveCheckResult result = CheckBytes(BuildResultArchive(c.spec));
        EXPECT_FALSE(result.valid) << c.what;
        EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << c.what << ": " << result.error;
    }
}

TEST(ArchiveCheck, RefusesTruncatedAndForeignFiles) {
    ArchiveSpec spec;
    spec.members = SampleMembers();
    std::vector<uint8_t> archive = BuildResultArchive(spec);
    archive.resize(archive.size() / 2);
    EXPECT_FALSE(CheckBytes(archive).valid);

    const std::string text = "not an archive at all";
    EXPECT_FALSE(CheckBytes(std::vector<uint8_t>(text.begin(), text.end())).valid);
    EXPECT_FALSE(core::CheckResultArchiveFile("/nonexistent/kyr/result.tgz").valid);

    // The same archive as a file.
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "kyr-archive-check-test.tgz";
    const std::vector<uint8_t> whole = BuildResultArchive(spec);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size()));
    const core::ArchiveCheckResult fromFile = core::CheckResultArchiveFile(path.string());
    EXPECT_TRUE(fromFile.valid) << fromFile.error;
    std::filesystem::remove(path);
}

TEST(FlatXmlRecord, ReadsChildrenAndRefusesBrokenDocuments) {
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(core::ReadFlatXmlRecord("<?xml version=\"1.0\"?>\n<config>\n <a x=\"1>\">t&amp;&#x41;</a><b/>"
                                        "<c><d>inner</d>own</c></config>",
                                        "config", fields));
    EXPECT_EQ(fields["a"], "t&A");
    EXPECT_EQ(fields["b"], "");
    EXPECT_EQ(fields["c"], "own");
    EXPECT_EQ(fields.count("d"), 0u);

    for (const char* broken : {"<config><a>x</b></config>", "<config><a>x</a>", "<other/>", "<config><a>&bogus;</a></config>", ""}) {
        EXPECT_FALSE(core::ReadFlatXmlRecord(broken, "config", fields)) << broken;
    }
}

}  // namespace
