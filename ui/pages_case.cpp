// Pages 1 (agreement), 2 (case summary), 5 (progress), 6 (case edit), 7 (case creator) and the
// delivery of a finished local run.
#include <windows.h>
#include <commctrl.h>

#include "base/job_requests.h"
#include "base/client_data_store.h"
#include "base/client_resources.h"
#include "base/finished_run.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "base/work_folders.h"
#include "net/service_request.h"
#include "remote/remote_handover.h"
#include "ui/pull_data_prompt_dialog.h"
#include "ui/wizard_dialogs.h"
#include "ui/pull_data_prompt_dialog.h"
#include "ui/wizard_pages.h"
#include "ui/wizard_resource.h"
#include "win/text.h"

namespace kyr {

namespace {

// Command ids handed to the page base for pages 2, 6 and 7; ChooseLanguage re-enables the current
// page's list in the main window.
const std::vector<int> kCasePageCommands = {ID_CMD_ABOUT, ID_CMD_TOGGLE, ID_CMD_UPLOAD, ID_CMD_UPDATE, ID_CMD_CASE};

// Shows the resource string with this code through the program's user prompt and gives back the
// prompt's answer.
int Message(uint32_t code, UINT style, HWND owner) {
    return UserPrompt().ShowMessage(GetResourceString(code), style, owner);
}

ClientDataStore* Store() { return PublishedDataStore(); }

// Where a page of the store is written for the browser control: the temporary folder.
std::wstring WritePageFile(const std::wstring& entry) {
    ClientDataStore* store = Store();
    if (!store) return {};
    // No store or no such entry gives an empty path, which ShowAgreement passes on as it is.
    std::optional<std::wstring> path = store->ExtractToTemp(entry);
    return path ? *path : std::wstring();
}

std::wstring PageText(const std::wstring& entry) {
    ClientDataStore* store = Store();
    if (!store) return {};
    std::optional<std::wstring> text = store->ReadText(entry);
    return text ? *text : std::wstring();
}

}  // namespace

// ---------------------------------------------------------------- page 1

CEULADlg::CEULADlg() : CPageDialog(kPageAgreement, IDD_PAGE_EULA, {ID_CMD_ABOUT}) {}

BOOL CEULADlg::OnInit() {
    // The page opens with disagree ticked and Next greyed; only a click on agree enables Next.
    Check(IDC_DONT_AGREE, true);
    Check(IDC_AGREE, false);
    Enable(IDC_NEXT, false);
    HWND combo = Item(IDC_LANGUAGE);
    const GeneralConfig& config = TheConfig();
    std::wstring current = config.CurrentLanguage();
    // Stays -1 when no language matches the current one, which leaves the combo with no selection.
    int selected = -1;
    for (size_t i = 0; i < config.languages.size(); ++i) {
        const Language& language = config.languages[i];
        // The localized name is shown when present, else the real one; the combo index equals the
        // index into config.languages, and ChooseLanguage relies on that.
        const std::wstring& shown = language.localizedlanguage.empty() ? language.reallanguage : language.localizedlanguage;
        ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(shown.c_str()));
        if (EqualsNoCase(language.reallanguage, current)) selected = static_cast<int>(i);
    }
    ::SendMessageW(combo, CB_SETCURSEL, selected, 0);
    return TRUE;
}

void CEULADlg::Initialise() { ShowAgreement(); }

void CEULADlg::ShowAgreement() {
    // The file of an earlier language is deleted before a new one is written, so switching
    // languages leaves at most one temporary agreement file.
    DeleteAgreementFile();
    // For a current language "de", for example, the store entry read is "de_eula.htm".
    std::wstring entry = TheConfig().CurrentLanguage() + L"_eula.htm";
    m_agreementFile = WritePageFile(entry);
    ShowHtmlInFrame(Item(IDC_EULA_FRAME), PageText(entry), m_agreementFile);
}

void CEULADlg::DeleteAgreementFile() {
    if (!m_agreementFile.empty()) ::DeleteFileW(m_agreementFile.c_str());
    m_agreementFile.clear();
}

