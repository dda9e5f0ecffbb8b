#pragma once
// What a remote collection needs of the remote machine, behind one narrow interface: the WMI
// connection with its queries and process calls, the share connection, and the file operations on
// the share. CWmiRemoteTransport is the real one (WMI over DCOM, WNetAddConnection2W);
// CLocalStandInTransport plays a remote machine on this one (see its comment).
//
// Threads: a transport is used by one job thread, which has COM initialised.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/secret_text.h"

namespace kyr {

// Result codes of a remote run (each has a client resource string, RemoteResultString).
enum RemoteResultCode : int {
    kRemoteNone = 0,
    kRemoteLocatorFailed = 1,
    kRemoteConnectFailed = 2,
    kRemoteAccessDenied = 3,
    kRemoteSucceeded = 4,
    kRemoteIsLocal = 5,
    kRemoteTempQueryFailed = 6,
    kRemoteTimeQueryFailed = 7,
    kRemoteProxySecurityFailed = 8,
    kRemoteFolderFailed = 9,
    kRemoteShareFailed = 10,
    kRemoteCopyFailed = 11,
    kRemoteStartFailed = 12,
    kRemoteAlreadyRunning = 13,
    kRemoteProcessQueryFailed = 14,
    kRemoteCopyBackFailed = 15,
    kRemoteRunFailed = 16,
    kRemoteProgressUnreadable = 17,
};

// The client resource string shown for a result code; 0 for success and unknown codes.
uint32_t RemoteResultString(int code);

class IRemoteTransport {
public:
    virtual ~IRemoteTransport() = default;

    // Connects to the machine's "ROOT\CIMV2" with the credentials and sets the proxy security.
    // Gives 0, or the result code of the failing step (1, 2, 3 or 8). The transport may keep what
    // it needs of the password until Disconnect, which wipes it.
    virtual int Connect(const std::wstring& machine, const std::wstring& login, const SecretText& password) = 0;
    virtual void Disconnect() = 0;

    // Runs a WQL query and gives the named fields of its first row as text; `found` false when
    // the query gave no row. False when the query or a field could not be read (logged).
    virtual bool QueryFirstRow(const std::wstring& wql, const std::vector<std::wstring>& fields,
                               std::vector<std::wstring>& values, bool& found) = 0;
    // Win32_Process.Create with the command line; false when the process was not started.
    virtual bool CreateProcess(const std::wstring& commandLine) = 0;
    // Win32_Process.Terminate on the process with this id.
    virtual bool TerminateProcess(uint32_t processId, uint32_t reason) = 0;

    // Connects a share ("\\machine\ADMIN$") with the credentials; gives the platform error, 0 on success.
    virtual DWORD ConnectShare(const std::wstring& share, const std::wstring& login, const SecretText& password) = 0;

    // File operations on paths of the share; each gives the platform error, 0 on success.
    virtual DWORD CreateFolder(const std::wstring& path) = 0;
    virtual DWORD DeleteFile(const std::wstring& path) = 0;
    virtual DWORD CopyFile(const std::wstring& from, const std::wstring& to) = 0;
};

// The file operations with the plain Win32 calls, which both transports use.
class CShareFileOperations : public IRemoteTransport {
public:
    DWORD CreateFolder(const std::wstring& path) override;
    DWORD DeleteFile(const std::wstring& path) override;
    DWORD CopyFile(const std::wstring& from, const std::wstring& to) override;
};

// The real transport: WMI through IWbemLocator::ConnectServer with the typed credentials and
// CoSetProxyBlanket (WinNT authentication, packet privacy, impersonation, an identity with the
// login, the machine as domain and the password), and WNetAddConnection2W for the share.
class CWmiRemoteTransport : public CShareFileOperations {
public:
    CWmiRemoteTransport();
    ~CWmiRemoteTransport() override;

    int Connect(const std::wstring& machine, const std::wstring& login, const SecretText& password) override;
    void Disconnect() override;
    bool QueryFirstRow(const std::wstring& wql, const std::vector<std::wstring>& fields,
                       std::vector<std::wstring>& values, bool& found) override;
    bool CreateProcess(const std::wstring& commandLine) override;
    bool TerminateProcess(uint32_t processId, uint32_t reason) override;
    DWORD ConnectShare(const std::wstring& share, const std::wstring& login, const SecretText& password) override;

    // Test switch: connect to this machine's own "ROOT\CIMV2" without credentials or proxy identity
    // (a local WMI connection refuses credentials), so that the WMI calls can run where no remote
    // machine exists.
    void UseLocalNamespaceForTesting(bool local) { m_localForTesting = local; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    bool m_localForTesting = false;
};

// A remote machine played on this one, for tests and for trying the remote run without a second
// machine. The machine's shares are the folders "\\<machine>\<share>" that already resolve here
// (under Wine: folders below the prefix's dosdevices\unc); a share that does not resolve fails as
// a missing network path. The process calls start and end real processes on this machine; the
// process query answers from this machine's process list, the time query with this machine's
// clock, the boot configuration with the temporary directory given. Password and login are only
// checked against the expected ones when given.
class CLocalStandInTransport : public CShareFileOperations {
public:
    struct Options {
        std::wstring tempDirectory = L"C:\\Windows\\Temp";
        // When set, Connect fails with code 3 for another login or password.
        bool checkCredentials = false;
        std::wstring expectedLogin;
        std::wstring expectedPassword;
        // Answers of the failing kind for a query whose text contains this (empty: none fails).
        std::wstring failQueryContaining;
        bool failCreateProcess = false;
        // The local folder that "\\<machine>\" reaches. A started command line gets it in place of
        // "\\<machine>\", so the process runs from the played remote folder by a local path (a
        // program started by a UNC path does not see its own folder under Wine).
        std::wstring localRoot;
    };
    explicit CLocalStandInTransport(Options options);
    ~CLocalStandInTransport() override;

    int Connect(const std::wstring& machine, const std::wstring& login, const SecretText& password) override;
    void Disconnect() override {}
    bool QueryFirstRow(const std::wstring& wql, const std::vector<std::wstring>& fields,
                       std::vector<std::wstring>& values, bool& found) override;
    bool CreateProcess(const std::wstring& commandLine) override;
    bool TerminateProcess(uint32_t processId, uint32_t reason) override;
    DWORD ConnectShare(const std::wstring& share, const std::wstring& login, const SecretText& password) override;

    // What the remote run asked for, in order ("Connect", "Query <wql>", "Create <command line>",
    // "Terminate <id>", "Share <share>", "Copy <from> -> <to>", "Folder <path>", "Delete <path>").
    const std::vector<std::wstring>& Calls() const { return m_calls; }
    // Processes started through CreateProcess that are still open here.
    const std::vector<HANDLE>& StartedProcesses() const { return m_started; }

    DWORD CreateFolder(const std::wstring& path) override;
    DWORD DeleteFile(const std::wstring& path) override;
    DWORD CopyFile(const std::wstring& from, const std::wstring& to) override;

private:
    Options m_options;
    std::wstring m_machine;
    std::vector<std::wstring> m_calls;
    std::vector<HANDLE> m_started;
};

}  // namespace kyr
