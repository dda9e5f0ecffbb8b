// The UNC upload mode: argument handling through the real command-line splitting, logon and
// impersonation order, the share connection, folder creation and the shell copy. The platform
// calls are scripted by a fake where Wine has no share or logon; the copy itself runs for real
// against local folders standing in for the share.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "remote/unc_upload.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

// Records every platform call in order and answers as scripted.
class FakeSharePlatform : public IUncSharePlatform {
public:
    // Scripted outcomes (0 = success).
    DWORD logonError = 0;
    DWORD impersonateError = 0;
    // Unlike the other scripted errors, this is returned as the AddConnection result itself; the
    // "connect" case expects that value, 53, as both GetLastError and errorCode in the failure
    // line.
    DWORD connectResult = 0;
    // True by default, so the success path goes from FolderExists straight to ShellCopy and never
    // calls CreateFolder.
    bool folderExists = true;
    DWORD createError = 0;
    // The shell copy's own return value; any non-zero value makes the tests expect "Copy file
    // failed" and exit code 1.
    int copyResult = 0;
    // Set as the thread's error after the copy even when it is 0. That lets the "copy without an
    // error" case check that the copy's result, 0x7C = 124, is reported in place of 0.
    DWORD copyLastError = 0;
    // Written through the aborted pointer. With copyResult still 0, the tests expect the copy to
    // count as failed with code 1223.
    bool copyAborted = false;
    // Throws before the from and to lists are recorded, so the exception test cannot read them.
    bool throwOnCopy = false;

    // What the calls received.
    std::vector<std::wstring> calls;
    std::wstring logonUser, logonDomain, logonPassword;
    std::wstring connectName, connectUser, connectPassword;
    std::wstring createdFolder, fromList, toList;
    // Rises with each successful Logon and falls with each CloseToken; 0 at the end of a run means
    // every token that was handed out was closed.
    int openTokens = 0;
    // Set by a successful Impersonate and cleared by Revert; false at the end means the run left
    // no impersonation behind.
    bool impersonating = false;

    // Records the split user, the domain and the password so the tests can check the backslash
    // split. A scripted failure returns before token or openTokens are touched, so the code must
    // not close a token it never got.
    bool Logon(const std::wstring& user, const std::wstring& domain, const std::wstring& password,
               HANDLE* token) override {
        calls.push_back(L"Logon");
        logonUser = user;
        logonDomain = domain;
        logonPassword = password;
        if (logonError) return Fail(logonError);
        ++openTokens;
        *token = reinterpret_cast<HANDLE>(0x1234);
        return true;
    }
    void CloseToken(HANDLE token) override {
        calls.push_back(L"CloseToken");
        // The token closed must be the one Logon handed out, which catches a close of an
        // uninitialised handle.
        EXPECT_EQ(token, reinterpret_cast<HANDLE>(0x1234));
        --openTokens;
    }
    bool Impersonate(HANDLE) override {
        calls.push_back(L"Impersonate");
        if (impersonateError) return Fail(impersonateError);
        impersonating = true;
        return true;
    }
    // Always succeeds and clears impersonating even when it was never set, so the tests also check
    // the call order to tell whether Revert came only after Impersonate.
    bool Revert() override {
        calls.push_back(L"Revert");
        impersonating = false;
        return true;
    }
    // Returns the scripted result directly; the UNC path and the user name are recorded as given,
    // not as split for Logon.
    DWORD AddConnection(const std::wstring& remoteName, const std::wstring& user,
                        const std::wstring& password) override {
        calls.push_back(L"AddConnection");
        connectName = remoteName;
        connectUser = user;
        connectPassword = password;
        return connectResult;
    }
    bool FolderExists(const std::wstring&) override {
        calls.push_back(L"FolderExists");
        return folderExists;
    }
    bool CreateFolder(const std::wstring& path) override {
        calls.push_back(L"CreateFolder");
        createdFolder = path;
        // The path is recorded even when the call fails, so a failing case can still see what was
        // asked for.
        return createError ? Fail(createError) : true;
    }
    // The from and to strings are recorded as received, with their embedded zero characters, which
    // lets the tests check the list ends.
    int ShellCopy(const std::wstring& from, const std::wstring& to, bool* aborted) override {
        calls.push_back(L"ShellCopy");
        if (throwOnCopy) throw std::runtime_error("copy");
        fromList = from;
        toList = to;
        *aborted = copyAborted;
        ::SetLastError(copyLastError);
        return copyResult;
    }

private:
    // Returns false so callers can write "return Fail(x)" and report the error through the
    // thread's last error in one step.
    static bool Fail(DWORD error) {
        ::SetLastError(error);
        return false;
    }
};

