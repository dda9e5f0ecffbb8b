#pragma once
// The diagnostic log ("WebKYRClient.log" in the user's temporary folder) and the per-run
// activity trail ("Activity Log.csv" in a result folder).
//
// WriteLog may be called from any thread; each call opens, appends and closes the file.
// ActivityLog serialises its appends with a mutex.
#include <windows.h>
#include <cstdint>
#include <mutex>
#include <string>

#include "win/unique_handle.h"

namespace kyr {

enum LogLevel : uint32_t {
    FunctionLog = 1,
    InformationLog = 2,
    WarningLog = 4,
    ErrorLog = 8,
    CoverageLog = 16,
    TrueTimeLog = 32,
    UnitTestLog = 64,
};

constexpr uint32_t kLogMaxSize = 0x100000;
constexpr uint32_t kNormalLogMask = InformationLog | WarningLog | ErrorLog;

// Sets the log path to the temporary folder + "\" + name; an empty name changes nothing.
void SetLogFileName(const wchar_t* name);
void SetLogMask(uint32_t mask);
uint32_t GetLogMask();
std::wstring GetLogFilePath();
// Name written into a line for a level; empty for values outside the table.
const wchar_t* LogLevelName(uint32_t level);

void WriteLog(uint32_t level, const wchar_t* format, ...);

// Traces entry and exit of a scope at the function-trace level, with the time it took.
class FunctionTrace {
public:
    explicit FunctionTrace(const char* functionName);
    ~FunctionTrace();
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

private:
    std::wstring m_name;
    DWORD m_start;
};

enum class ActivityType { Debug = 0, Information = 1, Error = 2 };

class ActivityLog {
public:
    static constexpr size_t kFlushThreshold = 0x100000;

    ActivityLog() = default;
    ~ActivityLog();
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // folder ends in a backslash; the trail is folder + "Activity Log.csv", truncated.
    bool Open(const std::wstring& folder);
    void Write(ActivityType type, const wchar_t* format, ...);
    void Close();
    bool IsOpen() const { return static_cast<bool>(m_file); }
    const std::wstring& Path() const { return m_path; }

private:
    void FlushLocked();

    UniqueFile m_file;
    std::string m_pending;
    std::wstring m_path;
    std::mutex m_lock;
};

}  // namespace kyr
