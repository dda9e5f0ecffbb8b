// The wizard's real windows, driven by window messages as a user's clicks would send them, with
// the demo case's configuration and English texts and stand-in jobs in place of the real ones.
// Runs under an X server (Xvfb in the test run).
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <commctrl.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/bk_process.h"
#include "base/client_resources.h"
#include "base/finished_run.h"
#include "base/general_config.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "net/upload.h"
#include "ui/wizard.h"
#include "ui/wizard_dialogs.h"
#include "ui/wizard_pages.h"
#include "ui/wizard_resource.h"
#include "ui/wizard_shell.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

// Reads a file relative to KYR_SOURCE_DIR and strips a UTF-8 byte order mark; a read failure
// returns an empty string, so the LoadFromText asserts in the fixture fail.
std::wstring ReadSourceText(const std::string& relative) {
    std::wstring path = Utf8ToWide(std::string(KYR_SOURCE_DIR) + "/" + relative);
    auto bytes = ReadWholeFile(path);
    if (!bytes) return {};
    std::string text(bytes->begin(), bytes->end());
    // The three bytes are the UTF-8 byte order mark, which Utf8ToWide would otherwise keep as a
    // character.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return Utf8ToWide(text);
}

// What the user was told and how they answer.
struct Shown {
    std::wstring text;
    UINT style;
};
// Every message shown, in order; SetUp clears it before each test.
std::vector<Shown> g_shown;
// Returned by every message box; IDNO unless a test sets another answer.
int g_answer = IDNO;
std::vector<std::wstring> g_saveAsAsked;
// Returned by every save-as question; empty unless a test sets a path.
std::wstring g_saveAsAnswer;

// Installed once in SetUpTestSuite; it records each message and save-as question and answers from
// the globals above instead of showing anything.
class TestPrompt final : public IUserPrompt {
public:
    int ShowMessage(const std::wstring& text, UINT style, HWND) override {
        g_shown.push_back({text, style});
        return g_answer;
    }
    std::wstring AskSaveAsPath(const std::wstring& defaultName, HWND) override {
        g_saveAsAsked.push_back(defaultName);
        return g_saveAsAnswer;
    }
};

// A job that reports like a real one and ends when the test lets it.
class StandInJob : public CBkProcess {
public:
    // The release event is manual reset and starts unsignalled; Reset clears it again between
    // tests.
    explicit StandInJob(int kind) : m_kind(kind) { m_release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~StandInJob() override { ::CloseHandle(m_release); }

    // Counts the start and records the job kind, configuration and upload path seen when it
    // begins, sets the title "Working", waits if holdUntilReleased is set, then fails on a stop or
    // succeeds; a local collection with an archive also hands a finished run to the waiting
    // thread.
    bool Run() override {
        ++starts;
        jobKindSeen = SharedProperty(kPropJobKind).number;
        configSeen = SharedProperty(kPropConfig).object;
        uploadPathSeen = SharedProperty(kPropUploadPath).text;
        IBkProcessStatusCallback* status = StatusCallback();
        if (status) status->SetTitle(L"Working");
        if (holdUntilReleased) {
            // Polls every 20 ms, so a stop request ends the wait even without Release.
            while (!StopRequested() && ::WaitForSingleObject(m_release, 20) == WAIT_TIMEOUT) {
            }
        }
        // Without a status callback there is no one to report to, so the job just returns true.
        if (!status) return true;
        if (StopRequested()) {
            status->JobFailed();
            return false;
        }
        status->JobSucceeded();
        if (m_kind == kJobLocalCollection && !archive.empty()) {
            // run lives on this thread's stack; RunOnWaitingThread has returned before
            // run.archivePath is read below, and the delivery may have replaced that path with a
            // saved one.
            FinishedRun run{archive, &TheConfig()};
            status->RunOnWaitingThread(kJobLocalCollection, reinterpret_cast<LPARAM>(&run));
            // Written only after delivery, so a non-empty value tells a test that delivery
            // finished; a moved archive shows the new path here.
            archiveAfterDelivery = run.archivePath;
        }
        return true;
    }
    // The page the wizard goes to once this job completes; 0 unless a test sets one.
    int PageAfterCompletion() override { return nextPage; }
    void Release() { ::SetEvent(m_release); }
    // Clears the count, the hold, the next page and both archive paths and resets the release
    // event, so a job released in one test starts held again in the next when asked to.
    void Reset() {
        starts = 0;
        holdUntilReleased = false;
        nextPage = 0;
        archive.clear();
        archiveAfterDelivery.clear();
        ::ResetEvent(m_release);
    }

    // Atomic because Run increments it on the job's thread while PumpUntil conditions read it on
    // the test thread.
    std::atomic<int> starts{0};
    int jobKindSeen = -1;
    void* configSeen = nullptr;
    std::wstring uploadPathSeen;
    bool holdUntilReleased = false;
    int nextPage = 0;
    std::wstring archive;
    std::wstring archiveAfterDelivery;

private:
    int m_kind;
    HANDLE m_release;
};

// Indexed by job kind, so every kind registered below must be less than 5.
StandInJob* g_jobs[5] = {};

// Runs once per process: the creators stay registered, and JobForKind is called right after each
// registration so a job exists in g_jobs before a test configures it.
void RegisterStandIns() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int kind : {kJobLocalCollection, kJobRemoteCollection, kJobSelfUpdate, kJobUploadResult, kJobCustomUpload}) {
        RegisterJobCreator(kind, [kind]() {
            g_jobs[kind] = new StandInJob(kind);
            return g_jobs[kind];
        });
        JobForKind(kind);
    }
}

// Dispatches every queued message, then checks done; between passes it waits at most 10 ms for new
// input, and after the deadline it checks once more and returns that result.
bool PumpUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            // A queued WM_QUIT is dropped, so a window ending its own loop does not stop the
            // pumping tests rely on.
            if (message.message == WM_QUIT) continue;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        if (done()) return true;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return done();
}

