/*
 * Keeps one process-wide table of dialog callbacks. Each Show function calls its entry when the
 * entry is set and otherwise returns that entry's fallback answer. ConnectWizardDialogs fills
 * every entry with a lambda that opens the real dialog against the shared configuration.
 */
#include "ui/wizard_dialogs.h"

#include "base/general_config.h"
#include "ui/about_dialog.h"
#include "ui/beta_agreement_dialog.h"
#include "ui/custom_sanitize_dialog.h"
#include "ui/sanitize_list_dialog.h"

namespace kyr {

WizardDialogs& TheWizardDialogs() {
    // A function-local static, built on the first call and shared by the Show functions and
    // ConnectWizardDialogs.
    static WizardDialogs dialogs;
    return dialogs;
}

void ShowAboutBox(HWND owner) {
    if (TheWizardDialogs().about) TheWizardDialogs().about(owner);
}

INT_PTR ShowBetaAgreement(HWND owner) {
    return TheWizardDialogs().betaAgreement ? TheWizardDialogs().betaAgreement(owner) : IDCANCEL;
}

PullDataResult ShowPullDataPrompt(HWND owner) {
    return TheWizardDialogs().pullDataPrompt ? TheWizardDialogs().pullDataPrompt(owner) : kPullDataCancelled;
}

bool ShowEventLogSettings(HWND owner, EventLogSettings& settings) {
    return TheWizardDialogs().eventLogSettings ? TheWizardDialogs().eventLogSettings(owner, settings) : false;
}

void ShowSanitizeList(HWND owner) {
    if (TheWizardDialogs().sanitizeList) TheWizardDialogs().sanitizeList(owner);
}

void ShowCustomSanitization(HWND owner) {
    if (TheWizardDialogs().customSanitization) TheWizardDialogs().customSanitization(owner);
}

void ConnectWizardDialogs() {
    WizardDialogs& dialogs = TheWizardDialogs();
    dialogs.about = [](HWND owner) { ShowAboutDialog(owner, TheConfig()); };
    // The agreement dialog answers true or false, while the table's contract wants IDOK or
    // IDCANCEL.
    dialogs.betaAgreement = [](HWND owner) -> INT_PTR { return ShowBetaAgreementDialog(owner) ? IDOK : IDCANCEL; };
    dialogs.pullDataPrompt = [](HWND owner) { return static_cast<PullDataResult>(ShowPullDataPromptDialog(owner)); };
    // The dialog edits a copy of the configuration; the page takes the four values over on OK.
    dialogs.eventLogSettings = [](HWND owner, EventLogSettings& settings) {
        GeneralConfig edited = TheConfig();
        // Writing the page's values into the copy first makes the dialog open on them; on cancel,
        // settings stays as it was.
        settings.StoreIn(edited);
        if (!ShowEventLogConfigDialog(owner, edited)) return false;
        settings = EventLogSettings::From(edited);
        return true;
    };
    dialogs.sanitizeList = [](HWND owner) { ShowSanitizeListDialog(owner, TheConfig()); };
    dialogs.customSanitization = [](HWND owner) { ShowCustomSanitizeDialog(owner, TheConfig()); };
}

}  // namespace kyr
