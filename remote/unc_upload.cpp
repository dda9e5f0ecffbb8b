/*
 * Implements the upload mode. It reads the credentials and the two paths from the command line,
 * logs the user on with new credentials, impersonates on the calling thread and copies one file
 * into a share folder through the shell. RunUncUploadMode parses the arguments and hands them to
 * LogonAndCopy. LogonAndCopy wraps the token and the impersonation in scopes around a
 * CRemoteMachineFileCopier. The copier checks both paths, connects to the share, makes sure the
 * destination folder exists and runs ShellCopy. All platform calls go through IUncSharePlatform,
 * so tests can pass their own; the password copy is wiped on both the normal and the exception
 * path.
 */
#include "remote/unc_upload.h"

#include <shellapi.h>
#include <winnetwk.h>

#include "base/exit_codes.h"
#include "base/log.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Not every SDK names these two.
constexpr DWORD kLogonNewCredentials = 9;  // LOGON32_LOGON_NEW_CREDENTIALS
constexpr DWORD kProviderWinNt50 = 3;      // LOGON32_PROVIDER_WINNT50
// No progress window, no confirmation prompt and no error dialog, so the windowless mode does not
// wait on shell UI.
constexpr FILEOP_FLAGS kShellCopyFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;  // 0x0414

class CWin32UncSharePlatform final : public IUncSharePlatform {
public:
    bool Logon(const std::wstring& user, const std::wstring& domain, const std::wstring& password,
               HANDLE* token) override {
        HANDLE result = nullptr;
        // The new-credentials logon keeps the local identity and uses the given credentials for
        // outbound network access; *token is written only on success.
        if (!::LogonUserW(user.c_str(), domain.c_str(), password.c_str(), kLogonNewCredentials, kProviderWinNt50,
                          &result))
            return false;
        *token = result;
        return true;
    }
    void CloseToken(HANDLE token) override {
        if (token) ::CloseHandle(token);
    }
    bool Impersonate(HANDLE token) override { return ::ImpersonateLoggedOnUser(token) != FALSE; }
    bool Revert() override { return ::RevertToSelf() != FALSE; }
    DWORD AddConnection(const std::wstring& remoteName, const std::wstring& user,
                        const std::wstring& password) override {
        // The copy exists because lpRemoteName is a non-const pointer.
        std::wstring name = remoteName;  // NETRESOURCEW takes a writable string
        NETRESOURCEW resource = {};
        resource.dwType = RESOURCETYPE_DISK;
        resource.lpRemoteName = name.data();
        // No local name is set, so no drive letter is mapped; flags 0 does not store the
        // connection in the profile.
        return ::WNetAddConnection2W(&resource, password.c_str(), user.c_str(), 0);
    }
    bool FolderExists(const std::wstring& path) override {
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        // A file of that name counts as no folder.
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    bool CreateFolder(const std::wstring& path) override { return ::CreateDirectoryW(path.c_str(), nullptr) != FALSE; }
    int ShellCopy(const std::wstring& fromList, const std::wstring& toList, bool* aborted) override {
        SHFILEOPSTRUCTW operation = {};
        operation.wFunc = FO_COPY;
        operation.pFrom = fromList.c_str();
        operation.pTo = toList.c_str();
        operation.fFlags = kShellCopyFlags;
        int result = ::SHFileOperationW(&operation);
        *aborted = operation.fAnyOperationsAborted != FALSE;
        return result;
    }
};

// Wipes a secret held in a string before the memory is given back.
void Wipe(std::wstring& secret) {
    // SecureZeroMemory is not optimised away as a dead store; clear() then only resets the length.
    if (!secret.empty()) ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
    secret.clear();
}

// Reverts the thread's impersonation when the copy is done, also when it throws.
class ImpersonationScope {
public:
    explicit ImpersonationScope(IUncSharePlatform& platform) : m_platform(platform) {}
    // Reverts only if End has not run yet, so an explicit End followed by destruction calls Revert
    // once.
    ~ImpersonationScope() { End(); }
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;
    void End() {
        if (m_active) m_platform.Revert();
        m_active = false;
    }

private:
    IUncSharePlatform& m_platform;
    // Starts active because the scope is built only after Impersonate succeeded.
    bool m_active = true;
};

class TokenScope {
public:
    TokenScope(IUncSharePlatform& platform, HANDLE token) : m_platform(platform), m_token(token) {}
    ~TokenScope() { Close(); }
    TokenScope(const TokenScope&) = delete;
    TokenScope& operator=(const TokenScope&) = delete;
    HANDLE get() const { return m_token; }
    void Close() {
        if (m_token) m_platform.CloseToken(m_token);
        // Nulled after closing, so a later Close or the destructor does not close the token twice.
        m_token = nullptr;
    }

private:
    IUncSharePlatform& m_platform;
    HANDLE m_token;
};

bool HasWildcard(const std::wstring& path) { return path.find_first_of(L"*?") != std::wstring::npos; }
// A std::wstring can hold embedded zeros, which would end a shell list early.
bool HasZero(const std::wstring& path) { return path.find(L'\0') != std::wstring::npos; }

// Checks a path before it goes into a shell list: a zero would end the list early, and a longer
// path than the copy accepts is not cut short but refused.
bool AcceptCopyPath(const wchar_t* what, const std::wstring& path, DWORD* error) {
    // Length is tested before emptiness and zeros, so an over-long path gives
    // ERROR_FILENAME_EXCED_RANGE even if it holds a zero. 260 characters pass; 261 are refused.
    if (path.size() > kMaxUncCopyPathChars) {
        WriteLog(ErrorLog, L"CopyFileToUNCShare: %s path refused, %u characters is longer than %u", what,
                 static_cast<unsigned>(path.size()), static_cast<unsigned>(kMaxUncCopyPathChars));
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    if (path.empty() || HasZero(path)) {
        WriteLog(ErrorLog, L"CopyFileToUNCShare: %s path refused, it is empty or holds a zero character", what);
        *error = ERROR_INVALID_NAME;
        return false;
    }
    return true;
}

}  // namespace

IUncSharePlatform& Win32UncSharePlatform() {
    static CWin32UncSharePlatform platform;
    return platform;
}

std::wstring ShellPathList(const std::wstring& path) {
    std::wstring list = path;
    // "C:\a.zip" (8 characters) becomes 10; c_str() adds a third zero past size().
    list.append(2, L'\0');
    return list;
}

std::wstring ShareConnectionName(const std::wstring& uncPath) {
    // "host" becomes "\\host\IPC$"; "\\host\share" is returned unchanged. The "\\" may appear
    // anywhere in the text.
    if (uncPath.find(L"\\\\") == std::wstring::npos) return L"\\\\" + uncPath + L"\\IPC$";
    return uncPath;
}

bool CRemoteMachineFileCopier::ConnectToShare(const std::wstring& uncPath, const std::wstring& userName,
                                              const std::wstring& password, DWORD* errorCode) {
    // The user name goes through as given, domain prefix included.
    DWORD result = m_platform.AddConnection(ShareConnectionName(uncPath), userName, password);
    *errorCode = result;
    return result == NO_ERROR;
}

bool CRemoteMachineFileCopier::CopyFileToUNCShare(const std::wstring& filePath, const std::wstring& uncPath,
                                                  const std::wstring& userName, const std::wstring& password,
                                                  DWORD* errorCode) {
    DWORD error = 0;
    *errorCode = 0;
    // Every failure goes through fail, so *errorCode and GetLastError agree.
    auto fail = [&](DWORD code) {
        *errorCode = code;
        ::SetLastError(code);
        return false;
    };

    // Refused before anything touches the network: nothing is copied past the limit, and the
    // shell would copy every match of a wildcard rather than the one file named.
    if (!AcceptCopyPath(L"file", filePath, &error) || !AcceptCopyPath(L"destination", uncPath, &error))
        return fail(error);
    if (HasWildcard(filePath)) {
        WriteLog(ErrorLog, L"CopyFileToUNCShare: file path refused, it holds a wildcard: %s", filePath.c_str());
        return fail(ERROR_INVALID_NAME);
    }
    // A relative destination (a bare machine name, say) would be created and filled in whatever
    // folder the process happens to be in, and the copy reported as done.
    const bool absolute = uncPath.rfind(L"\\\\", 0) == 0 ||
                          (uncPath.size() >= 3 && uncPath[1] == L':' && uncPath[2] == L'\\');
    if (!absolute) {
        WriteLog(ErrorLog, L"CopyFileToUNCShare: destination refused, it is not a full path: %s", uncPath.c_str());
        return fail(ERROR_BAD_PATHNAME);
    }

    // The connection is attempted only after all path checks pass.
    if (!ConnectToShare(uncPath, userName, password, &error)) {
        WriteLog(ErrorLog, L"CopyFileToUNCShare: connect failed");
        return fail(error);
    }

    // Only a folder will do as the destination: an existing file of that name is not overwritten
    // with the result but makes the creation fail.
    if (!m_platform.FolderExists(uncPath) && !m_platform.CreateFolder(uncPath)) {
        error = ::GetLastError();
        WriteLog(ErrorLog, L"CopyFileToUNCShare: Create destination directory failed");
        // If CreateFolder left no error, ERROR_PATH_NOT_FOUND keeps the code non-zero.
        return fail(error ? error : ERROR_PATH_NOT_FOUND);
    }

    ::SetLastError(0);
    bool aborted = false;
    int result = m_platform.ShellCopy(ShellPathList(filePath), ShellPathList(uncPath), &aborted);
    if (result != 0 || aborted) {
        // The shell's result is not always mirrored in GetLastError; keep a non-zero code either way.
        error = ::GetLastError();
        // Result 0 with aborted set and no last error gives ERROR_CANCELLED; result 5 with no last
        // error gives 5.
        if (error == 0) error = result != 0 ? static_cast<DWORD>(result) : ERROR_CANCELLED;
        WriteLog(ErrorLog, L"CopyFileToUNCShare: Copy file failed");
        return fail(error);
    }
    return true;
}

namespace {

struct UploadArguments {
    std::wstring userName;  // argument 7 as given
    std::wstring password;
    std::wstring uncPath;
    std::wstring filePath;
};

// Arguments 7 to 10 are read, so at least 11 entries are needed.
constexpr int kUploadArgumentCount = 11;

// Runs logon, impersonation and copy; returns true when the file was copied.
bool LogonAndCopy(const UploadArguments& args, IUncSharePlatform& platform) {
    std::wstring domain = L".";
    std::wstring user = args.userName;
    size_t backslash = args.userName.find(L'\\');
    if (backslash != std::wstring::npos) {
        domain = args.userName.substr(0, backslash);
        user = args.userName.substr(backslash + 1);
    }

    HANDLE rawToken = nullptr;
    // A failed logon returns before any token is held, so there is nothing to close.
    if (!platform.Logon(user, domain, args.password, &rawToken)) {
        WriteLog(ErrorLog, L"UNC Upload : Failed to logon the user with the supplied credentials.%u", ::GetLastError());
        return false;
    }
    TokenScope token(platform, rawToken);
    // No ImpersonationScope exists yet, so this failure closes the token and does not revert.
    if (!platform.Impersonate(token.get())) {
        DWORD error = ::GetLastError();
        token.Close();
        WriteLog(ErrorLog, L"UNC Upload : Failed to Impersonate the logged on user:%u", error);
        return false;
    }

    DWORD copyError = 0;
    DWORD systemError = 0;
    bool copied = false;
    {
        ImpersonationScope impersonation(platform);
        CRemoteMachineFileCopier copier(platform);
        // The copier gets the full name with its domain prefix, not the split user.
        copied = copier.CopyFileToUNCShare(args.filePath, args.uncPath, args.userName, args.password, &copyError);
        // Read right after the copy, before Close and End can change the thread's last error.
        systemError = ::GetLastError();
        // The token is closed and the impersonation ended before the result is logged; if the copy
        // throws, the scope's destructor still reverts.
        token.Close();
        impersonation.End();
    }
    if (!copied) {
        WriteLog(ErrorLog, L"[FAILURE} CRemoteMachineFileCopier::CopyFileToUNCShare, GetLastError:%u, errorCode: %u",
                 systemError, copyError);
        return false;
    }
    WriteLog(InformationLog, L"CRemoteMachineFileCopier::CopyFileToUNCShare done successfully");
    return true;
}

}  // namespace

int RunUncUploadMode(const std::wstring& commandLine, IUncSharePlatform& platform) {
    // The log is redirected before the first line is written.
    SetLogFileName(L"WebKyrClientUNC.log");
    SetLogMask(kNormalLogMask);
    WriteLog(InformationLog, L"UNC upload started.");

    UploadArguments args;
    bool copied = false;
    try {
        int argCount = 0;
        // UniqueLocal frees the block returned by CommandLineToArgvW.
        UniqueLocal argvMemory(::CommandLineToArgvW(commandLine.c_str(), &argCount));
        wchar_t** argv = static_cast<wchar_t**>(argvMemory.get());
        if (!argv || argCount < kUploadArgumentCount) {
            WriteLog(ErrorLog, L"UNCUploadKyrResult: Incorrect parameter passed");
            // A failed split logs a count of 0.
            WriteLog(ErrorLog, L"Arg Count : %d", argv ? argCount : 0);
            return kExitRunFailed;
        }
        args.userName = argv[7];
        args.password = argv[8];
        args.uncPath = argv[9];
        args.filePath = argv[10];
        ::SecureZeroMemory(argv[8], wcslen(argv[8]) * sizeof(wchar_t));
        argvMemory.reset();

        // The password is left out of this line.
        WriteLog(InformationLog, L"username:%s, uncpath:%s,resultPath:%s", args.userName.c_str(), args.uncPath.c_str(),
                 args.filePath.c_str());
        copied = LogonAndCopy(args, platform);
    } catch (...) {
        // The exception path wipes the password too, before returning the failure code.
        Wipe(args.password);
        WriteLog(ErrorLog, L"UNCUploadKyrResult: exception caught");
        return kExitRunFailed;
    }
    Wipe(args.password);
    WriteLog(InformationLog, L"UNC upload completed.");
    return copied ? kExitOk : kExitRunFailed;
}

int RunUncUploadMode() {
    const wchar_t* commandLine = ::GetCommandLineW();
    // A null command line becomes empty text, which yields too few arguments and fails the mode.
    return RunUncUploadMode(commandLine ? commandLine : L"", Win32UncSharePlatform());
}

}  // namespace kyr
