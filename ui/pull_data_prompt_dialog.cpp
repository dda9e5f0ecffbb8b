/*
 * Runs a modal prompt in which the user fetches a case's data, picks a generic run, or skips, and
 * returns kPullDataDone or kPullDataSkipped. A pull writes the case number and e-mail to shared
 * properties and starts the self-update job with this dialog as its status callback, then shows a
 * progress bar. The job thread reports through SendMessageW, so OnMessage applies every report on
 * the user-interface thread. The end report posts kPullMsgJobEnded so that JobEnded runs only
 * after the job thread's send has returned. JobEnded and Skip both wait for the job thread, clean
 * the job up and detach the callback before the dialog can end, and a watch timer catches a thread
 * that ends without reporting.
 */
#include "ui/pull_data_prompt_dialog.h"

#include <commctrl.h>

#include "base/client_resources.h"
#include "base/general_config.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "net/self_update.h"
#include "net/service_request.h"
#include "ui/dialog_ids.h"
#include "ui/dialog_texts.h"
#include "win/text.h"

namespace kyr {

namespace {

// The same bound limits the e-mail edit in OnInit and is the upper length accepted by
// IsEmailAddressWellFormed.
constexpr size_t kMaxEmailChars = 254;
// The timer id is checked in WM_TIMER, which polls the job thread every 250 ms while a pull runs.
constexpr UINT_PTR kJobWatchTimer = 1;
constexpr UINT kJobWatchMs = 250;
constexpr uint32_t kResCheckFailed = 290;  // the check for updates failed

bool Checked(HWND dialog, int id) { return ::IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

void Enable(HWND dialog, int id, bool enable) { ::EnableWindow(::GetDlgItem(dialog, id), enable); }

// A missing path or a failed save is only logged, and every caller goes on to end the dialog
// regardless.
void SaveConfiguration() {
    const std::wstring path = PersistedConfigPath();
    if (path.empty() || !TheConfig().SaveToFile(path)) {
        WriteLog(ErrorLog, L"The configuration could not be saved to %s", path.c_str());
    }
}

}  // namespace

bool IsEmailAddressWellFormed(const std::wstring& address) {
    if (address.empty() || address.size() > kMaxEmailChars) return false;
    const size_t at = address.find(L'@');
    if (at == std::wstring::npos || at == 0 || address.find(L'@', at + 1) != std::wstring::npos) return false;
    for (wchar_t c : address) {
        // Every character up to and including the space, which covers all control characters, is
        // rejected along with DEL and the listed separators.
        if (c <= L' ' || c == 0x7F || c == L',' || c == L';' || c == L'<' || c == L'>' || c == L'"') return false;
    }
    // The domain: labels separated by single dots, at least two of them.
    const std::wstring domain = address.substr(at + 1);
    if (domain.empty() || domain.front() == L'.' || domain.back() == L'.' || domain.find(L"..") != std::wstring::npos) {
        return false;
    }
    return domain.find(L'.') != std::wstring::npos;
}

// Stopping and waiting comes before detaching the callback, so the job thread can no longer send
// to a dialog that is being destroyed.
CPullDataPromptDlg::~CPullDataPromptDlg() {
    if (m_job && m_running) {
        m_job->StopAndWait();
        m_job->SetStatusCallback(nullptr);
    }
}

// --- status interface (job thread) ---------------------------------------------------------

bool CPullDataPromptDlg::SetTitle(const std::wstring& text) {
    ::SendMessageW(Window(), kPullMsgTitle, 0, reinterpret_cast<LPARAM>(&text));
    // SendMessageW returns only after OnMessage has copied the text into the control, so passing
    // the string's address stays within its lifetime. True is returned whatever the dialog did.
    return true;
}

bool CPullDataPromptDlg::StepProgress() {
    ::SendMessageW(Window(), kPullMsgStep, 0, 0);
    return true;
}

bool CPullDataPromptDlg::SetDetailText(const std::wstring& text) {
    ::SendMessageW(Window(), kPullMsgDetail, 0, reinterpret_cast<LPARAM>(&text));
    return true;
}

bool CPullDataPromptDlg::SetProgressRange(int range) {
    ::SendMessageW(Window(), kPullMsgRange, static_cast<WPARAM>(range), 0);
    // OnMessage turns this into a range of 0 to range and resets the position. Because the step is
    // 1, each StepProgress call advances one unit.
    return true;
}

// Both end reports are sent rather than posted, so the job thread waits until the outcome is
// recorded in m_succeeded.
void CPullDataPromptDlg::JobFailed() { ::SendMessageW(Window(), kPullMsgFailed, 0, 0); }

void CPullDataPromptDlg::JobSucceeded() { ::SendMessageW(Window(), kPullMsgSucceeded, 0, 0); }

// --- dialog (user-interface thread) ----------------------------------------------------------

BOOL CPullDataPromptDlg::OnInit() {
    // The edit limits match what Next validates. The case-data radio is preselected and
    // ShowRunning(false) hides the progress controls. FALSE is returned because focus is set by
    // hand.
    ApplyDialogTexts(Window(), IDD_PULL_DATA_PROMPT);
    ::SendDlgItemMessageW(Window(), IDC_PULL_CASE, EM_LIMITTEXT, kMaxServiceRequestChars, 0);
    ::SendDlgItemMessageW(Window(), IDC_PULL_EMAIL, EM_LIMITTEXT, kMaxEmailChars, 0);
    ::SendDlgItemMessageW(Window(), IDC_PULL_PROGRESS, PBM_SETSTEP, 1, 0);
    ::CheckRadioButton(Window(), IDC_PULL_CASE_DATA, IDC_PULL_GENERIC, IDC_PULL_CASE_DATA);
    ShowRunning(false);
    ::SetFocus(::GetDlgItem(Window(), IDC_PULL_CASE));
    return FALSE;  // focus set here
}

void CPullDataPromptDlg::UpdateFields() {
    // The case and e-mail fields are editable only when no pull runs and the case-data radio is
    // checked.
    const bool pull = !m_running && Checked(Window(), IDC_PULL_CASE_DATA);
    for (int id : {IDC_PULL_CASE_LABEL, IDC_PULL_CASE, IDC_PULL_EMAIL_LABEL, IDC_PULL_EMAIL}) Enable(Window(), id, pull);
}

void CPullDataPromptDlg::ShowRunning(bool running) {
    // m_running must be set before UpdateFields, which reads it.
    m_running = running;
    Enable(Window(), IDC_PULL_NEXT, !running);
    Enable(Window(), IDC_PULL_CASE_DATA, !running);
    Enable(Window(), IDC_PULL_GENERIC, !running);
    UpdateFields();
    // Each new run restarts the bar at 0 and shows the resource's default text until the job
    // reports a title or detail.
    if (running) {
        ::SendDlgItemMessageW(Window(), IDC_PULL_PROGRESS, PBM_SETPOS, 0, 0);
        ::SetDlgItemTextW(Window(), IDC_PULL_PROGRESS_TEXT, GetResourceString(IDC_PULL_PROGRESS_TEXT).c_str());
    }
    const int show = running ? SW_SHOW : SW_HIDE;
    ::ShowWindow(::GetDlgItem(Window(), IDC_PULL_PROGRESS), show);
    ::ShowWindow(::GetDlgItem(Window(), IDC_PULL_PROGRESS_TEXT), show);
}

// Enter and the Next button both land here. Nothing happens while a pull runs, or when neither
// radio is checked.
void CPullDataPromptDlg::Next() {
    if (m_running) return;
    if (Checked(Window(), IDC_PULL_CASE_DATA)) {
        const std::wstring caseNumber = Trim(DialogItemText(Window(), IDC_PULL_CASE));
        const std::wstring email = Trim(DialogItemText(Window(), IDC_PULL_EMAIL));
        // On each validation failure the message is shown, focus goes to the field at fault, and
        // the dialog stays open.
        if (caseNumber.empty()) {
            UserPrompt().ShowMessage(GetResourceString(IDS_PULL_CASE_MISSING), MB_OK | MB_ICONERROR, Window());
            ::SetFocus(::GetDlgItem(Window(), IDC_PULL_CASE));
            return;
        }
        if (!IsEmailAddressWellFormed(email)) {
            UserPrompt().ShowMessage(GetResourceString(IDS_EMAIL_INVALID), MB_OK | MB_ICONEXCLAMATION, Window());
            ::SetFocus(::GetDlgItem(Window(), IDC_PULL_EMAIL));
            return;
        }
        StartPull(caseNumber, email);
        return;
    }
    if (Checked(Window(), IDC_PULL_GENERIC)) {
        // A generic run starts from the generic settings (the type becomes 1: the case edit page).
        if (TheConfig().KYRExeType != 1) {
            TheConfig().Reset();
            SaveConfiguration();
        }
        End(kPullDataDone);
    }
}

void CPullDataPromptDlg::StartPull(const std::wstring& caseNumber, const std::wstring& email) {
    SharedProperty(kPropCaseId).text = caseNumber;
    SharedProperty(kPropEmail).text = email;
    SharedProperty(kPropUpdateCheckType).number = kCheckConfig;
    // The user asked: what the server answers (an unknown case, no data yet) is shown.
    SharedProperty(kPropUpdateFromMenu).number = 1;
    // When no job exists the failure is only logged: no message is shown and the dialog stays
    // idle.
    m_job = JobForKind(kJobSelfUpdate);
    if (!m_job) {
        WriteLog(ErrorLog, L"No self-update job to fetch the data of case %s", caseNumber.c_str());
        return;
    }
    m_job->SetOwnerWindow(Window());
    m_job->SetStatusCallback(this);
    // Clearing the flag keeps a result from an earlier run out of the timer path, which uses
    // whatever m_succeeded holds.
    m_succeeded = false;
    // Progress is made visible before Start, so reports that arrive at once find it shown.
    ShowRunning(true);
    // A failed start detaches the callback and restores the idle controls before the error message
    // is shown.
    if (!m_job->Start()) {
        m_job->SetStatusCallback(nullptr);
        ShowRunning(false);
        UserPrompt().ShowMessage(GetResourceString(kResCheckFailed), MB_OK | MB_ICONERROR, Window());
        return;
    }
    // Also notices a job thread that ended without reporting.
    ::SetTimer(Window(), kJobWatchTimer, kJobWatchMs, nullptr);
}

// MsgWaitForMultipleObjects returns WAIT_OBJECT_0 when the thread ends and WAIT_OBJECT_0 + 1 when
// a sent message arrives. PeekMessageW dispatches that sent message, which unblocks a job thread
// stuck in SendMessageW. Without this, both threads would wait on each other, and any other return
// ends the loop.
void CPullDataPromptDlg::WaitForJobThread() {
    HANDLE thread = m_job ? m_job->ThreadHandle() : nullptr;
    if (!thread) return;
    // Only messages sent from other threads are let through, so no click re-enters the dialog.
    while (::MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
        MSG message;
        ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// The posted end message and the watch timer can both arrive. The first call clears m_running, on
// either branch, and kills the timer, so later calls return at once.
void CPullDataPromptDlg::JobEnded(bool succeeded) {
    if (!m_running) return;
    ::KillTimer(Window(), kJobWatchTimer);
    WaitForJobThread();
    m_job->CleanUp();
    m_job->SetStatusCallback(nullptr);
    if (succeeded) {
        // m_running is cleared directly rather than through ShowRunning, because the dialog closes
        // right away.
        m_running = false;
        if (TheConfig().KYRExeType != 1) SaveConfiguration();
        End(kPullDataDone);
        return;
    }
    ShowRunning(false);
}

// A running job is asked to stop and is then torn down just as in JobEnded. The type changes from
// 2 to 1 only, yet the configuration is saved in every case.
void CPullDataPromptDlg::Skip() {
    if (m_running) {
        ::KillTimer(Window(), kJobWatchTimer);
        m_job->RequestStop();
        WaitForJobThread();
        m_job->CleanUp();
        m_job->SetStatusCallback(nullptr);
        m_running = false;
    }
    if (TheConfig().KYRExeType == 2) TheConfig().KYRExeType = 1;
    SaveConfiguration();
    End(kPullDataSkipped);
}

// Commands this dialog handles return true, and any other id returns false.
bool CPullDataPromptDlg::OnCommand(WORD id, WORD code) {
    switch (id) {
        case IDC_PULL_CASE_DATA:
        case IDC_PULL_GENERIC:
            // The two radios are apart in the tab order (the fields sit between them).
            if (code == BN_CLICKED) {
                ::CheckRadioButton(Window(), IDC_PULL_CASE_DATA, IDC_PULL_GENERIC, id);
                UpdateFields();
            }
            return true;
        case IDC_PULL_NEXT:
        case IDOK:  // Enter
            Next();
            return true;
        case IDC_PULL_SKIP:
        case IDCANCEL:  // Escape and the close box skip as well
            Skip();
            return true;
        default:
            return false;
    }
}

bool CPullDataPromptDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) {
    // Both text messages write to the same progress text control. The pointer is valid because the
    // sender is still blocked, and a null pointer is ignored.
    result = 0;
    switch (message) {
        case kPullMsgTitle:
        case kPullMsgDetail: {
            auto* text = reinterpret_cast<const std::wstring*>(lParam);
            if (text) ::SetDlgItemTextW(Window(), IDC_PULL_PROGRESS_TEXT, text->c_str());
            return true;
        }
        case kPullMsgStep:
            ::SendDlgItemMessageW(Window(), IDC_PULL_PROGRESS, PBM_STEPIT, 0, 0);
            return true;
        case kPullMsgRange:
            ::SendDlgItemMessageW(Window(), IDC_PULL_PROGRESS, PBM_SETRANGE32, 0, static_cast<LPARAM>(wParam));
            ::SendDlgItemMessageW(Window(), IDC_PULL_PROGRESS, PBM_SETPOS, 0, 0);
            return true;
        case kPullMsgSucceeded:
        case kPullMsgFailed:
            // The job thread waits for this message: finish once it has gone on.
            m_succeeded = message == kPullMsgSucceeded;
            ::PostMessageW(Window(), kPullMsgJobEnded, 0, 0);
            return true;
        case kPullMsgJobEnded:
            JobEnded(m_succeeded);
            return true;
        // A signaled thread handle means the job ended, with or without a report, and JobEnded
        // then uses the last recorded outcome, false if there was none. Only this dialog's timer
        // counts as handled.
        case WM_TIMER:
            if (wParam == kJobWatchTimer && m_running && m_job &&
                ::WaitForSingleObject(m_job->ThreadHandle(), 0) == WAIT_OBJECT_0) {
                JobEnded(m_succeeded);
            }
            return wParam == kJobWatchTimer;
        default:
            return false;
    }
}

// The progress-bar class is registered before the dialog is created. Any result other than done,
// including cancelled, is reported as skipped.
int ShowPullDataPromptDialog(HWND parent) {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    CPullDataPromptDlg dialog;
    const INT_PTR result = dialog.DoModal(::GetModuleHandleW(nullptr), IDD_PULL_DATA_PROMPT, parent);
    return result == kPullDataDone ? kPullDataDone : kPullDataSkipped;
}

}  // namespace kyr
