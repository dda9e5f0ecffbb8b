#pragma once
// The wizard: one main window (CMainDlg, template 103) with a menu, a toolbar and a frame that
// holds seven pages, exactly one of them visible. Pages gather what a job needs into the shared
// properties and start it through the progress page (5), which hears the job's reports as window
// messages, so page state is only ever touched on the user-interface thread.
//
// Every visible text comes from the client resources by number: a page's buttons and labels
// show the string whose code is their control id, the window and menu texts fixed strings.
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kyr {

// Messages of the main window (WM_APP based).
constexpr UINT kMsgWizardExit = WM_APP + 20;       // exit, as command 209
constexpr UINT kMsgEnableCommand = WM_APP + 23;    // command id, 1 enable / 0 grey
constexpr UINT kMsgApplyMainTexts = WM_APP + 24;   // title and menu texts from the resources
constexpr UINT kMsgPageActivated = WM_APP + 26;    // new page, old page

// Messages of the progress page, one per status report of the running job.
constexpr UINT kMsgJobDetail = 32778;
constexpr UINT kMsgJobTitle = 32779;
constexpr UINT kMsgJobStep = 32780;
constexpr UINT kMsgJobRange = 32781;
constexpr UINT kMsgJobSucceeded = 32782;
constexpr UINT kMsgJobFailed = 32785;
constexpr UINT kMsgRunOnWaitingThread = 32790;

// Page numbers.
enum WizardPage : int {
    kPageNone = 0,
    kPageAgreement = 1,
    kPageCase = 2,
    kPageRemote = 3,
    kPageUpload = 4,
    kPageProgress = 5,
    kPageCaseEdit = 6,
    kPageCaseCreator = 7,
};

// The page base: the page record and the operations the page manager calls.
class CView {
public:
    virtual ~CView() = default;
    virtual HWND Create(HWND parent) = 0;
    virtual bool Enter() { return true; }
    virtual bool Leave() { return true; }
    virtual void Refresh() {}
    virtual void Destroy() {}
    virtual bool CanExit() { return true; }
    virtual void ConfirmExit(HWND mainWindow) { (void)mainWindow; }
    virtual void Initialise() {}
    virtual void Activated(HMENU menu, HWND toolbar) { (void)menu; (void)toolbar; }
    virtual void Deactivated(HMENU menu, HWND toolbar) { (void)menu; (void)toolbar; }

    int Number() const { return m_number; }
    int Previous() const { return m_previous; }
    void SetPrevious(int page) { m_previous = page; }
    HWND Window() const { return m_window; }
    const std::vector<int>& Commands() const { return m_commands; }

protected:
    CView(int number, std::vector<int> commands) : m_number(number), m_commands(std::move(commands)) {}

    int m_number = 0;
    int m_previous = 0;
    HWND m_window = nullptr;
    std::vector<int> m_commands;
};

// A page made from a child-dialog template.
class CPageDialog : public CView {
public:
    HWND Create(HWND parent) override;
    void Destroy() override;

protected:
    CPageDialog(int number, int templateId, std::vector<int> commands)
        : CView(number, std::move(commands)), m_template(templateId) {}

    virtual BOOL OnInit() { return TRUE; }
    virtual bool OnCommand(WORD id, WORD code) { (void)id; (void)code; return false; }
    virtual bool OnNotify(NMHDR* header, LRESULT& result) { (void)header; (void)result; return false; }
    // Any other message; true when handled (result then goes to the caller).
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        (void)message; (void)wParam; (void)lParam; (void)result;
        return false;
    }

    HWND Item(int id) const { return ::GetDlgItem(m_window, id); }
    bool IsChecked(int id) const { return ::IsDlgButtonChecked(m_window, id) == BST_CHECKED; }
    void Check(int id, bool on) { ::CheckDlgButton(m_window, id, on ? BST_CHECKED : BST_UNCHECKED); }
    void Enable(int id, bool on) { ::EnableWindow(Item(id), on ? TRUE : FALSE); }
    std::wstring ItemText(int id) const;

private:
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    int m_template;
};

// The one page manager of the process: the page table, the current page and the command list.
class CPageManager {
public:
    static CPageManager& Instance();

    using PageFactory = std::function<std::unique_ptr<CView>(int number)>;
    // Starts over with this main window, frame and page factory (forgets every page).
    void Reset(HWND mainWindow, HWND frame, PageFactory factory);
    void SetCommands(std::vector<int> commands) { m_commands = std::move(commands); }
    const std::vector<int>& Commands() const { return m_commands; }

    HWND MainWindow() const { return m_main; }
    HWND Frame() const { return m_frame; }
    // The page of that number, created (hidden, at the frame's origin) on first request.
    CView* Page(int number);
    CView* Current() const { return m_current; }
    int CurrentNumber() const { return m_current ? m_current->Number() : 0; }

    // Shows the page: nothing for 0; leave/enter, enable messages and activation when it differs
    // from the current page; always the current page's refresh.
    void SwitchTo(int number);
    // Asks every page whether it may close; when all agree destroys them and the main window and
    // ends the message loop. False when a page refused (it got confirm exit).
    bool Exit();
    // Destroys every page and forgets them (after the message loop, or between tests).
    void ReleasePages();

private:
    HWND m_main = nullptr;
    HWND m_frame = nullptr;
    CView* m_current = nullptr;
    std::vector<int> m_commands;
    std::map<int, std::unique_ptr<CView>> m_pages;
    PageFactory m_factory;
};

// Switch and exit through the one page manager.
void SwitchToPage(int number);
void ExitWizard();

// Sets the window's own text to the string with that id, then each child button or label with a
// control id to the string with its id; a missing or empty string leaves the template's text.
void ApplyTexts(HWND window, int id);

// Creates the page of that number (1 to 7), or nullptr.
std::unique_ptr<CView> CreateWizardPage(int number);

// The main window.
class CMainDlg {
public:
    CMainDlg() = default;
    ~CMainDlg();
    // Creates the window from template 103 (modeless) with its pages; nullptr on failure.
    HWND Create(HWND owner = nullptr);
    HWND Window() const { return m_window; }
    HWND Toolbar() const { return m_toolbar; }
    // Whether start-up may run the automatic update check (tests turn it off).
    static void SetAutomaticUpdateCheck(bool enabled);

private:
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInit();
    void OnCommand(WORD id);
    void ApplyMainTexts();
    // The page toggle's toolbar label: the string whose id property 18 holds.
    void RefreshToggleLabel();
    void EnableCommand(int id, bool enable);
    void LayOut();

    HWND m_window = nullptr;
    HWND m_toolbar = nullptr;
    HMENU m_menu = nullptr;
};

// The update command: asks the self-update job for the configuration and, for a full client, the
// launcher, then shows the progress page; askedByUser 0 is the automatic check at start.
void StartUpdateCheck(int askedByUser, int nextPage);

// The wizard as the launcher runs it: common controls, the main window, the message loop.
void RunWizard();

}  // namespace kyr
