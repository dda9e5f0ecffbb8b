// The process list against the real process table of the test prefix.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_bytes.h"
#include "collect/process_collect.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

// Gives an empty list when the file cannot be read; the raw text, when asked for, lets a failed
// check print the whole file.
std::vector<std::string> ReadLines(const std::wstring& path, std::string* raw = nullptr) {
    std::vector<std::string> lines;
    auto bytes = ReadWholeFile(path);
    if (!bytes) return lines;
    std::string text(bytes->begin(), bytes->end());
    if (raw) *raw = text;
    return test::CrlfLines(text);
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ProcessCollectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cancel flag is global and shared by every test, so each test starts and ends with it
        // cleared.
        g_cancelRequested = false;
        // A fresh GUID in the folder name keeps runs and tests from sharing output files.
        m_folder = TempFolder() + L"kyr-proctest-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
        m_collector.resultFolder = m_folder;
    }
    void TearDown() override {
        g_cancelRequested = false;
        DeleteFolderTree(m_folder);
    }
    std::wstring m_folder;
    CKYRProcessCollect m_collector;
};

// Only the folder and the last extension go: "my.app.exe" keeps "my.app", and a name without a dot
// stays as it is.
TEST(ProcessLineName, FolderAndLastExtensionAreRemoved) {
    struct Case {
        const wchar_t* exe;
        const wchar_t* line;
    } cases[] = {
        {L"C:\\Windows\\System32\\svchost.exe", L"svchost"},
        {L"svchost.exe", L"svchost"},
        {L"my.app.exe", L"my.app"},
        {L"noextension", L"noextension"},
        {L"[System Process]", L"[System Process]"},
    };
    for (const Case& c : cases) EXPECT_EQ(CKYRProcessCollect::ProcessLineName(c.exe), c.line);
}

TEST_F(ProcessCollectTest, ListsRunningProcessesByNameInAnsi) {
    // A started (suspended) copy of a small program with a dotted name shows up without its
    // last extension only.
    std::wstring fixture = FolderOf(ModuleFilePath()) + L"versioned_fixture.exe";
    ASSERT_TRUE(FileExists(fixture)) << "versioned_fixture.exe is built next to the test program";
    std::wstring dotted = m_folder + L"my.app.exe";
    ASSERT_TRUE(::CopyFileW(fixture.c_str(), dotted.c_str(), FALSE));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = L"\"" + dotted + L"\"";
    // Started suspended, the copy sits in the process table without running any of its code.
    ASSERT_TRUE(::CreateProcessW(dotted.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                 nullptr, nullptr, &si, &pi));
    UniqueHandle process(pi.hProcess), thread(pi.hThread);

    // An older, longer file of the same name is replaced.
    std::string stale(100000, 'x');
    // The size check below can only pass if this 100000-byte stale file is replaced rather than
    // written over from its start.
    ASSERT_TRUE(WriteWholeFile(m_folder + L"Process_List.txt", stale.data(), stale.size()));

    // Collect runs while the copy is alive; the copy is then ended and waited for before the
    // result is asserted, so a failing check leaves no suspended process behind.
    bool ok = m_collector.Collect(L"Process", L"Process_List.txt");
    ::TerminateProcess(process.get(), 0);
    ::WaitForSingleObject(process.get(), 5000);
    ASSERT_TRUE(ok);

    std::string raw;
    auto lines = ReadLines(m_folder + L"Process_List.txt", &raw);
    // The list is ANSI text, so it must not start with the UTF-8 byte order mark.
    EXPECT_NE(raw.compare(0, 3, "\xEF\xBB\xBF"), 0) << "no byte order mark";
    EXPECT_LT(raw.size(), stale.size());
    EXPECT_TRUE(Contains(lines, "collect_tests")) << raw;
    EXPECT_TRUE(Contains(lines, "my.app")) << raw;
    // No line keeps a folder or an ".exe" ending; the size guard keeps the pointer arithmetic
    // inside the line.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\\'), std::string::npos) << line;
        EXPECT_FALSE(line.size() > 4 && _stricmp(line.c_str() + line.size() - 4, ".exe") == 0) << line;
    }
}

TEST_F(ProcessCollectTest, BothEnumerationMethodsFindThisProgram) {
    // Both enumerations give file names with their extension, compared without regard to case.
    auto hasSelf = [](const std::vector<std::wstring>& names) {
        return std::any_of(names.begin(), names.end(),
                           [](const std::wstring& n) { return EqualsNoCase(n, L"collect_tests.exe"); });
    };
    std::vector<std::wstring> snapshot, processStatus;
    ASSERT_TRUE(CKYRProcessCollect::EnumerateWithSnapshot(snapshot));
    EXPECT_TRUE(hasSelf(snapshot));
    ASSERT_TRUE(CKYRProcessCollect::EnumerateWithProcessStatus(processStatus));
    EXPECT_TRUE(hasSelf(processStatus));
}

TEST_F(ProcessCollectTest, CancelWritesNothingAndAnUnwritableFileFails) {
    // Cancelled before it starts, Collect still reports success but writes no file.
    g_cancelRequested = true;
    EXPECT_TRUE(m_collector.Collect(L"Process", L"Process_List.txt"));
    EXPECT_FALSE(FileExists(m_folder + L"Process_List.txt"));
    g_cancelRequested = false;

    // A result folder that does not exist makes the file unwritable, which Collect reports as
    // failure.
    m_collector.resultFolder = m_folder + L"missing\\";
    EXPECT_FALSE(m_collector.Collect(L"Process", L"Process_List.txt"));
}

}  // namespace