void CEULADlg::Destroy() {
    DeleteAgreementFile();
    CPageDialog::Destroy();
}

void CEULADlg::ChooseLanguage(int index) {
    GeneralConfig& config = TheConfig();
    // An out-of-range index, such as -1 from a combo with no selection, is ignored.
    if (index < 0 || static_cast<size_t>(index) >= config.languages.size()) return;
    std::wstring language = config.languages[static_cast<size_t>(index)].reallanguage;
    if (EqualsNoCase(language, config.CurrentLanguage())) return;
    // The old value is kept so that a failed load can restore the setting.
    std::wstring before = config.defaultlanguage;
    config.defaultlanguage = language;
    if (!TheResources().LoadResources(language + L"_kyrclientres.xml")) {
        WriteLog(ErrorLog, L"No client resources for %s; the language stays", language.c_str());
        config.defaultlanguage = before;
        // Reloads the resources of the restored language so the texts match the setting again.
        TheResources().LoadResources(config.CurrentLanguage() + L"_kyrclientres.xml");
        return;
    }
    config.SetLocaleFor(language);
    WriteLog(InformationLog, L"Language changed to %s", language.c_str());
    // Every page and the window take the texts of the new language.
    CPageManager& manager = CPageManager::Instance();
    // Covers the page numbers from kPageAgreement to kPageCaseCreator; pages not yet created or
    // without a window are skipped.
    for (int number = kPageAgreement; number <= kPageCaseCreator; ++number) {
        if (CView* page = manager.Page(number); page && page->Window()) {
            ApplyTexts(page->Window(), number);
            page->Initialise();
        }
    }
    if (manager.MainWindow()) ::SendMessageW(manager.MainWindow(), kMsgApplyMainTexts, 0, 0);
    // Every command is disabled first, then only the current page's commands are enabled again,
    // with wParam the command and lParam 1 for on.
    if (manager.Current()) {
        for (int command : manager.Commands()) ::SendMessageW(manager.MainWindow(), kMsgEnableCommand, command, 0);
        for (int command : manager.Current()->Commands())
            ::SendMessageW(manager.MainWindow(), kMsgEnableCommand, command, 1);
    }
}

void CEULADlg::Next() {
    DeleteAgreementFile();
    GeneralConfig& config = TheConfig();
    // With BaseKYRExeType 2, a case number found in the service-request cookie skips the case
    // pages and starts a self-update job on the progress page.
    if (config.BaseKYRExeType == 2) {
        std::wstring number = CaseNumberFromCookie(config);
        if (!number.empty()) {
            WriteLog(InformationLog, L"The service-request cookie hands over case %s", number.c_str());
            SharedProperty(kPropCaseId).text = number;
            SharedProperty(kPropUpdateCheckType).number = 4;
            SharedProperty(kPropJobKind).number = kJobSelfUpdate;
            SwitchToPage(kPageProgress);
            return;
        }
    }
    // KYRExeType 0 goes to the case summary and 1 to the case editor. Type 2 first shows the
    // pull-data prompt, then the second round reads KYRExeType again: 0 or 1 now moves on, while 2
    // stays on this page without a second prompt, as do other values.
    for (int round = 0; round < 2; ++round) {
        switch (config.KYRExeType) {
            case 0: SwitchToPage(kPageCase); return;
            case 1: SwitchToPage(kPageCaseEdit); return;
            case 2:
                if (round == 0) {
                    ShowPullDataPrompt(CPageManager::Instance().MainWindow());
                    continue;
                }
                return;
            default: return;
        }
    }
}

