// File-version tables of real files: the versioned fixture program (two translations, the first
// without FileVersion), plain files, attributes, a 5,000,000,000-byte sparse file, and the whole
// collect through the file finder.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_bytes.h"
#include "collect/file_version_collect.h"
#include "collect/wow64.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

// Splits at every comma with no quoting rules, so empty fields are kept: "a,,b" gives "a", "",
// "b", and a line without a comma gives one field; the tests rely on this to count exactly 13
// columns.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        size_t comma = line.find(',', pos);
        fields.push_back(line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) return fields;
        pos = comma + 1;
    }
}

// A missing file is recorded as a test failure and yields no lines, so the size assertions that
// follow fail instead of reading garbage.
std::vector<std::string> ReadCsvLines(const std::wstring& path) {
    std::vector<std::string> lines;
    auto bytes = ReadWholeFile(path);
    EXPECT_TRUE(bytes.has_value()) << "missing " << WideToUtf8(path);
    if (!bytes) return lines;
    std::string text(bytes->begin(), bytes->end());
    return test::CrlfLines(text);
}

// Each test gets its own temporary folder holding an "out" result folder and a copy of the
// versioned fixture program, all removed afterwards.
class FileVersionCollectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cancel flag is global; clearing it here and in TearDown keeps a cancelling test from
        // silencing the tests after it.
        g_cancelRequested = false;
        m_folder = TempFolder() + L"kyr-vertest-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder + L"out\\"));
        m_collector.resultFolder = m_folder + L"out\\";
        // The fixture is copied into the test folder so tests can work on it without touching the
        // built original.
        std::wstring fixture = FolderOf(ModuleFilePath()) + L"versioned_fixture.exe";
        ASSERT_TRUE(FileExists(fixture)) << "versioned_fixture.exe is built next to the test program";
        m_versioned = m_folder + L"versioned.exe";
        ASSERT_TRUE(::CopyFileW(fixture.c_str(), m_versioned.c_str(), FALSE));
    }
    void TearDown() override {
        g_cancelRequested = false;
        // Read-only flags are cleared first, since the platform refuses to delete read-only files
        // and the tree removal would leave them behind.
        for (const std::wstring& file : m_madeReadOnly) ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFolderTree(m_folder);
    }
    // The path is returned even when writing fails; the failure is only recorded.
    std::wstring MakeFile(const std::wstring& name, const std::string& content) {
        std::wstring path = m_folder + name;
        EXPECT_TRUE(WriteWholeFile(path, content.data(), content.size()));
        return path;
    }

    std::wstring m_folder, m_versioned;
    std::vector<std::wstring> m_madeReadOnly;
    CKYRFileVersionCollect m_collector;
};

