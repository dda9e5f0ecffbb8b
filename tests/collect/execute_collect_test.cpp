/*
 * Tests the execute collector and its shared state, using this test program itself as the command
 * it starts. ExecuteTest gives each test a fresh temporary folder. StartChild launches a child and
 * hands its process handle to CKYRExecuteCollectCommonData through AddStartedProcess, keeping a
 * duplicate so the exit code can be read after WindDown. The tests cover four things: how
 * SplitTimeoutPrefix parses the "~minutes" prefix, that Collect starts commands without waiting,
 * what the "64" prefix changes, and how WindDown and the cancel flag decide between waiting for a
 * child and terminating it.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "collect/execute_collect.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

// This test program doubles as the command the tests start: with --kyr-exec-child <ms> <marker>
// it sleeps, leaves the marker file and ends with exit code 7, before any test machinery runs.
// An exit code of 0 therefore means the process was terminated.
constexpr DWORD kChildExitCode = 7;

// The lambda runs during static initialisation, so a child started with the flag finishes and
// exits before gtest is set up. count must be 4: the program, the flag, the milliseconds and the
// marker path.
[[maybe_unused]] const bool g_childMode = [] {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args && count == 4 && wcscmp(args[1], L"--kyr-exec-child") == 0) {
        ::Sleep(static_cast<DWORD>(_wtoi(args[2])));
        // The marker is written only after the sleep, so a missing marker means the child was
        // ended before its sleep ran out.
        WriteWholeFile(args[3], "done", 4);
        ::ExitProcess(kChildExitCode);
    }
    if (args) ::LocalFree(args);
    return false;
}();

// The module path and the marker are quoted so that spaces in the temporary folder survive
// CommandLineToArgvW in the child. For example, (500, L"C:\\t\\a.txt") gives "\"<exe>\"
// --kyr-exec-child 500 \"C:\\t\\a.txt\"".
std::wstring ChildCommand(DWORD sleepMs, const std::wstring& marker) {
    return L"\"" + ModuleFilePath() + L"\" --kyr-exec-child " + std::to_wstring(sleepMs) + L" \"" + marker + L"\"";
}

// Returns seconds since the epoch, the unit the tests compare startTime against and use to
// back-date a start, as in Now() - 3 * 60.
int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

class ExecuteTest : public testing::Test {
protected:
    void SetUp() override {
        // A GUID in the folder name keeps concurrent or leftover runs from sharing a folder.
        m_folder = TempFolder() + L"kyr-exec-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
    }
    // Children still running are terminated, and the test waits up to 5 s for each, before the
    // folder tree is deleted. A child that has already exited keeps its own exit code, because
    // TerminateProcess has no effect on it.
    void TearDown() override {
        for (HANDLE process : m_children) {
            ::TerminateProcess(process, 0);
            ::WaitForSingleObject(process, 5000);
            ::CloseHandle(process);
        }
        DeleteFolderTree(m_folder);
    }

    // Starts a child and hands its handle to the shared state; the test keeps a handle of its own
    // to read the exit code afterwards.
    HANDLE StartChild(CKYRExecuteCollectCommonData& common, DWORD sleepMs, const std::wstring& marker, DWORD timeoutMs,
                      int64_t startTime) {
        std::wstring command = ChildCommand(sleepMs, marker);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        // command.data() passes a writable buffer because CreateProcessW may modify the command
        // line in place.
        EXPECT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                     &startup, &info));
        ::CloseHandle(info.hThread);
        HANDLE mine = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), info.hProcess, ::GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS);
        m_children.push_back(mine);
        // The original process handle passes to the shared state; the test never closes it.
        common.AddStartedProcess(timeoutMs, info.hProcess, startTime);
        return mine;
    }

    static DWORD ExitCode(HANDLE process) {
        ::WaitForSingleObject(process, 10000);
        // STILL_ACTIVE also stands in if GetExitCodeProcess fails. A child still running after 10
        // s therefore matches neither 7 nor 0, and the expectation fails.
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(process, &code);
        return code;
    }

    std::wstring m_folder;
    std::vector<HANDLE> m_children;
};

}  // namespace

// The prefix counts minutes, multiplied by 60000. So ~2 gives 120000 and ~15 gives 900000. 71583 ×
// 60000 = 4,294,980,000, which exceeds 2^32 − 1 (4,294,967,295), so it is capped. A number after
// "~" must be followed by a command, and signs and letters are rejected.
TEST(ExecuteTimeoutPrefix, SplitsMinutesFromTheCommand) {
    struct Case {
        const wchar_t* target;
        bool ok;
        DWORD timeoutMs;
        const wchar_t* command;
    } cases[] = {
        {L"~2 cmd.exe /c dir", true, 120000, L"cmd.exe /c dir"},
        {L"cmd.exe /c dir", true, kNoTimeout, L"cmd.exe /c dir"},
        {L"~0 x.exe", true, 0, L"x.exe"},
        {L"~15 64C:\\tool.exe -a", true, 900000, L"64C:\\tool.exe -a"},
        {L"~71583 x.exe", true, kNoTimeout - 1, L"x.exe"},  // past 32 bits of milliseconds: capped, not wrapped
        {L"~99999999999999999999 x.exe", true, kNoTimeout - 1, L"x.exe"},
        {L"~abc x.exe", false, 0, L""},
        {L"~5", false, 0, L""},
        {L"~ x.exe", false, 0, L""},
        {L"~-1 x.exe", false, 0, L""},
    };
    for (const auto& c : cases) {
        // The sentinel values show that a failed parse leaves both outputs untouched.
        DWORD timeout = 12345;
        std::wstring command = L"untouched";
        EXPECT_EQ(SplitTimeoutPrefix(c.target, timeout, command), c.ok) << WideToUtf8(c.target);
        if (c.ok) {
            EXPECT_EQ(timeout, c.timeoutMs) << WideToUtf8(c.target);
            EXPECT_EQ(command, c.command) << WideToUtf8(c.target);
        } else {
            EXPECT_EQ(timeout, 12345u);
            EXPECT_EQ(command, L"untouched");
        }
    }
}

TEST_F(ExecuteTest, CollectStartsWithoutWaitingAndRecordsTheTimeout) {
    CKYRExecuteCollectCommonData common;
    CKYRExecuteCollect collect;
    collect.commonData = &common;
    const std::wstring marker = m_folder + L"slow.txt";
    ULONGLONG before = ::GetTickCount64();
    // The child sleeps 3 s under a 2-minute time-out. Collect must return well before the sleep
    // ends, and the marker must not exist yet.
    ASSERT_TRUE(collect.Collect(L"~2 " + ChildCommand(3000, marker), L"Slow"));
    EXPECT_LT(::GetTickCount64() - before, 2500u) << "the command must not be awaited";
    EXPECT_FALSE(FileExists(marker));

    // A program that does not exist: false and no record; a malformed prefix: nothing started.
    EXPECT_FALSE(collect.Collect(L"kyr-no-such-program-" + NewGuidString() + L".exe", L"Missing"));
    // never.txt is still absent after WindDown further down, which shows the malformed prefix
    // started nothing at all.
    EXPECT_FALSE(collect.Collect(L"~x " + ChildCommand(0, m_folder + L"never.txt"), L"Bad"));

    auto started = common.Started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].timeoutMs, 120000u);
    // Allows 5 seconds of slack between the recorded start and the check.
    EXPECT_LE(std::abs(started[0].startTime - Now()), 5);

    // The 3 s child is far inside 120 s, so WindDown waits for it. It then writes its marker, and
    // the list of started commands is emptied.
    common.WindDown();  // well within its time-out: waited for until it ends
    EXPECT_TRUE(FileExists(marker));
    EXPECT_TRUE(common.Started().empty());
    EXPECT_FALSE(FileExists(m_folder + L"never.txt"));
}

TEST_F(ExecuteTest, SixtyFourPrefixStartsTheSixtyFourBitProgram) {
    BOOL wow64 = FALSE;
    // Needs a 32-bit test process on a 64-bit system; elsewhere the System32 path would not be
    // redirected.
    if (!::IsWow64Process(::GetCurrentProcess(), &wow64) || !wow64) GTEST_SKIP() << "needs a 64-bit system";
    wchar_t windows[MAX_PATH] = {};
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring cmd = std::wstring(windows) + L"\\System32\\cmd.exe /c exit 3";
    CKYRExecuteCollectCommonData common;
    CKYRExecuteCollect collect;
    collect.commonData = &common;
    ASSERT_TRUE(collect.Collect(cmd, L"Plain"));
    ASSERT_TRUE(collect.Collect(L"~1 64" + cmd, L"Wide"));
    auto started = common.Started();
    ASSERT_EQ(started.size(), 2u);
    bool isWow64[2] = {};
    for (int i = 0; i < 2; ++i) {
        // Each started command is identified by processId and opened afresh to ask whether it runs
        // under WOW64.
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started[i].processId);
        ASSERT_NE(process, nullptr);
        BOOL answer = FALSE;
        ASSERT_TRUE(::IsWow64Process(process, &answer));
        isWow64[i] = answer != FALSE;
        ::CloseHandle(process);
    }
    EXPECT_TRUE(isWow64[0]) << "without the prefix the 32-bit cmd.exe runs";
    EXPECT_FALSE(isWow64[1]) << "with the prefix redirection is off and the 64-bit cmd.exe runs";
    // "~1" gives 60000 ms even though "64" is glued to the path that follows.
    EXPECT_EQ(started[1].timeoutMs, 60000u);
    common.WindDown();
}

TEST_F(ExecuteTest, WindDownWaitsOrEndsEachCommandByItsTimeout) {
    CKYRExecuteCollectCommonData common;
    // In the order started:
    HANDLE ended = StartChild(common, 0, m_folder + L"ended.txt", kNoTimeout, Now());
    // The first child has already exited before WindDown, so it tests a command that needs no
    // wait.
    ASSERT_EQ(::WaitForSingleObject(ended, 10000), WAIT_OBJECT_0);
    HANDLE unlimited = StartChild(common, 1500, m_folder + L"unlimited.txt", kNoTimeout, Now());
    // Started three minutes ago with a two-minute time-out, so it is overdue the moment WindDown
    // reaches it.
    HANDLE overdue = StartChild(common, 60000, m_folder + L"overdue.txt", 2 * 60000, Now() - 3 * 60);
    // Its 3 s count from its start. It would sleep 60 s, so it is ended at about 3 s.
    HANDLE timed = StartChild(common, 60000, m_folder + L"timed.txt", 3000, Now());
    HANDLE inTime = StartChild(common, 500, m_folder + L"intime.txt", 60000, Now());

    ULONGLONG start = ::GetTickCount64();
    common.WindDown();
    ULONGLONG took = ::GetTickCount64() - start;

    EXPECT_EQ(ExitCode(ended), kChildExitCode);
    EXPECT_EQ(ExitCode(unlimited), kChildExitCode) << "no time-out: waited for without limit";
    EXPECT_TRUE(FileExists(m_folder + L"unlimited.txt"));
    EXPECT_EQ(ExitCode(overdue), 0u) << "past its time-out: ended at once";
    EXPECT_FALSE(FileExists(m_folder + L"overdue.txt"));
    EXPECT_EQ(ExitCode(timed), 0u) << "ended when its time-out ran out";
    EXPECT_FALSE(FileExists(m_folder + L"timed.txt"));
    EXPECT_EQ(ExitCode(inTime), kChildExitCode);
    EXPECT_TRUE(common.Started().empty());
    // Time-outs count from each command's start, not from the wind-down: about 3 s in all.
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 20000u);
}

TEST_F(ExecuteTest, StopDuringWindDownLetsTheCurrentWaitFinishAndEndsTheRest) {
    CKYRExecuteCollectCommonData common;
    // Both children have no time-out, so only the cancel flag ends the second.
    HANDLE first = StartChild(common, 2500, m_folder + L"first.txt", kNoTimeout, Now());
    HANDLE second = StartChild(common, 60000, m_folder + L"second.txt", kNoTimeout, Now());
    // cancel is set 500 ms in, while WindDown is still waiting for the 2.5 s first child. That
    // wait runs to completion, and the second child is then terminated.
    std::thread stopper([&common] {
        ::Sleep(500);
        common.cancel = true;
    });
    common.WindDown();
    stopper.join();
    EXPECT_EQ(ExitCode(first), kChildExitCode);
    EXPECT_TRUE(FileExists(m_folder + L"first.txt"));
    EXPECT_EQ(ExitCode(second), 0u);
    EXPECT_FALSE(FileExists(m_folder + L"second.txt"));
}

TEST_F(ExecuteTest, ARunStoppedBeforeWindDownLeavesItsCommandsRunning) {
    HANDLE child = nullptr;
    {
        CKYRExecuteCollectCommonData common;
        // The child is back-dated 600 s with a 1 s time-out, so a wind-down would end it at once.
        // Destroying the state without WindDown must leave it running; TearDown terminates it.
        child = StartChild(common, 60000, m_folder + L"left.txt", 1000, Now() - 600);
        common.cancel = true;
        // No wind-down: the state goes away with the run.
    }
    EXPECT_EQ(::WaitForSingleObject(child, 500), static_cast<DWORD>(WAIT_TIMEOUT)) << "neither waited for nor terminated";
}
