// Every dialog takes its caption and its labels from the client resources, so the demo case's
// German resources give German dialogs, and every text fits its control in both languages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/admin_folder.h"
#include "base/client_resources.h"
#include "base/general_config.h"
#include "dialog_driver.h"
#include "ui/about_dialog.h"
#include "ui/beta_agreement_dialog.h"
#include "ui/custom_sanitize_dialog.h"
#include "ui/dialog_ids.h"
#include "ui/event_log_config_dialog.h"
#include "ui/pull_data_prompt_dialog.h"
#include "ui/sanitize_list_dialog.h"
#include "win/text.h"

namespace kyr::test {
namespace {

// Describes one dialog under test. The caption check looks up the caption's resource string by
// templateId, `open` shows the dialog with the shared config, and ownTexts skips the comparison
// with the resources.
struct DialogCase {
    const char* name;
    int templateId;
    std::function<void(GeneralConfig&)> open;
    bool ownTexts = false;  // keeps its template's texts in every language
};

// Custom sanitization is the only dialog with ownTexts, so its texts are checked only for fit.
const DialogCase kDialogs[] = {
    {"about", IDD_ABOUT, [](GeneralConfig& config) { ShowAboutDialog(nullptr, config); }},
    {"beta agreement", IDD_BETA_AGREEMENT, [](GeneralConfig&) { ShowBetaAgreementDialog(nullptr); }},
    {"pull-data prompt", IDD_PULL_DATA_PROMPT, [](GeneralConfig&) { ShowPullDataPromptDialog(nullptr); }},
    {"event-log settings", IDD_EVENT_LOG_CONFIG, [](GeneralConfig& config) { ShowEventLogConfigDialog(nullptr, config); }},
    {"sanitize list", IDD_SANITIZE_LIST, [](GeneralConfig& config) { ShowSanitizeListDialog(nullptr, config); }},
    {"custom sanitization", IDD_CUSTOM_SANITIZE, [](GeneralConfig& config) { ShowCustomSanitizeDialog(nullptr, config); }, true},
};

// Holds the result for one dialog: how many labels were compared, and an "id: shown text" entry
// for each one that differs.
struct LabelCheck {
    HWND dialog;
    int checked = 0;
    std::vector<std::wstring> wrong;
};

// Compares a control only when it is a Button or Static, has a nonzero id and has a nonempty
// resource string for that id. The pull-progress text is excluded. Controls that are skipped are
// not counted.
BOOL CALLBACK CompareLabel(HWND control, LPARAM param) {
    auto* check = reinterpret_cast<LabelCheck*>(param);
    wchar_t className[16] = {};
    ::GetClassNameW(control, className, 16);
    if (::lstrcmpiW(className, L"Button") != 0 && ::lstrcmpiW(className, L"Static") != 0) return TRUE;
    const int id = ::GetDlgCtrlID(control);
    // Control ids double as string ids and are narrowed to 16 bits for the lookup.
    const std::wstring expected = GetResourceString(static_cast<uint16_t>(id));
    if (id == 0 || expected.empty() || id == IDC_PULL_PROGRESS_TEXT) return TRUE;
    ++check->checked;
    wchar_t text[1024] = {};
    ::GetWindowTextW(control, text, 1024);
    if (expected != text) check->wrong.push_back(std::to_wstring(id) + L": " + text);
    return TRUE;
}

class DialogTextsTest : public ::testing::TestWithParam<const wchar_t*> {
protected:
    // Loads the parameter language and points the persisted config folder at the test's temporary
    // folder. It also installs the fixed security reader for that folder.
    void SetUp() override {
        LoadDemoResources(GetParam());
        SetPersistedConfigFolderForTesting(m_folder.Path());
        AnswerFoldersAsAdminOnly();
    }
    // Undoes each part of SetUp, so the next test sees English, the default folder and no reader.
    void TearDown() override {
        LoadDemoResources(L"English");
        SetPersistedConfigFolderForTesting({});
        SetFolderSecurityReaderForTesting(nullptr);
    }
    TempFolder m_folder;
    ScopedRecordingPrompt m_prompt;
};

TEST_P(DialogTextsTest, CaptionsAndLabelsComeFromTheResourcesAndFit) {
    for (const DialogCase& dialogCase : kDialogs) {
        SCOPED_TRACE(dialogCase.name);
        // A fresh config for each dialog, filled with sample values so the dialogs show text of
        // realistic length for the fit check.
        GeneralConfig config;
        config.kyrtoolversion = L"5.2.0.118";
        config.caseid = L"4-1234567";
        config.latestextractorid = 20261213;
        config.createdon = L"12/13/2026 08:00:00";
        config.applogdays = 7;
        config.securitylogs = 0;
        config.useproductdefaults = 0;
        config.domainends = L".corp.example,.lab.local";
        config.KYRExeType = 2;
        DriveModal([&] { dialogCase.open(config); },
                   [&](HWND dialog) {
                       if (!dialogCase.ownTexts) {
                           EXPECT_EQ(Caption(dialog), GetResourceString(dialogCase.templateId));
                           LabelCheck check;
                           check.dialog = dialog;
                           ::EnumChildWindows(dialog, &CompareLabel, reinterpret_cast<LPARAM>(&check));
                           // At least two labels must have been compared, so a dialog whose ids no
                           // longer match any resource cannot pass with nothing checked.
                           EXPECT_GE(check.checked, 2);
                           // Only the first mismatch is printed.
                           EXPECT_TRUE(check.wrong.empty()) << WideToUtf8(check.wrong.empty() ? L"" : check.wrong[0]);
                       }
                       const auto clipped = ClippedTexts(dialog);
                       EXPECT_TRUE(clipped.empty()) << WideToUtf8(clipped.empty() ? L"" : clipped[0]);
                       ::SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                   });
    }
}

// Runs the test once for each demo language.
INSTANTIATE_TEST_SUITE_P(Languages, DialogTextsTest, ::testing::Values(L"English", L"German"));

// Shows that loading resources really changes dialog texts: the event-log dialog's caption and
// Cancel button come out in German.
TEST(DialogTexts, GermanResourcesGiveGermanDialogs) {
    LoadDemoResources(L"German");
    GeneralConfig config;
    DriveModal([&] { ShowEventLogConfigDialog(nullptr, config); },
               [](HWND dialog) {
                   EXPECT_EQ(Caption(dialog), L"Einstellungen der Ereignisprotokolle");
                   EXPECT_EQ(Text(dialog, IDCANCEL), L"Abbrechen");
                   ::SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
               });
    // Puts English back, since this test has no fixture to do it.
    LoadDemoResources(L"English");
}

// With an empty resource set, the custom dialog still shows the same template texts it keeps under
// German.
TEST(DialogTexts, WithoutResourcesTheCustomSanitizationDialogKeepsItsOwnTexts) {
    TheResources().LoadFromText(L"<application><resources/></application>");
    GeneralConfig config;
    DriveModal([&] { ShowCustomSanitizeDialog(nullptr, config); },
               [](HWND dialog) {
                   EXPECT_EQ(Caption(dialog), L"Custom Sanitization Settings");
                   EXPECT_EQ(Text(dialog, IDC_CSAN_INTRO), L"Please provide regular expression in Boost Perl syntax");
                   EXPECT_EQ(Text(dialog, IDC_CSAN_LIST_OPTION), L"Enter regular expression (Comma separated)");
                   EXPECT_EQ(Text(dialog, IDC_CSAN_FILE_OPTION), L"Choose regular expression file path");
                   EXPECT_EQ(Text(dialog, IDC_CSAN_BROWSE), L"Browse");
                   EXPECT_EQ(Text(dialog, IDC_CSAN_SAVE), L"Save");
                   EXPECT_EQ(Text(dialog, IDCANCEL), L"Cancel");
                   ::SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
               });
    LoadDemoResources(L"English");
}

}  // namespace
}  // namespace kyr::test