bool CEULADlg::OnCommand(WORD id, WORD code) {
    switch (id) {
        case IDC_DONT_AGREE:
        case IDC_AGREE:
            // Both radios report clicks here; Next follows whichever one is now ticked.
            if (code == BN_CLICKED) Enable(IDC_NEXT, IsChecked(IDC_AGREE));
            return true;
        case IDC_LANGUAGE:
            if (code == CBN_SELCHANGE) {
                ChooseLanguage(static_cast<int>(::SendMessageW(Item(IDC_LANGUAGE), CB_GETCURSEL, 0, 0)));
            }
            return true;
        case IDC_NEXT:
            // Next checks the agree box again before moving on.
            if (code == BN_CLICKED && IsChecked(IDC_AGREE)) Next();
            return true;
        case IDCANCEL:
            if (code == BN_CLICKED) {
                // The temporary agreement file is removed before the wizard exits, as in Destroy
                // and Next.
                DeleteAgreementFile();
                ExitWizard();
            }
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- page 2

CCaseDlg::CCaseDlg() : CPageDialog(kPageCase, IDD_PAGE_CASE, kCasePageCommands) {}

BOOL CCaseDlg::OnInit() {
    Refresh();
    return TRUE;
}

void CCaseDlg::Refresh() {
    const GeneralConfig& config = TheConfig();
    ::SetDlgItemTextW(m_window, IDC_SR_VALUE, config.caseid.c_str());
    ::SetDlgItemTextW(m_window, IDC_EMAIL_VALUE, config.email.c_str());
    ::SetDlgItemTextW(m_window, IDC_CASEID_VALUE, config.caseguid.c_str());
    HWND list = Item(IDC_LIST);
    ::SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const auto& product : config.products) {
        // One reserved product name is left out of the list.
        if (EqualsNoCase(product.name, L"CommonProductScript")) continue;
        ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(product.name.c_str()));
    }
    // The comment keeps its line breaks in the edit control.
    std::wstring comment;
    for (size_t i = 0; i < config.comment.size(); ++i) {
        wchar_t c = config.comment[i];
        // A bare LF becomes CR LF, since a multi-line edit control breaks lines only on CR LF; for
        // example, "a\nb" shows as two lines and "a\r\nb" is left as it is.
        if (c == L'\n' && (i == 0 || config.comment[i - 1] != L'\r')) comment += L'\r';
        comment += c;
    }
    ::SetDlgItemTextW(m_window, IDC_COMMENT, comment.c_str());
    Check(IDC_SANITIZE, config.sanitize != 0);
}

bool CCaseDlg::OnCommand(WORD id, WORD code) {
    // Only button clicks are handled; other notifications go back unhandled.
    if (code != BN_CLICKED) return false;
    switch (id) {
        case IDC_RUN: {
            GeneralConfig& config = TheConfig();
            // The job kind and the configuration go through the shared properties before the
            // switch; here the live configuration itself is passed, with the sanitize box written
            // into it.
            SharedProperty(kPropJobKind).number = kJobLocalCollection;
            config.sanitize = IsChecked(IDC_SANITIZE) ? 1 : 0;
            SharedProperty(kPropConfig).object = &config;
            SwitchToPage(kPageProgress);
            return true;
        }
        case IDC_CUSTOM_SANITIZE:
            ShowCustomSanitization(::GetActiveWindow());
            return true;
        case IDC_CANCEL_CASE:
            ExitWizard();
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- page 5

CProgressDlg::CProgressDlg() : CPageDialog(kPageProgress, IDD_PAGE_PROGRESS, {ID_CMD_ABOUT}) {}

// Step 1 makes each StepProgress advance the bar by one; the cancel button stays hidden until a
// started job says it can be cancelled.
BOOL CProgressDlg::OnInit() {
    ::SendMessageW(Item(IDC_PROGRESS), PBM_SETSTEP, 1, 0);
    ::ShowWindow(Item(IDC_CANCEL_JOB), SW_HIDE);
    return TRUE;
}

std::wstring CProgressDlg::Shorten(const std::wstring& text) {
    // For example, a 100-character text shows its first 75 characters plus "...", 78 in all.
    if (text.size() <= 75) return text;
    return text.substr(0, 75) + L"...";
}

bool CProgressDlg::Enter() {
    ::SetDlgItemTextW(m_window, IDC_TITLE, L"");
    ::SetDlgItemTextW(m_window, IDC_DETAIL, L"");
    Enable(IDC_BACK, false);
    ::SetFocus(Item(IDC_CANCEL_JOB));
    return true;
}

bool CProgressDlg::JobRunning() const {
    // A job counts as running while its thread handle is not yet signalled; no job or no thread
    // counts as stopped.
    HANDLE thread = m_job ? m_job->ThreadHandle() : nullptr;
    return thread && ::WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
}

void CProgressDlg::Refresh() {
    // The job is chosen by the shared job kind; an unknown kind only logs, leaving Back greyed as
    // Enter set it.
    CBkProcess* job = JobForKind(SharedProperty(kPropJobKind).number);
    if (!job) {
        WriteLog(WarningLog, L"No job of kind %d to run", SharedProperty(kPropJobKind).number);
        return;
    }
    Enable(IDC_BACK, false);
    // m_ended is reset so that EndOfJob acts once on this job's end; the bar is cleared to range
    // 0..0 until the job sends its own range.
    m_job = job;
    m_ended = false;
    job->SetOwnerWindow(m_window);
    job->SetStatusCallback(this);
    ::SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE32, 0, 0);
    ::SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 0, 0);
    // A job that does not start takes the failure path through EndOfJob, with the cancel button
    // still hidden.
    if (!job->Start()) {
        WriteLog(ErrorLog, L"The job of kind %d could not be started", SharedProperty(kPropJobKind).number);
        ::SendMessageW(m_window, kMsgJobFailed, 0, 0);
        return;
    }
    ::ShowWindow(Item(IDC_CANCEL_JOB), job->CanBeCancelled() ? SW_SHOW : SW_HIDE);
    Enable(IDC_CANCEL_JOB, true);
}

