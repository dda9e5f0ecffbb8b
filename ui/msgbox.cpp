/*
 * Shows messages in the client's own dialog template, and asks for a save path through the common
 * file dialog. MessageDialog sets the caption and button labels from resource strings. A yes/no
 * style gets two buttons, any other style only the cancel-slot button, and the style bits pick the
 * icon. CWebKYRClientMsgBox maps the dialog result to IDYES or IDNO, and CMessageBoxPrompt
 * forwards its messages there.
 */
#include "ui/msgbox.h"

#include <commdlg.h>

#include <vector>

#include "base/client_resources.h"
#include "app/resource.h"
#include "win/dialog.h"
#include "win/dll_loader.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

class MessageDialog : public Dialog {
public:
    MessageDialog(const std::wstring& text, UINT style) : m_text(text), m_style(style) {}

protected:
    BOOL OnInit() override {
        // An empty caption string falls back to the built-in caption.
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
        // 0x30 is tested first because it contains the 0x10 bit; otherwise a style with 0x30 set
        // would get the error icon.
        if ((m_style & 0x30) == 0x30) {
            icon = ::LoadIconW(nullptr, IDI_EXCLAMATION);
        } else if (m_style & 0x10) {
            icon = ::LoadIconW(nullptr, IDI_ERROR);
        } else if (m_style & 0x40) {
            icon = ::LoadIconW(nullptr, IDI_INFORMATION);
        }
        HWND iconControl = ::GetDlgItem(Window(), IDC_MSGBOX_ICON);
        // A style with none of these bits hides the icon control.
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

int CWebKYRClientMsgBox::ShowMessage(const std::wstring& text, UINT style, HWND owner) {
    MessageDialog dialog(text, style);
    // Escape and the close box also report IDCANCEL in a dialog, so they count as No too.
    INT_PTR result = dialog.DoModal(::GetModuleHandleW(nullptr), IDD_MSGBOX, owner);
    // Button 2 (the cancel slot) is "No" or the lone close button.
    return result == IDCANCEL ? IDNO : IDYES;
}

int CMessageBoxPrompt::ShowMessage(const std::wstring& text, UINT style, HWND owner) {
    return CWebKYRClientMsgBox::ShowMessage(text, style, owner);
}

// The common dialog library is loaded on demand: nothing else in the client needs it.
std::wstring CMessageBoxPrompt::AskSaveAsPath(const std::wstring& defaultName, HWND owner) {
    using GetSaveFileNameFn = BOOL(WINAPI*)(LPOPENFILENAMEW);
    UniqueHModule library(LoadSystemLibrary(L"comdlg32.dll"));
    if (!library) return {};
    auto getSaveFileName =
        reinterpret_cast<GetSaveFileNameFn>(reinterpret_cast<void*>(::GetProcAddress(library.get(), "GetSaveFileNameW")));
    if (!getSaveFileName) return {};
    std::vector<wchar_t> name(MAX_PATH * 4, L'\0');
    // wcsncpy copies at most size-1 characters and the last slot stays zero from the vector fill,
    // so a long default name is cut but stays terminated.
    wcsncpy(name.data(), defaultName.c_str(), name.size() - 1);
    static const wchar_t kFilter[] = L"KYR files(*.tgz)\0*.tgz\0";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = kFilter;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    dialog.lpstrDefExt = L"tgz";
    // The dialog asks before overwriting an existing file and requires the folder to exist.
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    if (!getSaveFileName(&dialog)) return {};
    return name.data();
}

}  // namespace kyr
