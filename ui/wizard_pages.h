#pragma once
// The seven wizard pages.
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bk_process.h"
#include "base/general_config.h"
#include "ui/wizard.h"

namespace kyr {

struct FinishedRun;

// Page 1: the licence agreement and the language.
class CEULADlg : public CPageDialog {
public:
    CEULADlg();
    void Initialise() override;
    void Destroy() override;

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;

private:
    void ShowAgreement();
    void ChooseLanguage(int index);
    void Next();
    void DeleteAgreementFile();
    std::wstring m_agreementFile;
};

// Page 2: the case summary and the run.
class CCaseDlg : public CPageDialog {
public:
    CCaseDlg();
    void Refresh() override;

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;
};

// Page 3: the remote machine.
class CRemoteDlg : public CPageDialog {
public:
    CRemoteDlg();
    bool Enter() override;
    bool Leave() override;
    void Initialise() override;
    void Destroy() override;

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;

private:
    void Next();
    std::wstring m_helpFile;
};

// Page 4: what to upload, and the upload history.
class CUploadUIBase;
class CSelectUploadDlg : public CPageDialog {
public:
    CSelectUploadDlg();
    ~CSelectUploadDlg() override;
    void Refresh() override;

    // The file list's rows (for the mode objects).
    std::vector<std::wstring> FileRows() const;
    void ReplaceFiles(const std::wstring& path);
    // Starts an upload the way the current mode does it.
    void StartUpload(const std::wstring& paths, int packFlag);

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;
    bool OnNotify(NMHDR* header, LRESULT& result) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    CUploadUIBase& Mode();
    void Reload();
    void Browse();
    void Upload();
    void HistoryMenu(POINT at);
    void FilesMenu(POINT at);
    void Dropped(HDROP drop);

    std::unique_ptr<CUploadUIBase> m_kyrMode;
    std::unique_ptr<CUploadUIBase> m_customMode;
    HIMAGELIST m_images = nullptr;
    std::vector<std::wstring> m_historyPaths;  // upload path of each history row
};

// Page 5: the progress of the running job. Reports arrive on the job thread and are forwarded to
// the page's window by synchronous messages.
class CProgressDlg : public CPageDialog, public IBkProcessStatusCallback {
public:
    CProgressDlg();
    bool Enter() override;
    void Refresh() override;
    bool CanExit() override;
    void ConfirmExit(HWND mainWindow) override;

    bool SetTitle(const std::wstring& text) override;
    bool StepProgress() override;
    bool SetDetailText(const std::wstring& text) override;
    bool SetProgressRange(int range) override;
    void JobFailed() override;
    void JobSucceeded() override;
    void RunOnWaitingThread(WPARAM first, LPARAM second) override;

    // A report text as the page shows it: more than 75 characters become the first 75 and "...".
    static std::wstring Shorten(const std::wstring& text);
    CBkProcess* Job() const { return m_job; }

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    void EndOfJob(bool failed);
    bool JobRunning() const;

    CBkProcess* m_job = nullptr;
    bool m_exitWaiting = false;
    bool m_ended = true;
};

// Page 6: products, event logs, sanitization, run.
class CCaseEditDlg : public CPageDialog {
public:
    CCaseEditDlg();
    const GeneralConfig* WorkingCopy() const { return m_copy.get(); }
    void Initialise() override;  // the product column's title, again after a language change

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;
    bool OnNotify(NMHDR* header, LRESULT& result) override;

private:
    void Run();
    void SelectAll();
    void UpdateSelectAll();
    HWND m_list = nullptr;
    bool m_userClicked = false;
    bool m_filling = false;
    std::unique_ptr<GeneralConfig> m_copy;
};

// Page 7: service request and e-mail for an upload.
class CCaseCreatorDlg : public CPageDialog {
public:
    CCaseCreatorDlg();

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;

private:
    void Next();
};

// The last steps of a finished local run, on the user-interface thread: the save-as dialog,
// question 258 and the hand-over to the upload (page 7 or 5). run.archivePath follows a move.
void DeliverFinishedRun(FinishedRun& run, HWND owner);

// Text of an HTML page for the read-only fallback of the web frame: tags dropped, block ends as
// line breaks, the common entities decoded, runs of blanks folded.
std::wstring HtmlToPlainText(const std::wstring& html);

// Shows HTML in the frame control: in the browser control where it can be created, otherwise as
// read-only text over the frame.
void ShowHtmlInFrame(HWND frame, const std::wstring& html, const std::wstring& file);

}  // namespace kyr
