/*
 * Starts Execute commands and settles them after the run. Collect removes the optional "~<minutes>
 * " time-out and then the "64" prefix, starts the command, and hands its process handle and start
 * time to the run's CKYRExecuteCollectCommonData. WindDown later takes that list under the lock
 * and, outside it, closes, waits for or terminates each process according to the cancel flag and
 * its time-out. The destructor closes whatever WindDown never took.
 */
#include "collect/execute_collect.h"

#include <ctime>
#include <utility>

#include "base/log.h"
#include "base/wow64_guard.h"
#include "core/view64_prefix.h"
#include "win/process.h"
#include "win/text.h"

namespace kyr {

namespace {

constexpr DWORD kMillisecondsPerMinute = 60000;

int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

bool SplitTimeoutPrefix(const std::wstring& target, DWORD& timeoutMs, std::wstring& command) {
    if (target.empty() || target[0] != L'~') {
        timeoutMs = kNoTimeout;
        command = target;
        return true;
    }
    // The first space ends the prefix and any further space stays in the command, so "~5  cmd"
    // yields " cmd". "~ cmd" has its space at index 1, has no digits, and is refused.
    size_t space = target.find(L' ');
    if (space == std::wstring::npos || space == 1) return false;
    uint64_t minutes = 0;
    for (size_t i = 1; i < space; ++i) {
        wchar_t c = target[i];
        if (c < L'0' || c > L'9') return false;
        minutes = minutes * 10 + static_cast<uint64_t>(c - L'0');
        if (minutes > kNoTimeout) minutes = kNoTimeout;  // capped below, keeps the sum from overflowing
    }
    // minutes is at most 0xFFFFFFFF here, so the product fits in 64 bits. "~5 " gives 5 * 60000 =
    // 300000 ms, and "~0 " gives 0, which wind-down treats as already expired.
    uint64_t ms = minutes * kMillisecondsPerMinute;
    // A huge number of minutes is a very long time-out, never "no time-out" by wrap-around.
    timeoutMs = ms >= kNoTimeout ? kNoTimeout - 1 : static_cast<DWORD>(ms);
    command = target.substr(space + 1);
    return true;
}

CKYRExecuteCollectCommonData::~CKYRExecuteCollectCommonData() {
    for (const auto& started : m_started) ::CloseHandle(started.process);
}

void CKYRExecuteCollectCommonData::AddStartedProcess(DWORD timeoutMs, HANDLE process, int64_t startTime) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_started.push_back({timeoutMs, process, startTime});
}

std::vector<CKYRExecuteCollectCommonData::StartedInfo> CKYRExecuteCollectCommonData::Started() {
    std::vector<StartedInfo> started;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_started) started.push_back({entry.timeoutMs, ::GetProcessId(entry.process), entry.startTime});
    return started;
}

void CKYRExecuteCollectCommonData::WindDown() {
    std::vector<StartedProcess> started;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The list is swapped out under the lock so the long waits below run without holding it. A
        // process added after this point stays in m_started for the destructor.
        started.swap(m_started);
    }

    // One after another: a long command delays the check of later ones, whose time-outs still
    // count from their own start.
    for (const auto& entry : started) {
        // A zero wait that does not time out means the process has already ended, so only its
        // handle is closed.
        if (::WaitForSingleObject(entry.process, 0) != WAIT_TIMEOUT) {
            ::CloseHandle(entry.process);
            continue;
        }
        if (cancel) {
            ::TerminateProcess(entry.process, 0);
        } else if (entry.timeoutMs == kNoTimeout) {
            ::WaitForSingleObject(entry.process, INFINITE);
        } else {
            // For example, a 300000 ms time-out started 100 s ago gets 300000 - 100000 = 200000 ms
            // more before it is terminated.
            int64_t elapsed = NowSeconds() - entry.startTime;
            if (elapsed < 0) elapsed = 0;  // the clock went backwards
            uint64_t elapsedMs = static_cast<uint64_t>(elapsed) * 1000;
            // Past its time-out already: a zero wait, which ends by time-out.
            DWORD remaining = elapsedMs < entry.timeoutMs ? static_cast<DWORD>(entry.timeoutMs - elapsedMs) : 0;
            if (::WaitForSingleObject(entry.process, remaining) == WAIT_TIMEOUT) ::TerminateProcess(entry.process, 0);
        }
        ::CloseHandle(entry.process);
    }
}

bool CKYRExecuteCollect::Collect(const std::wstring& target, const std::wstring& /*label*/) {
    DWORD timeoutMs = kNoTimeout;
    std::wstring command;
    if (!SplitTimeoutPrefix(target, timeoutMs, command)) {
        WriteLog(ErrorLog, L"Malformed time-out prefix in command %s", target.c_str());
        return false;
    }
    bool view64 = core::StripView64Prefix(command);

    Wow64RedirectionGuard redirection(view64);
    ChildProcess started = StartProcess(command, CREATE_NO_WINDOW);
    // The error is read right after StartProcess, before Revert runs, so the logged code is the
    // one from the start attempt.
    DWORD error = started ? 0 : ::GetLastError();
    redirection.Revert();
    if (!started) {
        WriteLog(ErrorLog, L"Failed to start %s Error %lu", command.c_str(), error);
        return false;
    }
    // Without common data nobody winds this run down: the command just runs.
    if (auto* common = dynamic_cast<CKYRExecuteCollectCommonData*>(commonData)) {
        common->AddStartedProcess(timeoutMs, started.process.release(), NowSeconds());
    }
    return true;
}

}  // namespace kyr
