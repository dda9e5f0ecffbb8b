// The pull-data prompt: the checks of Next, a pull through the self-update job (here a stand-in
// that reports like it), the generic run and Skip, with what each does to the configuration.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <string>

#include "base/admin_folder.h"
#include "base/bk_process.h"
#include "base/client_resources.h"
#include "base/general_config.h"
#include "base/shared_properties.h"
#include "dialog_driver.h"
#include "ui/dialog_ids.h"
#include "ui/pull_data_prompt_dialog.h"
#include "win/text.h"

namespace kyr::test {
namespace {

// Reports as the self-update job does; waits for the test's go (or a stop) before it ends.
class StandInPullJob : public CBkProcess {
public:
    // When false, Run takes the failure branch even after go is signalled; SetUp sets it back to
    // true before every test, so only the failure test turns it off.
    static inline bool succeed = true;
    // Manual-reset event created unsignalled in SetUp and closed in TearDown; Run polls it, so
    // each test decides exactly when the job may end, and once set it stays set for every later
    // wait.
    static inline HANDLE go = nullptr;
    // Records OwnerWindow() as seen inside Run, so a test can check that the dialog handed its own
    // window to the job.
    static inline HWND owner = nullptr;
    // Counts Run calls; tests where Next is refused or the generic run is chosen expect it to stay
    // at 0.
    static inline int runs = 0;
    // Holds whether a stop request was pending when the wait loop ended; the Skip test reads it
    // after the dialog has closed.
    static inline bool stopSeen = false;

    // Sets a range of 3, a detail text and one step, so the dialog shows position 1 and that text;
    // then blocks until go or a stop; on success it writes the shared case id into the
    // configuration and sets run mode 0 before reporting JobSucceeded.
    bool Run() override {
        ++runs;
        owner = OwnerWindow();
        IBkProcessStatusCallback* status = StatusCallback();
        status->SetProgressRange(3);
        status->SetDetailText(L"Checking for updates");
        status->StepProgress();
        // The empty body is deliberate: each pass waits at most 10 ms, so a stop is noticed within
        // about that time even when go is never set.
        while (::WaitForSingleObject(go, 10) == WAIT_TIMEOUT && !StopRequested()) {
        }
        // Read once after the loop, so the recorded flag and the branch taken below always agree.
        stopSeen = StopRequested();
        if (succeed && !stopSeen) {
            // What a received configuration does to the process-wide one.
            TheConfig().caseid = SharedProperty(kPropCaseId).text;
            TheConfig().KYRExeType = 0;
            // Reported only after the configuration is changed, so whatever the dialog saves on
            // success already holds the new case id (the success test reads it back from the saved
            // file).
            status->JobSucceeded();
            return true;
        }
        // A refused pull and a stopped one both end here, so the dialog sees the same failure
        // report for each.
        status->JobFailed();
        return false;
    }
};

// Each test starts from a fresh configuration in run mode 2 with case 7-7777777, a temporary
// folder for the saved configuration and a recording prompt; TearDown puts the process-wide
// configuration back.
class PullDataPromptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Registered once for the suite, so every self-update job the dialog creates runs
        // StandInPullJob::Run.
        RegisterJobCreator(kJobSelfUpdate, [] { return new StandInPullJob; });
    }
    void SetUp() override {
        LoadDemoResources(L"English");
        // Saved before the reset below, so TearDown can restore what other suites expect.
        m_saved = TheConfig();
        TheConfig() = GeneralConfig{};
        TheConfig().KYRExeType = 2;
        // The Skip test checks that this case id survives a stopped pull, so it must differ from
        // the one typed into the dialog.
        TheConfig().caseid = L"7-7777777";
        // Saving goes under the temporary folder; PersistedFile names the file the tests read
        // back.
        SetPersistedConfigFolderForTesting(m_folder.Path());
        AnswerFoldersAsAdminOnly();
        // Manual reset and unsignalled: the job blocks until a test sets it, and a test may set it
        // before Next (as the failure test does) without the signal being lost.
        StandInPullJob::go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        StandInPullJob::succeed = true;
        StandInPullJob::runs = 0;
        StandInPullJob::owner = nullptr;
        StandInPullJob::stopSeen = false;
    }
    // Stops the job and waits for its thread before go is closed, so the thread never polls a
    // closed handle.
    void TearDown() override {
        if (CBkProcess* job = JobForKind(kJobSelfUpdate)) job->StopAndWait();
        ::CloseHandle(StandInPullJob::go);
        StandInPullJob::go = nullptr;
        SetPersistedConfigFolderForTesting({});
        // Undoes the folder-security answer set in SetUp, so other suites see the default reader.
        SetFolderSecurityReaderForTesting(nullptr);
        TheConfig() = m_saved;
    }