// Real folder creation and shell copy; logon, impersonation and the connection are skipped,
// since Wine has no network logon or share to connect to.
class LocalFolderPlatform : public FakeSharePlatform {
public:
    // Each call builds a fresh Win32UncSharePlatform for that step alone. Logon, impersonation and
    // the connection stay the fake's recorded, always-successful versions.
    bool FolderExists(const std::wstring& path) override { return Win32UncSharePlatform().FolderExists(path); }
    bool CreateFolder(const std::wstring& path) override { return Win32UncSharePlatform().CreateFolder(path); }
    int ShellCopy(const std::wstring& from, const std::wstring& to, bool* aborted) override {
        return Win32UncSharePlatform().ShellCopy(from, to, aborted);
    }
};

// Decodes the file two bytes at a time, little-endian; for example the bytes 41 00 give L'A'. An
// odd last byte is dropped by the i + 1 bound, and a missing file gives an empty string.
std::wstring ReadUtf16(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return {};
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes->size(); i += 2)
        text.push_back(static_cast<wchar_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
    return text;
}

// The messages of the log's lines, without the time, thread and level columns.
std::vector<std::wstring> Messages(const std::wstring& log) {
    std::vector<std::wstring> out;
    size_t start = 0;
    // Lines end in CR LF. A last line without one ends at the log's end, and start then passes
    // size() and ends the loop. An empty log gives no lines.
    while (start < log.size()) {
        size_t end = log.find(L"\r\n", start);
        if (end == std::wstring::npos) end = log.size();
        std::wstring line = log.substr(start, end - start);
        size_t column = 0;
        // Moves past up to three tabs: "t\tthr\tINFO\tmsg" leaves column just after the third tab
        // and yields "msg". A line with fewer tabs ends at npos and is kept whole.
        for (int i = 0; i < 3 && column != std::wstring::npos; ++i) {
            column = line.find(L'\t', column);
            if (column != std::wstring::npos) ++column;
        }
        out.push_back(column == std::wstring::npos ? line : line.substr(column));
        // Skips the two characters of CR LF. After a final line without them, start lands past
        // size() and the loop stops.
        start = end + 2;
    }
    return out;
}

// Quoting keeps arguments with spaces, such as the password and "case 42", as one argument each
// when the command line is split.
std::wstring Quote(const std::wstring& arg) { return L"\"" + arg + L"\""; }

class UncUploadTest : public testing::Test {
protected:
    // Switches the log to the UNC log file and remembers the previous name for TearDown. The file
    // is deleted so each test reads only its own lines.
    void SetUp() override {
        m_previousLog = FileNameOf(GetLogFilePath());
        SetLogFileName(L"WebKyrClientUNC.log");
        m_uncLog = GetLogFilePath();
        ::DeleteFileW(m_uncLog.c_str());
        // A GUID makes the password unique, so finding it in the log can only mean it was logged.
        // The space makes it depend on quoting to stay one argument.
        m_password = L"Pw-" + NewGuidString() + L" x";
        m_folder = TempFolder() + L"unc-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
    }
    void TearDown() override {
        DeleteFolderTree(m_folder);
        ::DeleteFileW(m_uncLog.c_str());
        SetLogFileName(m_previousLog.c_str());
    }

