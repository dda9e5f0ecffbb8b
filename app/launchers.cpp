/*
 * Runs the client either through a wizard handed in at start-up or from the command line. The
 * command-line launcher picks where its output goes: the caller's redirected pipe or file, a
 * console of its own, or the inherited handle. It prints help, product lists and run progress
 * through that output. For a collection it builds a copy of the loaded configuration from the
 * launch settings, posts it as the local run request, starts the local collection job and waits on
 * the job's thread, pumping messages and watching a named cancel event. Run checks the product
 * names and custom expressions first, and turns a bad command line into message mode with its own
 * exit code.
 */
#include "app/launchers.h"

#include "base/client_resources.h"
#include "base/general_config.h"
#include "base/job_requests.h"
#include "base/launch_settings.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "remote/remote_progress.h"
#include "remote/unc_upload.h"
#include "result/custom_sanitization.h"
#include "win/fs.h"
#include "win/unique_handle.h"

#include <memory>
#include "win/text.h"

namespace kyr {

namespace {
// Shown in place of the wizard when the program was built without one.
constexpr uint32_t kResWizardUnavailable = 900;
// Empty until SetWizardRunner is called; while empty, CUILauncher::Run shows the unavailable
// message instead of a wizard.
std::function<void()> g_wizardRunner;
}  // namespace

// A later call replaces the earlier runner, so the runner in place when Run is called is the one
// used.
void SetWizardRunner(std::function<void()> runner) { g_wizardRunner = std::move(runner); }

void CUILauncher::Run() {
    // The runner is called synchronously and Run returns when it does; neither path changes
    // m_exitCode, so the wizard launcher always reports kExitOk.
    if (g_wizardRunner) {
        g_wizardRunner();
        return;
    }
    std::wstring text = GetResourceString(kResWizardUnavailable);
    WriteLog(WarningLog, L"The wizard is not available in this build");
    UserPrompt().ShowMessage(text, MB_ICONINFORMATION, nullptr);
}

// The console is freed only when OpenConsole allocated it; handles taken from the caller are never
// closed here.
CCommandLineLauncher::~CCommandLineLauncher() {
    if (m_consoleAllocated) ::FreeConsole();
}

void CCommandLineLauncher::OpenConsole() {
    // Output that the caller already redirected (a pipe or a file) is used as it is, so that
    // scripts can read what the client prints; otherwise the client opens a console of its own.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    // A null or invalid output handle counts as FILE_TYPE_UNKNOWN, so it falls through to
    // AllocConsole.
    DWORD type = (out && out != INVALID_HANDLE_VALUE) ? ::GetFileType(out) : FILE_TYPE_UNKNOWN;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) {
        m_out = out;
        m_in = (in && in != INVALID_HANDLE_VALUE) ? in : nullptr;
    } else if (::AllocConsole()) {
        m_consoleAllocated = true;
        // After AllocConsole the standard handles refer to the new console, so they are read again
        // rather than reusing the old values.
        m_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        m_in = ::GetStdHandle(STD_INPUT_HANDLE);
    } else if (out && out != INVALID_HANDLE_VALUE) {
        // AllocConsole fails when the process already has a console, for example when started from
        // a command prompt, and the inherited output is then used.
        m_out = out;
        m_in = (in && in != INVALID_HANDLE_VALUE) ? in : nullptr;
    }
    // Only a console this process allocated gets the title; the caller's own window keeps its
    // title.
    if (m_consoleAllocated) ::SetConsoleTitleW(GetResourceString(225).c_str());
    WriteLog(InformationLog, L"Console output: %s (standard output type %lu)",
             m_consoleAllocated ? L"a console of its own" : (m_out ? L"the caller's standard output" : L"none"), type);
}

