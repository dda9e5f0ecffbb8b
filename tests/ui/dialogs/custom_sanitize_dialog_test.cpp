// The custom sanitization settings: what opening shows, which option enables which field, the
// checks Save makes (the messages in the red line) and what it stores.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/general_config.h"
#include "dialog_driver.h"
#include "ui/custom_sanitize_dialog.h"
#include "ui/dialog_ids.h"
#include "win/text.h"

namespace kyr::test {
namespace {

// Each test starts with the English demo texts and gets its own temporary folder for rule files.
// It also gets an installed recording prompt, so a message box the dialog might raise is recorded
// instead of blocking.
class CustomSanitizeDialogTest : public ::testing::Test {
protected:
    void SetUp() override { LoadDemoResources(L"English"); }
    // Removes the open-file hook that the Browse test installs, so a later test's Browse does not
    // get that test's canned path.
    void TearDown() override { SetOpenFilePromptForTesting(nullptr); }

    // Writes `content` byte for byte (binary, so the "\r\n" line ends stay as given) into the
    // temporary folder and returns the full path; the file goes away with the fixture's folder.
    std::wstring WriteFile(const std::wstring& name, const std::string& content) {
        const std::wstring path = m_folder.Path() + name;
        std::ofstream(WideToUtf8(path), std::ios::binary) << content;
        return path;
    }

