/*
 * Tests the shared property store, the job factory, the start and stop cycle of a CBkProcess, and
 * the default status callback. WaitingJob loops until its stop flag is set. It counts runs and
 * clean-ups so a test can tell when the worker thread is inside Run and whether CleanUp followed
 * each run. ReportingJob also sends a message to a window owned by the test thread. That message
 * is only answered if the waits inside the stop and restart calls dispatch incoming sent messages.
 * Each test polls the run counter before stopping, so the stop arrives while Run is inside its
 * loop.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/bk_process.h"
#include "base/shared_properties.h"

using namespace kyr;

// SharedProperty creates an entry on first access, with a zero number, empty text and a null
// object. Later calls return a reference to that same entry, so a write through the reference is
// seen by the next lookup. Key 12 must not have been used by an earlier test, or the first check
// fails.
TEST(SharedProperties, MissingKeyIsCreatedWithDefaults) {
    EXPECT_FALSE(SharedPropertyExists(12));
    SharedProp& p = SharedProperty(12);
    EXPECT_EQ(p.number, 0);
    EXPECT_TRUE(p.text.empty());
    EXPECT_EQ(p.object, nullptr);
    EXPECT_TRUE(SharedPropertyExists(12));
    p.text = L"machine";
    EXPECT_EQ(&SharedProperty(12), &p);
    EXPECT_EQ(SharedProperty(12).text, L"machine");
}

namespace {

class WaitingJob : public CBkProcess {
public:
    bool CanStart() override { return allowStart; }
    // Run counts itself before looping, so a caller polling runs knows the thread has reached Run.
    // Its true result is what Succeeded is expected to report after the stop.
    bool Run() override {
        ++runs;
        while (!StopRequested()) ::Sleep(1);
        return true;
    }
    void CleanUp() override { ++cleanups; }
    bool allowStart = true;
    std::atomic<int> runs{0};
    std::atomic<int> cleanups{0};
};

// Overrides nothing, so the test sees the base class's default answers.
class StatusRecorder : public IBkProcessStatusCallback {};

}  // namespace

TEST(Jobs, FactoryCachesJobsAndKnowsOnlyRegisteredKinds) {
    int created = 0;
    // The creator counts its calls. The checks below expect the factory to call it once and to
    // hand back the cached job for every later request of the same kind.
    RegisterJobCreator(kJobUploadResult, [&created]() -> CBkProcess* {
        ++created;
        return new WaitingJob;
    });
    CBkProcess* first = JobForKind(kJobUploadResult);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(JobForKind(kJobUploadResult), first);
    EXPECT_EQ(created, 1);
    // Kinds with no registered creator, a negative one included, give null rather than a job.
    EXPECT_EQ(JobForKind(5), nullptr);
    EXPECT_EQ(JobForKind(-1), nullptr);
}

TEST(Jobs, StartStopAndCleanUp) {
    WaitingJob job;
    // With CanStart false, Start must refuse without creating a thread, so the handle stays null.
    job.allowStart = false;
    EXPECT_FALSE(job.Start());
    EXPECT_EQ(job.ThreadHandle(), nullptr);

    job.allowStart = true;
    ASSERT_TRUE(job.Start());
    EXPECT_NE(job.ThreadHandle(), nullptr);
    while (job.runs == 0) ::Sleep(1);
    // StopAndWait sets the stop flag and returns only after the thread has ended and CleanUp has
    // run. That is why the zero-timeout wait below already finds the handle signalled and the
    // clean-up count at 1.
    job.StopAndWait();
    EXPECT_EQ(::WaitForSingleObject(job.ThreadHandle(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(job.cleanups, 1);
    EXPECT_TRUE(job.Succeeded());

    // A second stop on an ended job returns at once; a restart clears the stop flag.
    job.StopAndWait();
    ASSERT_TRUE(job.Start());
    while (job.runs < 2) ::Sleep(1);
    EXPECT_FALSE(job.StopRequested());
    job.StopAndWait();
    EXPECT_EQ(job.cleanups, 2);
}

TEST(Jobs, DefaultStatusCallbackAcceptsEverything) {
    StatusRecorder status;
    EXPECT_TRUE(status.SetTitle(L"t"));
    EXPECT_TRUE(status.StepProgress());
    EXPECT_TRUE(status.SetDetailText(L"d"));
    EXPECT_TRUE(status.SetProgressRange(3));
}

namespace {

// Reports to a window of the thread that waits for it, by a sent message, after it was asked to stop.
class ReportingJob : public CBkProcess {
public:
    bool Run() override {
        ++runs;
        while (!StopRequested()) ::Sleep(1);
        // The window belongs to the test thread, so this sent message is handled only while that
        // thread retrieves messages. If the waiting thread blocks without doing so, the call gives
        // up after 3000 ms and answered stays false.
        DWORD_PTR answer = 0;
        answered = ::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 3000, &answer) != 0;
        return true;
    }
    HWND window = nullptr;
    std::atomic<int> runs{0};
    std::atomic<bool> answered{false};
};

}  // namespace

TEST(Jobs, WaitingForAJobAnswersTheMessagesItSends) {
    HWND window = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ReportingJob job;
    job.window = window;
    // Both waits: a stop, and a restart while the previous run still ends.
    ASSERT_TRUE(job.Start());
    while (job.runs == 0) ::Sleep(1);
    job.StopAndWait();
    EXPECT_TRUE(job.answered) << "the stop waited without answering the job's report";
    job.answered = false;
    ASSERT_TRUE(job.Start());
    while (job.runs < 2) ::Sleep(1);
    // RequestStop only sets the flag. The Start that follows must wait for the ending run, and
    // while it waits it must answer the job's sent message.
    job.RequestStop();
    ASSERT_TRUE(job.Start());
    EXPECT_TRUE(job.answered) << "the restart waited without answering the job's report";
    while (job.runs < 3) ::Sleep(1);
    job.StopAndWait();
    ::DestroyWindow(window);
}