void CCommandLineLauncher::Print(const std::wstring& text) {
    // Silent runs never call OpenConsole, so m_out stays null and every Print is dropped.
    if (!m_out || m_out == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    DWORD written = 0;
    // GetConsoleMode succeeds only on a console handle, which takes UTF-16 directly; anything else
    // gets UTF-8 bytes.
    if (::GetConsoleMode(m_out, &mode)) {
        ::WriteConsoleW(m_out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    } else {
        // Redirected output reads best as UTF-8 with CR LF line ends.
        std::wstring crlf;
        for (wchar_t c : text) {
            // A CR is added only before a bare LF, so "a\nb\r\n" becomes "a\r\nb\r\n" and the
            // existing CR LF is not doubled.
            if (c == L'\n' && (crlf.empty() || crlf.back() != L'\r')) crlf += L'\r';
            crlf += c;
        }
        std::string bytes = WideToUtf8(crlf);
        ::WriteFile(m_out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
}

// The LF added here becomes CR LF in Print when output is redirected.
void CCommandLineLauncher::PrintLine(const std::wstring& text) { Print(text + L"\n"); }

// As the job's status callback, each non-empty title becomes a printed line; the call always
// returns true.
bool CCommandLineLauncher::SetTitle(const std::wstring& text) {
    if (!text.empty()) PrintLine(text);
    return true;
}

bool CCommandLineLauncher::SetDetailText(const std::wstring& text) {
    if (!text.empty()) PrintLine(text);
    return true;
}

// Resource 223 is a format string filled with the tool version; resource 358 follows on its own
// line.
void CCommandLineLauncher::PrintBanner() {
    PrintLine(Format(GetResourceString(223).c_str(), TheConfig().kyrtoolversion.c_str()));
    PrintLine(GetResourceString(358));
}

void CCommandLineLauncher::ShowHelp() {
    PrintBanner();
    PrintLine(L"");
    // Entries are separated by '$', and the first '#' in an entry splits option from description
    // with a tab, so "/a#Does A$/b" prints "/a\tDoes A" and then "/b".
    std::wstring help = GetResourceString(227);
    size_t start = 0;
    // The bound includes help.size() so that text ending in '$' takes one more, empty pass, which
    // prints nothing and then ends at the npos check.
    while (start <= help.size()) {
        size_t dollar = help.find(L'$', start);
        std::wstring entry = help.substr(start, dollar == std::wstring::npos ? std::wstring::npos : dollar - start);
        // Empty entries, as between "$$", are skipped rather than printed as blank lines.
        if (!entry.empty()) {
            size_t hash = entry.find(L'#');
            if (hash == std::wstring::npos) {
                PrintLine(entry);
            } else {
                PrintLine(entry.substr(0, hash) + L"\t" + entry.substr(hash + 1));
            }
        }
        if (dollar == std::wstring::npos) break;
        start = dollar + 1;
    }
}

void CCommandLineLauncher::ListProducts() {
    PrintBanner();
    PrintLine(GetResourceString(224));
    PrintLine(L"");
    // Names come from the loaded configuration in its order, one per line.
    for (const auto& product : TheConfig().products) PrintLine(product.name);
}

void CCommandLineLauncher::CollectAndDeliver() {
    LaunchSettings& settings = TheLaunchSettings();

    // The run works on a copy; the process-wide configuration stays as loaded.
    auto copy = std::make_unique<GeneralConfig>(TheConfig());
    for (auto& product : copy->products) {
        for (const auto& name : settings.products) {
            // Names are matched without case and mark the product with techsupport 2; a name
            // matching no product is ignored here, as Run has already refused unknown names.
            if (EqualsNoCase(product.name, name)) product.techsupport = 2;
        }
    }
    if (settings.logsGiven) {
        // The three log settings are taken in the order application, system, security.
        copy->applogdays = settings.logDays[0];
        copy->syslogdays = settings.logDays[1];
        copy->securitylogs = settings.logDays[2];
        copy->useproductdefaults = 0;
    } else {
        copy->useproductdefaults = 1;
    }
    // Products are collected by detection when detection was asked for or when no product list was
    // given.
    copy->CollectForDetectedProducts = (settings.detected || !settings.productsGiven) ? 1 : 0;
    copy->collectionType = settings.collectionType;
    // Without /sr the case keeps its own identifier rather than losing it to an empty one.
    if (!settings.serviceRequest.empty()) copy->caseid = settings.serviceRequest;
    copy->sanitize = static_cast<uint32_t>(settings.sanitize);
    copy->customSanitizationOption = settings.customSanitizationOption;
    copy->customSanitizationText = settings.customSanitizationText;

    // The job kind is published before JobForKind so the job created sees it.
    SharedProperty(kPropJobKind).number = kJobLocalCollection;
    CBkProcess* job = JobForKind(kJobLocalCollection);
    // Without a job nothing is posted, so there is no run request to withdraw.
    if (!job) {
        WriteLog(ErrorLog, L"No local collection job is available");
        m_exitCode = kExitRunFailed;
        return;
    }
    // A run started by a remote controller reports to a progress file beside the extractor (this
    // program when there is none), where the controller reads it through the share.
    std::unique_ptr<CRemoteKYRProgressManager> remoteProgress;
    if (copy->collectionType == 1) {
        const std::wstring source = settings.extractorPath.empty() ? ModuleFilePath() : settings.extractorPath;
        // The progress file sits in the folder of the extractor path; with no backslash in the
        // path, find_last_of gives npos, npos + 1 is 0, and the file name stands alone.
        const std::wstring progressPath = source.substr(0, source.find_last_of(L'\\') + 1) + kRemoteProgressFileName;
        ::DeleteFileW(progressPath.c_str());
        remoteProgress = std::make_unique<CRemoteKYRProgressManager>(progressPath);
        remoteProgress->HoldEndRecord();
        // With the progress file as callback, this launcher prints none of the run's progress.
        job->SetStatusCallback(remoteProgress.get());
        WriteLog(InformationLog, L"Progress goes to %s", progressPath.c_str());
    } else {
        job->SetStatusCallback(this);
    }

    // With 2 the job moves the archive to the save path and posts an upload request; with 1 it
    // keeps no copy and uploads from the command line after a validated service request.
    copy->savewithoutprompt = 2;
    copy->uploadwithoutprompt = 2;
    // The archive of a run for a remote controller stays at the /save path: the controller copies
    // it back and offers the upload from there.
    if (settings.serviceRequestChecked && !remoteProgress) {
        copy->savewithoutprompt = 1;
        copy->uploadwithoutprompt = 1;
        copy->serviceRequestValidated = true;
    }
    copy->savePath = settings.savePath;
    // The request passes the copy's address; the job reads it while this method waits below, and
    // it is withdrawn before the copy is destroyed.
    PostLocalRunRequest(LocalRunRequest{copy.get(), settings.savePath});

    if (!job->Start()) {
        WriteLog(ErrorLog, L"The local collection could not be started");
        // The progress file is closed as failed, and the callback cleared, before the progress
        // manager is destroyed at return.
        if (remoteProgress) {
            remoteProgress->Finish(false);
            job->SetStatusCallback(nullptr);
        }
        WithdrawLocalRunConfig();
        m_exitCode = kExitRunFailed;
        return;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Manual-reset, initially unset and inheritable; if creation fails the handle is empty and
    // only the job thread is waited for.
    UniqueHandle cancelEvent(::CreateEventW(&inheritable, TRUE, FALSE, L"Global\\NXOKYR_CANCELEVENT"));

    // Keep window messages flowing while the job runs; another process may set the event.
    for (;;) {
        MSG message;
        bool quit = false;
        // WM_QUIT only ends this drain; the loop goes on waiting for the job thread.
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = true;
                break;
            }
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        (void)quit;
        HANDLE waits[2] = {job->ThreadHandle(), cancelEvent.get()};
        DWORD count = cancelEvent ? 2 : 1;
        // It returns WAIT_OBJECT_0 when the job thread ends, WAIT_OBJECT_0 + 1 when the event is
        // set, and WAIT_OBJECT_0 + count on new input, which only loops back to pump messages.
        DWORD woke = ::MsgWaitForMultipleObjects(count, waits, FALSE, INFINITE, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_OBJECT_0 + 1 && count == 2) {
            WriteLog(InformationLog, L"Cancel requested through the cancel event");
            // The event is reset so that one signal asks for one stop; the loop keeps waiting
            // until the stopped job's thread ends.
            job->RequestStop();
            ::ResetEvent(cancelEvent.get());
        }
        // When the wait itself fails, the launcher blocks on the job thread alone so the copy is
        // never withdrawn under a running job.
        if (woke == WAIT_FAILED) {
            ::WaitForSingleObject(job->ThreadHandle(), INFINITE);
            break;
        }
    }
    if (!job->Succeeded()) m_exitCode = kExitRunFailed;
    if (remoteProgress) {
        remoteProgress->Finish(job->Succeeded());
        job->SetStatusCallback(nullptr);
    }
    cancelEvent.reset();
    // Withdrawn only after the job thread has ended, as the job reads the configuration until
    // then.
    WithdrawLocalRunConfig();
}

void CCommandLineLauncher::WaitForEnter() {
    if (!m_in) return;
    wchar_t c = 0;
    DWORD read = 0;
    DWORD mode = 0;
    // A console read with line input on returns after Enter; redirected input reads a single byte
    // and returns at once at end of file.
    if (::GetConsoleMode(m_in, &mode)) {
        ::ReadConsoleW(m_in, &c, 1, &read, nullptr);
    } else {
        char byte = 0;
        ::ReadFile(m_in, &byte, 1, &read, nullptr);
    }
}

void CCommandLineLauncher::Run() {
    LaunchSettings& settings = TheLaunchSettings();
    // Upload mode skips the console, the checks and the final prompt entirely.
    if (settings.uploadMode) {
        m_exitCode = RunUncUploadMode();
        return;
    }
    if (!settings.silent) OpenConsole();

    if (settings.productsGiven) {
        // An empty list counts as invalid; with products "A" and "Z" and only "A" configured, "Z"
        // is not known, so valid becomes false.
        bool valid = !settings.products.empty();
        for (const auto& name : settings.products) {
            bool known = false;
            for (const auto& product : TheConfig().products) known = known || EqualsNoCase(product.name, name);
            valid = valid && known;
        }
        if (!valid) {
            settings.launchMode = kModeMessage;
            settings.messageCode = kMsgProdsInvalid;
        }
    }

    // Custom expressions are compiled before a run starts: a list that does not compile is refused
    // here, rather than after a whole collection that then cannot be sanitized.
    std::wstring csanitizeReason;
    // Only a collection with a custom option set is checked; help and list modes pass through
    // unchecked.
    if (settings.launchMode == kModeCollect && settings.customSanitizationOption != 0) {
        CustomExpressionError error = CustomExpressionError::kNone;
        if (!CCustomSanitization().Load(settings.customSanitizationOption, settings.customSanitizationText, &error)) {
            settings.launchMode = kModeMessage;
            settings.messageCode = kMsgCsanitizeInvalid;
            csanitizeReason = CustomExpressionMessage(error);
        }
    }

    switch (settings.launchMode) {
        case kModeHelp: ShowHelp(); break;
        case kModeListProducts: ListProducts(); break;
        case kModeCollect: CollectAndDeliver(); break;
        case kModeMessage:
            PrintLine(GetResourceString(static_cast<uint32_t>(settings.messageCode)));
            if (!csanitizeReason.empty()) PrintLine(csanitizeReason);
            // Every message mode, not only the two set above, ends with the bad command line exit
            // code.
            m_exitCode = kExitBadCommandLine;
            break;
        default: break;
    }

    // Silent runs end without the prompt; m_in would be null for them anyway.
    if (!settings.silent) {
        PrintLine(L"");
        PrintLine(GetResourceString(226));
        WaitForEnter();
    }
}

}  // namespace kyr