// Counts the enable messages the main window receives.
int g_enableMessages = 0;
HWND g_watched = nullptr;
// A WH_CALLWNDPROC hook sees messages sent to windows of this thread; only kMsgEnableCommand sent
// to g_watched is counted.
LRESULT CALLBACK CountEnables(int code, WPARAM wParam, LPARAM lParam) {
    auto* sent = reinterpret_cast<CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->hwnd == g_watched && sent->message == kMsgEnableCommand) ++g_enableMessages;
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

// Each test reloads the demo configuration and clears the shared properties; TearDown ends all
// jobs and destroys the window, and loop tests call SetUp and TearDown themselves between cases.
class Wizard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(TheResources().LoadFromText(ReadSourceText("cases/demo/English_kyrclientres.xml")));
        // Static, so the prompt outlives every test that uses the pointer.
        static TestPrompt prompt;
        SetUserPrompt(&prompt);
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
        ::InitCommonControlsEx(&controls);
        RegisterStandIns();
        CMainDlg::SetAutomaticUpdateCheck(false);
        // A skipped pull-data prompt turns run mode 2 into 1.
        TheWizardDialogs().pullDataPrompt = [](HWND) {
            TheConfig().KYRExeType = 1;
            return kPullDataSkipped;
        };
    }

    void SetUp() override {
        ASSERT_TRUE(TheConfig().LoadFromText(ReadSourceText("cases/demo/generalconfig.xml")));
        g_shown.clear();
        g_answer = IDNO;
        g_saveAsAsked.clear();
        g_saveAsAnswer.clear();
        for (StandInJob* job : g_jobs) {
            if (job) job->Reset();
        }
        // These shared properties are cleared, and the configuration pointer set to null, so
        // values a job saw in an earlier test cannot satisfy a later check.
        for (int key : {kPropJobKind, kPropUploadPath, kPropUploadKind, kPropRemoteTarget, kPropCaseId}) {
            SharedProperty(key) = SharedProp{};
        }
        SharedProperty(kPropConfig).object = nullptr;
    }

    // Each job is released and told to stop, then pumped until its thread ends, since jobs report
    // by sent messages that only this thread can handle; then the pages and the main window go and
    // the queue is drained.
    void TearDown() override {
        // Jobs report by sent messages: keep pumping while they end.
        for (StandInJob* job : g_jobs) {
            if (!job) continue;
            job->Release();
            job->RequestStop();
            PumpUntil([job] {
                HANDLE thread = job->ThreadHandle();
                return !thread || ::WaitForSingleObject(thread, 0) != WAIT_TIMEOUT;
            });
        }
        // A short pump lets messages posted by the ending jobs be handled before the pages are
        // released.
        PumpUntil([] { return false; }, 30);
        CPageManager::Instance().ReleasePages();
        if (m_main.Window()) ::DestroyWindow(m_main.Window());
        // Drops whatever is left, so no message reaches the windows of the next test.
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    // Creates and shows the main window, then pumps briefly so its start-up messages are handled
    // before checks.
    void Open() {
        ASSERT_NE(m_main.Create(), nullptr);
        ::ShowWindow(m_main.Window(), SW_SHOW);
        PumpUntil([] { return false; }, 30);
    }

    HWND Page(int number) { return CPageManager::Instance().Page(number)->Window(); }
    int Current() { return CPageManager::Instance().CurrentNumber(); }
    // BM_CLICK acts as a user's click, so the page receives the same WM_COMMAND it would from the
    // mouse.
    void Click(int page, int id) { ::SendMessageW(::GetDlgItem(Page(page), id), BM_CLICK, 0, 0); }
    bool Checked(int page, int id) { return ::IsDlgButtonChecked(Page(page), id) == BST_CHECKED; }
    bool Enabled(int page, int id) { return ::IsWindowEnabled(::GetDlgItem(Page(page), id)) != FALSE; }
    std::wstring Text(int page, int id) {
        wchar_t text[512] = {};
        ::GetDlgItemTextW(Page(page), id, text, 512);
        return text;
    }
    bool ToolbarEnabled(int command) {
        return ::SendMessageW(m_main.Toolbar(), TB_ISBUTTONENABLED, static_cast<WPARAM>(command), 0) != 0;
    }
    bool MenuEnabled(int command) {
        // An item is enabled when its state lacks the MF_GRAYED bit.
        return (::GetMenuState(::GetMenu(m_main.Window()), static_cast<UINT>(command), MF_BYCOMMAND) & MF_GRAYED) == 0;
    }
    // Compares the text of every shown message with the resource string, ignoring style and order.
    bool Told(uint32_t code) {
        for (const auto& shown : g_shown) {
            if (shown.text == GetResourceString(code)) return true;
        }
        return false;
    }
    // Agrees on page 1 and goes on.
    void Agree() {
        Click(kPageAgreement, IDC_AGREE);
        Click(kPageAgreement, IDC_NEXT);
    }

    CMainDlg m_main;
};

TEST_F(Wizard, OpensOnTheAgreementPageWithTheCaseTexts) {
    Open();
    wchar_t title[128] = {};
    ::GetWindowTextW(m_main.Window(), title, 128);
    EXPECT_EQ(std::wstring(title), GetResourceString(260));
    EXPECT_EQ(Current(), kPageAgreement);
    EXPECT_TRUE(::IsWindowVisible(Page(kPageAgreement)));
    // Relies on the page numbers from kPageCase to kPageCaseCreator being consecutive.
    for (int other = kPageCase; other <= kPageCaseCreator; ++other) EXPECT_FALSE(::IsWindowVisible(Page(other)));
    EXPECT_EQ(Text(kPageAgreement, IDC_AGREE), GetResourceString(IDC_AGREE));
    EXPECT_EQ(Text(kPageAgreement, IDC_NEXT), GetResourceString(IDC_NEXT));
    wchar_t item[128] = {};
    ::GetMenuStringW(::GetMenu(m_main.Window()), ID_CMD_EXIT, item, 128, MF_BYCOMMAND);
    EXPECT_EQ(std::wstring(item), GetResourceString(209));
    EXPECT_NE(::FindWindowExW(m_main.Window(), nullptr, TOOLBARCLASSNAMEW, L"KYRToolbar"), nullptr);
    // The agreement's text stands in the frame's place as read-only text.
    HWND agreement = ::GetDlgItem(Page(kPageAgreement), 0x7F00 + IDC_EULA_FRAME);
    ASSERT_NE(agreement, nullptr);
    EXPECT_TRUE(::GetWindowLongW(agreement, GWL_STYLE) & ES_READONLY);
}

