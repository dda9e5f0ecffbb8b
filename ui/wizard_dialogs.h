#pragma once
// The dialogs the wizard opens that live beside it: the About box (100), the beta agreement (117),
// the pull-data prompt (118), the event-log settings (119), the sanitize list (338) and the custom
// sanitization settings (1003). The wizard calls them only through this table, so that the
// program connects the real dialogs at start and tests connect stand-ins. An empty entry does
// nothing and answers "cancel".
#include <windows.h>

#include <functional>

namespace kyr {

// The four event-log values of the configuration, edited by dialog 119.
struct EventLogSettings {
    int applogdays = -1;
    int syslogdays = -1;
    int securitylogs = -1;
    int useproductdefaults = 1;
};

// What the pull-data prompt ended with.
enum PullDataResult : int {
    kPullDataCancelled = 0,
    kPullDataDone = 1,     // case data pulled, or a generic run chosen
    kPullDataSkipped = 2,  // skipped: the run mode became 1
};

struct WizardDialogs {
    std::function<void(HWND owner)> about;
    // IDOK when the user agreed.
    std::function<INT_PTR(HWND owner)> betaAgreement;
    std::function<PullDataResult(HWND owner)> pullDataPrompt;
    // True (and settings changed) when the dialog was closed with OK.
    std::function<bool(HWND owner, EventLogSettings& settings)> eventLogSettings;
    std::function<void(HWND owner)> sanitizeList;
    std::function<void(HWND owner)> customSanitization;
};

// The process-wide table; fill it before the wizard opens.
WizardDialogs& TheWizardDialogs();

// Calls with the empty-entry answers.
void ShowAboutBox(HWND owner);
INT_PTR ShowBetaAgreement(HWND owner);
PullDataResult ShowPullDataPrompt(HWND owner);
bool ShowEventLogSettings(HWND owner, EventLogSettings& settings);
void ShowSanitizeList(HWND owner);
void ShowCustomSanitization(HWND owner);

}  // namespace kyr
