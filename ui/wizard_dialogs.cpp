#include "ui/wizard_dialogs.h"

namespace kyr {

WizardDialogs& TheWizardDialogs() {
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

}  // namespace kyr