TEST_F(Wizard, AgreementRulesAndTheNextPageByRunMode) {
    const struct {
        int exeType;
        int expected;
    } cases[] = {{0, kPageCase}, {1, kPageCaseEdit}, {2, kPageCaseEdit}, {3, kPageAgreement}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exeType);
        TheConfig().KYRExeType = c.exeType;
        Open();
        // The disagree choice is preselected, so Next starts greyed.
        EXPECT_TRUE(Checked(kPageAgreement, IDC_DONT_AGREE));
        EXPECT_FALSE(Enabled(kPageAgreement, IDC_NEXT));
        Click(kPageAgreement, IDC_AGREE);
        EXPECT_TRUE(Enabled(kPageAgreement, IDC_NEXT));
        Click(kPageAgreement, IDC_DONT_AGREE);
        EXPECT_FALSE(Enabled(kPageAgreement, IDC_NEXT));
        Agree();
        EXPECT_EQ(Current(), c.expected);
        // TearDown closes this window, so the next case's Open builds a fresh one; SetUp is not
        // repeated, so only the run mode changes per case.
        TearDown();
    }
}

TEST_F(Wizard, EachPageEnablesItsOwnCommands) {
    Open();
    const struct {
        int page;
        bool upload;
        bool update;
    } cases[] = {{kPageAgreement, false, false}, {kPageCase, true, true},    {kPageRemote, true, true},
                 {kPageUpload, false, true},     {kPageProgress, false, false}, {kPageCaseEdit, true, true},
                 {kPageCaseCreator, true, true}};
    // Each page is switched to directly, and toolbar and menu must agree for both commands.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        SwitchToPage(c.page);
        EXPECT_EQ(Current(), c.page);
        EXPECT_EQ(ToolbarEnabled(ID_CMD_UPLOAD), c.upload);
        EXPECT_EQ(MenuEnabled(ID_CMD_UPLOAD), c.upload);
        EXPECT_EQ(ToolbarEnabled(ID_CMD_UPDATE), c.update);
        EXPECT_EQ(MenuEnabled(ID_CMD_UPDATE), c.update);
    }
}

// Switching to the page already shown and switching to page 0 send no enable messages; switching
// to another page sends 11, 6 greying the whole list and 5 for the page's own commands.
TEST_F(Wizard, SwitchingToTheShownPageOnlyRefreshesAndPageZeroDoesNothing) {
    Open();
    SwitchToPage(kPageUpload);
    g_watched = m_main.Window();
    HHOOK hook = ::SetWindowsHookExW(WH_CALLWNDPROC, CountEnables, nullptr, ::GetCurrentThreadId());
    g_enableMessages = 0;
    SwitchToPage(kPageUpload);
    EXPECT_EQ(g_enableMessages, 0);
    EXPECT_EQ(Current(), kPageUpload);
    SwitchToPage(kPageNone);
    EXPECT_EQ(g_enableMessages, 0);
    EXPECT_EQ(Current(), kPageUpload);
    SwitchToPage(kPageCaseEdit);
    EXPECT_EQ(g_enableMessages, 6 + 5) << "the full list greyed, then the page's own five";
    ::UnhookWindowsHookEx(hook);
    // The page switched to remembers the page it came from.
    EXPECT_EQ(CPageManager::Instance().Current()->Previous(), kPageUpload);
}

TEST_F(Wizard, LocalRunFromTheCasePageIsDeliveredToTheUpload) {
    TheConfig().KYRExeType = 0;
    // Both set, so the finished archive goes to the upload with no question.
    TheConfig().savewithoutprompt = 1;
    TheConfig().uploadwithoutprompt = 1;
    g_jobs[kJobLocalCollection]->holdUntilReleased = true;
    g_jobs[kJobLocalCollection]->archive = L"C:\\results\\VM_4-1234567.tgz";
    Open();
    Agree();
    ASSERT_EQ(Current(), kPageCase);
    EXPECT_EQ(Text(kPageCase, IDC_SR_VALUE), L"4-1234567");
    // The demo configuration lists 3 products.
    EXPECT_EQ(::SendDlgItemMessageW(Page(kPageCase), IDC_LIST, LB_GETCOUNT, 0, 0), 3);
    Click(kPageCase, IDC_SANITIZE);
    Click(kPageCase, IDC_RUN);
    EXPECT_EQ(Current(), kPageProgress);
    ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobLocalCollection]->starts == 1; }));
    // The sanitize tick reaches the configuration when the run starts.
    EXPECT_EQ(TheConfig().sanitize, 1u);
    EXPECT_EQ(g_jobs[kJobLocalCollection]->configSeen, &TheConfig());
    // The job's SetTitle call shows up as the progress page's title.
    ASSERT_TRUE(PumpUntil([&] { return Text(kPageProgress, IDC_TITLE) == L"Working"; }));
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(Page(kPageProgress), IDC_CANCEL_JOB)));
    EXPECT_FALSE(Enabled(kPageProgress, IDC_BACK));
    g_jobs[kJobLocalCollection]->Release();
    // The finished run's archive goes to the result upload without a question.
    ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobUploadResult]->starts == 1; }));
    EXPECT_TRUE(g_shown.empty());
    EXPECT_EQ(g_jobs[kJobUploadResult]->jobKindSeen, kJobUploadResult);
    EXPECT_EQ(g_jobs[kJobUploadResult]->uploadPathSeen, L"C:\\results\\VM_4-1234567.tgz");
    // Set to 1 on this path, so the save offer is made if the upload fails.
    EXPECT_EQ(SharedProperty(kPropOfferSaveOnUploadFailure).number, 1);
    EXPECT_EQ(Current(), kPageProgress);
}