// Leaving is allowed at once only while no job thread runs.
bool CProgressDlg::CanExit() { return !JobRunning(); }

void CProgressDlg::ConfirmExit(HWND) {
    // The stop request lets the job end; EndOfJob then posts the exit because m_exitWaiting is
    // set.
    if (m_job) m_job->RequestStop();
    m_exitWaiting = true;
    // A job that already reported its end is finishing its last steps: look again shortly.
    if (m_ended) ::SetTimer(m_window, 1, 100, nullptr);
}

void CProgressDlg::EndOfJob(bool failed) {
    // Success and failure may both be reported; only the first report is acted on.
    if (m_ended) return;
    m_ended = true;
    Enable(IDC_BACK, true);
    ::ShowWindow(Item(IDC_CANCEL_JOB), SW_HIDE);
    ::SetDlgItemTextW(m_window, IDC_DETAIL, L"");
    if (failed) {
        ::SetDlgItemTextW(m_window, IDC_TITLE, L"");
        ::SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 0, 0);
    }
    int next = 0;
    if (m_job) {
        next = m_job->PageAfterCompletion();
        m_job->CleanUp();
    }
    HWND main = CPageManager::Instance().MainWindow();
    // An exit asked for during the run wins over the page the job named; posting lets the current
    // message finish first.
    if (m_exitWaiting) {
        if (main) ::PostMessageW(main, kMsgWizardExit, 0, 0);
        return;
    }
    SwitchToPage(next);
}

bool CProgressDlg::OnCommand(WORD id, WORD code) {
    if (code != BN_CLICKED) return false;
    if (id == IDC_CANCEL_JOB) {
        if (m_job) m_job->RequestStop();
        Enable(IDC_CANCEL_JOB, false);
        return true;
    }
    if (id == IDC_BACK) {
        // Back returns to the page in m_previous; the button is enabled only after the job has
        // ended.
        SwitchToPage(m_previous);
        return true;
    }
    return false;
}

