/*
 * Starts the client and returns the process exit code. ClientMain limits DLL search, sets up the
 * log and parses the launch settings. It then either runs the UNC upload mode alone, or registers
 * the jobs and the default tool fetcher and runs MainSequence between starting and stopping the
 * directory listing. MainSequence initialises COM and runs StartupCore, which opens and publishes
 * the data store, loads the configuration, settles language, service request and delta script, and
 * loads the resources. It then holds a named event as single-instance guard, extracts the 64-bit
 * resolver when needed and runs one launcher.
 */
#include "app/startup.h"

#include <windows.h>
#include <objbase.h>

#include <clocale>
#include <memory>

#include "base/client_data_store.h"
#include "base/client_resources.h"
#include "base/general_config.h"
#include "base/job_requests.h"
#include "base/launch_settings.h"
#include "app/launchers.h"
#include "app/upload_archive_steps.h"
#include "base/log.h"
#include "base/user_prompt.h"
#include "base/work_folders.h"
#include "collect/delta_script.h"
#include "collect/directory_listing.h"
#include "app/local_kyr.h"
#include "net/https_tool_fetcher.h"
#include "net/self_update.h"
#include "net/service_request.h"
#include "net/upload.h"
#include "remote/remote_kyr.h"
#include "remote/unc_upload.h"
#include "win/com.h"
#include "win/dll_loader.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"
#include "win/wow64_process.h"

namespace kyr {

namespace {

// Start-up core: store, configuration, language, client resources. False stops start-up.
bool StartupCore(ClientDataStore& store) {
    WriteLog(InformationLog, L"Starting logged WebKYRClient");
    // COM security is set once for the whole process, after MainSequence's ScopedCoInit has
    // initialised COM; a failure is only logged and start-up goes on with default security.
    HRESULT hr = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) WriteLog(ErrorLog, L"Failed to initialize security context");

    LaunchSettings& settings = TheLaunchSettings();

    // Clients that were killed could not delete their unpacked stores (case scripts among them).
    RemoveStaleStoreFiles();
    // On failure StartupCore returns false, and MainSequence closes the store and publishes null
    // before exiting.
    if (!store.Open(settings.extractorPath, true)) {
        WriteLog(ErrorLog, L"Start-up stops: failed to open the client data store of %s",
                 settings.extractorPath.empty() ? L"the program file" : settings.extractorPath.c_str());
        return false;
    }
    PublishDataStore(&store);
    WriteLog(InformationLog, L"Client data store opened with %u entries", static_cast<unsigned>(store.Entries().size()));

    GeneralConfig& config = TheConfig();
    config.sourcePath = settings.extractorPath;
    config.processId = static_cast<uint32_t>(settings.processId);
    // The configuration reads store entries by name through this lambda, so the store must already
    // be open here.
    if (!config.Load(settings.extractorPath, [&store](const std::wstring& name) { return store.ReadText(name); })) {
        WriteLog(ErrorLog, L"Start-up stops: no configuration (generalconfig.xml) could be loaded");
        return false;
    }

    // A support page may have handed over a case number and a language through its cookie.
    if (config.BaseKYRExeType == 2) {
        std::wstring number, cookieLanguage;
        // Only a language the case carries: any other would leave the client without its texts.
        bool known = false;
        // The match ignores case; if the cookie can't be read or carries no language, known stays
        // false and defaultlanguage is left as loaded.
        if (ReadServiceRequestCookie(config, number, cookieLanguage) && !cookieLanguage.empty()) {
            for (const auto& offered : config.languages) known = known || EqualsNoCase(offered.reallanguage, cookieLanguage);
        }
        if (known) config.defaultlanguage = cookieLanguage;
    }
    // The service request is checked with the support host the configuration names.
    CheckServiceRequest(settings, AskSupportHostAboutServiceRequest);
    // A delta script the launcher brought along is used unless the support host says it expired.
    const std::wstring supportHost = SupportHost(config);
    DecideDeltaScript([&supportHost](const std::wstring& deltaId, DWORD& errorCode) {
        return CWebKYRClientHelper::IsDeltaScriptExpired(supportHost, kDeltaScriptExpiredPath, errorCode, deltaId);
    });

    WriteLog(InformationLog, L"Configuration loaded from %s", config.fromAppendedBlock ? L"the appended data block" : L"the client data store");
    // Read after the cookie step, which may have replaced defaultlanguage.
    std::wstring language = config.CurrentLanguage();
    config.SetLocaleFor(language);

    // The file name is the language plus a fixed suffix, for example "de" gives
    // "de_kyrclientres.xml"; without it the user is told and start-up stops.
    if (!TheResources().LoadResources(language + L"_kyrclientres.xml")) {
        UserPrompt().ShowMessage(L"Failed to read WebKYR Client resource", MB_ICONERROR, nullptr);
        return false;
    }
    return true;
}

// A function-local static so the name exists on first use and SetSingleInstanceNameForTesting can
// overwrite it beforehand.
std::wstring& SingleInstanceName() {
    static std::wstring name = L"Global\\WebKYRClient";
    return name;
}
}  // namespace

void SetSingleInstanceNameForTesting(const std::wstring& name) { SingleInstanceName() = name; }

