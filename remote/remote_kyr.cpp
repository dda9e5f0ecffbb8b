/*
 * Runs the collector on another Windows machine through an IRemoteTransport and brings its archive
 * back. LaunchRemote walks the numbered steps: refuse this machine, connect, refuse a second
 * remote run, optionally copy the remote clock, pick a remote folder, copy this program there as
 * KYR.exe, start it, poll its progress file, then copy the result back. A failing step sets
 * m_resultCode and throws StepFailure, which is caught and logged at the end, so the returned code
 * is the last one set. Run gathers the request, picks the transport, and then either hands the
 * archive to the waiting thread or reports the failure title.
 */
#include "remote/remote_kyr.h"

#include <winsock2.h>

#include <cwctype>

#include "base/client_resources.h"
#include "base/launch_settings.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/work_folders.h"
#include "remote/remote_handover.h"
#include "remote/remote_progress.h"
#include "core/number_text.h"
#include "win/computer_name.h"
#include "win/fs.h"
#include "win/text.h"

namespace kyr {

namespace {

constexpr wchar_t kRemoteProgramName[] = L"KYR.exe";
// The designed process to end on a cancel is the client that a launcher named KYR.exe starts. This
// program is copied as KYR.exe and runs as that process itself, so a cancel ends KYR.exe when no
// WebKYRClient.exe runs.
constexpr wchar_t kRemoteClientName[] = L"WebKYRClient.exe";
// Reason handed to Win32_Process.Terminate: the exit code the ended process reports.
constexpr uint32_t kTerminateReason = 1;

// A failing step: its message and the platform error; the result code is already set.
struct StepFailure {
    std::wstring message;
    DWORD error;
};

// Callers set m_resultCode first, since the catch in LaunchRemote only logs the message and error.
[[noreturn]] void Fail(const std::wstring& message, DWORD error) { throw StepFailure{message, error}; }

bool IsDottedIpv4(const std::wstring& text) {
    int parts = 0, digits = 0;
    for (wchar_t c : text) {
        if (c == L'.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= L'0' && c <= L'9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0;
}

// Status 5 is the only one that leads to the copy back; 7 becomes kRemoteProgressUnreadable.
bool IsEndStatus(int status) { return status == 5 || status == 6 || status == 7; }

// A value of a value list (a product, a rule's text) that begins with "/" would be read back as an
// option, or refused as an unknown one. The client trims the values of a list, so a leading blank
// keeps it a value and is gone again once read.
std::wstring QuoteListValue(const std::wstring& text) {
    // Example: "/x" becomes "\" /x\"", which the client reads as a value and trims back to "/x".
    return QuoteArgument(!text.empty() && text[0] == L'/' ? L" " + text : text);
}

// A function-local static shared by every CRemoteKYR; SetDefaultTransportFactory replaces it, and
// Run uses it only when the object has no factory of its own.
CRemoteKYR::TransportFactory& DefaultTransportFactory() {
    static CRemoteKYR::TransportFactory factory;
    return factory;
}

}  // namespace

// Maps a result code to the resource string Run shows as the failure title; any unlisted code,
// success included, yields 0.
uint32_t RemoteResultString(int code) {
    switch (code) {
        case kRemoteLocatorFailed: return 314;
        case kRemoteConnectFailed: return 315;
        case kRemoteAccessDenied: return 316;
        case kRemoteIsLocal: return 269;
        case kRemoteTempQueryFailed: return 318;
        case kRemoteTimeQueryFailed: return 319;
        case kRemoteProxySecurityFailed: return 320;
        case kRemoteFolderFailed: return 321;
        case kRemoteShareFailed: return 322;
        case kRemoteCopyFailed: return 328;
        case kRemoteStartFailed: return 323;
        case kRemoteAlreadyRunning: return 324;
        case kRemoteProcessQueryFailed: return 325;
        case kRemoteCopyBackFailed: return 326;
        case kRemoteRunFailed: return 327;
        case kRemoteProgressUnreadable: return 337;
        default: return 0;
    }
}

// Only machine, login, password and configuration come from the shared properties; the local
// result and program paths stay empty, so Run falls back to its defaults.
RemoteKyrRequest TakeRemoteKyrRequestFromSharedProperties() {
    RemoteKyrRequest request;
    request.machine = SharedProperty(kPropRemoteMachine).text;
    request.login = SharedProperty(kPropRemoteLogin).text;
    request.password.Take(SharedProperty(kPropRemotePassword).text);
    request.config = static_cast<const GeneralConfig*>(SharedProperty(kPropConfig).object);
    return request;
}

std::wstring QuoteArgument(const std::wstring& text) {
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped; elsewhere they stay as they are.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');  // before the closing quote
    return quoted + L"\"";
}

std::wstring BuildRemoteArguments(const GeneralConfig& config, const std::wstring& remoteFolder,
                                  const std::wstring& resultFileName) {
    std::wstring args;
    if (config.CollectForDetectedProducts == 1) args += L"/detected";
    bool prods = false;
    for (const auto& product : config.products) {
        // Only products with techsupport 0 or 2 are collected; the /prods option appears once,
        // before the first of them.
        if (product.techsupport != 0 && product.techsupport != 2) continue;
        if (!prods) args += L" /prods ";
        prods = true;
        args += QuoteListValue(product.name) + L" ";
    }
    if (!config.caseid.empty()) args += L" /sr " + QuoteArgument(config.caseid);
    args += L" /type 1 /silent";
    if (config.sanitize == 1) args += L" /sanitize";
    for (const auto& rule : config.customsanitization) {
        args += Format(L" /csanitize %d ", rule.option) + QuoteListValue(rule.sanitizationtext);
    }
    args += L" /save " + QuoteArgument(remoteFolder + resultFileName);
    return args;
}

bool IsLocalTarget(const std::wstring& target, const std::wstring& computerName,
                   const std::vector<std::wstring>& localAddresses) {
    // A name is compared case-insensitively with the computer name only; a dotted address is
    // compared with loopback and the addresses found for that name.
    if (!IsDottedIpv4(target)) return EqualsNoCase(target, computerName);
    if (target == L"127.0.0.1") return true;
    for (const auto& address : localAddresses) {
        if (EqualsNoCase(target, address)) return true;
    }
    return false;
}

bool IsLocalMachine(const std::wstring& target) {
    WSADATA data{};
    int started = ::WSAStartup(MAKEWORD(2, 2), &data);
    // Any failure here answers false, so the run goes on as if the target were remote.
    if (started != 0) {
        WriteLog(ErrorLog, L"Failed in local machine check Code %u %s", static_cast<unsigned>(started),
                 L"Failed to startup winsock");
        return false;
    }
    bool local = false;
    const std::wstring name = ComputerName();
    if (name.empty()) {
        WriteLog(ErrorLog, L"Failed in local machine check Code %u %s", static_cast<unsigned>(::GetLastError()),
                 L"Failed to get the computer name");
    } else {
        std::vector<std::wstring> addresses;
        // The computer name is resolved only for a dotted target; a name target needs no address
        // list.
        if (IsDottedIpv4(target)) {
            std::string narrow = WideToAnsi(name);
            hostent* host = ::gethostbyname(narrow.c_str());
            if (!host) {
                WriteLog(ErrorLog, L"Failed in local machine check Code %u %s",
                         static_cast<unsigned>(::WSAGetLastError()), L"Failed to resolve the computer name");
            } else if (host->h_addrtype == AF_INET) {
                // The address list ends at a null entry; each address is turned back into dotted
                // text for the comparison.
                for (char** entry = host->h_addr_list; entry && *entry; ++entry) {
                    in_addr address;
                    memcpy(&address, *entry, sizeof address);
                    addresses.push_back(AnsiToWide(::inet_ntoa(address)));
                }
            }
        }
        local = IsLocalTarget(target, name, addresses);
    }
    ::WSACleanup();
    return local;
}

bool TempDirectoryOnShare(const std::wstring& machine, const std::wstring& tempDirectory, std::wstring& folder,
                          std::wstring& share) {
    std::wstring directory = tempDirectory;
    if (directory.size() < 2 || directory[1] != L':' || !std::iswalpha(directory[0])) return false;
    if (directory.back() != L'\\') directory += L'\\';
    directory[1] = L'$';
    folder = L"\\\\" + machine + L"\\" + directory;
    share = L"\\\\" + machine + L"\\" + directory.substr(0, 2);
    return true;
}

// Only NT 6.0 matches; every other version keeps this machine's clock.
bool NeedsRemoteClock(DWORD major, DWORD minor) { return major == 6 && minor == 0; }

CRemoteKYR::CRemoteKYR() = default;
CRemoteKYR::~CRemoteKYR() = default;

void CRemoteKYR::SetDefaultTransportFactory(TransportFactory factory) { DefaultTransportFactory() = std::move(factory); }

void CRemoteKYR::SetRequest(RemoteKyrRequest request) {
    // The request is used by the next Run only; Run resets it after taking it.
    m_request = std::make_unique<RemoteKyrRequest>(std::move(request));
}

void CRemoteKYR::SetClockRuleForTesting(DWORD major, DWORD minor, std::function<bool(const SYSTEMTIME&)> setClock) {
    // Replaces the version check and SetLocalTime, so tests can drive the clock step without
    // changing the machine's time.
    m_osOverridden = true;
    m_osMajor = major;
    m_osMinor = minor;
    m_setClock = std::move(setClock);
}

void CRemoteKYR::Wait(DWORD milliseconds) {
    // Waits in slices so that a cancel is seen within a fraction of a second.
    const DWORD slice = 100;
    // Example: 250 ms sleeps 100, 100 and 50; the stop request is checked before each slice.
    for (DWORD waited = 0; waited < milliseconds && !StopRequested(); waited += slice) {
        ::Sleep(milliseconds - waited < slice ? milliseconds - waited : slice);
    }
}

uint32_t CRemoteKYR::RemoteProcessId(IRemoteTransport& transport, const wchar_t* name) {
    std::vector<std::wstring> values;
    bool found = false;
    // A failed query throws with kRemoteProcessQueryFailed; only an answer with no matching row
    // yields 0.
    if (!transport.QueryFirstRow(Format(L"Select * From Win32_Process WHERE Name='%s'", name), {L"ProcessId"},
                                 values, found)) {
        m_resultCode = kRemoteProcessQueryFailed;
        Fail(Format(L"Failed to query the remote process %s", name), 0);
    }
    if (!found || values.empty()) {
        WriteLog(InformationLog, L"The process %s is not running in remote machine", name);
        return 0;
    }
    // Only the first matching process is used; text that does not start with a number gives 0,
    // which callers treat as not running.
    return core::LeadingNumber<uint32_t>(values[0]);
}

void CRemoteKYR::TerminateRemote(IRemoteTransport& transport, const wchar_t* name) {
    // Set before the lookup, so a cancel leaves kRemoteRunFailed unless the lookup throws or step
    // 12 sets a later code.
    m_resultCode = kRemoteRunFailed;
    uint32_t id = RemoteProcessId(transport, name);
    if (id == 0) return;
    // A failed terminate is only logged; the polling loop finds the process still listed and tries
    // again.
    if (!transport.TerminateProcess(id, kTerminateReason)) {
        WriteLog(ErrorLog, L"Failed to terminate remote process %s %d", name, static_cast<int>(id));
    }
}

int CRemoteKYR::LaunchRemote(IRemoteTransport& transport, const std::wstring& machine, const std::wstring& login,
                             const SecretText& password, const GeneralConfig& config,
                             const std::wstring& localResultPath, const std::wstring& localProgramPath) {
    // Reset at each call so that a code, status or command line from an earlier run cannot leak
    // into this one.
    m_resultCode = kRemoteNone;
    m_progressStatus = 0;
    m_commandLine.clear();
    try {
        // 2. Never this machine.
        if (IsLocalMachine(machine)) {
            WriteLog(ErrorLog, L"The remote machine %s is this machine", machine.c_str());
            m_resultCode = kRemoteIsLocal;
            return m_resultCode;
        }

        // 3. WMI with the typed credentials.
        const int connected = transport.Connect(machine, login, password);
        if (connected != 0) {
            // The transport's nonzero answer is itself the result code.
            m_resultCode = connected;
            Fail(L"Failed to connect to remove machine", 0);
        }

        // 4. One remote collection at a time.
        if (RemoteProcessId(transport, kRemoteProgramName) != 0) {
            WriteLog(ErrorLog, L"%s is already running on %s", kRemoteProgramName, machine.c_str());
            m_resultCode = kRemoteAlreadyRunning;
            return m_resultCode;
        }

        // 5. Windows NT 6.0 runs on the remote machine's clock.
        DWORD major = m_osMajor, minor = m_osMinor;
        if (!m_osOverridden) {
            OSVERSIONINFOW version{};
            version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            if (::GetVersionExW(&version)) {
                major = version.dwMajorVersion;
                minor = version.dwMinorVersion;
            }
#pragma GCC diagnostic pop
        }
        if (NeedsRemoteClock(major, minor)) {
            static const std::vector<std::wstring> kFields = {L"Year", L"Month", L"Day", L"Hour", L"Minute", L"Second"};
            std::vector<std::wstring> values;
            bool found = false;
            // All six fields must come back; a partial row counts as a failed query.
            if (!transport.QueryFirstRow(L"Select * From Win32_CurrentTime", kFields, values, found) || !found ||
                values.size() != kFields.size()) {
                m_resultCode = kRemoteTimeQueryFailed;
                Fail(L"Failed to get remote current time", 0);
            }
            SYSTEMTIME time{};
            time.wYear = static_cast<WORD>(core::LeadingNumber<int>(values[0]));
            time.wMonth = static_cast<WORD>(core::LeadingNumber<int>(values[1]));
            time.wDay = static_cast<WORD>(core::LeadingNumber<int>(values[2]));
            time.wHour = static_cast<WORD>(core::LeadingNumber<int>(values[3]));
            time.wMinute = static_cast<WORD>(core::LeadingNumber<int>(values[4]));
            time.wSecond = static_cast<WORD>(core::LeadingNumber<int>(values[5]));
            // A clock that cannot be set is only logged; the collection goes on.
            bool set = m_setClock ? m_setClock(time) : ::SetLocalTime(&time) != FALSE;
            if (!set) WriteLog(ErrorLog, L"Failed to set the local clock to the remote time, error %u",
                               static_cast<unsigned>(::GetLastError()));
        }

        // 6. The remote folder: ADMIN$, else the boot temporary directory through its drive share.
        std::wstring folder;
        const std::wstring admin = L"\\\\" + machine + L"\\ADMIN$";
        if (transport.ConnectShare(admin, login, password) == 0) {
            folder = admin + L"\\";
        } else {
            // Provisional code: each later failure sets its own code, and step 12 replaces it on
            // success.
            m_resultCode = kRemoteShareFailed;
            WriteLog(InformationLog, L"Failed to connect to remote ADMIN$ share");
            WriteLog(InformationLog, L"Getting remote machine temp directory");
            std::vector<std::wstring> values;
            bool found = false;
            std::wstring share;
            if (!transport.QueryFirstRow(L"Select TempDirectory from Win32_BootConfiguration", {L"TempDirectory"},
                                         values, found) ||
                !found || values.empty() || !TempDirectoryOnShare(machine, values[0], folder, share)) {
                m_resultCode = kRemoteTempQueryFailed;
                Fail(L"Failed to get remote temp directory", 0);
            }
            const DWORD shareError = transport.ConnectShare(share, login, password);
            if (shareError != 0) {
                m_resultCode = kRemoteShareFailed;
                Fail(L"Failed to connect to remote machine", shareError);
            }
            // Level by level below the share.
            for (size_t next = folder.find(L'\\', share.size() + 1); next != std::wstring::npos;
                 next = folder.find(L'\\', next + 1)) {
                const std::wstring level = folder.substr(0, next);
                WriteLog(InformationLog, L"Recurse creating folder %s", level.c_str());
                const DWORD folderError = transport.CreateFolder(level);
                if (folderError != 0 && folderError != ERROR_ALREADY_EXISTS) {
                    m_resultCode = kRemoteFolderFailed;
                    Fail(L"Failed to create remote temp path", folderError);
                }
            }
        }

        // 7. The program, as KYR.exe.
        const std::wstring remoteProgram = folder + kRemoteProgramName;
        WriteLog(InformationLog, L"Copying %s to %s", localProgramPath.c_str(), remoteProgram.c_str());
        // An old copy is removed first; a delete failure other than "not found" is only logged,
        // and the copy then decides.
        const DWORD deleteError = transport.DeleteFile(remoteProgram);
        if (deleteError != 0 && deleteError != ERROR_FILE_NOT_FOUND && deleteError != ERROR_PATH_NOT_FOUND) {
            WriteLog(ErrorLog, L"Failed to delete file %s ; Error Code=%u", remoteProgram.c_str(),
                     static_cast<unsigned>(deleteError));
        }
        const DWORD copyError = transport.CopyFile(localProgramPath, remoteProgram);
        if (copyError != 0) {
            WriteLog(ErrorLog, L"Failed to copy %s to %s Error Code=%u", localProgramPath.c_str(), remoteProgram.c_str(),
                     static_cast<unsigned>(copyError));
            m_resultCode = kRemoteCopyFailed;
            Fail(Format(L"Failed to copy %s to %s", localProgramPath.c_str(), remoteProgram.c_str()), copyError);
        }

        // 8, 9. The command line and a fresh progress file.
        const std::wstring resultName = FileNameOf(localResultPath);
        m_commandLine = Format(L"\"%s%s\" %s", folder.c_str(), kRemoteProgramName,
                               BuildRemoteArguments(config, folder, resultName).c_str());
        const std::wstring progressPath = folder + kRemoteProgressFileName;
        WriteLog(InformationLog, L"Remote progress path is %s", progressPath.c_str());
        // A stale progress file would be read as this run's status; a failed delete is ignored.
        transport.DeleteFile(progressPath);

        // 10. Start it.
        WriteLog(InformationLog, L"Launching executable %s", m_commandLine.c_str());
        if (!transport.CreateProcess(m_commandLine)) {
            m_resultCode = kRemoteStartFailed;
            Fail(Format(L"Failed to launch executable with command line %s", m_commandLine.c_str()), 0);
        }

        // 11. Follow its progress until it ends or its KYR.exe has gone.
        CRemoteKYRProgressManager progress(progressPath);
        Wait(m_timings.firstWait);
        for (;;) {
            // Up to five polls per round; the process list is checked only between rounds, so a
            // vanished KYR.exe is noticed after about five poll waits.
            for (int pass = 0; pass < 5; ++pass) {
                if (StopRequested()) {
                    WriteLog(InformationLog, L"Terminating remote process");
                    // The client is ended when it runs; otherwise KYR.exe itself.
                    if (RemoteProcessId(transport, kRemoteClientName) != 0) {
                        TerminateRemote(transport, kRemoteClientName);
                    } else {
                        TerminateRemote(transport, kRemoteProgramName);
                    }
                    ::Sleep(200);  // the ended process leaves the list
                    // After a cancel the outer check finds the process gone and leaves; if it is
                    // still listed, the next round terminates it again.
                    break;
                }
                progress.PollProgress(StatusCallback());
                m_progressStatus = progress.ProgressStatus();
                if (IsEndStatus(m_progressStatus)) break;
                Wait(m_timings.pollWait);
            }
            if (IsEndStatus(m_progressStatus)) break;
            if (RemoteProcessId(transport, kRemoteProgramName) == 0) break;
        }

        // 12. The archive back.
        if (m_progressStatus != 5) {
            progress.PollProgress(StatusCallback());
            m_progressStatus = progress.ProgressStatus();
        }
        if (m_progressStatus == 5) {
            const std::wstring remoteResult = folder + resultName;
            ::DeleteFileW(localResultPath.c_str());
            const DWORD backError = transport.CopyFile(remoteResult, localResultPath);
            if (backError != 0) {
                WriteLog(ErrorLog, L"Failed to copy %s to %s Error Code=%u", remoteResult.c_str(),
                         localResultPath.c_str(), static_cast<unsigned>(backError));
                m_resultCode = kRemoteCopyBackFailed;
            } else {
                m_resultCode = kRemoteSucceeded;
            }
        } else {
            // Status 7 maps to the unreadable-progress code; every other non-success status maps
            // to run failed.
            m_resultCode = m_progressStatus == 7 ? kRemoteProgressUnreadable : kRemoteRunFailed;
        }
    } catch (const StepFailure& failure) {
        WriteLog(ErrorLog, L"Failed to launch remote KYR %s %d", failure.message.c_str(), static_cast<int>(failure.error));
    }
    return m_resultCode;
}

bool CRemoteKYR::Run() {
    m_pageAfter = 0;
    m_archivePath.clear();
    // An explicit request from SetRequest is taken once; otherwise the shared properties supply
    // it.
    RemoteKyrRequest request = m_request ? std::move(*m_request) : TakeRemoteKyrRequestFromSharedProperties();
    m_request.reset();
    const GeneralConfig& config = request.config ? *request.config : TheConfig();
    const std::wstring localResult = request.localResultPath.empty() ? DefaultArchivePath(config) : request.localResultPath;
    std::wstring program = request.localProgramPath;
    if (program.empty()) program = TheLaunchSettings().extractorPath;
    // The program falls back from the request to the launch settings' extractor path, then to this
    // module's own path.
    if (program.empty()) program = ModuleFilePath();

    std::unique_ptr<IRemoteTransport> transport;
    // The object's own factory wins over the shared default; with neither, or when a factory
    // yields nothing, the WMI transport is used.
    if (m_transportFactory) transport = m_transportFactory();
    else if (DefaultTransportFactory()) transport = DefaultTransportFactory()();
    if (!transport) transport = std::make_unique<CWmiRemoteTransport>();
    const int code = LaunchRemote(*transport, request.machine, request.login, request.password, config, localResult, program);
    // The connection closes and the password is wiped before any prompt on the waiting thread.
    transport->Disconnect();
    transport.reset();
    request.password.Wipe();
    WriteLog(InformationLog, L"Remote collection on %s ended with code %d", request.machine.c_str(), code);

    IBkProcessStatusCallback* status = StatusCallback();
    if (code == kRemoteSucceeded) {
        // The save-as offer, the question and the page state belong to the waiting side's thread
        // (the wizard's user-interface thread); this thread waits until it has handed over.
        RemoteArchiveRecord record;
        record.archivePath = localResult;
        record.config = &config;
        // The record lives on this stack; the pointer stays valid because this thread waits until
        // the waiting side has handed over.
        if (status) status->RunOnWaitingThread(kJobRemoteCollection, reinterpret_cast<LPARAM>(&record));
        // Without a status callback, or when the waiting side did not take the record, the
        // hand-over runs here instead.
        if (!record.handedOver) HandOverRemoteArchive(record, OwnerWindow());
        m_archivePath = record.outcome.archivePath;
        m_pageAfter = record.outcome.page;
        if (status) status->JobSucceeded();
    } else {
        if (status) status->JobFailed();
        // A code with no mapped string asks for resource 0.
        ReportTitle(GetResourceString(RemoteResultString(code)));
    }
    // Always true; success or failure reaches the caller through the status callback, the title,
    // the page and the archive path.
    return true;
}

void CRemoteKYR::Register() {
    // Each job of this kind gets a fresh CRemoteKYR from this creator.
    RegisterJobCreator(kJobRemoteCollection, []() -> CBkProcess* { return new CRemoteKYR; });
}

}  // namespace kyr