bool CProgressDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // The status calls below send these messages with SendMessageW, so the handlers run on the
    // page's own thread whichever thread the job reports from.
    result = 0;
    switch (message) {
        case kMsgJobTitle:
            ::SetDlgItemTextW(m_window, IDC_TITLE, reinterpret_cast<const wchar_t*>(lParam));
            ::SetDlgItemTextW(m_window, IDC_DETAIL, L"");
            return true;
        case kMsgJobDetail:
            ::SetDlgItemTextW(m_window, IDC_DETAIL, reinterpret_cast<const wchar_t*>(lParam));
            return true;
        case kMsgJobStep:
            ::SendMessageW(Item(IDC_PROGRESS), PBM_STEPIT, 0, 0);
            return true;
        // Only the low word of wParam is used as the lower bound; SetProgressRange sends 0 there
        // and the upper bound in lParam.
        case kMsgJobRange:
            ::SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE32, LOWORD(wParam), lParam);
            ::SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 0, 0);
            return true;
        case kMsgJobSucceeded:
            EndOfJob(false);
            return true;
        case kMsgJobFailed:
            EndOfJob(true);
            return true;
        case kMsgRunOnWaitingThread:
            // The caller of RunOnWaitingThread waits inside SendMessageW, so the FinishedRun or
            // archive record that lParam points to stays valid for the whole handler.
            if (wParam == static_cast<WPARAM>(kJobLocalCollection) && lParam) {
                DeliverFinishedRun(*reinterpret_cast<FinishedRun*>(lParam), CPageManager::Instance().MainWindow());
            } else if (wParam == static_cast<WPARAM>(kJobRemoteCollection) && lParam) {
                // The remote run's archive: save-as, question 258 and the upload's properties here;
                // the job then names the page to move to.
                HandOverRemoteArchive(*reinterpret_cast<RemoteArchiveRecord*>(lParam),
                                      CPageManager::Instance().MainWindow());
            } else if (wParam == static_cast<WPARAM>(kJobSelfUpdate)) {
                // A new configuration was applied: its texts and settings show from now on.
                if (HWND main = CPageManager::Instance().MainWindow()) ::SendMessageW(main, kMsgApplyMainTexts, 0, 0);
            }
            return true;
        case WM_TIMER:
            // Timer 1 from ConfirmExit polls every 100 ms until the thread has ended, then kills
            // itself and asks the main window to exit once.
            if (wParam == 1 && !JobRunning()) {
                ::KillTimer(m_window, 1);
                if (HWND main = CPageManager::Instance().MainWindow()) ::PostMessageW(main, kMsgWizardExit, 0, 0);
            }
            return true;
        default:
            return false;
    }
}

bool CProgressDlg::SetTitle(const std::wstring& text) {
    // The shortened copy lives until SendMessageW returns, which is as long as the handler reads
    // the pointer.
    std::wstring shown = Shorten(text);
    ::SendMessageW(m_window, kMsgJobTitle, 0, reinterpret_cast<LPARAM>(shown.c_str()));
    return true;
}

bool CProgressDlg::SetDetailText(const std::wstring& text) {
    std::wstring shown = Shorten(text);
    ::SendMessageW(m_window, kMsgJobDetail, 0, reinterpret_cast<LPARAM>(shown.c_str()));
    return true;
}

bool CProgressDlg::StepProgress() {
    ::SendMessageW(m_window, kMsgJobStep, 0, 0);
    return true;
}

// The range goes in lParam; the handler sets the bar to run from 0 to this value.
bool CProgressDlg::SetProgressRange(int range) {
    ::SendMessageW(m_window, kMsgJobRange, 0, range);
    return true;
}

// SendMessageW returns only after the page has handled the end of the job.
void CProgressDlg::JobFailed() { ::SendMessageW(m_window, kMsgJobFailed, 0, 0); }
void CProgressDlg::JobSucceeded() { ::SendMessageW(m_window, kMsgJobSucceeded, 0, 0); }
void CProgressDlg::RunOnWaitingThread(WPARAM first, LPARAM second) {
    ::SendMessageW(m_window, kMsgRunOnWaitingThread, first, second);
}

// ---------------------------------------------------------------- page 6

CCaseEditDlg::CCaseEditDlg() : CPageDialog(kPageCaseEdit, IDD_PAGE_CASEEDIT, kCasePageCommands) {}