int MainSequence() {
    ScopedCoInit com;
    if (!com.ok()) {
        WriteLog(ErrorLog, L"Failed to initialise COM, error 0x%08lX; start-up stops", static_cast<unsigned long>(com.hr()));
        // In wizard mode every exit code is kExitOk; other modes report kExitStartupFailed.
        return TheLaunchSettings().launchMode == kModeWizard ? kExitOk : kExitStartupFailed;
    }

    auto store = std::make_unique<ClientDataStore>();
    int exitCode = kExitOk;
    if (!StartupCore(*store)) {
        store->Close();
        PublishDataStore(nullptr);
        return TheLaunchSettings().launchMode == kModeWizard ? kExitOk : kExitStartupFailed;
    }

    // CreateEventW opens the existing event and sets ERROR_ALREADY_EXISTS when another instance
    // holds the name, so GetLastError must be read right after, before any other call can change
    // it.
    UniqueHandle instance(::CreateEventW(nullptr, TRUE, TRUE, SingleInstanceName().c_str()));
    bool alreadyRunning = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (instance) {
        // Handle inheritable, as a started child may need to see it.
        ::SetHandleInformation(instance.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    bool launcherRan = false;
    if (alreadyRunning) {
        // A second instance runs no launcher and exits with kExitAlreadyRunning, which wizard mode
        // turns into kExitOk.
        UserPrompt().ShowMessage(GetResourceString(245), MB_ICONERROR, nullptr);
        exitCode = kExitAlreadyRunning;
    } else {
        bool is64 = false;
        // If the system's bitness can't be determined, no launcher runs and the exit code is
        // kExitStartupFailed.
        if (!QueryWow64(is64)) {
            WriteLog(ErrorLog, L"CWin64Processor::IsOS64Bit failed in KYRRool KYRToolInternalMain function");
            exitCode = kExitStartupFailed;
        } else {
            bool resolverReady = true;
            if (is64) {
                // Only a 64-bit system needs the resolver program, extracted from the store to a
                // temporary file; if it can't be extracted, no launcher runs.
                std::optional<std::wstring> path = store->ExtractToTemp(L"Vd64BitResolver.exe");
                if (path) {
                    SetResolverProgramPath(*path);
                } else {
                    WriteLog(ErrorLog, L"Unablt to get Vd64BitResolver.exe process from VdKYRTool.exe extractor");
                    exitCode = kExitStartupFailed;
                    resolverReady = false;
                }
            }
            if (resolverReady) {
                std::unique_ptr<CLauncherBase> launcher;
                // The wizard gets the UI launcher; every other launch mode gets the command-line
                // launcher.
                if (TheLaunchSettings().launchMode == kModeWizard) {
                    launcher = std::make_unique<CUILauncher>();
                } else {
                    launcher = std::make_unique<CCommandLineLauncher>();
                }
                WriteLog(InformationLog, L"Launch mode %d", TheLaunchSettings().launchMode);
                launcher->Run();
                exitCode = launcher->ExitCode();
                launcherRan = true;
            }
        }
    }
    // When the launcher ran, the store is closed and unpublished while the single-instance event
    // is still held.
    if (launcherRan) {
        store->Close();
        PublishDataStore(nullptr);
    }
    instance.reset();
    if (!launcherRan) {
        // The failure paths end with the event; the store is released with the process.
        store->Close();
        PublishDataStore(nullptr);
    }
    return TheLaunchSettings().launchMode == kModeWizard ? kExitOk : exitCode;
}

int ClientMain() {
    // Before anything can load a DLL by name: the program's own folder (a Downloads folder) and
    // the current folder are never searched.
    const DWORD dllSearchError = RestrictDllSearchToSystemFolder();
    SetLogFileName(L"WebKYRClient.log");
    SetLogMask(kNormalLogMask);
    if (dllSearchError != ERROR_SUCCESS) {
        WriteLog(WarningLog, L"DLL search not limited to the system folder: %s", Win32ErrorText(dllSearchError).c_str());
    }

    PrepareDeltaScript();
    // Parsed after PrepareDeltaScript and before anything reads TheLaunchSettings.
    TheLaunchSettings() = ParseLaunchSettings(::GetCommandLineW());
    int exitCode = kExitOk;
    // Upload mode runs only RunUncUploadMode: no job registration, no directory listing and no
    // MainSequence.
    if (TheLaunchSettings().uploadMode) {
        exitCode = RunUncUploadMode();
    } else {
        CLocalKYR::Register();
        CRemoteKYR::Register();
        SetUploadArchiveSteps(ResultArchiveSteps());
        // Static, so the fetcher whose address SetDefaultToolFetcher keeps lives until the process
        // ends.
        static CHttpsToolFetcher httpsToolFetcher;
        SetDefaultToolFetcher(&httpsToolFetcher);
        RegisterUploadJobs();
        SetCleanupBeforeLauncherUpdateExit(RemoveDeltaScriptFolder);
        RegisterSelfUpdateJob();
        StartDirectoryListing();
        exitCode = MainSequence();
        StopDirectoryListing();
    }
    // Runs after both modes, so the delta script folder is removed whichever path was taken.
    RemoveDeltaScriptFolder();
    return exitCode;
}

}  // namespace kyr
