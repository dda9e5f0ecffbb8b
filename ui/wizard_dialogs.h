#pragma once
// The dialogs the wizard opens that live beside it: the About box (100), the beta agreement (117),
// the pull-data prompt (118), the event-log settings (119), the sanitize list (338) and the custom
// sanitization settings (1003). The wizard calls them only through this table, so that the
// program connects the real dialogs at start and tests connect stand-ins. An empty entry does
// nothing and answers "cancel".
#include <windows.h>

#include <functional>

#include "ui/event_log_config_dialog.h"
#include "ui/pull_data_prompt_dialog.h"

namespace kyr {

// The pull-data prompt ends with kPullDataDone or kPullDataSkipped; an empty entry answers
// kPullDataCancelled.
using PullDataResult = PullDataPromptResult;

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

// Fills the table with the real dialogs; the program does this before the wizard opens.
void ConnectWizardDialogs();

// Calls with the empty-entry answers.
void ShowAboutBox(HWND owner);
INT_PTR ShowBetaAgreement(HWND owner);
PullDataResult ShowPullDataPrompt(HWND owner);
bool ShowEventLogSettings(HWND owner, EventLogSettings& settings);
void ShowSanitizeList(HWND owner);
void ShowCustomSanitization(HWND owner);

}  // namespace kyr
