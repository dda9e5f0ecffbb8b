/*
 * Edits the three event-log day counts and the product-defaults flag in a modal dialog. kRows ties
 * each log's check box, day field and unit label to its EventLogSettings member, so OnInit,
 * UpdateEnabling and Accept handle the three logs in one loop. OnInit subclasses each day field
 * with DaysFieldProc, fills it, and ticks its box when it holds a count and defaults are off;
 * UpdateEnabling then greys rows as the boxes require. Accept reads the fields into a fresh
 * EventLogSettings and replaces m_settings only when every ticked row holds a number.
 */
#include "ui/event_log_config_dialog.h"

#include <string>

#include "base/client_resources.h"
#include "base/user_prompt.h"
#include "ui/dialog_ids.h"
#include "ui/dialog_texts.h"

namespace kyr {

namespace {

struct LogRow {
    int check;
    int days;
    int unit;
    // The EventLogSettings member this row reads and writes, used as settings.*value.
    int EventLogSettings::*value;
};

constexpr LogRow kRows[] = {
    {IDC_EVENTLOG_APP, IDC_EVENTLOG_APP_DAYS, IDC_EVENTLOG_APP_UNIT, &EventLogSettings::applogdays},
    {IDC_EVENTLOG_SYS, IDC_EVENTLOG_SYS_DAYS, IDC_EVENTLOG_SYS_UNIT, &EventLogSettings::syslogdays},
    {IDC_EVENTLOG_SEC, IDC_EVENTLOG_SEC_DAYS, IDC_EVENTLOG_SEC_UNIT, &EventLogSettings::securitylogs},
};

constexpr int kMaxDayDigits = 3;
// Window property that holds the field's own window procedure while DaysFieldProc stands in for
// it.
constexpr wchar_t kOriginalProcProperty[] = L"KyrDaysFieldProc";

// The number fields take digits only: a typed letter is refused with a low beep, and neither
// pasting nor the context menu (which offers Paste) can bring anything else in.
LRESULT CALLBACK DaysFieldProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam) {
    auto original = reinterpret_cast<WNDPROC>(::GetPropW(field, kOriginalProcProperty));
    switch (message) {
        case WM_CHAR: {
            const wchar_t typed = static_cast<wchar_t>(wParam);
            if (typed == 0x16) return 0;  // Ctrl+V
            // Characters below a space (backspace and the other control keys) pass through so
            // editing still works; for example, 'a' beeps and is dropped while '7' is inserted.
            if (typed >= L' ' && !(typed >= L'0' && typed <= L'9')) {
                ::Beep(200, 100);
                return 0;
            }
            break;
        }
        case WM_PASTE:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_RBUTTONDBLCLK:
        case WM_CONTEXTMENU:
            return 0;
        // On the last message the property is removed and the original procedure is put back
        // before it runs.
        case WM_NCDESTROY:
            ::RemovePropW(field, kOriginalProcProperty);
            ::SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
            break;
        default:
            break;
    }
    return original ? ::CallWindowProcW(original, field, message, wParam, lParam)
                    : ::DefWindowProcW(field, message, wParam, lParam);
}

// EM_LIMITTEXT caps the field at kMaxDayDigits characters, the same bound DaysInField checks.
void MakeDaysField(HWND field) {
    ::SendMessageW(field, EM_LIMITTEXT, kMaxDayDigits, 0);
    // The property is stored before the procedure swap, because DaysFieldProc looks it up on every
    // message it gets.
    LONG_PTR original = ::GetWindowLongPtrW(field, GWLP_WNDPROC);
    ::SetPropW(field, kOriginalProcProperty, reinterpret_cast<HANDLE>(original));
    ::SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DaysFieldProc));
}

// The field's number; -1 when it is empty or holds anything but digits.
int DaysInField(HWND dialog, int id) {
    const std::wstring text = DialogItemText(dialog, id);
    // More than three characters are refused outright, so value tops out at 999 and cannot
    // overflow; for example, "045" builds 0, 4, 45.
    if (text.empty() || text.size() > kMaxDayDigits) return -1;
    int value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return -1;
        value = value * 10 + (c - L'0');
    }
    return value;
}

