#pragma once
// The pull-data prompt (dialog 118, `CPullDataPromptDlg`), shown after the agreement when the
// client has no case data yet (`KYRExeType` 2). The user either gives a service request and an
// e-mail address, and the self-update job (kind 2, check type 1) fetches that case's configuration
// from the support server, or chooses a generic run without case data, or skips.
//
// While the job runs the dialog is its owner window and its status interface: the job thread's
// reports arrive as synchronous window messages, so the dialog's state is only touched on the
// user-interface thread. The dialog never closes while the job's thread runs.
#include <windows.h>

#include <string>

#include "base/bk_process.h"
#include "win/dialog.h"

namespace kyr {

// What the prompt closed with.
enum PullDataPromptResult : int {
    kPullDataCancelled = 0,  // closed by its caller's stand-in or without an answer
    kPullDataDone = 1,     // case data fetched, or a generic run chosen: decide the page again
    kPullDataSkipped = 2,  // skipped: `KYRExeType` 2 became 1
};

// Messages the status interface sends to the dialog (the progress page's values).
enum PullDataPromptMessage : UINT {
    kPullMsgDetail = WM_APP + 10,    // lParam: const std::wstring*
    kPullMsgTitle = WM_APP + 11,     // lParam: const std::wstring*
    kPullMsgStep = WM_APP + 12,
    kPullMsgRange = WM_APP + 13,     // wParam: upper bound
    kPullMsgSucceeded = WM_APP + 14,
    kPullMsgFailed = WM_APP + 17,
    kPullMsgJobEnded = WM_APP + 30,  // posted to itself once the job has reported its end
};

// A form check of an e-mail address: one "@" with a local part before it, a domain of at least
// two labels after it, no blanks or control characters, at most 254 characters.
bool IsEmailAddressWellFormed(const std::wstring& address);

class CPullDataPromptDlg : public Dialog, public IBkProcessStatusCallback {
public:
    ~CPullDataPromptDlg() override;

    // IBkProcessStatusCallback, called on the job's thread.
    bool SetTitle(const std::wstring& text) override;
    bool StepProgress() override;
    bool SetDetailText(const std::wstring& text) override;
    bool SetProgressRange(int range) override;
    void JobFailed() override;
    void JobSucceeded() override;

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;

private:
    void UpdateFields();
    void ShowRunning(bool running);
    void Next();
    void StartPull(const std::wstring& caseNumber, const std::wstring& email);
    void Skip();
    void JobEnded(bool succeeded);
    // Waits for the job's thread to end, dispatching this thread's messages meanwhile (the job may
    // be sending one).
    void WaitForJobThread();

    CBkProcess* m_job = nullptr;
    bool m_running = false;
    bool m_succeeded = false;
};

// Opens the prompt over `parent`; gives kPullDataDone or kPullDataSkipped. It reads and writes the
// process-wide configuration and, for a pull, the shared properties 2, 3, 6 and 19.
int ShowPullDataPromptDialog(HWND parent);

}  // namespace kyr
