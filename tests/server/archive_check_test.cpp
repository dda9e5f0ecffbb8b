#include <gtest/gtest.h>

#include "core/archive_check.h"
#include "test_archive.h"

using namespace kyr;
using namespace kyr::testing;

namespace {

core::ArchiveCheckResult CheckBytes(const std::vector<uint8_t>& archive) {
    ScratchFolder folder;
    const std::string path = folder.path() + "/result.tgz";
    EXPECT_TRUE(WriteBytes(path, archive));
    return core::CheckResultArchiveFile(path);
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