TEST_F(Wizard, DeliveryOfAFinishedRun) {
    std::wstring folder = Utf8ToWide(::testing::TempDir());
    const struct {
        const char* what;
        int exeType, save, upload, answer;
        const wchar_t* archiveName;
        bool asked258;
        const wchar_t* proposed;  // save-as proposal, or nullptr when none is offered
        int page;                 // where the wizard ends
        int uploadJobs;
    } cases[] = {
        {"upload at once, full client", 0, 1, 1, IDNO, L"VM_4-1.tgz", false, nullptr, kPageProgress, 1},
        {"upload at once, case creator", 1, 1, 1, IDNO, L"VM_4-1.tgz", false, nullptr, kPageCaseCreator, 0},
        {"asked, yes", 0, 1, 0, IDYES, L"VM_4-1.tgz", true, nullptr, kPageProgress, 1},
        {"asked, no: save-as offered", 0, 1, 0, IDNO, L"VM_4-1.tgz", true, L"VM_4-1234567.tgz", kPageCase, 0},
        {"asked, no, edit page", 1, 2, 0, IDNO, L"VM_4-1.tgz", true, nullptr, kPageCaseEdit, 0},
        {"save-as first, sanitized name", 0, 0, 2, IDNO, L"Sanitize_VM.tgz", false, L"Sanitize_0.tgz", kPageProgress, 0},
    };
    // For example the "asked, no" row: mode 0, save 1, upload 0, answer IDNO; message 258 is
    // asked, save-as proposes VM_4-1234567.tgz, the archive moves to saved.tgz, no upload starts
    // and the wizard ends on the case page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp again per case resets the answers, the jobs and the configuration, as TearDown
        // runs at the end of each.
        SetUp();
        TheConfig().KYRExeType = c.exeType;
        TheConfig().savewithoutprompt = c.save;
        TheConfig().uploadwithoutprompt = c.upload;
        g_answer = c.answer;
        std::wstring archive = folder + L"\\" + c.archiveName;
        // The archive must exist, since a save-as moves the file.
        WriteWholeFile(archive, "tgz", 3);
        g_saveAsAnswer = folder + L"\\saved.tgz";
        ::DeleteFileW(g_saveAsAnswer.c_str());
        g_jobs[kJobLocalCollection]->archive = archive;
        Open();
        // With the job kind set, switching to the progress page starts that job without going
        // through the other pages.
        SharedProperty(kPropJobKind).number = kJobLocalCollection;
        SwitchToPage(kPageProgress);
        ASSERT_TRUE(PumpUntil([] { return !g_jobs[kJobLocalCollection]->archiveAfterDelivery.empty(); }));
        // A short extra pump lets the page switch after delivery finish before Current() is read.
        PumpUntil([] { return false; }, 50);
        EXPECT_EQ(Told(258), c.asked258);
        if (c.proposed) {
            ASSERT_EQ(g_saveAsAsked.size(), 1u);
            EXPECT_EQ(g_saveAsAsked[0], c.proposed);
            EXPECT_EQ(g_jobs[kJobLocalCollection]->archiveAfterDelivery, g_saveAsAnswer);
            EXPECT_NE(::GetFileAttributesW(g_saveAsAnswer.c_str()), INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(::GetFileAttributesW(archive.c_str()), INVALID_FILE_ATTRIBUTES) << "the original is moved";
        } else {
            EXPECT_TRUE(g_saveAsAsked.empty());
        }
        EXPECT_EQ(Current(), c.page);
        EXPECT_EQ(g_jobs[kJobUploadResult]->starts.load(), c.uploadJobs);
        TearDown();
        ::DeleteFileW(archive.c_str());
        ::DeleteFileW(g_saveAsAnswer.c_str());
    }
}

TEST_F(Wizard, UpdateCommandAsksTheSelfUpdateJob) {
    const struct {
        int exeType;
        int checkType;
        int page;
    } cases[] = {{0, 3, kPageCase}, {1, 2, kPageCaseEdit}};
    // From the case page (mode 0) the update command sets check type 3, from the case edit page
    // (mode 1) check type 2; both mark the request as coming from the menu.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exeType);
        SetUp();
        TheConfig().KYRExeType = c.exeType;
        Open();
        Agree();
        ASSERT_EQ(Current(), c.page);
        ::SendMessageW(m_main.Window(), WM_COMMAND, ID_CMD_UPDATE, 0);
        EXPECT_EQ(Current(), kPageProgress);
        EXPECT_EQ(SharedProperty(kPropJobKind).number, kJobSelfUpdate);
        EXPECT_EQ(SharedProperty(kPropUpdateCheckType).number, c.checkType);
        EXPECT_EQ(SharedProperty(kPropUpdateFromMenu).number, 1);
        EXPECT_EQ(SharedProperty(kPropCaseId).text, L"4-1234567");
        ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobSelfUpdate]->starts == 1; }));
        TearDown();
    }
}