    // A command line as the caller builds it: arguments 1 to 6 are the caller's own.
    std::wstring CommandLine(const std::wstring& user, const std::wstring& unc, const std::wstring& file) const {
        // The full line splits into 11 arguments: the program, /upload, /silent, four fillers,
        // then user, password, UNC path and file, in that order.
        return L"WebKYRClient.exe /upload /silent 1 2 3 4 " + Quote(user) + L" " + Quote(m_password) + L" " +
               Quote(unc) + L" " + Quote(file);
    }
    std::wstring Log() const { return ReadUtf16(m_uncLog); }
    // The second check uses the first 10 characters, "Pw-" plus 7 of the GUID, so a truncated
    // password in the log is caught too.
    void ExpectNoPassword() const {
        std::wstring log = Log();
        EXPECT_EQ(log.find(m_password), std::wstring::npos) << "password in the log";
        EXPECT_EQ(log.find(m_password.substr(0, 10)), std::wstring::npos) << "part of the password in the log";
    }

    std::wstring m_previousLog;
    std::wstring m_uncLog;
    std::wstring m_password;
    std::wstring m_folder;
};

TEST_F(UncUploadTest, TooFewArgumentsLogOnlyTheTwoErrorLines) {
    struct Case {
        std::wstring commandLine;
        int count;
    };
    // Counts as the splitter sees them. The empty line still yields 1; "a b c d e user pw unc"
    // after the program and /upload makes 10, one short of 11. The last case has one quoted
    // argument in place of four, giving 8.
    const Case cases[] = {
        {L"", 1},
        {L"WebKYRClient.exe /upload", 2},
        {L"WebKYRClient.exe /upload a b c d e user " + Quote(m_password) + L" \\\\server\\share", 10},
        // Quoting decides the count, not the number of words.
        {L"WebKYRClient.exe /upload a b c d e \"user " + m_password + L" \\\\server\\share C:\\r.tgz\"", 8},
    };
    for (const Case& c : cases) {
        ::DeleteFileW(m_uncLog.c_str());
        FakeSharePlatform platform;
        // Too few arguments end the mode before any platform call, with exit code 1 and exactly
        // the three lines below.
        EXPECT_EQ(RunUncUploadMode(c.commandLine, platform), 1);
        std::vector<std::wstring> expected = {L"UNC upload started.", L"UNCUploadKyrResult: Incorrect parameter passed",
                                              Format(L"Arg Count : %d", c.count)};
        EXPECT_EQ(Messages(Log()), expected) << c.commandLine;
        EXPECT_TRUE(platform.calls.empty());
        ExpectNoPassword();
    }
}

TEST_F(UncUploadTest, SuccessfulUploadLogsOnImpersonatesCopiesAndReverts) {
    struct Case {
        std::wstring userName, domain, user;
    };
    // A name without a backslash gets the domain "."; with several backslashes, only the part
    // before the first one is the domain.
    const Case cases[] = {
        {L"CORP\\alice", L"CORP", L"alice"},
        {L"alice", L".", L"alice"},
        {L"CORP\\sub\\alice", L"CORP", L"sub\\alice"},  // split at the first backslash only
    };
    const std::wstring unc = L"\\\\fileserver\\drop\\case 42";
    const std::wstring file = L"C:\\results\\VM_42.tgz";
    for (const Case& c : cases) {
        ::DeleteFileW(m_uncLog.c_str());
        FakeSharePlatform platform;
        EXPECT_EQ(RunUncUploadMode(CommandLine(c.userName, unc, file), platform), 0);

        EXPECT_EQ(platform.logonDomain, c.domain);
        EXPECT_EQ(platform.logonUser, c.user);
        EXPECT_EQ(platform.logonPassword, m_password);
        // The connection gets the user name as given and the UNC path itself.
        EXPECT_EQ(platform.connectUser, c.userName);
        EXPECT_EQ(platform.connectPassword, m_password);
        EXPECT_EQ(platform.connectName, unc);
        // Each list ends in two zero characters, which is how a shell file-operation list marks
        // its end.
        EXPECT_EQ(platform.fromList, file + std::wstring(2, L'\0'));
        EXPECT_EQ(platform.toList, unc + std::wstring(2, L'\0'));
        // The token is closed while still impersonating and Revert comes last. FolderExists
        // answers true by default, so there is no CreateFolder.
        std::vector<std::wstring> calls = {L"Logon",     L"Impersonate", L"AddConnection", L"FolderExists",
                                           L"ShellCopy", L"CloseToken",  L"Revert"};
        EXPECT_EQ(platform.calls, calls);
        EXPECT_EQ(platform.openTokens, 0);
        EXPECT_FALSE(platform.impersonating);

        // On success only the argument line and the copier's success line appear between the start
        // and end lines; none of them carries the password.
        std::vector<std::wstring> expected = {
            L"UNC upload started.",
            L"username:" + c.userName + L", uncpath:" + unc + L",resultPath:" + file,
            L"CRemoteMachineFileCopier::CopyFileToUNCShare done successfully",
            L"UNC upload completed.",
        };
        EXPECT_EQ(Messages(Log()), expected) << c.userName;
        ExpectNoPassword();
    }
}

