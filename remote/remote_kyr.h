#pragma once
// CRemoteKYR, job kind 1: a collection on another Windows machine. It connects to the machine's
// WMI with the credentials the user typed, copies this program there as KYR.exe (into ADMIN$, or
// the machine's temporary directory through its drive share), starts it through
// Win32_Process.Create as a silent run for a remote controller (`/type 1 /silent`), follows the
// progress file that run writes beside itself, and copies the archive back. What it reads of the
// progress file goes to the job's status callback (the wizard's progress page); the archive that
// came back is handed to the wizard on its user-interface thread (remote/remote_handover.h), whose
// next page the job names.
//
// The password lives in the request only (SecretText), is wiped when the run ends, and never
// reaches a log, a file or a command line.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bk_process.h"
#include "base/general_config.h"
#include "base/secret_text.h"
#include "remote/remote_transport.h"

namespace kyr {

class CRemoteKYRProgressManager;

struct RemoteKyrRequest {
    std::wstring machine;  // name or dotted IPv4 address, without a leading "\\"
    std::wstring login;    // as typed, possibly "domain\user"
    SecretText password;
    // The case the remote run collects for: products, case identifier, masking, delivery choices.
    // Not owned; must outlive the run. Null: the process-wide configuration.
    const GeneralConfig* config = nullptr;
    // Where the archive comes back to; empty: the configuration's default archive path.
    std::wstring localResultPath;
    // The program copied to the machine as KYR.exe; empty: the /extractor file, else this program.
    std::wstring localProgramPath;
};

// The remote page's inputs from the shared properties (13 machine, 14 login, 15 password,
// 9 configuration); the password leaves property 15, whose text is wiped.
RemoteKyrRequest TakeRemoteKyrRequestFromSharedProperties();

// The arguments of the remote instance, each option apart from its values so that the client's
// own command line reads them back: "/detected" (when `CollectForDetectedProducts` is 1),
// " /prods " and each product of kind 0 or 2 quoted and followed by a space, " /sr" and the quoted
// case (left out without a case: the remote instance would refuse "/sr" without a number),
// " /type 1 /silent", " /sanitize" when `sanitize` is 1, " /csanitize <option> <quoted text>" for
// the custom rule (the remote instance uses the first), and " /save" with the quoted
// remoteFolder + resultFileName. A product or rule text that begins with "/" is quoted after a
// blank, which the client trims, so that it is not read back as an option.
// One argument in quotes as the platform's argument splitter reads it back.
std::wstring QuoteArgument(const std::wstring& text);

std::wstring BuildRemoteArguments(const GeneralConfig& config, const std::wstring& remoteFolder,
                                  const std::wstring& resultFileName);

// Whether a target names this machine: a name equal to the computer name (any case), or an
// address that is "127.0.0.1" or one of the local name's addresses.
bool IsLocalTarget(const std::wstring& target, const std::wstring& computerName,
                   const std::vector<std::wstring>& localAddresses);
// The same with this machine's name (GetComputerNameW) and addresses (Winsock 2.2,
// gethostbyname); a failing check is logged and counts as not local.
bool IsLocalMachine(const std::wstring& target);

// The machine's temporary directory as a folder on its drive share: "C:\Windows\Temp" on host01
// gives the folder "\\host01\C$\Windows\Temp\" and the share "\\host01\C$". False for a directory
// without a drive letter.
bool TempDirectoryOnShare(const std::wstring& machine, const std::wstring& tempDirectory, std::wstring& folder,
                          std::wstring& share);

// Windows NT 6.0 sets its clock to the remote machine's before the run.
bool NeedsRemoteClock(DWORD major, DWORD minor);

class CRemoteKYR : public CBkProcess {
public:
    struct Timings {
        DWORD firstWait = 5000;  // after starting the remote process
        DWORD pollWait = 2000;   // between reads of the progress file
    };
    using TransportFactory = std::function<std::unique_ptr<IRemoteTransport>()>;

    CRemoteKYR();
    ~CRemoteKYR() override;

    // The request of the next run; without one the run takes the shared properties' (13, 14, 15, 9).
    void SetRequest(RemoteKyrRequest request);
    // The transport of the next runs; the default transport unless set.
    void SetTransportFactory(TransportFactory factory) { m_transportFactory = std::move(factory); }
    // The transport of every job that was given none: the WMI transport, unless a test build of
    // the program installs another before the first run (nothing in the shipped program does).
    static void SetDefaultTransportFactory(TransportFactory factory);
    void SetTimingsForTesting(Timings timings) { m_timings = timings; }
    // Test seams for the Windows NT 6.0 clock rule: the version and the clock setter.
    void SetClockRuleForTesting(DWORD major, DWORD minor, std::function<bool(const SYSTEMTIME&)> setClock);

    // Connects, copies, starts, polls and copies back; then hands over or reports the failure with
    // the result code's string. Always true: the outcome is the result code.
    bool Run() override;
    int PageAfterCompletion() override { return m_pageAfter; }

    int ResultCode() const { return m_resultCode; }
    int ProgressStatus() const { return m_progressStatus; }
    // The archive after the hand-over (empty unless the run succeeded).
    const std::wstring& ArchivePath() const { return m_archivePath; }
    // The command line the remote process was started with (no password is ever part of it).
    const std::wstring& RemoteCommandLine() const { return m_commandLine; }

    // The remote launch alone (connect .. copy back); gives the result code.
    int LaunchRemote(IRemoteTransport& transport, const std::wstring& machine, const std::wstring& login,
                     const SecretText& password, const GeneralConfig& config, const std::wstring& localResultPath,
                     const std::wstring& localProgramPath);

    // Registers kind 1 with the job factory.
    static void Register();

private:
    uint32_t RemoteProcessId(IRemoteTransport& transport, const wchar_t* name);
    void TerminateRemote(IRemoteTransport& transport, const wchar_t* name);
    void Wait(DWORD milliseconds);

    std::unique_ptr<RemoteKyrRequest> m_request;
    TransportFactory m_transportFactory;
    Timings m_timings;
    DWORD m_osMajor = 0, m_osMinor = 0;
    bool m_osOverridden = false;
    std::function<bool(const SYSTEMTIME&)> m_setClock;
    int m_resultCode = 0;
    int m_progressStatus = 0;
    int m_pageAfter = 0;
    std::wstring m_archivePath;
    std::wstring m_commandLine;
};

}  // namespace kyr
