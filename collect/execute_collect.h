#pragma once
// Execute entries: each command is started as a process without a window and left running; the
// run's shared state remembers it with its time-out, and after all tasks have run the engine
// winds that state down, which waits for the commands or ends them. Output is not captured: a
// command that should leave data behind writes it itself (typically into $DATADIR$).
//
// Command text after expansion:  [~<minutes> ][64]<command line>
//   "~5 "  the command may run five minutes from its start before wind-down ends it
//   "64"   the process is created with WOW64 file-system redirection turned off
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collect/collection_base.h"

namespace kyr {

// Time-out value meaning "wait without limit".
constexpr DWORD kNoTimeout = 0xFFFFFFFF;

// Splits "~<minutes> <command>" into the time-out in milliseconds and the command. Without the
// prefix the whole text is the command and the time-out is kNoTimeout. False when the prefix is
// malformed (no space after it, or not a decimal number); the outputs are then untouched.
// Very large numbers are capped just below kNoTimeout.
bool SplitTimeoutPrefix(const std::wstring& target, DWORD& timeoutMs, std::wstring& command);

// The shared state of type 5 within one run.
//
// Threads: AddStartedProcess runs on the worker thread (under the lock); WindDown on the job
// thread once the worker has ended; the cancel flag is set by whoever requests the stop.
class CKYRExecuteCollectCommonData : public IKYRCollectTypeCommonData {
public:
    struct StartedProcess {
        DWORD timeoutMs = kNoTimeout;
        HANDLE process = nullptr;  // owned
        int64_t startTime = 0;     // seconds since 1970
    };

    CKYRExecuteCollectCommonData() = default;
    // Closes the handles of processes still listed without ending them: a stopped run leaves the
    // commands it started running.
    ~CKYRExecuteCollectCommonData() override;

    // In the order started: an ended process is closed; a running one is ended at once when the
    // run was cancelled, waited for without limit when it has no time-out, otherwise waited for
    // until its time-out (measured from its start) and ended if it is still running then.
    // The list is empty afterwards.
    void WindDown() override;

    // Takes ownership of the process handle.
    void AddStartedProcess(DWORD timeoutMs, HANDLE process, int64_t startTime);
    // What is recorded, for diagnostics and tests.
    struct StartedInfo {
        DWORD timeoutMs;
        DWORD processId;
        int64_t startTime;
    };
    std::vector<StartedInfo> Started();

private:
    std::vector<StartedProcess> m_started;
};

class CKYRExecuteCollect : public CKYRCollectionBase {
public:
    // Starts the command and records it in commonData (a CKYRExecuteCollectCommonData). True when
    // the process was created. The label is not used; the process is not awaited.
    bool Collect(const std::wstring& target, const std::wstring& label) override;
};

}  // namespace kyr
