#pragma once
// The custom sanitization settings (dialog 1003, `CCustomSanitizeDlg`): regular expressions in
// Perl syntax that mask what they match in the result, either typed as a comma-separated list
// (option 2) or read from a ".txt" file with one expression per line (option 1). Save checks the
// expressions the way a run loads them and shows what is wrong in a red line under the fields.
// Modal; user-interface thread.
#include <windows.h>

#include <functional>
#include <string>

#include "base/general_config.h"
#include "win/dialog.h"

namespace kyr {

// The custom sanitization pair of a run: option 0 none, 1 file, 2 list, and its text.
struct CustomSanitizeChoice {
    int option = 0;
    std::wstring text;
};

// Asks for an existing file through the platform's open-file dialog; empty when the user declined.
using OpenFilePromptFn = std::function<std::wstring(HWND owner, const std::wstring& filterName)>;

class CCustomSanitizeDlg : public Dialog {
public:
    explicit CCustomSanitizeDlg(const CustomSanitizeChoice& choice) : m_choice(choice) {}
    // What Save settled; the opening values until then.
    const CustomSanitizeChoice& Choice() const { return m_choice; }

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;

private:
    void ChooseOption(int option);
    void ShowError(const std::wstring& text);
    bool Save();
    void Browse();

    CustomSanitizeChoice m_choice;
};

// Opens the dialog over `parent` with the configuration's custom sanitization pair
// (customSanitizationOption, customSanitizationText); on Save stores the pair back into `config`
// and gives true. Cancel changes nothing.
bool ShowCustomSanitizeDialog(HWND parent, GeneralConfig& config);

// Test seam: replaces the open-file dialog behind "Browse" (nullptr: the platform's again).
void SetOpenFilePromptForTesting(OpenFilePromptFn prompt);

}  // namespace kyr