TEST_F(UncUploadTest, EveryFailureIsLoggedEndsWithExitCodeOneAndLeavesNoImpersonation) {
    struct Case {
        const char* name;
        void (*script)(FakeSharePlatform&);
        std::vector<std::wstring> calls;
        std::vector<std::wstring> lines;  // between the username line and "UNC upload completed."
    };
    // Each case stops the sequence at one step. A failed Logon opens no token, so nothing is
    // closed or reverted. A failed Impersonate closes the token but has nothing to revert. From
    // AddConnection on, both the close and the revert follow.
    const Case cases[] = {
        {"logon",
         [](FakeSharePlatform& p) { p.logonError = ERROR_LOGON_FAILURE; },
         {L"Logon"},
         {L"UNC Upload : Failed to logon the user with the supplied credentials.1326"}},
        {"impersonate",
         [](FakeSharePlatform& p) { p.impersonateError = ERROR_ACCESS_DENIED; },
         {L"Logon", L"Impersonate", L"CloseToken"},
         {L"UNC Upload : Failed to Impersonate the logged on user:5"}},
        {"connect",
         [](FakeSharePlatform& p) { p.connectResult = ERROR_BAD_NETPATH; },
         {L"Logon", L"Impersonate", L"AddConnection", L"CloseToken", L"Revert"},
         {L"CopyFileToUNCShare: connect failed",
          L"[FAILURE} CRemoteMachineFileCopier::CopyFileToUNCShare, GetLastError:53, errorCode: 53"}},
        {"create",
         [](FakeSharePlatform& p) {
             // The folder is reported missing, so CreateFolder runs and its scripted 3 becomes
             // both GetLastError and errorCode.
             p.folderExists = false;
             p.createError = ERROR_PATH_NOT_FOUND;
         },
         {L"Logon", L"Impersonate", L"AddConnection", L"FolderExists", L"CreateFolder", L"CloseToken", L"Revert"},
         {L"CopyFileToUNCShare: Create destination directory failed",
          L"[FAILURE} CRemoteMachineFileCopier::CopyFileToUNCShare, GetLastError:3, errorCode: 3"}},
        {"copy with an error",
         [](FakeSharePlatform& p) {
             // With copyLastError set to 112, the thread's error wins over the copy's 0x7C result
             // in the failure line.
             p.copyResult = 0x7C;
             p.copyLastError = ERROR_DISK_FULL;
         },
         {L"Logon", L"Impersonate", L"AddConnection", L"FolderExists", L"ShellCopy", L"CloseToken", L"Revert"},
         {L"CopyFileToUNCShare: Copy file failed",
          L"[FAILURE} CRemoteMachineFileCopier::CopyFileToUNCShare, GetLastError:112, errorCode: 112"}},
        // The shell does not always set the thread's error: its own result then stands in, so a
        // failed copy never reports error code 0.
        {"copy without an error",
         [](FakeSharePlatform& p) { p.copyResult = 0x7C; },
         {L"Logon", L"Impersonate", L"AddConnection", L"FolderExists", L"ShellCopy", L"CloseToken", L"Revert"},
         {L"CopyFileToUNCShare: Copy file failed",
          L"[FAILURE} CRemoteMachineFileCopier::CopyFileToUNCShare, GetLastError:124, errorCode: 124"}},
        {"copy aborted",
         [](FakeSharePlatform& p) { p.copyAborted = true; },
         {L"Logon", L"Impersonate", L"AddConnection", L"FolderExists", L"ShellCopy", L"CloseToken", L"Revert"},
         {L"CopyFileToUNCShare: Copy file failed",
          L"[FAILURE} CRemoteMachineFileCopier::CopyFileToUNCShare, GetLastError:1223, errorCode: 1223"}},
    };
    // Every case leaves no open token and no impersonation, and ends with the completion line and
    // exit code 1.
    const std::wstring unc = L"\\\\fileserver\\drop";
    const std::wstring file = L"C:\\results\\VM_42.tgz";
    for (const Case& c : cases) {
        ::DeleteFileW(m_uncLog.c_str());
        FakeSharePlatform platform;
        // The script is applied to a fresh fake before the run, so the cases share no state.
        c.script(platform);
        EXPECT_EQ(RunUncUploadMode(CommandLine(L"CORP\\alice", unc, file), platform), 1) << c.name;
        EXPECT_EQ(platform.calls, c.calls) << c.name;
        EXPECT_EQ(platform.openTokens, 0) << c.name;
        EXPECT_FALSE(platform.impersonating) << c.name;

        std::vector<std::wstring> expected = {L"UNC upload started.",
                                              L"username:CORP\\alice, uncpath:" + unc + L",resultPath:" + file};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.push_back(L"UNC upload completed.");
        EXPECT_EQ(Messages(Log()), expected) << c.name;
        ExpectNoPassword();
    }
}

