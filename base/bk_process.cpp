#include "base/bk_process.h"

#include <memory>
#include <unordered_map>

#include "base/log.h"
#include "win/com.h"
#include "win/thread.h"

namespace kyr {

namespace {

// Waits for a job's thread to end while still answering messages sent to this thread: a job
// reports to its owner window by sent messages, so a user-interface thread that waited without
// answering them would never see the job end.
void WaitForThreadEnd(HANDLE thread) {
    while (::MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
        MSG message;
        ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

}  // namespace

CBkProcess::~CBkProcess() = default;

bool CBkProcess::Start() {
    if (!CanStart()) return false;
    if (m_thread) {
        // A previous run's thread still exists: wait for it rather than run two at once.
        WaitForThreadEnd(m_thread.get());
        m_thread.reset();
    }
    m_stopRequested = false;
    m_succeeded = false;
    m_thread = StartThread(&CBkProcess::ThreadProc, this, true);
    if (!m_thread) {
        WriteLog(ErrorLog, L"Failed to create the job thread, error %lu", ::GetLastError());
        return false;
    }
    ::ResumeThread(m_thread.get());
    return true;
}

void CBkProcess::StopAndWait() {
    RequestStop();
    HANDLE thread = m_thread.get();
    if (thread && ::WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) WaitForThreadEnd(thread);
}

unsigned __stdcall CBkProcess::ThreadProc(void* param) {
    auto* self = static_cast<CBkProcess*>(param);
    ScopedCoInit com;
    bool ok = false;
    try {
        ok = self->Run();
    } catch (...) {
        WriteLog(ErrorLog, L"Unexpected exception in a background job");
    }
    self->m_succeeded = ok;
    // The handle stays with the object until the next start or destruction, so that waiting
    // parties can still wait on it; the thread itself is finished once this function returns.
    try {
        self->CleanUp();
    } catch (...) {
        WriteLog(ErrorLog, L"Unexpected exception while cleaning up a background job");
    }
    return 1;
}

void CBkProcess::ReportTitle(const std::wstring& text) {
    if (m_callback) m_callback->SetTitle(text);
}

void CBkProcess::ReportDetail(const std::wstring& text) {
    if (m_callback) m_callback->SetDetailText(text);
}

namespace {

struct JobTable {
    std::unordered_map<int, std::function<CBkProcess*()>> creators;
    std::unordered_map<int, std::unique_ptr<CBkProcess>> jobs;
};

JobTable& Jobs() {
    static JobTable table;
    return table;
}

}  // namespace

void RegisterJobCreator(int kind, std::function<CBkProcess*()> creator) { Jobs().creators[kind] = std::move(creator); }

CBkProcess* JobForKind(int kind) {
    JobTable& table = Jobs();
    auto found = table.jobs.find(kind);
    if (found != table.jobs.end()) return found->second.get();
    auto creator = table.creators.find(kind);
    if (creator == table.creators.end() || !creator->second) return nullptr;
    CBkProcess* job = creator->second();
    if (!job) return nullptr;
    table.jobs.emplace(kind, std::unique_ptr<CBkProcess>(job));
    return job;
}

}  // namespace kyr