TEST_F(Wizard, ProgressTextsLongerThan75CharactersAreShortened) {
    // Text longer than 75 characters keeps its first 75 and gains "...", so 80 becomes 78; exactly
    // 75 is left alone.
    EXPECT_EQ(CProgressDlg::Shorten(std::wstring(80, L'x')), std::wstring(75, L'x') + L"...");
    EXPECT_EQ(CProgressDlg::Shorten(std::wstring(75, L'y')), std::wstring(75, L'y'));
    Open();
    auto* progress = dynamic_cast<CProgressDlg*>(CPageManager::Instance().Page(kPageProgress));
    ASSERT_NE(progress, nullptr);
    std::wstring long80;
    // Varying letters show which 75 characters were kept, not just how many.
    for (int i = 0; i < 80; ++i) long80 += static_cast<wchar_t>(L'a' + i % 26);
    progress->SetTitle(long80);
    EXPECT_EQ(Text(kPageProgress, IDC_TITLE), long80.substr(0, 75) + L"...");
    progress->SetDetailText(long80);
    EXPECT_EQ(Text(kPageProgress, IDC_DETAIL), long80.substr(0, 75) + L"...");
    progress->SetTitle(L"short");
    // A new title also clears the detail text.
    EXPECT_EQ(Text(kPageProgress, IDC_DETAIL), L"") << "a new title clears the detail";
}

TEST_F(Wizard, ExitWhileAJobRunsWaitsForItsEnd) {
    g_jobs[kJobLocalCollection]->holdUntilReleased = true;
    Open();
    HWND main = m_main.Window();
    SharedProperty(kPropJobKind).number = kJobLocalCollection;
    SwitchToPage(kPageProgress);
    ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobLocalCollection]->starts == 1; }));
    // Exit refuses while the job runs but asks it to stop; once the job reports its failed end,
    // the window closes without another call.
    EXPECT_FALSE(CPageManager::Instance().Exit());
    EXPECT_TRUE(::IsWindow(main)) << "the page refuses while its job runs";
    EXPECT_TRUE(g_jobs[kJobLocalCollection]->StopRequested());
    // The job sees the stop, reports its end, and the exit completes by itself.
    EXPECT_TRUE(PumpUntil([&] { return !::IsWindow(main); }));
}

TEST_F(Wizard, CaseEditPageProductsAndRun) {
    // Added so the next check can show it is left out of the list.
    TheConfig().products.push_back(Product{L"CommonProductScript", 1});
    Open();
    Agree();
    ASSERT_EQ(Current(), kPageCaseEdit);
    HWND page = Page(kPageCaseEdit);
    HWND list = ::GetDlgItem(page, IDC_LIST);
    EXPECT_EQ(ListView_GetItemCount(list), 3) << "CommonProductScript is not offered";
    EXPECT_TRUE(Checked(kPageCaseEdit, IDC_AUTODETECT));
    EXPECT_FALSE(::IsWindowEnabled(list));
    EXPECT_FALSE(Enabled(kPageCaseEdit, IDC_SELECT_ALL));

    // Autodetect: the run starts with an empty product list.
    Click(kPageCaseEdit, IDC_RUN_EDIT);
    EXPECT_FALSE(Told(220));
    EXPECT_EQ(Current(), kPageProgress);
    auto* edit = dynamic_cast<CCaseEditDlg*>(CPageManager::Instance().Page(kPageCaseEdit));
    ASSERT_NE(edit->WorkingCopy(), nullptr);
    // Autodetect runs on a working copy with no products, detection set to 1 and case id "0", and
    // the shared configuration points to that copy rather than to TheConfig().
    EXPECT_TRUE(edit->WorkingCopy()->products.empty());
    EXPECT_EQ(edit->WorkingCopy()->CollectForDetectedProducts, 1);
    EXPECT_EQ(edit->WorkingCopy()->caseid, L"0");
    EXPECT_EQ(SharedProperty(kPropConfig).object, edit->WorkingCopy());
    ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobLocalCollection]->starts == 1; }));
    // Let that run end (it reports to the progress page by sent messages) before the next starts.
    ASSERT_TRUE(PumpUntil([] {
        HANDLE thread = g_jobs[kJobLocalCollection]->ThreadHandle();
        return !thread || ::WaitForSingleObject(thread, 0) != WAIT_TIMEOUT;
    }));

    // Selected products with none ticked: message 220 and nothing starts.
    SwitchToPage(kPageCaseEdit);
    Click(kPageCaseEdit, IDC_SELECTED);
    EXPECT_TRUE(::IsWindowEnabled(list));
    EXPECT_TRUE(Enabled(kPageCaseEdit, IDC_SELECT_ALL));
    Click(kPageCaseEdit, IDC_RUN_EDIT);
    EXPECT_TRUE(Told(220));
    EXPECT_EQ(g_shown.back().style & MB_ICONMASK, static_cast<UINT>(MB_ICONEXCLAMATION));
    EXPECT_EQ(Current(), kPageCaseEdit);

    // Select all ticks every row; a row unticked by the user unticks select-all, ticked again ticks it.
    Click(kPageCaseEdit, IDC_SELECT_ALL);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ListView_GetCheckState(list, i));
    // The click notification comes first, as a user's click would, before the check states are
    // changed directly.
    NMHDR click{list, IDC_LIST, static_cast<UINT>(NM_CLICK)};
    ::SendMessageW(page, WM_NOTIFY, IDC_LIST, reinterpret_cast<LPARAM>(&click));
    ListView_SetCheckState(list, 1, FALSE);
    EXPECT_FALSE(Checked(kPageCaseEdit, IDC_SELECT_ALL));
    ListView_SetCheckState(list, 1, TRUE);
    EXPECT_TRUE(Checked(kPageCaseEdit, IDC_SELECT_ALL));
    ListView_SetCheckState(list, 0, FALSE);
    // With row 0 unticked, two products remain, the first being "Endpoint Agent" with techsupport
    // 0, and detection is set to 0.
    Click(kPageCaseEdit, IDC_RUN_EDIT);
    ASSERT_EQ(edit->WorkingCopy()->products.size(), 2u);
    EXPECT_EQ(edit->WorkingCopy()->products[0].name, L"Endpoint Agent");
    EXPECT_EQ(edit->WorkingCopy()->products[0].techsupport, 0);
    EXPECT_EQ(edit->WorkingCopy()->CollectForDetectedProducts, 0);
}

