#pragma once
// The client's message box (dialog 116): caption, text and button labels come from the
// client resources. Returns IDYES or IDNO.
#include <windows.h>
#include <string>

namespace kyr {

class CWebKYRClientMsgBox {
public:
    static int ShowMessage(const std::wstring& text, UINT style, HWND owner = nullptr);
};

// Test seam: when set, ShowMessage hands the text and style here instead of opening a window.
using MessageBoxHook = int (*)(const std::wstring& text, UINT style);
void SetMessageBoxHookForTesting(MessageBoxHook hook);

}  // namespace kyr