BOOL CCaseEditDlg::OnInit() {
    // m_list is kept for the other methods, which all work on this list view.
    m_list = Item(IDC_LIST);
    ListView_SetExtendedListViewStyle(m_list, LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES);
    RECT client{};
    ::GetClientRect(m_list, &client);
    std::wstring title = GetResourceString(219);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = client.right - 20;
    column.pszText = title.data();
    ListView_InsertColumn(m_list, 0, &column);
    ::ShowWindow(Item(IDC_CUSTOM_SANITIZE), SW_SHOW);
    ::ShowWindow(Item(IDC_HIDDEN_FRAME), SW_HIDE);
    // m_filling marks changes made by code, so OnNotify does not react to the initial unchecking.
    m_filling = true;
    int row = 0;
    for (const auto& product : TheConfig().products) {
        if (EqualsNoCase(product.name, L"CommonProductScript")) continue;
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = row++;
        std::wstring name = product.name;
        item.pszText = name.data();
        int index = ListView_InsertItem(m_list, &item);
        ListView_SetCheckState(m_list, index, FALSE);
    }
    m_filling = false;
    Check(IDC_SELECT_ALL, false);
    // The page starts on automatic detection, with the list and select-all disabled until the
    // selected option is chosen.
    Check(IDC_AUTODETECT, true);
    Check(IDC_SELECTED, false);
    Check(IDC_SANITIZE, TheConfig().sanitize != 0);
    ::EnableWindow(m_list, FALSE);
    Enable(IDC_SELECT_ALL, false);
    return TRUE;
}

void CCaseEditDlg::SelectAll() {
    bool on = IsChecked(IDC_SELECT_ALL);
    // Checks set here are not user changes, so OnNotify skips them; select-all already shows the
    // state being set.
    m_filling = true;
    int count = ListView_GetItemCount(m_list);
    for (int i = 0; i < count; ++i) ListView_SetCheckState(m_list, i, on ? TRUE : FALSE);
    m_filling = false;
}

void CCaseEditDlg::UpdateSelectAll() {
    int count = ListView_GetItemCount(m_list);
    int checked = 0;
    for (int i = 0; i < count; ++i) checked += ListView_GetCheckState(m_list, i) ? 1 : 0;
    // An empty list never shows select-all ticked.
    Check(IDC_SELECT_ALL, count > 0 && checked == count);
}

void CCaseEditDlg::Run() {
    // The run works on a copy, so the case id and product list set here never reach the shared
    // configuration; m_copy keeps the copy alive while the progress page reaches it through the
    // shared property.
    m_copy = std::make_unique<GeneralConfig>(TheConfig());
    m_copy->caseid = L"0";
    bool autodetect = IsChecked(IDC_AUTODETECT);
    m_copy->CollectForDetectedProducts = autodetect ? 1 : 0;
    m_copy->products.clear();
    if (!autodetect) {
        int count = ListView_GetItemCount(m_list);
        for (int i = 0; i < count; ++i) {
            if (!ListView_GetCheckState(m_list, i)) continue;
            wchar_t name[512] = {};
            ListView_GetItemText(m_list, i, 0, name, 512);
            Product product;
            product.name = name;
            product.techsupport = 0;
            m_copy->products.push_back(product);
        }
        if (m_copy->products.empty()) {
            // With manual selection and no product ticked, nothing starts and the page stays.
            Message(220, MB_OK | MB_ICONEXCLAMATION, CPageManager::Instance().MainWindow());
            return;
        }
    }
    // The job kind is this flag, 1 or 0; clearing it makes the next run use kind 0 unless it is
    // set again.
    int remote = SharedProperty(kPropRemoteTarget).number == 1 ? 1 : 0;
    SharedProperty(kPropRemoteTarget).number = 0;
    m_copy->sanitize = IsChecked(IDC_SANITIZE) ? 1 : 0;
    SharedProperty(kPropConfig).object = m_copy.get();
    SharedProperty(kPropJobKind).number = remote;
    SwitchToPage(kPageProgress);
}

void CCaseEditDlg::Initialise() {
    // After a language switch only the column title is reloaded; the product names come from the
    // configuration and stay.
    std::wstring title = GetResourceString(219);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = title.data();
    ListView_SetColumn(m_list, 0, &column);
}

