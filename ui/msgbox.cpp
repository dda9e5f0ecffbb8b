#include "ui/msgbox.h"

#include "base/client_resources.h"
#include "app/resource.h"
#include "win/dialog.h"

namespace kyr {

namespace {

MessageBoxHook g_hook = nullptr;

class MessageDialog : public Dialog {
public:
    MessageDialog(const std::wstring& text, UINT style) : m_text(text), m_style(style) {}

protected:
    BOOL OnInit() override {
        std::wstring caption = GetResourceString(221);
        ::SetWindowTextW(Window(), caption.empty() ? L"Vardex KYR" : caption.c_str());
        ::SetDlgItemTextW(Window(), IDC_MSGBOX_TEXT, m_text.c_str());
        if (m_style & MB_YESNO) {
            ::SetDlgItemTextW(Window(), IDCANCEL, GetResourceString(302).c_str());
            ::SetDlgItemTextW(Window(), IDOK, GetResourceString(303).c_str());
        } else {
            ::ShowWindow(::GetDlgItem(Window(), IDOK), SW_HIDE);
            ::SetDlgItemTextW(Window(), IDCANCEL, GetResourceString(309).c_str());
        }
        HICON icon = nullptr;
        if ((m_style & 0x30) == 0x30) {
            icon = ::LoadIconW(nullptr, IDI_EXCLAMATION);
        } else if (m_style & 0x10) {
            icon = ::LoadIconW(nullptr, IDI_ERROR);
        } else if (m_style & 0x40) {
            icon = ::LoadIconW(nullptr, IDI_INFORMATION);
        }
        HWND iconControl = ::GetDlgItem(Window(), IDC_MSGBOX_ICON);
        if (icon) {
            ::SendMessageW(iconControl, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
        } else {
            ::ShowWindow(iconControl, SW_HIDE);
        }
        return TRUE;
    }

    bool OnCommand(WORD id, WORD) override {
        if (id == IDOK || id == IDCANCEL) {
            End(id);
            return true;
        }
        return false;
    }

private:
    std::wstring m_text;
    UINT m_style;
};

}  // namespace

void SetMessageBoxHookForTesting(MessageBoxHook hook) { g_hook = hook; }

int CWebKYRClientMsgBox::ShowMessage(const std::wstring& text, UINT style, HWND owner) {
    if (g_hook) return g_hook(text, style);
    MessageDialog dialog(text, style);
    INT_PTR result = dialog.DoModal(::GetModuleHandleW(nullptr), IDD_MSGBOX, owner);
    // Button 2 (the cancel slot) is "No" or the lone close button.
    return result == IDCANCEL ? IDNO : IDYES;
}

}  // namespace kyr
