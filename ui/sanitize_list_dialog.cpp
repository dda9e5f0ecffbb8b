/*
 * Edits the comma-separated domain endings held in GeneralConfig's domainends.
 * ShowSanitizeListDialog hands a copy of the string to the dialog, which splits it into a list
 * box. Typed entries are normalized and checked for duplicates before they are added. OK joins the
 * list back into m_domainends, and only then does the caller write config, so Cancel leaves it
 * untouched.
 */
#include "ui/sanitize_list_dialog.h"

#include "base/client_resources.h"
#include "base/user_prompt.h"
#include "result/sanitize_files.h"
#include "ui/dialog_ids.h"
#include "ui/dialog_texts.h"
#include "win/text.h"

namespace kyr {

namespace {

// The bound counts the leading dot that NormalizedDomainEnding inserts.
constexpr size_t kMaxEndingChars = 253;  // the longest DNS name

bool IsLabelChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-';
}

}  // namespace

// The result is trimmed and gets a leading dot, with case kept; an empty result means invalid. For
// example, " example.com " gives ".example.com", while "." (length 1), "com." and "a..b" give
// empty.
std::wstring NormalizedDomainEnding(const std::wstring& text) {
    std::wstring ending = Trim(text);
    if (ending.empty()) return {};
    if (ending[0] != L'.') ending.insert(ending.begin(), L'.');
    if (ending.size() < 2 || ending.size() > kMaxEndingChars) return {};
    // "." label ("." label)*: no empty label, no trailing dot.
    bool labelStarted = false;
    for (size_t i = 1; i < ending.size(); ++i) {
        if (ending[i] == L'.') {
            if (!labelStarted) return {};
            labelStarted = false;
        } else if (IsLabelChar(ending[i])) {
            labelStarted = true;
        } else {
            return {};
        }
    }
    // A label still unstarted at the end means a trailing dot.
    return labelStarted ? ending : std::wstring();
}

CSanitizeListDlg::CSanitizeListDlg(const std::wstring& domainends) : m_domainends(domainends) {}

// Entries from the configuration are listed as split, without normalizing them.
BOOL CSanitizeListDlg::OnInit() {
    ApplyDialogTexts(Window(), IDD_SANITIZE_LIST);
    HWND list = ::GetDlgItem(Window(), IDC_SANLIST_LIST);
    for (const std::wstring& ending : SplitDomainEndings(m_domainends)) {
        ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ending.c_str()));
    }
    UpdateButtons();
    return TRUE;
}

// The buffer holds the length plus the terminator, and the resize trims it to the actual string.
std::vector<std::wstring> CSanitizeListDlg::Items() const {
    HWND list = ::GetDlgItem(Window(), IDC_SANLIST_LIST);
    std::vector<std::wstring> items;
    const int count = static_cast<int>(::SendMessageW(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        const int length = static_cast<int>(::SendMessageW(list, LB_GETTEXTLEN, i, 0));
        std::wstring item(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
        ::SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(item.data()));
        item.resize(wcslen(item.c_str()));
        items.push_back(item);
    }
    return items;
}

// Add is enabled only when the field holds non-blank text, and Remove only while an entry is
// selected.
void CSanitizeListDlg::UpdateButtons() {
    const bool typed = !Trim(DialogItemText(Window(), IDC_SANLIST_NEW)).empty();
    const bool selected = ::SendDlgItemMessageW(Window(), IDC_SANLIST_LIST, LB_GETCURSEL, 0, 0) != LB_ERR;
    ::EnableWindow(::GetDlgItem(Window(), IDC_SANLIST_ADD), typed);
    ::EnableWindow(::GetDlgItem(Window(), IDC_SANLIST_REMOVE), selected);
}

bool CSanitizeListDlg::AddTypedEnding() {
    const std::wstring ending = NormalizedDomainEnding(DialogItemText(Window(), IDC_SANLIST_NEW));
    if (ending.empty()) {
        UserPrompt().ShowMessage(GetResourceString(IDS_SANLIST_BAD_ENDING), MB_OK | MB_ICONEXCLAMATION, Window());
        ::SetFocus(::GetDlgItem(Window(), IDC_SANLIST_NEW));
        return false;
    }
    const std::vector<std::wstring> items = Items();
    for (size_t i = 0; i < items.size(); ++i) {
        // Stored items are normalized too, so "example.com" and ".EXAMPLE.com" match. The existing
        // entry is then selected instead of being added again.
        if (EqualsNoCase(NormalizedDomainEnding(items[i]), ending)) {
            UserPrompt().ShowMessage(GetResourceString(IDS_SANLIST_DUPLICATE), MB_OK | MB_ICONEXCLAMATION, Window());
            ::SendDlgItemMessageW(Window(), IDC_SANLIST_LIST, LB_SETCURSEL, i, 0);
            UpdateButtons();
            return false;
        }
    }
    // The index comes from LB_ADDSTRING, so the selection lands on the new entry even if the list
    // sorts.
    const LRESULT index =
        ::SendDlgItemMessageW(Window(), IDC_SANLIST_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ending.c_str()));
    ::SendDlgItemMessageW(Window(), IDC_SANLIST_LIST, LB_SETCURSEL, index, 0);
    ::SetDlgItemTextW(Window(), IDC_SANLIST_NEW, L"");
    UpdateButtons();
    return true;
}

void CSanitizeListDlg::RemoveSelected() {
    HWND list = ::GetDlgItem(Window(), IDC_SANLIST_LIST);
    const LRESULT selected = ::SendMessageW(list, LB_GETCURSEL, 0, 0);
    if (selected == LB_ERR) return;
    ::SendMessageW(list, LB_DELETESTRING, selected, 0);
    const LRESULT count = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
    // The same position stays selected, or the last entry when the removed one was last.
    if (count > 0) ::SendMessageW(list, LB_SETCURSEL, selected < count ? selected : count - 1, 0);
    UpdateButtons();
}

bool CSanitizeListDlg::OnCommand(WORD id, WORD code) {
    switch (id) {
        case IDC_SANLIST_NEW:
            if (code == EN_CHANGE) UpdateButtons();
            return true;
        case IDC_SANLIST_LIST:
            if (code == LBN_SELCHANGE) UpdateButtons();
            return true;
        case IDC_SANLIST_ADD:
            if (code == BN_CLICKED) AddTypedEnding();
            return true;
        case IDC_SANLIST_REMOVE:
            if (code == BN_CLICKED) RemoveSelected();
            return true;
        case IDOK: {
            // An ending still in the field is what the user meant to add.
            if (!Trim(DialogItemText(Window(), IDC_SANLIST_NEW)).empty() && !AddTypedEnding()) return true;
            std::wstring joined;
            // Entries are joined with bare commas, and an empty list yields an empty string.
            for (const std::wstring& item : Items()) {
                if (!joined.empty()) joined += L",";
                joined += item;
            }
            m_domainends = joined;
            End(IDOK);
            return true;
        }
        case IDCANCEL:
            End(IDCANCEL);
            return true;
        default:
            return false;
    }
}

// Returns false on Cancel, leaving config unchanged.
bool ShowSanitizeListDialog(HWND parent, GeneralConfig& config) {
    CSanitizeListDlg dialog(config.domainends);
    if (dialog.DoModal(::GetModuleHandleW(nullptr), IDD_SANITIZE_LIST, parent) != IDOK) return false;
    config.domainends = dialog.DomainEnds();
    return true;
}

}  // namespace kyr
