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
    // Left by the parse for CheckServiceRequest: an /sr number waits for its check; an unknown
    // option was given (it wins over what the check decides).
    bool serviceRequestPending = false;
    bool unknownOption = false;
};

LaunchSettings& TheLaunchSettings();

// Reads a command line (argument 0 is the program) into new settings: the launch mode, the
// message code of a bad command line, and every value. Asks nobody: an /sr number is left
// pending for CheckServiceRequest.
LaunchSettings ParseLaunchSettings(const std::wstring& commandLine);

// The support server's answer about a service-request number: accepted, or its report (0 or
// another value) on rejection.
struct ServiceRequestVerdict {
    bool accepted = false;
    int report = -1;
};
using ServiceRequestChecker = std::function<ServiceRequestVerdict(const std::wstring& serviceRequest)>;

// Asks checker about the pending /sr number of settings, once the configuration naming the
// server is loaded; a rejected number (or one that cannot be asked about, without checker)
// turns the launch into its message. Nothing happens when no number is pending.
void CheckServiceRequest(LaunchSettings& settings, const ServiceRequestChecker& checker);

}  // namespace kyr