    // True only when the self-update job exists, has a thread and that thread has ended; the
    // zero-timeout wait never blocks, which suits polling inside PumpUntil.
    static bool JobThreadEnded() {
        CBkProcess* job = JobForKind(kJobSelfUpdate);
        return job && job->ThreadHandle() && ::WaitForSingleObject(job->ThreadHandle(), 0) == WAIT_OBJECT_0;
    }
    // The file under the temporary folder where the dialog is expected to save the configuration;
    // LoadFromFile on it fails if nothing was saved.
    std::wstring PersistedFile() const { return m_folder.Path() + L"Vardex\\WebKYR\\KYR.xml"; }
    // Values go in untrimmed, so tests can pass padded text and check that the dialog trims it.
    static void FillPull(HWND dialog, const std::wstring& caseNumber, const std::wstring& email) {
        SetText(dialog, IDC_PULL_CASE, caseNumber);
        SetText(dialog, IDC_PULL_EMAIL, email);
    }

    GeneralConfig m_saved;
    TempFolder m_folder;
    ScopedRecordingPrompt m_prompt;
};

TEST(PullDataPrompt, EmailAddressForm) {
    struct Case {
        const wchar_t* address;
        bool good;
    };
    const Case cases[] = {
        {L"jane.doe@example.com", true}, {L"a@b.co", true},       {L"", false},
        {L"jane.doe", false},           {L"@example.com", false}, {L"jane@", false},
        {L"jane@example", false},       {L"jane@@example.com", false}, {L"jane doe@example.com", false},
        {L"jane@example..com", false},  {L"jane@.example.com", false}, {L"a@b.c,d@e.f", false},
    };
    // The address in the failure message shows which row of the table broke.
    for (const Case& c : cases) EXPECT_EQ(IsEmailAddressWellFormed(c.address), c.good) << WideToUtf8(c.address);
}

TEST_F(PullDataPromptTest, OpensWithThePullChosenAndTheProgressHidden) {
    DriveModal([] { ShowPullDataPromptDialog(nullptr); },
               [](HWND dialog) {
                   // The pull choice is preselected and the progress controls stay hidden until a
                   // pull runs.
                   EXPECT_TRUE(Checked(dialog, IDC_PULL_CASE_DATA));
                   EXPECT_TRUE(Enabled(dialog, IDC_PULL_CASE));
                   EXPECT_FALSE(Visible(dialog, IDC_PULL_PROGRESS));
                   EXPECT_FALSE(Visible(dialog, IDC_PULL_PROGRESS_TEXT));
                   // Choosing the generic run greys both pull fields; choosing the pull again
                   // enables them, checked here through the email field.
                   Click(dialog, IDC_PULL_GENERIC);
                   EXPECT_FALSE(Enabled(dialog, IDC_PULL_CASE));
                   EXPECT_FALSE(Enabled(dialog, IDC_PULL_EMAIL));
                   Click(dialog, IDC_PULL_CASE_DATA);
                   EXPECT_TRUE(Enabled(dialog, IDC_PULL_EMAIL));
                   // Skip ends the modal loop, so DriveModal returns.
                   Click(dialog, IDC_PULL_SKIP);
               });
}