// Builds an HDROP: a DROPFILES header followed by wide paths, each ending in a NUL, with one more
// NUL after the last; GHND zero-fills, so those NULs are already in place.
HDROP MakeDrop(const std::vector<std::wstring>& paths) {
    // The 1 is the extra NUL that ends the list.
    size_t chars = 1;
    for (const auto& path : paths) chars += path.size() + 1;
    HGLOBAL memory = ::GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(::GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    auto* at = reinterpret_cast<wchar_t*>(reinterpret_cast<BYTE*>(drop) + sizeof(DROPFILES));
    for (const auto& path : paths) {
        wcscpy(at, path.c_str());
        at += path.size() + 1;
    }
    ::GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

TEST_F(Wizard, CaseEditProductColumnFollowsTheLanguage) {
    Open();
    ASSERT_TRUE(TheResources().LoadFromText(ReadSourceText("cases/demo/German_kyrclientres.xml")));
    // Initialise rebuilds the page from the resources now loaded, so the column title follows the
    // German texts.
    CPageManager::Instance().Page(kPageCaseEdit)->Initialise();
    wchar_t title[64] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = title;
    column.cchTextMax = 64;
    ASSERT_TRUE(ListView_GetColumn(::GetDlgItem(Page(kPageCaseEdit), IDC_LIST), 0, &column));
    EXPECT_EQ(std::wstring(title), GetResourceString(219));
    // Also differs from the English title, so the column cannot have kept it.
    EXPECT_NE(std::wstring(title), L"Product");
}

TEST_F(Wizard, UploadPageDropBrowseAndUploadRules) {
    TheConfig().KYRExeType = 0;
    std::wstring folder = Utf8ToWide(::testing::TempDir()) + L"\\uploadpage";
    CreateFolderChain(folder);
    // Points the history at an empty folder, so no earlier rows appear.
    SetUploadHistoryFolderForTesting(folder + L"\\");
    ::DeleteFileW((folder + L"\\uploadhistory.xml").c_str());
    Open();
    SwitchToPage(kPageUpload);
    HWND page = Page(kPageUpload);
    HWND files = ::GetDlgItem(page, IDC_FILES);
    EXPECT_TRUE(Checked(kPageUpload, IDC_MODE_KYR));

    // An empty list gives message 281 and starts no upload.
    Click(kPageUpload, IDC_UPLOAD);
    EXPECT_TRUE(Told(281)) << "an empty list";
    EXPECT_EQ(g_jobs[kJobUploadResult]->starts.load(), 0);

    const struct {
        const wchar_t* dropped;
        bool accepted;
    } drops[] = {{L"C:\\r\\result.TGZ", true}, {L"C:\\r\\result.zip", false}};
    // ".TGZ" is accepted whatever the letter case; ".zip" is refused with 275 and the list keeps
    // the earlier file.
    for (const auto& d : drops) {
        SCOPED_TRACE(WideToUtf8(d.dropped));
        g_shown.clear();
        ::SendMessageW(page, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({d.dropped})), 0);
        EXPECT_EQ(Told(275), !d.accepted);
        ASSERT_EQ(ListView_GetItemCount(files), 1) << "a refused file leaves the list as it was";
        wchar_t row[MAX_PATH] = {};
        ListView_GetItemText(files, 0, 0, row, MAX_PATH);
        EXPECT_EQ(std::wstring(row), L"C:\\r\\result.TGZ");
    }
    EXPECT_TRUE(Enabled(kPageUpload, IDC_UPLOAD));

    // Browse: a chosen .zip is refused, a .tgz replaces the list.
    TheWizardShell().openFile = [](HWND, bool archive) {
        return std::wstring(archive ? L"C:\\r\\picked.zip" : L"C:\\r\\notes.txt");
    };
    g_shown.clear();
    Click(kPageUpload, IDC_BROWSE);
    // The list still holds result.TGZ, which the upload below sends.
    EXPECT_TRUE(Told(275));

    Click(kPageUpload, IDC_UPLOAD);
    ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobUploadResult]->starts == 1; }));
    EXPECT_EQ(g_jobs[kJobUploadResult]->uploadPathSeen, L"C:\\r\\result.TGZ");
    // The archive upload uses kind 1 and the configuration's case id.
    EXPECT_EQ(SharedProperty(kPropUploadKind).number, 1);
    EXPECT_EQ(SharedProperty(kPropCaseId).text, L"4-1234567");

    // Custom files: any file, paths joined with "*".
    SwitchToPage(kPageUpload);
    // Custom mode takes any file; each path is followed by "*", so one file gives
    // "C:\r\notes.txt*".
    Click(kPageUpload, IDC_MODE_CUSTOM);
    Click(kPageUpload, IDC_BROWSE);
    Click(kPageUpload, IDC_UPLOAD);
    ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobCustomUpload]->starts == 1; }));
    EXPECT_EQ(g_jobs[kJobCustomUpload]->uploadPathSeen, L"C:\\r\\notes.txt*");
    EXPECT_EQ(SharedProperty(kPropCustomUploadPacked).number, 0);
    // Custom uploads carry caseguid instead of the case id.
    EXPECT_EQ(SharedProperty(kPropCaseId).text, TheConfig().caseguid);
    SetUploadHistoryFolderForTesting(L"");
}

