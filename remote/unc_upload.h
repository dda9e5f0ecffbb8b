#pragma once
// Copying a result archive to a shared folder given as a UNC path, under the identity of a user
// given on the command line (launch mode 5, "/upload"). The mode runs without any window, logs to
// "WebKyrClientUNC.log" in the user's temporary folder and ends the process.
//
// Command line (split by CommandLineToArgvW, argument 0 being the program path):
//   argument 7  user name, "user" or "domain\user"
//   argument 8  password: used for the logon and the share connection only, never logged
//   argument 9  UNC path of the destination folder
//   argument 10 full path of the file to copy
// At least 11 arguments must be present.
//
// Exit code of the process in this mode (the return value of RunUncUploadMode):
//   0 (kExitOk)        the file was copied to the share
//   1 (kExitRunFailed) anything else: too few arguments, logon or impersonation failed, the
//                      connection, the folder creation or the copy failed, a path was refused
//
// Threading: single thread. The impersonation applies to the calling thread only and is
// reverted before the mode's final log lines, also when an exception leaves the copy.
#include <windows.h>

#include <string>

namespace kyr {

// Each path handed to the copy (the file and the destination folder) may have at most this many
// characters; a longer one is refused and nothing is copied.
constexpr size_t kMaxUncCopyPathChars = 260;

// The platform calls of the mode, behind a narrow interface so that the logic around them can be
// driven without a network share (the real implementation calls exactly the Win32 functions named).
// Functions returning bool leave the system error in GetLastError when they fail.
class IUncSharePlatform {
public:
    virtual ~IUncSharePlatform() = default;
    // LogonUserW with LOGON32_LOGON_NEW_CREDENTIALS and LOGON32_PROVIDER_WINNT50. On success the
    // caller owns *token and hands it back to CloseToken.
    virtual bool Logon(const std::wstring& user, const std::wstring& domain, const std::wstring& password,
                       HANDLE* token) = 0;
    virtual void CloseToken(HANDLE token) = 0;
    // ImpersonateLoggedOnUser / RevertToSelf, for the calling thread.
    virtual bool Impersonate(HANDLE token) = 0;
    virtual bool Revert() = 0;
    // WNetAddConnection2W for a disk resource, flags 0; returns its result (0 = connected).
    virtual DWORD AddConnection(const std::wstring& remoteName, const std::wstring& user,
                                const std::wstring& password) = 0;
    virtual bool FolderExists(const std::wstring& path) = 0;
    // CreateDirectoryW: one level, the parent must exist.
    virtual bool CreateFolder(const std::wstring& path) = 0;
    // SHFileOperationW(FO_COPY, flags FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI). Both lists are
    // double-zero-terminated (built by ShellPathList; the two zeros are part of the string). Returns
    // the operation's result; *aborted receives fAnyOperationsAborted.
    virtual int ShellCopy(const std::wstring& fromList, const std::wstring& toList, bool* aborted) = 0;
};

// The process-wide implementation over the real Win32 calls.
IUncSharePlatform& Win32UncSharePlatform();

// A one-entry list for SHFileOperationW: the path followed by two zero characters, both stored in
// the string (size() == path.size() + 2), so that c_str() is safe to hand over as is. The path
// must not contain a zero character itself (the copier refuses such a path before building it).
std::wstring ShellPathList(const std::wstring& path);

// The remote name the share connection uses: "\\" + path + "\IPC$" when the path holds no "\\"
// (a bare machine name), otherwise the UNC path itself.
std::wstring ShareConnectionName(const std::wstring& uncPath);

class CRemoteMachineFileCopier {
public:
    explicit CRemoteMachineFileCopier(IUncSharePlatform& platform = Win32UncSharePlatform()) : m_platform(platform) {}

    // Copies filePath into the folder uncPath, replacing a file of the same name there. Connects to
    // the share first, and creates the folder (one level) when it does not exist. The password is
    // passed to the connection only. Returns false on any failure with *errorCode set: the
    // connection's result, or the system error of the step that failed (ERROR_FILENAME_EXCED_RANGE
    // for a path over kMaxUncCopyPathChars, ERROR_INVALID_NAME for a zero character or a wildcard).
    // GetLastError holds the same system error when it returns false.
    bool CopyFileToUNCShare(const std::wstring& filePath, const std::wstring& uncPath, const std::wstring& userName,
                            const std::wstring& password, DWORD* errorCode);

    // WNetAddConnection2W to ShareConnectionName(uncPath) with the password and the user name
    // unchanged. *errorCode receives its result; true when it is 0.
    bool ConnectToShare(const std::wstring& uncPath, const std::wstring& userName, const std::wstring& password,
                        DWORD* errorCode);

private:
    IUncSharePlatform& m_platform;
};

// The whole UNC upload mode: switches the log to "WebKyrClientUNC.log" with the normal mask, reads
// the arguments above from the process command line, logs on, impersonates, copies and reverts.
// Returns the process exit code (see above).
int RunUncUploadMode();
// The same with the command-line text and the platform given (tests).
int RunUncUploadMode(const std::wstring& commandLine, IUncSharePlatform& platform);

}  // namespace kyr