// A blank case number (spaces only) gives message 266 with the error icon, a malformed address 902
// with the exclamation icon; either way the dialog stays open, Next stays enabled and no job
// starts.
TEST_F(PullDataPromptTest, NextRefusesAMissingCaseOrABadAddress) {
    struct Case {
        const char* name;
        const wchar_t* caseNumber;
        const wchar_t* email;
        uint32_t message;
        UINT icon;
    };
    const Case cases[] = {
        {"no service request", L"   ", L"jane@example.com", 266, MB_ICONERROR},
        {"bad e-mail address", L" 4-1234567 ", L"jane", 902, MB_ICONEXCLAMATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recording prompt keeps every message across both cases, so it is emptied before
        // each.
        m_prompt.prompt.messages.clear();
        DriveModal([] { ShowPullDataPromptDialog(nullptr); },
                   [&](HWND dialog) {
                       FillPull(dialog, c.caseNumber, c.email);
                       Click(dialog, IDC_PULL_NEXT);
                       EXPECT_TRUE(::IsWindowVisible(dialog));
                       EXPECT_TRUE(Enabled(dialog, IDC_PULL_NEXT));
                       ASSERT_EQ(m_prompt.prompt.messages.size(), 1u);
                       EXPECT_EQ(m_prompt.prompt.messages[0].text, GetResourceString(c.message));
                       // MB_ICONMASK keeps only the icon bits, so button flags in the style do not
                       // affect the comparison.
                       EXPECT_EQ(m_prompt.prompt.messages[0].style & MB_ICONMASK, c.icon);
                       Click(dialog, IDC_PULL_SKIP);
                   });
        EXPECT_EQ(StandInPullJob::runs, 0);
    }
}

TEST_F(PullDataPromptTest, APullRunsTheSelfUpdateJobAndClosesWhenItSucceeds) {
    int result = 0;
    DriveModal([&] { result = ShowPullDataPromptDialog(nullptr); },
               [&](HWND dialog) {
                   // Padded on purpose: the shared properties checked below must hold the trimmed
                   // values.
                   FillPull(dialog, L" 4-1234567 ", L" jane@example.com ");
                   Click(dialog, IDC_PULL_NEXT);
                   // Running: Next greyed, the progress shown, the job given the case and the dialog.
                   EXPECT_FALSE(Enabled(dialog, IDC_PULL_NEXT));
                   EXPECT_TRUE(Visible(dialog, IDC_PULL_PROGRESS));
                   EXPECT_TRUE(Visible(dialog, IDC_PULL_PROGRESS_TEXT));
                   EXPECT_EQ(SharedProperty(kPropCaseId).text, L"4-1234567");
                   EXPECT_EQ(SharedProperty(kPropEmail).text, L"jane@example.com");
                   // A pull asks the job for update check type 1; the menu's update command in the
                   // wizard tests sets 3 or 2 instead.
                   EXPECT_EQ(SharedProperty(kPropUpdateCheckType).number, 1);
                   // runs changes on the job's thread; PumpUntil keeps dispatching the dialog's
                   // messages while waiting, since the job reports through them.
                   PumpUntil([] { return StandInPullJob::runs == 1; });
                   // The position reaches 1 only once the step report has been handled; checking
                   // the text before this could read a value not yet set.
                   PumpUntil([&] { return ::SendDlgItemMessageW(dialog, IDC_PULL_PROGRESS, PBM_GETPOS, 0, 0) == 1; });
                   EXPECT_EQ(Text(dialog, IDC_PULL_PROGRESS_TEXT), L"Checking for updates");
                   EXPECT_EQ(::SendDlgItemMessageW(dialog, IDC_PULL_PROGRESS, PBM_GETPOS, 0, 0), 1);
                   EXPECT_EQ(StandInPullJob::owner, dialog);
                   ::SetEvent(StandInPullJob::go);
                   PumpUntil(JobThreadEnded);
                   // A condition that is never true just pumps for 200 ms, giving the dialog time
                   // to handle the success report and end its modal loop.
                   PumpUntil([] { return false; }, 200);
               });
    EXPECT_EQ(result, kPullDataDone);
    // The case id here was written by the job into the process-wide configuration, not by the
    // dialog's field.
    EXPECT_EQ(TheConfig().caseid, L"4-1234567");
    // The fetched configuration was saved.
    GeneralConfig persisted;
    ASSERT_TRUE(persisted.LoadFromFile(PersistedFile(), true));
    EXPECT_EQ(persisted.caseid, L"4-1234567");
}

TEST_F(PullDataPromptTest, AFailedPullLetsTheUserTryAgainOrSkip) {
    StandInPullJob::succeed = false;
    int result = 0;
    DriveModal([&] { result = ShowPullDataPromptDialog(nullptr); },
               [&](HWND dialog) {
                   FillPull(dialog, L"4-1234567", L"jane@example.com");
                   ::SetEvent(StandInPullJob::go);
                   Click(dialog, IDC_PULL_NEXT);
                   PumpUntil(JobThreadEnded);
                   // The thread's end alone does not mean the dialog has handled JobFailed; Next
                   // is enabled again only once it has.
                   PumpUntil([&] { return Enabled(dialog, IDC_PULL_NEXT); });
                   EXPECT_TRUE(::IsWindowVisible(dialog));
                   EXPECT_TRUE(Enabled(dialog, IDC_PULL_NEXT));
                   EXPECT_TRUE(Enabled(dialog, IDC_PULL_CASE));
                   EXPECT_FALSE(Visible(dialog, IDC_PULL_PROGRESS));
                   Click(dialog, IDC_PULL_SKIP);
               });
    EXPECT_EQ(result, kPullDataSkipped);
    // Skipping after a failed pull turns run mode 2 into 1, as the fixture set mode 2.
    EXPECT_EQ(TheConfig().KYRExeType, 1);
}

TEST_F(PullDataPromptTest, SkipWhileThePullRunsStopsTheJob) {
    int result = 0;
    DriveModal([&] { result = ShowPullDataPromptDialog(nullptr); },
               [&](HWND dialog) {
                   FillPull(dialog, L"4-1234567", L"jane@example.com");
                   Click(dialog, IDC_PULL_NEXT);
                   // Waits until Run is blocked in its loop, so Skip lands while the pull is
                   // running.
                   PumpUntil([] { return StandInPullJob::runs == 1; });
                   Click(dialog, IDC_PULL_SKIP);
                   // Checked at once after the click: Skip has already waited for the job's thread
                   // to end.
                   EXPECT_TRUE(JobThreadEnded());
               });
    EXPECT_EQ(result, kPullDataSkipped);
    EXPECT_TRUE(StandInPullJob::stopSeen);
    EXPECT_EQ(TheConfig().KYRExeType, 1);
    // The job took the failure branch, so the case id set in SetUp is untouched.
    EXPECT_EQ(TheConfig().caseid, L"7-7777777");
    GeneralConfig persisted;
    ASSERT_TRUE(persisted.LoadFromFile(PersistedFile(), true));
    // Skip also saves the configuration, here with run mode 1.
    EXPECT_EQ(persisted.KYRExeType, 1);
}

TEST_F(PullDataPromptTest, AGenericRunResetsAndSavesTheConfiguration) {
    int result = 0;
    DriveModal([&] { result = ShowPullDataPromptDialog(nullptr); },
               [](HWND dialog) {
                   Click(dialog, IDC_PULL_GENERIC);
                   // With the generic run chosen, Next completes without starting any job.
                   Click(dialog, IDC_PULL_NEXT);
               });
    EXPECT_EQ(result, kPullDataDone);
    EXPECT_EQ(StandInPullJob::runs, 0);
    EXPECT_EQ(TheConfig().KYRExeType, 1);  // the case edit page comes next
    // The generic run resets the case id to "0" and saves the configuration with run mode 1.
    EXPECT_EQ(TheConfig().caseid, L"0");
    GeneralConfig persisted;
    ASSERT_TRUE(persisted.LoadFromFile(PersistedFile(), true));
    EXPECT_EQ(persisted.KYRExeType, 1);
}

}  // namespace
}  // namespace kyr::test
