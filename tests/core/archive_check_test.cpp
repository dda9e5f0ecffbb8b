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
