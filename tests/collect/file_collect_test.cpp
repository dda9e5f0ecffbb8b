// The file collector: what it registers (path, archive folder, "64" prefix), its activity entries,
// the 64-bit view of the system folder, missing targets and cancellation. The disabled benchmarks
// time collections of 1,000 to 100,000 small files:
//   collect_tests.exe --gtest_also_run_disabled_tests --gtest_filter=*FileCollectBenchmark*
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "collect/collection_base.h"
#include "collect/file_collect.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/wow64_redirection.h"

using namespace kyr;

namespace {

using Registration = std::pair<std::wstring, std::wstring>;

class FileCollectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // g_cancelRequested is global and some tests set it, so it is reset both before and after
        // each test.
        g_cancelRequested = false;
        m_root = TempFolder() + L"kyr-filecollect-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_root + L"out\\"));
        // Registrations are recorded in call order as (source path, archive folder) pairs.
        m_collector.registerFile = [this](const std::wstring& source, const std::wstring& folder) {
            m_registered.emplace_back(source, folder);
        };
        // The activity log sits in out\\, inside the test root, so it is deleted with the tree.
        ASSERT_TRUE(m_activity.Open(m_root + L"out\\"));
        m_collector.activity = &m_activity;
    }
    void TearDown() override {
        g_cancelRequested = false;
        m_activity.Close();
        DeleteFolderTree(m_root);
    }
    void Files(std::initializer_list<const wchar_t*> relativePaths) {
        for (const wchar_t* relative : relativePaths) {
            std::wstring path = m_root + relative;
            ASSERT_TRUE(CreateFolderChain(FolderOf(path)));
            ASSERT_TRUE(WriteWholeFile(path, "data", 4));
        }
    }
    std::string ActivityText() {
        // The log is closed before its file, "Activity Log.csv", is read back as raw bytes. A
        // missing file yields an empty string.
        m_activity.Close();
        auto bytes = ReadWholeFile(m_root + L"out\\Activity Log.csv");
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    std::wstring m_root;
    ActivityLog m_activity;
    CKYRFileCollect m_collector;
    std::vector<Registration> m_registered;
};

}  // namespace

TEST_F(FileCollectTest, RegistersEveryFileUnderTheLabelAndNotesIt) {
    Files({L"logs\\agent.log", L"logs\\old\\agent.log", L"logs\\notes.txt"});
    // /s searches subfolders. notes.txt does not match *.log. The file in the parent folder is
    // expected before the one in old\\.
    EXPECT_TRUE(m_collector.Collect(m_root + L"logs\\*.log /s", L"AgentLogs"));
    // Two files of one name are both registered; the result creator numbers the second.
    ASSERT_EQ(m_registered.size(), 2u);
    EXPECT_TRUE(EqualsNoCase(m_registered[0].first, m_root + L"logs\\agent.log"));
    EXPECT_TRUE(EqualsNoCase(m_registered[1].first, m_root + L"logs\\old\\agent.log"));
    EXPECT_EQ(m_registered[0].second, L"AgentLogs");
    EXPECT_EQ(m_registered[1].second, L"AgentLogs");

    std::string activity = ActivityText();
    for (const Registration& r : m_registered) {
        // The expected entry starts at a comma, so only the part after the entry's first fields is
        // matched. The path is converted to ANSI, as it appears in the log.
        std::string line = ",INFORMATION,Collected File: " + WideToAnsi(r.first) + "\r\n";
        EXPECT_NE(activity.find(line), std::string::npos) << activity;
    }
}

TEST_F(FileCollectTest, NothingFoundIsStillSuccess) {
    Files({L"logs\\a.txt"});
    // No match under /s, a folder that does not exist, a bare folder with no pattern, the
    // drive-relative "C:kyr.txt" and an empty target all still return true and register nothing.
    for (const std::wstring& target : {m_root + L"logs\\*.log /s", m_root + L"absent\\*.*", m_root + L"logs",
                                       std::wstring(L"C:kyr.txt"), std::wstring()}) {
        SCOPED_TRACE(WideToUtf8(target));
        EXPECT_TRUE(m_collector.Collect(target, L"Label"));
    }
    EXPECT_TRUE(m_registered.empty());
}

TEST_F(FileCollectTest, WithoutRegistrationTargetCollectFails) {
    Files({L"a.log"});
    // Without registerFile set, finding a matching file makes Collect return false.
    CKYRFileCollect bare;
    EXPECT_FALSE(bare.Collect(m_root + L"*.log", L"Label")) << "a found file with nowhere to go is a failure";
}

TEST_F(FileCollectTest, CancelledRunRegistersNothing) {
    Files({L"a.log", L"sub\\b.log"});
    // With cancellation already requested, Collect still returns true but registers and logs
    // nothing.
    g_cancelRequested = true;
    EXPECT_TRUE(m_collector.Collect(m_root + L"*.log /s", L"Label"));
    EXPECT_TRUE(m_registered.empty());
    EXPECT_EQ(ActivityText().find("Collected File"), std::string::npos);
}

