#pragma once
// How the client tells the user something or asks them. The subsystems go through UserPrompt();
// the program installs the prompt of its front end at start (the message box of ui/). Until one
// is installed nothing is shown: the silent prompt answers every question with "No" and declines
// every save-as prompt, which is what a run without a user needs.
#include <windows.h>
#include <string>

namespace kyr {

class IUserPrompt {
public:
    virtual ~IUserPrompt() = default;
    // Shows text with an MB_ICON* style and MB_OK or MB_YESNO; gives IDYES or IDNO.
    virtual int ShowMessage(const std::wstring& text, UINT style, HWND owner) = 0;
    // Asks where to keep a copy of a result archive (.tgz), proposing defaultName; empty when the
    // user declined.
    virtual std::wstring AskSaveAsPath(const std::wstring& defaultName, HWND owner) = 0;
};

class CSilentUserPrompt final : public IUserPrompt {
public:
    int ShowMessage(const std::wstring&, UINT, HWND) override { return IDNO; }
    std::wstring AskSaveAsPath(const std::wstring&, HWND) override { return {}; }
};

// The installed prompt, or the silent one.
IUserPrompt& UserPrompt();
// Installs the prompt (nullptr: the silent one again). Set before any thread asks; the prompt
// must outlive its use.
void SetUserPrompt(IUserPrompt* prompt);

}  // namespace kyr