bool CCaseEditDlg::OnCommand(WORD id, WORD code) {
    if (code != BN_CLICKED) return false;
    switch (id) {
        case IDC_AUTODETECT:
        case IDC_SELECTED: {
            // A click on either radio reads the selected option again, so the list and select-all
            // follow it.
            bool select = IsChecked(IDC_SELECTED);
            ::EnableWindow(m_list, select ? TRUE : FALSE);
            Enable(IDC_SELECT_ALL, select);
            return true;
        }
        case IDC_SELECT_ALL:
            SelectAll();
            return true;
        case IDC_EVENTLOGS: {
            GeneralConfig& config = TheConfig();
            // The four values come back into the configuration only when the dialog returns true;
            // cancel leaves it as it was.
            EventLogSettings settings{config.applogdays, config.syslogdays, config.securitylogs,
                                      config.useproductdefaults};
            if (ShowEventLogSettings(CPageManager::Instance().MainWindow(), settings)) {
                config.applogdays = settings.applogdays;
                config.syslogdays = settings.syslogdays;
                config.securitylogs = settings.securitylogs;
                config.useproductdefaults = settings.useproductdefaults;
            }
            return true;
        }
        case IDC_CUSTOM_SANITIZE:
            ShowCustomSanitization(::GetActiveWindow());
            return true;
        case IDC_RUN_EDIT:
            Run();
            return true;
        case IDC_CANCEL_EDIT:
            ExitWizard();
            return true;
        default:
            return false;
    }
}