TEST_F(Wizard, UploadPageSendsALongDroppedPathWhole) {
    TheConfig().KYRExeType = 0;
    std::wstring folder = Utf8ToWide(::testing::TempDir()) + L"\\uploadlong";
    CreateFolderChain(folder);
    SetUploadHistoryFolderForTesting(folder + L"\\");
    Open();
    SwitchToPage(kPageUpload);
    // Longer than any fixed buffer of MAX_PATH or two: the row must not be cut short.
    std::wstring path = L"\\\\?\\C:\\" + std::wstring(300, L'a') + L"\\" + std::wstring(300, L'b') + L"\\result.tgz";
    ::SendMessageW(Page(kPageUpload), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({path})), 0);
    Click(kPageUpload, IDC_UPLOAD);
    ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobUploadResult]->starts == 1; }));
    // The job receives the dropped path in full, over 600 characters.
    EXPECT_EQ(g_jobs[kJobUploadResult]->uploadPathSeen, path);
    SetUploadHistoryFolderForTesting(L"");
}

TEST_F(Wizard, UploadHistoryRowsAndTheirMenus) {
    std::wstring folder = Utf8ToWide(::testing::TempDir()) + L"\\history";
    CreateFolderChain(folder);
    std::wstring history = folder + L"\\uploadhistory.xml";
    ::DeleteFileW(history.c_str());
    // The first entry has an uploaded time and a path that is absent; the second has no uploaded
    // time and a path in the history folder that is never created.
    UploadHistoryEntry done{L"4-1", L"10:00:00 01/02/2026", L"11:00:00 01/02/2026", L"G1", 1, 1, L"C:\\gone\\a.tgz"};
    UploadHistoryEntry missing{L"4-2", L"12:00:00 01/02/2026", L"", L"G2", 2, 0, folder + L"\\deleted.tgz"};
    ASSERT_TRUE(AddUploadHistoryEntry(history, done));
    ASSERT_TRUE(AddUploadHistoryEntry(history, missing));
    SetUploadHistoryFolderForTesting(folder + L"\\");
    Open();
    SwitchToPage(kPageUpload);
    HWND page = Page(kPageUpload);
    HWND list = ::GetDlgItem(page, IDC_HISTORY);
    ASSERT_EQ(ListView_GetItemCount(list), 2);
    wchar_t cell[MAX_PATH] = {};
    ListView_GetItemText(list, 1, 2, cell, MAX_PATH);
    // Row 1 has no uploaded time, so its column shows string 276 and the row uses image 1.
    EXPECT_EQ(std::wstring(cell), GetResourceString(276)) << "no uploaded time";
    LVITEMW item{};
    item.mask = LVIF_IMAGE;
    item.iItem = 1;
    ListView_GetItem(list, &item);
    EXPECT_EQ(item.iImage, 1);

    std::vector<std::wstring> offered;
    UINT choose = 0;
    // Records the texts of the offered menu and returns the id of item choose - 1, or 0 for no
    // choice; choose 2 gives the second item.
    TheWizardShell().trackMenu = [&](HWND, HMENU menu, POINT) {
        offered.clear();
        for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
            wchar_t text[128] = {};
            ::GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
            offered.push_back(text);
        }
        return choose == 0 ? 0u : ::GetMenuItemID(menu, static_cast<int>(choose - 1));
    };
    auto rightClick = [&](int row) {
        // Clears every selection and then selects the row, as a right-click would leave it.
        ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
        ListView_SetItemState(list, row, LVIS_SELECTED, LVIS_SELECTED);
        NMITEMACTIVATE click{};
        click.hdr = {list, IDC_HISTORY, static_cast<UINT>(NM_RCLICK)};
        click.iItem = row;
        ::SendMessageW(page, WM_NOTIFY, IDC_HISTORY, reinterpret_cast<LPARAM>(&click));
    };
    rightClick(0);
    // Row 0 is the uploaded entry, which offers only the first item.
    EXPECT_EQ(offered, std::vector<std::wstring>({GetResourceString(283)})) << "an uploaded row: remove only";
    rightClick(1);
    EXPECT_EQ(offered, std::vector<std::wstring>({GetResourceString(283), GetResourceString(284)}));

    // Upload again of a file that is gone: message 285 with its path.
    choose = 2;
    // Upload again on row 1, whose file does not exist: message 285 with its path, and no job
    // starts.
    rightClick(1);
    ASSERT_FALSE(g_shown.empty());
    EXPECT_EQ(g_shown.back().text, Format(GetResourceString(285).c_str(), missing.uploadPath.c_str()));
    EXPECT_EQ(g_jobs[kJobUploadResult]->starts.load(), 0);

    // Remove, confirmed: the record leaves the list and the file.
    choose = 1;
    g_answer = IDYES;
    // Remove with IDYES: the question 282 is asked, the row leaves the list, and the file keeps
    // only "4-2".
    rightClick(0);
    EXPECT_TRUE(Told(282));
    EXPECT_EQ(ListView_GetItemCount(list), 1);
    std::vector<UploadHistoryEntry> left = ReadUploadHistory(history);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].sr, L"4-2");
    // Cleared, so later tests use the real menu.
    TheWizardShell().trackMenu = nullptr;
    SetUploadHistoryFolderForTesting(L"");
}