TEST_F(UncUploadTest, ExceptionDuringTheCopyIsLoggedAndStillReverts) {
    FakeSharePlatform platform;
    platform.throwOnCopy = true;
    EXPECT_EQ(RunUncUploadMode(CommandLine(L"alice", L"\\\\fileserver\\drop", L"C:\\r.tgz"), platform), 1);
    EXPECT_FALSE(platform.impersonating);
    EXPECT_EQ(platform.openTokens, 0);
    // Both undone as the exception leaves the copy.
    std::vector<std::wstring> tail(platform.calls.end() - std::min<size_t>(2, platform.calls.size()), platform.calls.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::wstring>{L"CloseToken", L"Revert"}));
    std::vector<std::wstring> lines = Messages(Log());
    ASSERT_FALSE(lines.empty());
    // After an exception the last line is the exception message; no "UNC upload completed." line
    // is expected after it.
    EXPECT_EQ(lines.back(), L"UNCUploadKyrResult: exception caught");
    ExpectNoPassword();
}

TEST(ShareConnectionNameTest, BareMachineNameGoesToItsIpcShare) {
    // A name without leading backslashes becomes its IPC$ share; a full UNC path is passed through
    // unchanged.
    EXPECT_EQ(ShareConnectionName(L"fileserver"), L"\\\\fileserver\\IPC$");
    EXPECT_EQ(ShareConnectionName(L"\\\\fileserver\\drop\\sub"), L"\\\\fileserver\\drop\\sub");
}