    TempFolder m_folder;
    ScopedRecordingPrompt m_prompt;
};

// Sets only the stored choice. As the cases show, option 0 is none, 1 is a rules file whose path
// is `text`, and 2 is a comma-separated expression list in `text`.
GeneralConfig WithChoice(int option, const std::wstring& text) {
    GeneralConfig config;
    config.customSanitizationOption = option;
    config.customSanitizationText = text;
    return config;
}

TEST_F(CustomSanitizeDialogTest, OpeningShowsTheCurrentChoice) {
    struct Case {
        const char* name;
        int option;
        const wchar_t* text;
        bool listChecked, fileChecked, listEnabled, fileEnabled;
        const wchar_t* listText;
        const wchar_t* fileText;
    };
    // Each row maps the stored option to the radios and fields: only the matching field is enabled
    // and filled, and Browse follows the file field. For example, option 1 with "C:\rules.txt"
    // checks the file radio, puts the path in the file field and leaves the list field empty.
    const Case cases[] = {
        {"none", 0, L"", false, false, false, false, L"", L""},
        {"list", 2, L"alpha\\d+,omega", true, false, true, false, L"alpha\\d+,omega", L""},
        {"file", 1, L"C:\\rules.txt", false, true, false, true, L"", L"C:\\rules.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeneralConfig config = WithChoice(c.option, c.text);
        DriveModal([&] { ShowCustomSanitizeDialog(nullptr, config); },
                   [&](HWND dialog) {
                       EXPECT_EQ(Checked(dialog, IDC_CSAN_LIST_OPTION), c.listChecked);
                       EXPECT_EQ(Checked(dialog, IDC_CSAN_FILE_OPTION), c.fileChecked);
                       EXPECT_EQ(Enabled(dialog, IDC_CSAN_LIST_TEXT), c.listEnabled);
                       EXPECT_EQ(Enabled(dialog, IDC_CSAN_FILE_TEXT), c.fileEnabled);
                       EXPECT_EQ(Enabled(dialog, IDC_CSAN_BROWSE), c.fileEnabled);
                       EXPECT_EQ(Text(dialog, IDC_CSAN_LIST_TEXT), c.listText);
                       EXPECT_EQ(Text(dialog, IDC_CSAN_FILE_TEXT), c.fileText);
                       // The red error line stays hidden until a Save fails.
                       EXPECT_FALSE(Visible(dialog, IDC_CSAN_ERROR));
                       // Cancel closes the dialog so the blocking open call in DriveModal returns.
                       Click(dialog, IDCANCEL);
                   });
    }
}

// Starts from a default config with no option checked. The two radios are exclusive, and the
// enabled fields always follow the checked one.
TEST_F(CustomSanitizeDialogTest, ChoosingAnOptionEnablesItsFieldOnly) {
    GeneralConfig config;
    DriveModal([&] { ShowCustomSanitizeDialog(nullptr, config); },
               [](HWND dialog) {
                   Click(dialog, IDC_CSAN_FILE_OPTION);
                   EXPECT_TRUE(Enabled(dialog, IDC_CSAN_FILE_TEXT));
                   EXPECT_TRUE(Enabled(dialog, IDC_CSAN_BROWSE));
                   EXPECT_FALSE(Enabled(dialog, IDC_CSAN_LIST_TEXT));
                   Click(dialog, IDC_CSAN_LIST_OPTION);
                   EXPECT_FALSE(Checked(dialog, IDC_CSAN_FILE_OPTION));
                   EXPECT_TRUE(Enabled(dialog, IDC_CSAN_LIST_TEXT));
                   EXPECT_FALSE(Enabled(dialog, IDC_CSAN_FILE_TEXT));
                   EXPECT_FALSE(Enabled(dialog, IDC_CSAN_BROWSE));
                   Click(dialog, IDCANCEL);
               });
}

TEST_F(CustomSanitizeDialogTest, SaveChecksTheExpressionsAndStoresTheChoice) {
    // goodFile holds two expressions, one per line, and badFile's second line has an unbalanced
    // parenthesis. csvFile's content compiles but its name does not end in .txt, and missingFile
    // is never created.
    const std::wstring goodFile = WriteFile(L"rules.txt", "alpha\\d+\r\nomega\r\n");
    const std::wstring badFile = WriteFile(L"bad.txt", "alpha\\d+\r\n(unclosed\r\n");
    const std::wstring csvFile = WriteFile(L"rules.csv", "alpha\r\n");
    const std::wstring missingFile = m_folder.Path() + L"missing.txt";
    struct Case {
        const char* name;
        int option;  // the radio clicked: 0 none
        std::wstring text;
        const wchar_t* error;  // nullptr: saved
    };
    // The rows fix the order of the checks. For the list, text left empty after dropping blanks
    // and commas counts as empty. For the file, the .txt test comes first (an empty path gets the
    // text-file message, not the valid-file one), then existence, then compiling each expression.
    // With no option checked, Save always succeeds.
    const Case cases[] = {
        {"empty list", 2, L"", L"Please input the regular expression."},
        {"list of blanks and commas", 2, L" , ", L"Please input the regular expression."},
        {"list with an expression that does not compile", 2, L"alpha\\d+,(", L"One of the regular expression is not proper."},
        {"good list", 2, L"alpha\\d+, omega", nullptr},
        {"empty file path", 1, L"", L"Please use text file as input regex file."},
        {"not a text file", 1, csvFile, L"Please use text file as input regex file."},
        {"missing file", 1, missingFile, L"Please input valid file."},
        {"file with an expression that does not compile", 1, badFile, L"One of the regular expression is not proper."},
        {"good file", 1, goodFile, nullptr},
        {"no option", 0, L"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from "no option", so a refused Save must leave option 0 stored.
        GeneralConfig config = WithChoice(0, L"");
        bool saved = false;
        // The return value is true only when Save stored the choice; a Cancel after an error gives
        // false.
        DriveModal([&] { saved = ShowCustomSanitizeDialog(nullptr, config); },
                   [&](HWND dialog) {
                       if (c.option == 2) {
                           Click(dialog, IDC_CSAN_LIST_OPTION);
                           SetText(dialog, IDC_CSAN_LIST_TEXT, c.text);
                       } else if (c.option == 1) {
                           Click(dialog, IDC_CSAN_FILE_OPTION);
                           SetText(dialog, IDC_CSAN_FILE_TEXT, c.text);
                       }
                       // A successful Save closes the dialog, so the callback returns without
                       // touching the window again.
                       Click(dialog, IDC_CSAN_SAVE);
                       if (!c.error) return;
                       // A failed Save keeps the dialog open. If it closed instead, ASSERT leaves
                       // the callback here, so the calls below never reach a destroyed window.
                       ASSERT_TRUE(::IsWindow(dialog));
                       EXPECT_TRUE(Visible(dialog, IDC_CSAN_ERROR));
                       EXPECT_EQ(Text(dialog, IDC_CSAN_ERROR), c.error);
                       // The error message must fit its control, and so must every other label of
                       // the dialog.
                       EXPECT_TRUE(ClippedTexts(dialog).empty());
                       Click(dialog, IDCANCEL);
                   });
        EXPECT_EQ(saved, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(config.customSanitizationOption, 0);
        } else {
            EXPECT_EQ(config.customSanitizationOption, c.option);
            // The text is stored exactly as entered; for example, "alpha\d+, omega" keeps the
            // space after its comma.
            EXPECT_EQ(config.customSanitizationText, c.text);
        }
    }
    EXPECT_TRUE(m_prompt.prompt.messages.empty());  // errors go to the red line, not a message box
}

// Uses two openings on one config. The first shows that Cancel discards even a picked file. The
// second shows that Browse writes the picked path into the file field and that Save then stores
// option 1 with it.
TEST_F(CustomSanitizeDialogTest, CancelKeepsTheChoiceAndBrowseFillsTheFileField) {
    const std::wstring rules = WriteFile(L"picked.txt", "secret\r\n");
    // Stands in for the open-file dialog: checks the filter offered and returns the written file's
    // path without showing a window.
    SetOpenFilePromptForTesting([&](HWND, const std::wstring& filter) {
        EXPECT_EQ(filter, L"Text files (*.txt)");
        return rules;
    });
    GeneralConfig config = WithChoice(2, L"alpha");
    DriveModal([&] { ShowCustomSanitizeDialog(nullptr, config); },
               [](HWND dialog) {
                   Click(dialog, IDC_CSAN_FILE_OPTION);
                   Click(dialog, IDC_CSAN_BROWSE);
                   Click(dialog, IDCANCEL);
               });
    // The stored list choice survives, although the file radio was clicked and a file picked
    // before Cancel.
    EXPECT_EQ(config.customSanitizationOption, 2);
    EXPECT_EQ(config.customSanitizationText, L"alpha");

    DriveModal([&] { ShowCustomSanitizeDialog(nullptr, config); },
               [&](HWND dialog) {
                   Click(dialog, IDC_CSAN_FILE_OPTION);
                   Click(dialog, IDC_CSAN_BROWSE);
                   EXPECT_EQ(Text(dialog, IDC_CSAN_FILE_TEXT), rules);
                   Click(dialog, IDC_CSAN_SAVE);
               });
    // Save passed because the picked file ends in .txt and its one expression compiles, so it
    // replaced the list choice.
    EXPECT_EQ(config.customSanitizationOption, 1);
    EXPECT_EQ(config.customSanitizationText, rules);
}

// The dialog's texts are its own, in every language: the German resources change none of them.
TEST_F(CustomSanitizeDialogTest, TextsAndMessagesStandAsTheyAreWhateverTheLanguage) {
    // German stays loaded for the whole dialog, including the message shown after the failed Save.
    LoadDemoResources(L"German");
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
                   Click(dialog, IDC_CSAN_LIST_OPTION);
                   // "[a-" is an unclosed character class, so it cannot compile.
                   SetText(dialog, IDC_CSAN_LIST_TEXT, L"[a-");
                   Click(dialog, IDC_CSAN_SAVE);
                   EXPECT_EQ(Text(dialog, IDC_CSAN_ERROR), L"One of the regular expression is not proper.");
                   Click(dialog, IDCANCEL);
               });
    // Puts English back for later tests in the process.
    LoadDemoResources(L"English");
}

}  // namespace
}  // namespace kyr::test