// A file present only in the 64-bit system folder is seen, and registered with "64", only through
// the 64-bit view; the 32-bit view of the same path shows SysWOW64.
TEST_F(FileCollectTest, SixtyFourPrefixSearchesAndRegistersThe64BitView) {
    BOOL wow64 = FALSE;
    // Needs a 32-bit test process on a 64-bit system so that System32 is redirected to SysWOW64.
    if (!::IsWow64Process(::GetCurrentProcess(), &wow64) || !wow64) GTEST_SKIP() << "not running under WOW64";

    wchar_t windows[MAX_PATH] = {};
    ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring system32 = std::wstring(windows) + L"\\System32\\";
    const std::wstring stem = L"kyr-view-" + NewGuidString();
    const std::wstring only64 = system32 + stem + L"-64.txt";
    const std::wstring only32 = system32 + stem + L"-32.txt";  // lands in SysWOW64
    {
        // With redirection off, only64 lands in the real System32. only32, written with
        // redirection on, lands in SysWOW64. So each view sees exactly one of the two files.
        ScopedWow64FsRedirectionOff off;
        ASSERT_TRUE(off.Disabled());
        ASSERT_TRUE(WriteWholeFile(only64, "64", 2));
    }
    ASSERT_TRUE(WriteWholeFile(only32, "32", 2));
    // The cleanup object is declared before any later ASSERT can return. Its destructor deletes
    // only32 under redirection and only64 with redirection off.
    struct Cleanup {
        std::wstring a, b;
        ~Cleanup() {
            ::DeleteFileW(b.c_str());
            ScopedWow64FsRedirectionOff off;
            ::DeleteFileW(a.c_str());
        }
    } cleanup{only64, only32};

    // The "64" prefix makes the search use the 64-bit view. The registered path keeps the prefix,
    // while the activity entry drops its two characters.
    EXPECT_TRUE(m_collector.Collect(L"64" + system32 + stem + L"*.txt", L"Sys64"));
    ASSERT_EQ(m_registered.size(), 1u);
    EXPECT_TRUE(EqualsNoCase(m_registered[0].first, L"64" + only64)) << WideToUtf8(m_registered[0].first);
    EXPECT_EQ(m_registered[0].second, L"Sys64");
    std::string activity = ActivityText();
    EXPECT_NE(activity.find("Collected File: " + WideToAnsi(m_registered[0].first.substr(2)) + "\r\n"), std::string::npos)
        << "the activity entry names the path without the prefix";

    m_registered.clear();
    // Without the prefix, the same pattern finds only the SysWOW64 file.
    EXPECT_TRUE(m_collector.Collect(system32 + stem + L"*.txt", L"Sys32"));
    ASSERT_EQ(m_registered.size(), 1u);
    EXPECT_TRUE(EqualsNoCase(m_registered[0].first, only32));

    // The search turns redirection back on: this thread sees the 32-bit view again.
    EXPECT_FALSE(FileExists(only64));
}

namespace {

// count small files, 100 to a folder, in folders grouped 32 to a parent.
void MakeBenchmarkTree(const std::wstring& root, int count) {
    for (int i = 0; i < count; ++i) {
        // A folder is created at the first file of each hundred. Folder index i/100 and group
        // i/3200 give 32 folders per group. For example, i = 6543 goes to
        // g002\\d00065\\file006543.txt.
        if (i % 100 == 0) CreateFolderChain(root + Format(L"g%03d\\d%05d\\", i / 3200, i / 100));
        WriteWholeFile(root + Format(L"g%03d\\d%05d\\file%06d.txt", i / 3200, i / 100, i), "0123456789", 10);
    }
}

void RunBenchmark(int count) {
    g_cancelRequested = false;
    std::wstring root = TempFolder() + Format(L"kyr-filebench-%d-", count) + NewGuidString() + L"\\";
    MakeBenchmarkTree(root, count);
    ASSERT_TRUE(CreateFolderChain(root + L"out\\"));

    // PeakWorkingSetSize covers the whole process lifetime, so the printed peak can include tree
    // creation and earlier tests.
    PROCESS_MEMORY_COUNTERS before{};
    before.cb = sizeof(before);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &before, sizeof(before));

    size_t registered = 0;
    ULONGLONG start = ::GetTickCount64();
    {
        // The scope ends before elapsed is read, so the timing includes closing the activity log.
        ActivityLog activity;
        activity.Open(root + L"out\\");
        std::vector<Registration> store;  // stands in for the creator's registration map
        CKYRFileCollect collector;
        collector.activity = &activity;
        collector.registerFile = [&store](const std::wstring& source, const std::wstring& folder) {
            store.emplace_back(source, folder);
        };
        // The activity log inside root is a .csv, so *.txt /s matches only the generated files,
        // and exactly count registrations are expected.
        EXPECT_TRUE(collector.Collect(root + L"*.txt /s", L"Bench"));
        registered = store.size();
    }
    ULONGLONG elapsed = ::GetTickCount64() - start;

    PROCESS_MEMORY_COUNTERS after{};
    after.cb = sizeof(after);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &after, sizeof(after));
    std::printf("[bench] %d files: %llu ms, peak working set %lu KB (working set before %lu KB)\n", count, elapsed,
                static_cast<unsigned long>(after.PeakWorkingSetSize / 1024),
                static_cast<unsigned long>(before.WorkingSetSize / 1024));
    EXPECT_EQ(registered, static_cast<size_t>(count));
    DeleteFolderTree(root);
}

}  // namespace

// These benchmarks are disabled, so they run only when disabled tests are requested.
TEST(FileCollectBenchmark, DISABLED_Files1000) { RunBenchmark(1000); }
TEST(FileCollectBenchmark, DISABLED_Files10000) { RunBenchmark(10000); }
TEST(FileCollectBenchmark, DISABLED_Files100000) { RunBenchmark(100000); }