TEST_F(FileVersionCollectTest, LinesCarrySizeTimesAttributesAndVersionStrings) {
    std::wstring plain = MakeFile(L"plain.txt", "twelve bytes");
    std::wstring flagged = MakeFile(L"flagged.dat", "x");
    ASSERT_TRUE(::SetFileAttributesW(flagged.c_str(),
                                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    m_madeReadOnly.push_back(flagged);
    // A known write time, so that the time column can be checked to the second.
    SYSTEMTIME local{2021, 7, 0, 14, 9, 5, 7, 0}, utc{};
    FILETIME written{};
    // The wanted local time is turned into UTC with the current time zone, so the table, which
    // shows local time, must read back 14/07/2021 09:05:07 in column 3.
    ASSERT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
    ASSERT_TRUE(::SystemTimeToFileTime(&utc, &written));
    {
        // The handle is opened only to set the write time and is closed at the end of the block,
        // before the table reads the file.
        UniqueFile file(::CreateFileW(plain.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
        ASSERT_TRUE(file);
        ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &written));
    }
    // Never created: four paths go in but three lines come out, so a file that cannot be read gets
    // no line.
    std::wstring vanished = m_folder + L"vanished.txt";

    // The versioned program comes first: the files after it must not inherit its version data.
    std::wstring csv = m_collector.resultFolder + L"Versions.csv";
    ASSERT_TRUE(m_collector.WriteVersionTable({m_versioned, plain, vanished, flagged}, false, csv));
    auto lines = ReadCsvLines(csv);
    ASSERT_EQ(lines.size(), 3u);

    // Columns 2 to 4 hold times in day/month/year order with seconds.
    const std::regex time(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines) {
        rows.push_back(SplitFields(line));
        ASSERT_EQ(rows.back().size(), 13u) << line;
        for (int i = 2; i <= 4; ++i) EXPECT_TRUE(std::regex_match(rows.back()[i], time)) << rows.back()[i];
    }

    // Column 0 is the path in the ANSI code page, column 1 the size in bytes.
    EXPECT_EQ(rows[0][0], WideToAnsi(m_versioned));
    EXPECT_EQ(rows[0][1], std::to_string(FileSize(m_versioned).value_or(0)));
    // The second translation, since the first has no FileVersion; Comments is missing there.
    EXPECT_EQ(lines[0].substr(lines[0].find(",1.2.3.4,")),
              ",1.2.3.4,5.6,Versioned fixture,KYR Test Product,,private-7,special-8");

    EXPECT_EQ(rows[1][0], WideToAnsi(plain));
    EXPECT_EQ(rows[1][1], "12");
    EXPECT_EQ(rows[1][3], "14/07/2021 09:05:07");
    EXPECT_EQ(rows[1][5].find_first_of("RHS"), std::string::npos) << rows[1][5];  // Wine adds A to every file
    // Seven trailing commas mean fields 6 to 12 are empty, so this plain file carries no version
    // strings from the versioned program listed before it.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 7), ",,,,,,,");

    EXPECT_EQ(rows[2][0], WideToAnsi(flagged));
    // The attributes set above come out as letters in the order R, H, A.
    EXPECT_EQ(rows[2][5], "RHA");
}

TEST(FileVersionFields, AttributeLettersInFixedOrder) {
    struct Case {
        DWORD attributes;
        const wchar_t* letters;
    } cases[] = {
        {0, L""},
        {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, L"RHA"},
        {FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SYSTEM, L"SCE"},
        {FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, L""},
    };
    // Only some attributes have letters: NORMAL and TEMPORARY give none, and the cases fix the
    // relative order R before H before A and S before C before E.
    for (const Case& c : cases) EXPECT_EQ(CKYRFileVersionCollect::AttributeLetters(c.attributes), c.letters);
}

TEST_F(FileVersionCollectTest, SizeBeyondFourGigabytesIsWrittenWhole) {
    ULARGE_INTEGER freeBefore{}, freeAfter{};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(m_folder.c_str(), &freeBefore, nullptr, nullptr));
    std::wstring big = m_folder + L"big.bin";
    {
        UniqueFile file(::CreateFileW(big.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        DWORD returned = 0;
        ::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
        LARGE_INTEGER end;
        // 5,000,000,000 is above 4,294,967,296, so a size kept in 32 bits would show 705,032,704
        // instead.
        end.QuadPart = 5000000000LL;
        ASSERT_TRUE(::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(::SetEndOfFile(file.get()));
    }
    ASSERT_TRUE(::GetDiskFreeSpaceExW(m_folder.c_str(), &freeAfter, nullptr, nullptr));
    // Other programs write to the same disk meanwhile; a real 5 GB file would show plainly.
    EXPECT_LT(static_cast<long long>(freeBefore.QuadPart) - static_cast<long long>(freeAfter.QuadPart),
              1000LL * 1000 * 1000)
        << "the test file must stay sparse";

    std::wstring csv = m_collector.resultFolder + L"Big.csv";
    ASSERT_TRUE(m_collector.WriteVersionTable({big}, false, csv));
    auto lines = ReadCsvLines(csv);
    ASSERT_EQ(lines.size(), 1u);
    // The size column must show all ten digits.
    EXPECT_EQ(SplitFields(lines[0])[1], "5000000000");
}

TEST_F(FileVersionCollectTest, CollectFindsFilesThroughTheFinder) {
    MakeFile(L"b.txt", "bb");
    MakeFile(L"a.log", "a");
    CreateFolderChain(m_folder + L"sub\\");
    MakeFile(L"sub\\c.txt", "ccc");

    // An older, longer table of the same name is replaced.
    std::wstring csv = m_collector.resultFolder + L"Texts.csv";
    // 100,000 bytes, far longer than the new table, so leftover bytes after the new lines would
    // break the line count.
    std::string stale(100000, 'x');
    ASSERT_TRUE(WriteWholeFile(csv, stale.data(), stale.size()));

    // Collect writes "<name>.csv" into the result folder; the pattern must find b.txt and
    // sub\c.txt but not a.log or the copied program.
    ASSERT_TRUE(m_collector.Collect(m_folder + L"*.txt /s", L"Texts"));
    auto lines = ReadCsvLines(csv);
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> paths = {SplitFields(lines[0])[0], SplitFields(lines[1])[0]};
    // Sorted because the finder's order is not what this test checks.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{WideToAnsi(m_folder + L"b.txt"), WideToAnsi(m_folder + L"sub\\c.txt")}));

    // The "64" prefix searches and reads the 64-bit system folder and is not part of the written
    // path; without it the same path names the 32-bit file.
    if (RunningUnderWow64()) {
        wchar_t system[MAX_PATH];
        ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
        std::wstring notepad = std::wstring(system) + L"\\notepad.exe";
        // "sysnative" is the alias through which a 32-bit process reaches the 64-bit system
        // folder; reading its size gives the 64-bit program's size to compare against.
        std::wstring native = FolderOf(system) + L"sysnative\\notepad.exe";
        auto size64 = FileSize(native), size32 = FileSize(notepad);
        ASSERT_TRUE(size64 && size32);
        ASSERT_NE(*size64, *size32) << "the two views hold different programs";
        for (bool view64 : {true, false}) {
            // Same path both times; only the "64" prefix decides which view is read, and column 1
            // shows which one was.
            ASSERT_TRUE(m_collector.Collect((view64 ? L"64" : L"") + notepad, L"Notepad"));
            lines = ReadCsvLines(m_collector.resultFolder + L"Notepad.csv");
            ASSERT_EQ(lines.size(), 1u);
            auto fields = SplitFields(lines[0]);
            EXPECT_EQ(fields[0], WideToAnsi(notepad));
            EXPECT_EQ(fields[1], std::to_string(view64 ? *size64 : *size32));
        }
    }

    // Nothing matched: an empty table, and success.
    ASSERT_TRUE(m_collector.Collect(m_folder + L"*.none", L"Nothing"));
    // value_or(1) makes a missing table fail the check instead of passing as size 0.
    EXPECT_EQ(FileSize(m_collector.resultFolder + L"Nothing.csv").value_or(1), 0u);
}

TEST_F(FileVersionCollectTest, CancelWritesNothingAndAnUnwritableTableFails) {
    g_cancelRequested = true;
    // A cancelled collect still reports success but leaves no table, and so does a direct table
    // write.
    EXPECT_TRUE(m_collector.Collect(m_folder + L"*.exe", L"Cancelled"));
    EXPECT_FALSE(FileExists(m_collector.resultFolder + L"Cancelled.csv"));
    EXPECT_TRUE(m_collector.WriteVersionTable({m_versioned}, false, m_collector.resultFolder + L"Cancelled.csv"));
    EXPECT_FALSE(FileExists(m_collector.resultFolder + L"Cancelled.csv"));
    g_cancelRequested = false;

    // The result folder does not exist, so the table cannot be written and Collect must report
    // failure.
    m_collector.resultFolder = m_folder + L"missing\\";
    EXPECT_FALSE(m_collector.Collect(m_folder + L"*.exe", L"Refused"));
}

}  // namespace