// The page toggle is the toolbar's third button: labelled with the string whose id property 18
// holds, offered where the case, remote and upload pages show, and relabelled by each toggle.
TEST_F(Wizard, ThePageToggleButtonSwitchesBetweenTheCaseAndRemotePages) {
    TheConfig().KYRExeType = 0;
    Open();
    HWND bar = m_main.Toolbar();
    ASSERT_NE(bar, nullptr);
    auto label = [&]() {
        wchar_t text[128] = {};
        TBBUTTONINFOW info{};
        info.cbSize = sizeof(info);
        info.dwMask = TBIF_TEXT;
        info.pszText = text;
        info.cchText = 128;
        if (::SendMessageW(bar, TB_GETBUTTONINFOW, ID_CMD_TOGGLE, reinterpret_cast<LPARAM>(&info)) < 0) return std::wstring(L"<none>");
        return std::wstring(text);
    };
    auto press = [&]() {
        // What a click on the button sends to its parent.
        ::SendMessageW(m_main.Window(), WM_COMMAND, MAKEWPARAM(ID_CMD_TOGGLE, BN_CLICKED), reinterpret_cast<LPARAM>(bar));
    };
    EXPECT_EQ(label(), GetResourceString(332));
    EXPECT_FALSE(ToolbarEnabled(ID_CMD_TOGGLE)) << "not offered on the agreement page";
    Agree();
    ASSERT_EQ(Current(), kPageCase);
    EXPECT_TRUE(ToolbarEnabled(ID_CMD_TOGGLE));

    press();
    EXPECT_EQ(Current(), kPageRemote);
    // The property holds the string id of the current label: 208 while the remote page shows, 332
    // on the case page.
    EXPECT_EQ(SharedProperty(kPropToggleLabel).number, 208);
    EXPECT_EQ(label(), GetResourceString(208));
    EXPECT_TRUE(ToolbarEnabled(ID_CMD_TOGGLE));
    press();
    EXPECT_EQ(Current(), kPageCase);
    EXPECT_EQ(SharedProperty(kPropToggleLabel).number, 332);
    EXPECT_EQ(label(), GetResourceString(332));

    // Leaving the remote page by its Back button: the button offers the remote page again.
    press();
    ASSERT_EQ(Current(), kPageRemote);
    // Leaving by Back also sets the label back to 332.
    Click(kPageRemote, IDC_BACK);
    EXPECT_EQ(Current(), kPageCase);
    EXPECT_EQ(SharedProperty(kPropToggleLabel).number, 332);
    EXPECT_EQ(label(), GetResourceString(332));
    press();
    EXPECT_EQ(Current(), kPageRemote);

    SwitchToPage(kPageProgress);
    // The progress page does not offer the toggle.
    EXPECT_FALSE(ToolbarEnabled(ID_CMD_TOGGLE));
}

TEST_F(Wizard, RemotePageMachineAndLoginRules) {
    const struct {
        const wchar_t* machine;
        const wchar_t* login;
        int exeType;
        bool starts;
        const wchar_t* stored;
        int page;
    } cases[] = {
        {L"\\\\host01", L"ad\\min", 0, true, L"host01", kPageProgress},
        {L"host02", L"admin", 0, true, L"host02", kPageProgress},
        {L"\\\\", L"admin", 0, false, L"", kPageRemote},
        {L"\\\\host01", L"", 0, false, L"", kPageRemote},
        {L"\\\\host03", L"admin", 1, false, L"host03", kPageCaseEdit},
    };
    // Leading backslashes are stripped ("\\\\host01" stored as "host01"); a bare "\\\\" or an
    // empty login gives 267 and stays; in mode 1 the machine is stored and the wizard goes to the
    // case edit page without starting a job.
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.machine));
        SetUp();
        TheConfig().KYRExeType = c.exeType;
        Open();
        ::SendMessageW(m_main.Window(), WM_COMMAND, ID_CMD_TOGGLE, 0);
        EXPECT_EQ(Current(), kPageAgreement) << "the agreement page offers no toggle";
        SwitchToPage(kPageCase);
        ::SendMessageW(m_main.Window(), WM_COMMAND, ID_CMD_TOGGLE, 0);
        ASSERT_EQ(Current(), kPageRemote);
        // The machine field opens holding the two-backslash prefix.
        EXPECT_EQ(Text(kPageRemote, IDC_MACHINE), L"\\\\");
        ::SetDlgItemTextW(Page(kPageRemote), IDC_MACHINE, c.machine);
        ::SetDlgItemTextW(Page(kPageRemote), IDC_LOGIN, c.login);
        Click(kPageRemote, IDC_NEXT);
        EXPECT_EQ(Told(267), !(c.starts || c.page == kPageCaseEdit));
        EXPECT_EQ(Current(), c.page);
        if (c.page != kPageRemote) {
            EXPECT_EQ(SharedProperty(kPropRemoteMachine).text, c.stored);
            EXPECT_EQ(SharedProperty(kPropRemotePassword).text, L"");
            EXPECT_EQ(SharedProperty(kPropRemoteTarget).number, 1);
            // Once accepted, the fields are emptied and the password stored is empty.
            EXPECT_EQ(Text(kPageRemote, IDC_LOGIN), L"") << "the fields are cleared";
        }
        if (c.starts) {
            ASSERT_TRUE(PumpUntil([] { return g_jobs[kJobRemoteCollection]->starts == 1; }));
        }
        TearDown();
    }
}

TEST_F(Wizard, CaseCreatorChecksTheFieldsAndAsksTheServer) {
    TheConfig().supporthost = L"127.0.0.1:1";  // nobody answers there
    Open();
    SwitchToPage(kPageCaseCreator);
    const struct {
        const wchar_t* number;
        const wchar_t* email;
        uint32_t told;
    } cases[] = {
        {L"", L"a@b.com", 901},
        {L"4-1&x", L"a@b.com", 901},
        {L"4-1234567", L"not-an-address", 902},
        {L"4-1234567", L"a@b", 902},
        {L"4-1234567", L"jane@example.com", 360},
    };
    // An empty number or one with "&" gives 901, a bad address 902; a valid pair passes both
    // checks and ends with 360, since nothing answers at the support host.
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.number) + " " + WideToUtf8(c.email));
        g_shown.clear();
        ::SetDlgItemTextW(Page(kPageCaseCreator), IDC_SR_EDIT, c.number);
        ::SetDlgItemTextW(Page(kPageCaseCreator), IDC_EMAIL_EDIT, c.email);
        Click(kPageCaseCreator, IDC_UPLOAD);
        EXPECT_TRUE(Told(c.told));
        EXPECT_EQ(Current(), kPageCaseCreator);
    }
    // The case number field takes at most 25 characters.
    EXPECT_EQ(::SendDlgItemMessageW(Page(kPageCaseCreator), IDC_SR_EDIT, EM_GETLIMITTEXT, 0, 0), 25);
}

}  // namespace
