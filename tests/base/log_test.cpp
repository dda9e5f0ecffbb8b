/*
 * Tests the process log and the activity trail written during collection. The LogFile fixture
 * points the log at a fresh GUID-named file for each test. Afterwards it restores the previous
 * file name and the normal mask, so tests neither share nor leave behind output. The log tests
 * read the file back as UTF-16 and match whole lines by regular expression, covering layout,
 * filtering by mask, truncation at kLogMaxSize and concurrent writers. ActivityLog is checked for
 * its CSV header, its row layout and its refusal to share an open file. FunctionTrace is checked
 * for writing entry and exit lines only when FunctionLog is in the mask.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

std::wstring ReadLog() {
    auto bytes = ReadWholeFile(GetLogFilePath());
    if (!bytes) return {};
    // The bytes are read as UTF-16 code units; an odd trailing byte is dropped by the division.
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / 2);
}

class LogFile : public testing::Test {
protected:
    void SetUp() override {
        m_savedPath = GetLogFilePath();
        m_name = L"kyr-log-test-" + NewGuidString() + L".log";
        SetLogFileName(m_name.c_str());
        SetLogMask(kNormalLogMask);
    }
    void TearDown() override {
        ::DeleteFileW(GetLogFilePath().c_str());
        // SetLogFileName takes a bare name, so the saved full path is cut back to its file name.
        SetLogFileName(FileNameOf(m_savedPath).c_str());
        SetLogMask(kNormalLogMask);
    }
    std::wstring m_savedPath;
    std::wstring m_name;
};

}  // namespace

TEST_F(LogFile, LinesHaveTheDesignedLayoutAndMaskFilters) {
    EXPECT_EQ(GetLogFilePath(), TempFolder() + L"\\" + m_name);
    WriteLog(FunctionLog, L"never written %d", 1);
    EXPECT_FALSE(FileExists(GetLogFilePath())) << "a filtered line must not even create the file";

    WriteLog(ErrorLog, L"disk %s is full (%u)", L"C:", 112u);
    // A type made of two flags is written because one of them is in the mask. The regex below
    // expects its type column to be empty, unlike ErrorLog's.
    WriteLog(InformationLog | FunctionLog, L"shares a bit with the mask");
    std::wstring log = ReadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0], 0xFEFF) << "no byte-order mark";
    std::string text = WideToUtf8(log);
    // Each line holds a date with a four-digit year, a time, a number, the type name and the
    // formatted text. The fields are tab separated and the line ends with CR LF, with %s and %u
    // filled in printf style.
    std::regex line(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\t\d+\tErrorLog\tdisk C: is full \(112\)\r\n)"
                    R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\t\d+\t\tshares a bit with the mask\r\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogFile, TruncatesOnlyPastTheMaximumSize) {
    // Exactly at the limit the next line is appended; one byte past it the file starts afresh.
    std::vector<uint8_t> full(kLogMaxSize, 'x');
    // A file of exactly kLogMaxSize bytes is not past the limit, so the new line is appended and
    // the size grows beyond it.
    ASSERT_TRUE(WriteWholeFile(GetLogFilePath(), full));
    WriteLog(WarningLog, L"appended");
    EXPECT_GT(*FileSize(GetLogFilePath()), kLogMaxSize);

    full.push_back('x');
    ASSERT_TRUE(WriteWholeFile(GetLogFilePath(), full));
    WriteLog(WarningLog, L"fresh");
    std::wstring log = ReadLog();
    // After the reset only the one new line remains, well under 100 characters.
    EXPECT_LT(log.size(), 100u);
    EXPECT_NE(log.find(L"\tWarningLog\tfresh\r\n"), std::wstring::npos);
}

// Threads that log at the same time each keep every line whole: none overwrites another's.
TEST_F(LogFile, LinesFromSeveralThreadsAreAllKept) {
    constexpr int kThreads = 8;
    constexpr int kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) WriteLog(InformationLog, L"thread %d line %d", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    const std::wstring text = ReadLog();
    size_t lines = 0;
    // Counting CR LF pairs counts lines. 8 threads times 150 lines gives 1200, and only if no line
    // was lost or merged.
    for (size_t at = text.find(L"\r\n"); at != std::wstring::npos; at = text.find(L"\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's last line must be present whole, with its tab before it and CR LF after
        // it.
        EXPECT_NE(text.find(L"\tthread " + std::to_wstring(t) + L" line " + std::to_wstring(kLines - 1) + L"\r\n"),
                  std::wstring::npos) << "thread " << t;
    }
}

TEST(ActivityLog, HeaderLinesAndClosedState) {
    std::wstring folder = TempFolder() + L"kyr-activity-" + NewGuidString() + L"\\";
    ASSERT_TRUE(CreateFolderChain(folder));
    std::wstring path = folder + L"Activity Log.csv";
    // A 5000-byte file is already in place. The regex below matches the whole file, so none of the
    // old bytes may remain after Open.
    ASSERT_TRUE(WriteWholeFile(path, std::vector<uint8_t>(5000, 'z')));

    ActivityLog closed;
    closed.Write(ActivityType::Error, L"ignored");  // nothing happens, nothing fails

    ActivityLog trail;
    ASSERT_TRUE(trail.Open(folder));
    trail.Write(ActivityType::Debug, L"Collecting %s", L"HKLM\\Software\\Vardex");
    trail.Write(ActivityType::Information, L"done");
    trail.Write(ActivityType::Error, L"Unable to resolve : %s", L"$NOPE$");
    trail.Close();

    auto bytes = ReadWholeFile(path);
    ASSERT_TRUE(bytes.has_value());
    std::string text(bytes->begin(), bytes->end());
    // The header comes first. The time is hh:mm:ss, the date uses a three-letter English month,
    // and the type is written in capitals. Only the first row's date and time are checked in full.
    std::regex expected(R"(Time,Date,Type,Description\r\n)"
                        R"(\d\d:\d\d:\d\d,\d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{4},DEBUG,Collecting HKLM\\Software\\Vardex\r\n)"
                        R"([^,]+,[^,]+,INFORMATION,done\r\n)"
                        R"([^,]+,[^,]+,ERROR,Unable to resolve : \$NOPE\$\r\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;

    // Declared outside the block so it outlives first. Its failed Open leaves it closed, and
    // writes to a closed trail are ignored.
    ActivityLog blocked;
    {
        // An open trail holds its file without sharing: a second one cannot open it.
        ActivityLog first;
        ASSERT_TRUE(first.Open(folder));
        EXPECT_FALSE(blocked.Open(folder));
        blocked.Write(ActivityType::Information, L"still ignored");
    }
    DeleteFolderTree(folder);
}

TEST(FunctionTrace, WritesOnlyWithTheTraceLevel) {
    std::wstring name = L"kyr-trace-" + NewGuidString() + L".log";
    std::wstring saved = FileNameOf(GetLogFilePath());
    SetLogFileName(name.c_str());
    { FunctionTrace trace("CSelfUpdate::ApplyBinaryUpdates"); }
    EXPECT_FALSE(FileExists(GetLogFilePath()));
    SetLogMask(kNormalLogMask | FunctionLog);
    { FunctionTrace trace("CSelfUpdate::ApplyBinaryUpdates"); }
    std::wstring log = ReadLog();
    EXPECT_NE(log.find(L"\tFunctionLog\tEntering function:CSelfUpdate::ApplyBinaryUpdates\r\n"), std::wstring::npos);
    EXPECT_NE(log.find(L"Leaving function:CSelfUpdate::ApplyBinaryUpdates:Time consumed "), std::wstring::npos);
    ::DeleteFileW(GetLogFilePath().c_str());
    SetLogMask(kNormalLogMask);
    SetLogFileName(saved.c_str());
}
