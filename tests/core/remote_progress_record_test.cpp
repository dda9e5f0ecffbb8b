// The progress file's record table: what a writer produces parses back, and a reader refuses the
// damaged files a share or a dying writer can leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/remote_progress_record.h"

using namespace kyr::core;

namespace {

struct TableBuilder {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4, 0);
    uint32_t count = 0;
    TableBuilder& Add(uint32_t type, const std::vector<uint8_t>& data) {
        auto header = ProgressRecordHeader(type, static_cast<uint32_t>(data.size()));
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        WriteLe32(bytes.data(), ++count);
        return *this;
    }
};

}  // namespace

TEST(ProgressRecord, WrittenRecordsParseBackInOrder) {
    TableBuilder table;
    table.Add(kProgressTitle, ProgressTextData(u"Collecting"))
        .Add(kProgressRange, ProgressRangeData(12))
        .Add(kProgressStep, {})
        .Add(kProgressDetail, ProgressTextData(u"Grüße \u4e2d"))
        .Add(kProgressSucceeded, {});
    // Byte layout of the start: count 5, then type 2, length 22 ("Collecting" + zero).
    ASSERT_GE(table.bytes.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(table.bytes.begin(), table.bytes.begin() + 12),
              (std::vector<uint8_t>{5, 0, 0, 0, 2, 0, 0, 0, 22, 0, 0, 0}));

    std::vector<ProgressRecord> records;
    std::string error;
    ASSERT_TRUE(ParseProgressTable(table.bytes.data(), table.bytes.size(), records, error)) << error;
    ASSERT_EQ(records.size(), 5u);
    std::u16string text;
    ASSERT_TRUE(ProgressRecordText(records[0].data, text));
    EXPECT_EQ(text, u"Collecting");
    int32_t range = 0;
    ASSERT_TRUE(ProgressRecordRange(records[1].data, range));
    EXPECT_EQ(range, 12);
    EXPECT_EQ(records[2].type, kProgressStep);
    ASSERT_TRUE(ProgressRecordText(records[3].data, text));
    EXPECT_EQ(text, u"Grüße \u4e2d");
    EXPECT_EQ(records[4].type, kProgressSucceeded);

    // An empty text is its zero alone; a negative range survives.
    EXPECT_EQ(ProgressTextData(u""), (std::vector<uint8_t>{0, 0}));
    ASSERT_TRUE(ProgressRecordRange(ProgressRangeData(-3), range));
    EXPECT_EQ(range, -3);
}

TEST(ProgressRecord, DamagedTablesAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    TableBuilder good;
    good.Add(kProgressTitle, ProgressTextData(u"T")).Add(kProgressFailed, {});
    auto grown = good.bytes;
    WriteLe32(grown.data(), 3);  // the count announces a record that is not there
    auto trailing = good.bytes;
    trailing.push_back(0);
    auto cut = good.bytes;
    cut.resize(cut.size() - 9);  // the failed record's header is cut and the title's zero too
    WriteLe32(cut.data(), 1);
    const Case cases[] = {
        {"no count", {1, 0}},
        {"count larger than the records", grown},
        {"bytes after the last record", trailing},
        {"text cut short", cut},
        {"text without zero", TableBuilder().Add(kProgressTitle, {'A', 0, 'B', 0}).bytes},
        {"odd text length", TableBuilder().Add(kProgressDetail, {'A', 0, 0}).bytes},
        {"range of 2 bytes", TableBuilder().Add(kProgressRange, {1, 0}).bytes},
        {"step with data", TableBuilder().Add(kProgressStep, {1}).bytes},
        {"type 7 written", TableBuilder().Add(kProgressUnreadable, {}).bytes},
        {"unknown type", TableBuilder().Add(99, {}).bytes},
        {"length beyond the file", [] {
             auto b = TableBuilder().Add(kProgressTitle, ProgressTextData(u"x")).bytes;
             WriteLe32(b.data() + 8, 0xFFFFFFF0u);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        std::vector<ProgressRecord> records;
        std::string error;
        EXPECT_FALSE(ParseProgressTable(c.bytes.data(), c.bytes.size(), records, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(records.empty()) << c.what;
    }
    // A file with a zero count and nothing else is an empty table, not an error.
    std::vector<uint8_t> empty(4, 0);
    std::vector<ProgressRecord> records;
    std::string error;
    EXPECT_TRUE(ParseProgressTable(empty.data(), empty.size(), records, error));
    EXPECT_TRUE(records.empty());
}