bool Checked(HWND dialog, int id) { return ::IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

}  // namespace

EventLogSettings EventLogSettings::From(const GeneralConfig& config) {
    return {config.applogdays, config.syslogdays, config.securitylogs, config.useproductdefaults};
}

void EventLogSettings::StoreIn(GeneralConfig& config) const {
    config.applogdays = applogdays;
    config.syslogdays = syslogdays;
    config.securitylogs = securitylogs;
    config.useproductdefaults = useproductdefaults;
}

BOOL CEventLogConfigDlg::OnInit() {
    ApplyDialogTexts(Window(), IDD_EVENT_LOG_CONFIG);
    // Only the value 1 counts as defaults; any other value shows the per-log rows.
    const bool defaults = m_settings.useproductdefaults == 1;
    ::CheckDlgButton(Window(), IDC_EVENTLOG_DEFAULTS, defaults ? BST_CHECKED : BST_UNCHECKED);
    for (const LogRow& row : kRows) {
        // A stored -1 leaves the field empty and the box unticked; with defaults on, every box
        // starts unticked while the fields keep their counts.
        const int days = m_settings.*row.value;
        MakeDaysField(::GetDlgItem(Window(), row.days));
        ::SetDlgItemTextW(Window(), row.days, days == -1 ? L"" : std::to_wstring(days).c_str());
        ::CheckDlgButton(Window(), row.check, days != -1 && !defaults ? BST_CHECKED : BST_UNCHECKED);
    }
    UpdateEnabling();
    return TRUE;
}

void CEventLogConfigDlg::UpdateEnabling() {
    const bool defaults = Checked(Window(), IDC_EVENTLOG_DEFAULTS);
    for (const LogRow& row : kRows) {
        // A row's field and unit label are enabled only when defaults are off and the row's own
        // box is ticked.
        const bool field = !defaults && Checked(Window(), row.check);
        ::EnableWindow(::GetDlgItem(Window(), row.check), !defaults);
        ::EnableWindow(::GetDlgItem(Window(), row.days), field);
        ::EnableWindow(::GetDlgItem(Window(), row.unit), field);
    }
}

bool CEventLogConfigDlg::Accept() {
    EventLogSettings accepted;
    // With defaults ticked, the three counts stay at -1 in the accepted settings, whatever the
    // fields show.
    if (Checked(Window(), IDC_EVENTLOG_DEFAULTS)) {
        accepted.useproductdefaults = 1;
    } else {
        accepted.useproductdefaults = 0;
        for (const LogRow& row : kRows) {
            int days = -1;
            if (Checked(Window(), row.check)) {
                days = DaysInField(Window(), row.days);
                if (days < 0) {
                    UserPrompt().ShowMessage(GetResourceString(IDS_EVENTLOG_DAYS_MISSING), MB_OK | MB_ICONEXCLAMATION,
                                             Window());
                    ::SetFocus(::GetDlgItem(Window(), row.days));
                    // Focus goes to the first ticked row whose field is empty or unreadable, and
                    // m_settings is left untouched.
                    return false;
                }
            }
            accepted.*row.value = days;
        }
    }
    m_settings = accepted;
    return true;
}

bool CEventLogConfigDlg::OnCommand(WORD id, WORD code) {
    switch (id) {
        case IDC_EVENTLOG_DEFAULTS:
        case IDC_EVENTLOG_APP:
        case IDC_EVENTLOG_SYS:
        case IDC_EVENTLOG_SEC:
            if (code == BN_CLICKED) UpdateEnabling();
            return true;
        case IDOK:
            if (Accept()) End(IDOK);
            return true;
        case IDCANCEL:
            End(IDCANCEL);
            return true;
        default:
            return false;
    }
}

bool ShowEventLogConfigDialog(HWND parent, GeneralConfig& config) {
    CEventLogConfigDlg dialog(EventLogSettings::From(config));
    if (dialog.DoModal(::GetModuleHandleW(nullptr), IDD_EVENT_LOG_CONFIG, parent) != IDOK) return false;
    dialog.Settings().StoreIn(config);
    return true;
}

}  // namespace kyr