bool CCaseEditDlg::OnNotify(NMHDR* header, LRESULT& result) {
    if (header->idFrom != IDC_LIST) return false;
    result = 0;
    if (header->code == NM_CLICK) {
        // A click marks later changes as possibly the user's own; the flag is not reset
        // afterwards.
        m_userClicked = true;
        return false;
    }
    if (header->code == LVN_ITEMCHANGED && !m_filling && m_userClicked) {
        auto* change = reinterpret_cast<NMLISTVIEW*>(header);
        // Only a change of the state image, which holds the check box, updates select-all;
        // selection and focus changes are ignored.
        if ((change->uChanged & LVIF_STATE) && ((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK)) {
            UpdateSelectAll();
        }
    }
    return false;
}

// ---------------------------------------------------------------- page 7

CCaseCreatorDlg::CCaseCreatorDlg() : CPageDialog(kPageCaseCreator, IDD_PAGE_CASECREATOR, kCasePageCommands) {}

BOOL CCaseCreatorDlg::OnInit() {
    ::SendMessageW(Item(IDC_SR_EDIT), EM_LIMITTEXT, kMaxServiceRequestChars, 0);
    return TRUE;
}

void CCaseCreatorDlg::Next() {
    HWND main = CPageManager::Instance().MainWindow();
    // Blanks at both ends are trimmed before the format checks.
    std::wstring number = Trim(ItemText(IDC_SR_EDIT));
    std::wstring email = Trim(ItemText(IDC_EMAIL_EDIT));
    if (!IsServiceRequestNumberWellFormed(number)) {
        Message(901, MB_OK | MB_ICONERROR, main);
        return;
    }
    if (!IsEmailAddressWellFormed(email)) {
        Message(902, MB_OK | MB_ICONERROR, main);
        return;
    }
    // The wait cursor covers the blocking validation request to the support host; error receives
    // the request's error code.
    DWORD error = 0;
    ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
    bool valid = IsServiceRequestValid(SupportHost(TheConfig()), kServiceRequestValidatePath, number, error);
    ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    if (!valid) {
        WriteLog(WarningLog, L"Service request %s not validated, error %lu", number.c_str(), error);
        Message(error != 0 ? 360 : 359, MB_OK | MB_ICONERROR, main);
        return;
    }
    // Upload kind 1 sends the result archive; any other kind makes a custom upload.
    SharedProperty(kPropJobKind).number = SharedProperty(kPropUploadKind).number == 1 ? kJobUploadResult : kJobCustomUpload;
    SharedProperty(kPropEmail).text = email;
    SharedProperty(kPropCaseId).text = number;
    SwitchToPage(kPageProgress);
}

bool CCaseCreatorDlg::OnCommand(WORD id, WORD code) {
    if (code != BN_CLICKED) return false;
    switch (id) {
        case IDC_UPLOAD:
            Next();
            return true;
        case IDC_CREATOR_BACK:
            // Back goes to the case editor when this page was reached from the progress page, else
            // to the upload page.
            SwitchToPage(m_previous == kPageProgress ? kPageCaseEdit : kPageUpload);
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- delivery

void DeliverFinishedRun(FinishedRun& run, HWND owner) {
    // Without a configuration the run is dropped with no page change.
    if (!run.config) return;
    const GeneralConfig& config = *run.config;
    auto saveAs = [&]() {
        // An archive whose path contains "Sanitize_" is offered as "Sanitize_0.tgz"; others get
        // the configuration's default name.
        std::wstring proposed = run.archivePath.find(L"Sanitize_") != std::wstring::npos ? std::wstring(L"Sanitize_0.tgz")
                                                                                          : DefaultArchiveName(config);
        std::wstring chosen = UserPrompt().AskSaveAsPath(proposed, owner);
        // Cancel, or choosing the archive's current path, leaves the archive where it is.
        if (chosen.empty() || EqualsNoCase(chosen, run.archivePath)) return;
        // FALSE lets the copy overwrite an existing target; the original is deleted only after a
        // good copy, and the upload path then follows the new file.
        if (!::CopyFileW(run.archivePath.c_str(), chosen.c_str(), FALSE)) {
            WriteLog(ErrorLog, L"Failed to copy result from %s to %s Error %u", run.archivePath.c_str(), chosen.c_str(),
                     static_cast<unsigned>(::GetLastError()));
            return;
        }
        ::DeleteFileW(run.archivePath.c_str());
        run.archivePath = chosen;
        SharedProperty(kPropUploadPath).text = chosen;
    };
    // With savewithoutprompt 0 the user picks a save place before any upload; with 1 the save
    // prompt comes only after the upload is declined.
    if (config.savewithoutprompt == 0) saveAs();

    auto upload = [&]() {
        SharedProperty(kPropUploadPath).text = run.archivePath;
        SharedProperty(kPropUploadKind).number = 1;
        // With savewithoutprompt 1 the upload is also told to offer saving if it fails.
        SharedProperty(kPropOfferSaveOnUploadFailure).number = config.savewithoutprompt == 1 ? 1 : 0;
        SharedProperty(kPropCaseId).text = config.caseid;
        SharedProperty(kPropEmail).text = config.email;
        SharedProperty(kPropCaseGuid).text = config.caseguid;
        // Under KYRExeType 1 the user first enters a service request on the case-creator page;
        // otherwise the upload starts at once.
        if (TheConfig().KYRExeType == 1) {
            SwitchToPage(kPageCaseCreator);
        } else {
            SharedProperty(kPropJobKind).number = kJobUploadResult;
            SwitchToPage(kPageProgress);
        }
    };
    // uploadwithoutprompt 1 uploads at once, 0 asks with message 258, and any other value leaves
    // the run with no upload and no page change.
    switch (config.uploadwithoutprompt) {
        case 1:
            upload();
            break;
        case 0:
            if (Message(258, MB_YESNO | MB_ICONINFORMATION, owner) == IDYES) {
                upload();
            } else {
                if (config.savewithoutprompt == 1) saveAs();
                // Any nonzero KYRExeType returns to the case editor, 0 to the case summary.
                SwitchToPage(TheConfig().KYRExeType ? kPageCaseEdit : kPageCase);
            }
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- page table

std::unique_ptr<CView> CreateWizardPage(int number) {
    // A number with no page here gives nullptr.
    switch (number) {
        case kPageAgreement: return std::make_unique<CEULADlg>();
        case kPageCase: return std::make_unique<CCaseDlg>();
        case kPageRemote: return std::make_unique<CRemoteDlg>();
        case kPageUpload: return std::make_unique<CSelectUploadDlg>();
        case kPageProgress: return std::make_unique<CProgressDlg>();
        case kPageCaseEdit: return std::make_unique<CCaseEditDlg>();
        case kPageCaseCreator: return std::make_unique<CCaseCreatorDlg>();
        default: return nullptr;
    }
}

}  // namespace kyr
