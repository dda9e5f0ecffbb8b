#pragma once
// The command line: one process-wide settings record and the launch mode derived from it.
#include <functional>
#include <string>
#include <vector>

namespace kyr {

enum LaunchMode : int {
    kModeWizard = 0,
    kModeHelp = 1,
    kModeListProducts = 2,
    kModeCollect = 3,
    kModeMessage = 4,
    kModeUncUpload = 5,
};

// Message codes of the client resources that a bad command line leaves in the settings.
enum LaunchMessage : int {
    kMsgSrMissing = 297,
    kMsgSaveMissing = 304,
    kMsgLogsRange = 305,
    kMsgLogsCount = 306,
    kMsgProdsInvalid = 307,
    kMsgCsanitizeInvalid = 348,
    kMsgUnknownOption = 357,
    kMsgSrRejectedZero = 359,
    kMsgSrRejected = 360,
};

struct LaunchSettings {
    static const wchar_t* const kOptionNames[16];

    int launchMode = kModeWizard;
    int messageCode = 0;
    bool productsGiven = false;
    bool detected = false;
    bool silent = false;
    bool logsGiven = false;
    std::wstring serviceRequest;
    int collectionType = 0;
    std::vector<std::wstring> products;
    std::wstring customSanitizationText;
    int customSanitizationOption = 0;
    std::wstring savePath;
    int logDays[3] = {0, 0, 0};  // Application, System, Security
    std::vector<std::wstring> args;
    std::wstring extractorPath;
    int processId = 0;
    int waitValue = 0;
    int sanitize = 0;
    bool uploadMode = false;
    bool serviceRequestChecked = false;
};

LaunchSettings& TheLaunchSettings();

// Result of asking the support server about a service-request number: accepted, or the
// server's report (0 or another value) on rejection.
// A checker that cannot ask yet (the configuration naming the server is not loaded) defers: the
// settings are left as they are and the number is not marked as checked.
struct ServiceRequestVerdict {
    bool accepted = false;
    int report = -1;
    bool deferred = false;
};
using ServiceRequestChecker = std::function<ServiceRequestVerdict(const std::wstring& serviceRequest)>;
// The server exchange plugs in here; until it does, every number is rejected.
void SetServiceRequestChecker(ServiceRequestChecker checker);

// Fills the settings from the process command line (CommandLineToArgvW of GetCommandLineW).
void ParseCommandLine();
// The same from a given command line; used by the process-wide parse and by tests.
void ParseCommandLine(LaunchSettings& settings, const std::wstring& commandLine);

}  // namespace kyr
