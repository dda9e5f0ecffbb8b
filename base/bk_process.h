#pragma once
// Background jobs. A job runs on a thread of its own; the party that waits for it (the
// wizard's progress page or the command-line launcher) reads its reports through
// IBkProcessStatusCallback. Job objects are created once per kind and live until the process ends.
#include <windows.h>
#include <atomic>
#include <functional>
#include <string>

#include "win/unique_handle.h"

namespace kyr {

class IBkProcessStatusCallback {
public:
    virtual ~IBkProcessStatusCallback() = default;
    virtual bool SetTitle(const std::wstring& text) { (void)text; return true; }
    virtual bool StepProgress() { return true; }
    virtual bool SetDetailText(const std::wstring& text) { (void)text; return true; }
    virtual bool SetProgressRange(int range) { (void)range; return true; }
    virtual void JobFailed() {}
    virtual void JobSucceeded() {}
    virtual void RunOnWaitingThread(WPARAM first, LPARAM second) { (void)first; (void)second; }
};

class CBkProcess {
public:
    CBkProcess() = default;
    virtual ~CBkProcess();
    CBkProcess(const CBkProcess&) = delete;
    CBkProcess& operator=(const CBkProcess&) = delete;

    virtual bool CanStart() { return true; }
    // The thread body; runs with COM initialised for the job thread.
    virtual bool Run() { return true; }
    virtual void RequestStop() { m_stopRequested = true; }
    // Called on the job thread after Run, and again by the waiting side: must tolerate a second call.
    virtual void CleanUp() {}
    virtual bool CanBeCancelled() { return true; }
    virtual int PageAfterCompletion() { return 0; }
    virtual bool ShowsCompletion() { return true; }

    bool StopRequested() const { return m_stopRequested; }
    HANDLE ThreadHandle() const { return m_thread.get(); }
    void SetStatusCallback(IBkProcessStatusCallback* callback) { m_callback = callback; }
    IBkProcessStatusCallback* StatusCallback() const { return m_callback; }
    void SetOwnerWindow(HWND owner) { m_owner = owner; }
    HWND OwnerWindow() const { return m_owner; }

    // Calls CanStart, clears the stop flag and creates the thread; true when a thread exists.
    bool Start();
    // Requests a stop and waits for the thread without a time-out.
    void StopAndWait();
    // True while Run returned true the last time (for callers that want the verdict).
    bool Succeeded() const { return m_succeeded; }

protected:
    // Status helpers that tolerate a missing callback.
    void ReportTitle(const std::wstring& text);
    void ReportDetail(const std::wstring& text);

private:
    static unsigned __stdcall ThreadProc(void* self);

    UniqueHandle m_thread;
    std::atomic<bool> m_stopRequested{false};
    IBkProcessStatusCallback* m_callback = nullptr;
    HWND m_owner = nullptr;
    std::atomic<bool> m_succeeded{false};
};

enum JobKind : int {
    kJobLocalCollection = 0,
    kJobRemoteCollection = 1,
    kJobSelfUpdate = 2,
    kJobUploadResult = 3,
    kJobCustomUpload = 4,
};

// The job for a kind, created on first request and cached; nullptr for a kind with no job.
CBkProcess* JobForKind(int kind);
// Each subsystem that provides a job registers its creator here at start-up.
void RegisterJobCreator(int kind, std::function<CBkProcess*()> creator);

}  // namespace kyr
