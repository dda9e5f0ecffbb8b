#pragma once
// What every collector shares: the collect types, the elapsed-time measures, the per-type
// shared state, and the collector base class that the engine gives its context before it
// calls Collect. A collector only collects; the engine owns time, cancellation, statistics
// and the activity trail.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/run_cancel.h"

namespace kyr {

class ActivityLog;
class CKYRResultCreator;
class CKyrScript;
class GeneralConfig;
class IBkProcessStatusCallback;

enum CollectType : int {
    kCollectFileVersion = 0,
    kCollectFile = 1,
    kCollectRegistry = 2,
    kCollectEventLog = 3,
    kCollectProcessList = 4,
    kCollectExecute = 5,
};
constexpr int kCollectTypeCount = 6;

// "File version", "File", "Registry", "EventLog", "Process list", "Process Execution"; empty otherwise.
const wchar_t* CollectTypeName(int type);

class CTimeBase {
public:
    virtual ~CTimeBase() = default;
    virtual uint32_t Elapsed() const = 0;  // milliseconds
};

// Wall-clock milliseconds since construction.
class CTickTime : public CTimeBase {
public:
    CTickTime() : m_start(::GetTickCount64()) {}
    uint32_t Elapsed() const override { return static_cast<uint32_t>(::GetTickCount64() - m_start); }

private:
    ULONGLONG m_start;
};

// CPU time (user plus kernel) of the constructing thread since construction.
class CThreadTime : public CTimeBase {
public:
    CThreadTime() : m_thread(::GetCurrentThread()), m_start(Now()) {}
    uint32_t Elapsed() const override { return static_cast<uint32_t>((Now() - m_start) / 10000); }

private:
    uint64_t Now() const;
    HANDLE m_thread;
    uint64_t m_start;
};

// State shared by all tasks of one collect type within a run.
class IKYRCollectTypeCommonData {
public:
    IKYRCollectTypeCommonData() = default;
    virtual ~IKYRCollectTypeCommonData() = default;
    IKYRCollectTypeCommonData(const IKYRCollectTypeCommonData&) = delete;
    IKYRCollectTypeCommonData& operator=(const IKYRCollectTypeCommonData&) = delete;

    // Called once after all tasks ran: wait for or end what the tasks left running.
    virtual void WindDown() {}
    virtual void OnCancel() {}

    std::atomic<bool> cancel{false};

protected:
    std::mutex m_lock;
};

class CKYRCollectionBase {
public:
    virtual ~CKYRCollectionBase() = default;
    // target: the expanded entry value; label: the script's attribute name (or a fixed label).
    virtual bool Collect(const std::wstring& target, const std::wstring& label) = 0;

    // Context, set by the engine before Collect.
    IBkProcessStatusCallback* status = nullptr;
    CKYRResultCreator* resultCreator = nullptr;
    ActivityLog* activity = nullptr;
    GeneralConfig* config = nullptr;
    CKyrScript* script = nullptr;
    IKYRCollectTypeCommonData* commonData = nullptr;
    // The folder collectors write into; ends in a backslash (the working data folder of the run).
    std::wstring resultFolder;
};

}  // namespace kyr
