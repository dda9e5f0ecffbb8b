/*
 * Edits the custom sanitization pair (option and text) in a modal dialog. OnInit fills the field
 * of the stored option and calls ChooseOption, which keeps the two radios exclusive and enables
 * either the list field or the file field with its Browse button. With option 0 no radio is ticked
 * and every field stays disabled. Save builds a choice from the ticked radio and checks it with
 * CCustomSanitization::Load; on failure it shows the message in the error line instead of closing.
 * Browse uses g_openFilePrompt when one is set, else the platform open-file dialog.
 */
#include "ui/custom_sanitize_dialog.h"

#include <commdlg.h>

#include <vector>

#include "base/client_resources.h"
#include "result/custom_sanitization.h"
#include "ui/dialog_ids.h"
#include "ui/dialog_texts.h"
#include "win/dll_loader.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// An empty std::function tests false, which is how Browse falls back to the platform dialog.
OpenFilePromptFn g_openFilePrompt;

// The common dialog library is loaded on demand, as for the save-as prompt.
std::wstring PlatformOpenFilePrompt(HWND owner, const std::wstring& filterName) {
    using GetOpenFileNameFn = BOOL(WINAPI*)(LPOPENFILENAMEW);
    UniqueHModule library(LoadSystemLibrary(L"comdlg32.dll"));
    if (!library) return {};
    auto getOpenFileName = reinterpret_cast<GetOpenFileNameFn>(
        reinterpret_cast<void*>(::GetProcAddress(library.get(), "GetOpenFileNameW")));
    if (!getOpenFileName) return {};
    // "<name>\0*.txt\0\0"
    std::wstring filter = filterName;
    // The filter is a run of NUL-terminated strings closed by an extra NUL: push_back adds the
    // embedded separators and c_str supplies the last one, so filter must live until the dialog
    // call returns.
    filter.push_back(L'\0');
    filter += L"*.txt";
    filter.push_back(L'\0');
    // Zero-filled, so the dialog starts with an empty initial file name.
    std::vector<wchar_t> name(MAX_PATH * 4, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = filter.c_str();
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    dialog.lpstrDefExt = L"txt";
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    // Cancel or a dialog error gives an empty string, which Browse treats as no choice.
    if (!getOpenFileName(&dialog)) return {};
    return name.data();
}

bool Checked(HWND dialog, int id) { return ::IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

}  // namespace

void SetOpenFilePromptForTesting(OpenFilePromptFn prompt) { g_openFilePrompt = std::move(prompt); }

BOOL CCustomSanitizeDlg::OnInit() {
    // Unlike the other dialogs, this one keeps the texts of its template in every language.
    ::EnableWindow(::GetDlgItem(Window(), IDC_CSAN_LIST_TEXT), FALSE);
    ::EnableWindow(::GetDlgItem(Window(), IDC_CSAN_FILE_TEXT), FALSE);
    ::EnableWindow(::GetDlgItem(Window(), IDC_CSAN_BROWSE), FALSE);
    if (m_choice.option == kCustomSanitizeList) {
        ::SetDlgItemTextW(Window(), IDC_CSAN_LIST_TEXT, m_choice.text.c_str());
        ChooseOption(kCustomSanitizeList);
    } else if (m_choice.option == kCustomSanitizeFile) {
        ::SetDlgItemTextW(Window(), IDC_CSAN_FILE_TEXT, m_choice.text.c_str());
        ChooseOption(kCustomSanitizeFile);
    }
    return TRUE;
}

void CCustomSanitizeDlg::ChooseOption(int option) {
    const bool list = option == kCustomSanitizeList;
    ::CheckDlgButton(Window(), IDC_CSAN_LIST_OPTION, list ? BST_CHECKED : BST_UNCHECKED);
    ::CheckDlgButton(Window(), IDC_CSAN_FILE_OPTION, list ? BST_UNCHECKED : BST_CHECKED);
    ::EnableWindow(::GetDlgItem(Window(), IDC_CSAN_LIST_TEXT), list);
    ::EnableWindow(::GetDlgItem(Window(), IDC_CSAN_FILE_TEXT), !list);
    ::EnableWindow(::GetDlgItem(Window(), IDC_CSAN_BROWSE), !list);
}

void CCustomSanitizeDlg::ShowError(const std::wstring& text) {
    ::SetDlgItemTextW(Window(), IDC_CSAN_ERROR, text.c_str());
    ::ShowWindow(::GetDlgItem(Window(), IDC_CSAN_ERROR), text.empty() ? SW_HIDE : SW_SHOW);
}

bool CCustomSanitizeDlg::Save() {
    // With no radio ticked the choice keeps its defaults (option none, empty text) and is accepted
    // without any check.
    CustomSanitizeChoice chosen;
    if (Checked(Window(), IDC_CSAN_LIST_OPTION)) {
        chosen = {kCustomSanitizeList, DialogItemText(Window(), IDC_CSAN_LIST_TEXT)};
    } else if (Checked(Window(), IDC_CSAN_FILE_OPTION)) {
        chosen = {kCustomSanitizeFile, DialogItemText(Window(), IDC_CSAN_FILE_TEXT)};
    }
    if (chosen.option != kCustomSanitizeNone) {
        // The same check a run makes when it loads the expressions.
        CustomExpressionError error = CustomExpressionError::kNone;
        // A throwaway CCustomSanitization is used only for its verdict; nothing it loaded is kept.
        if (!CCustomSanitization().Load(chosen.option, chosen.text, &error)) {
            ShowError(CustomExpressionMessage(error));
            return false;
        }
    }
    // m_choice changes only after a passing check, so Choice() still gives the opening values
    // after a failed Save.
    m_choice = chosen;
    return true;
}

void CCustomSanitizeDlg::Browse() {
    const std::wstring filterName = ResourceTextOr(IDS_CSAN_FILE_FILTER, L"Text files (*.txt)");
    const std::wstring path =
        g_openFilePrompt ? g_openFilePrompt(Window(), filterName) : PlatformOpenFilePrompt(Window(), filterName);
    // An empty path keeps whatever the file field already holds.
    if (!path.empty()) ::SetDlgItemTextW(Window(), IDC_CSAN_FILE_TEXT, path.c_str());
}

bool CCustomSanitizeDlg::OnCommand(WORD id, WORD code) {
    switch (id) {
        case IDC_CSAN_LIST_OPTION:
        case IDC_CSAN_FILE_OPTION:
            if (code == BN_CLICKED) {
                ChooseOption(id == IDC_CSAN_LIST_OPTION ? kCustomSanitizeList : kCustomSanitizeFile);
                // Switching options clears a stale error left by the last Save.
                ShowError({});
            }
            return true;
        case IDC_CSAN_BROWSE:
            if (code == BN_CLICKED) Browse();
            return true;
        case IDC_CSAN_SAVE:
        case IDOK:  // Enter
            if (Save()) End(IDOK);
            return true;
        case IDCANCEL:
            End(IDCANCEL);
            return true;
        default:
            return false;
    }
}

bool CCustomSanitizeDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) {
    // The error line is red.
    if (message == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(lParam) == ::GetDlgItem(Window(), IDC_CSAN_ERROR)) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetTextColor(dc, RGB(0xE0, 0, 0));
        ::SetBkMode(dc, TRANSPARENT);
        // The returned brush paints the control background; it is a system brush, so it is never
        // deleted here.
        result = reinterpret_cast<INT_PTR>(::GetSysColorBrush(COLOR_BTNFACE));
        return true;
    }
    return false;
}

bool ShowCustomSanitizeDialog(HWND parent, GeneralConfig& config) {
    // The configuration is written only on IDOK, which is reached only through a Save that passed
    // its check.
    CCustomSanitizeDlg dialog({config.customSanitizationOption, config.customSanitizationText});
    if (dialog.DoModal(::GetModuleHandleW(nullptr), IDD_CUSTOM_SANITIZE, parent) != IDOK) return false;
    config.customSanitizationOption = dialog.Choice().option;
    config.customSanitizationText = dialog.Choice().text;
    return true;
}

}  // namespace kyr