TEST_F(UncUploadTest, PathsThatTheCopyCannotTakeAreRefusedBeforeAnythingIsTouched) {
    // "C:\" is 3 characters, plus kMaxUncCopyPathChars - 2, giving one over the limit. The ASSERT
    // below pins this at 261, so the limit is 260.
    const std::wstring longFile = L"C:\\" + std::wstring(kMaxUncCopyPathChars - 2, L'f');  // 261 characters
    // "\\s\" is 4 characters, plus kMaxUncCopyPathChars - 3, again one over the limit: 261.
    const std::wstring longUnc = L"\\\\s\\" + std::wstring(kMaxUncCopyPathChars - 3, L'd');
    struct Case {
        std::wstring file, unc;
        DWORD error;
        std::wstring line;
    };
    const Case cases[] = {
        {longFile, L"\\\\s\\d", ERROR_FILENAME_EXCED_RANGE,
         L"CopyFileToUNCShare: file path refused, 261 characters is longer than 260"},
        {L"C:\\r.tgz", longUnc, ERROR_FILENAME_EXCED_RANGE,
         L"CopyFileToUNCShare: destination path refused, 261 characters is longer than 260"},
        // A zero inside a path would end the shell's list early and copy something else.
        {std::wstring(L"C:\\a.tgz") + L'\0' + L"C:\\Windows\\win.ini", L"\\\\s\\d", ERROR_INVALID_NAME,
         L"CopyFileToUNCShare: file path refused, it is empty or holds a zero character"},
        {L"C:\\r.tgz", std::wstring(L"\\\\s\\d") + L'\0' + L"\\\\t\\e", ERROR_INVALID_NAME,
         L"CopyFileToUNCShare: destination path refused, it is empty or holds a zero character"},
        // The shell would copy every match.
        {L"C:\\results\\*.tgz", L"\\\\s\\d", ERROR_INVALID_NAME,
         L"CopyFileToUNCShare: file path refused, it holds a wildcard: C:\\results\\*.tgz"},
        // A bare machine name would be taken as a folder of the current directory.
        {L"C:\\r.tgz", L"fileserver", ERROR_BAD_PATHNAME,
         L"CopyFileToUNCShare: destination refused, it is not a full path: fileserver"},
    };
    ASSERT_EQ(longFile.size(), 261u);
    ASSERT_EQ(longUnc.size(), 261u);
    for (const Case& c : cases) {
        ::DeleteFileW(m_uncLog.c_str());
        FakeSharePlatform platform;
        // The copier is driven directly, without the command line or the logon. Every refusal must
        // happen before any platform call, and must set both the out error and the thread's last
        // error.
        CRemoteMachineFileCopier copier(platform);
        DWORD error = 0;
        EXPECT_FALSE(copier.CopyFileToUNCShare(c.file, c.unc, L"alice", m_password, &error)) << c.line;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(::GetLastError(), c.error);
        EXPECT_TRUE(platform.calls.empty()) << c.line;
        EXPECT_EQ(Messages(Log()), std::vector<std::wstring>{c.line});
    }

    // Exactly at the limit both paths are handed over.
    FakeSharePlatform platform;
    CRemoteMachineFileCopier copier(platform);
    // Starts at 1 so the success check proves the copier writes 0 on success.
    DWORD error = 1;
    // Cut to exactly 260 characters, the largest length the copier accepts.
    std::wstring file260 = longFile.substr(0, 260), unc260 = longUnc.substr(0, 260);
    EXPECT_TRUE(copier.CopyFileToUNCShare(file260, unc260, L"alice", m_password, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(platform.fromList, file260 + std::wstring(2, L'\0'));
    EXPECT_EQ(platform.toList, unc260 + std::wstring(2, L'\0'));
}

// The real folder creation and shell copy, with a local folder in place of the share.
TEST_F(UncUploadTest, CopiesIntoLocalFolderCreatingOneLevelAndReplacingAnOldCopy) {
    const std::wstring source = m_folder + L"VM_42.tgz";
    const std::string content = "new archive content";
    ASSERT_TRUE(WriteWholeFile(source, content.data(), content.size()));
    // Only the last level is missing, so a single folder creation is enough here.
    const std::wstring destination = m_folder + L"drop";  // missing, its parent exists

    LocalFolderPlatform platform;
    CRemoteMachineFileCopier copier(platform);
    DWORD error = 1;
    // The log is printed if the copy fails, to show which step refused.
    ASSERT_TRUE(copier.CopyFileToUNCShare(source, destination, L"alice", m_password, &error)) << Log();
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(FolderExists(destination));
    auto copied = ReadWholeFile(destination + L"\\VM_42.tgz");
    ASSERT_TRUE(copied);
    EXPECT_EQ(std::string(copied->begin(), copied->end()), content);

    // A second upload replaces the earlier copy without asking; the source stays in place.
    const std::string second = "second, longer archive content";
    ASSERT_TRUE(WriteWholeFile(source, second.data(), second.size()));
    ASSERT_TRUE(copier.CopyFileToUNCShare(source, destination, L"alice", m_password, &error)) << Log();
    copied = ReadWholeFile(destination + L"\\VM_42.tgz");
    ASSERT_TRUE(copied);
    EXPECT_EQ(std::string(copied->begin(), copied->end()), second);
    EXPECT_TRUE(FileExists(source));
    // The copier alone logs nothing on success; the success line belongs to the mode around it.
    EXPECT_EQ(Log(), L"");
}

TEST_F(UncUploadTest, LocalFolderFailuresCarryTheirMessageAndSystemError) {
    const std::wstring source = m_folder + L"VM_42.tgz";
    ASSERT_TRUE(WriteWholeFile(source, "x", 1));
    const std::wstring aFile = m_folder + L"taken";
    ASSERT_TRUE(WriteWholeFile(aFile, "y", 1));
    struct Case {
        std::wstring file, destination, line;
        DWORD error;  // 0: any non-zero error
    };
    const Case cases[] = {
        {source, m_folder + L"missing\\drop", L"CopyFileToUNCShare: Create destination directory failed",
         ERROR_PATH_NOT_FOUND},
        // A file where the folder should be is neither used as the target nor replaced.
        {source, aFile, L"CopyFileToUNCShare: Create destination directory failed", ERROR_ALREADY_EXISTS},
        {m_folder + L"absent.tgz", m_folder, L"CopyFileToUNCShare: Copy file failed", 0},
    };
    for (const Case& c : cases) {
        ::DeleteFileW(m_uncLog.c_str());
        LocalFolderPlatform platform;
        CRemoteMachineFileCopier copier(platform);
        DWORD error = 0;
        EXPECT_FALSE(copier.CopyFileToUNCShare(c.file, c.destination, L"alice", m_password, &error)) << c.line;
        if (c.error)
            EXPECT_EQ(error, c.error) << c.line;
        else
            EXPECT_NE(error, 0u) << c.line;
        EXPECT_EQ(Messages(Log()), std::vector<std::wstring>{c.line});
        ExpectNoPassword();
    }
    EXPECT_FALSE(FolderExists(m_folder + L"missing"));
    auto taken = ReadWholeFile(aFile);
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::string(taken->begin(), taken->end()), "y");
}

// The whole mode on the real platform calls. Wine has no share to connect to, so the run fails
// somewhere between logon and connection; whatever the step, it is logged, ends the mode cleanly,
// copies nothing and never writes the password.
TEST_F(UncUploadTest, RealPlatformRunFailsCleanlyWithoutAShare) {
    const std::wstring source = m_folder + L"VM_42.tgz";
    ASSERT_TRUE(WriteWholeFile(source, "x", 1));
    // A fresh host name built from part of a GUID, so no earlier run or known server is reached.
    const std::wstring unc = L"\\\\kyr-" + NewGuidString().substr(1, 8) + L"\\drop";

    EXPECT_EQ(RunUncUploadMode(CommandLine(L"CORP\\alice", unc, source), Win32UncSharePlatform()), 1);
    std::vector<std::wstring> lines = Messages(Log());
    // At least four lines: start, argument line, one failure line and the completion line.
    ASSERT_GE(lines.size(), 4u) << Log();
    EXPECT_EQ(lines.front(), L"UNC upload started.");
    EXPECT_EQ(lines.back(), L"UNC upload completed.");
    std::wstring log = Log();
    // Which step fails under Wine is not fixed. The test accepts any of the three failure lines,
    // but never the success line.
    EXPECT_TRUE(log.find(L"UNC Upload : Failed to logon the user with the supplied credentials.") != std::wstring::npos ||
                log.find(L"UNC Upload : Failed to Impersonate the logged on user:") != std::wstring::npos ||
                log.find(L"CopyFileToUNCShare: connect failed") != std::wstring::npos)
        << log;
    EXPECT_EQ(log.find(L"done successfully"), std::wstring::npos);
    ExpectNoPassword();

    // The connection on its own: its result is the copier's error code.
    ::DeleteFileW(m_uncLog.c_str());
    // Built without a platform argument, then run alone. With no share, the connection failure
    // must be its only log line, with a non-zero error.
    CRemoteMachineFileCopier copier;
    DWORD error = 0;
    EXPECT_FALSE(copier.CopyFileToUNCShare(source, unc, L"CORP\\alice", m_password, &error));
    EXPECT_NE(error, 0u);
    EXPECT_EQ(Messages(Log()), std::vector<std::wstring>{L"CopyFileToUNCShare: connect failed"});
    ExpectNoPassword();
}

}  // namespace
