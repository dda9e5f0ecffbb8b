#pragma once
// The client's message box (dialog 116): caption, text and button labels come from the
// client resources. Returns IDYES or IDNO.
#include <windows.h>
#include <string>

#include "base/user_prompt.h"

namespace kyr {

class CWebKYRClientMsgBox {
public:
    static int ShowMessage(const std::wstring& text, UINT style, HWND owner = nullptr);
};

// The program's user prompt: messages in the message box above, the save-as prompt in the common
// file dialog.
class CMessageBoxPrompt final : public IUserPrompt {
public:
    int ShowMessage(const std::wstring& text, UINT style, HWND owner) override;
    std::wstring AskSaveAsPath(const std::wstring& defaultName, HWND owner) override;
};

}  // namespace kyr
