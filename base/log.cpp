/*
 * Writes diagnostic lines to one log file shared by threads and processes, and a buffered CSV
 * activity trail per run. WriteLog filters by the level mask and builds a tab-separated prefix of
 * local time, thread id and level name. It then reopens the file for appending under a
 * process-wide mutex, emptying it first once it has grown past the size limit. ActivityLog keeps
 * its file open from Open to Close and collects lines in a pending buffer under its own mutex. It
 * writes that buffer once it passes the flush threshold, or on Close.
 */
#include "base/log.h"

#include <cstdarg>
#include <mutex>

#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

struct LogSettings {
    uint32_t maxSize = kLogMaxSize;
    uint32_t mask = ErrorLog;  // until start-up sets the normal mask
    std::wstring path;
};

LogSettings& Settings() {
    static LogSettings settings;
    return settings;
}

// A short write counts as failure, just like an API error.
bool WriteAll(HANDLE file, const void* data, DWORD bytes) {
    DWORD written = 0;
    return ::WriteFile(file, data, bytes, &written, nullptr) && written == bytes;
}

}  // namespace

void SetLogFileName(const wchar_t* name) {
    if (!name || !*name) return;
    Settings().path = TempFolder() + L"\\" + name;
}

void SetLogMask(uint32_t mask) { Settings().mask = mask; }
uint32_t GetLogMask() { return Settings().mask; }
std::wstring GetLogFilePath() { return Settings().path; }

const wchar_t* LogLevelName(uint32_t level) {
    switch (level) {
        case FunctionLog: return L"FunctionLog";
        case InformationLog: return L"InformationLog";
        case WarningLog: return L"WarningLog";
        case ErrorLog: return L"ErrorLog";
        case CoverageLog: return L"CoverageLog";
        case TrueTimeLog: return L"TrueTimeLog";
        case UnitTestLog: return L"UnitTestLog";
        default: return L"";
    }
}

void WriteLog(uint32_t level, const wchar_t* format, ...) {
    LogSettings& settings = Settings();
    // The test is bitwise, so a combined level passes when any of its bits is in the mask
    // (LogLevelName then gives an empty name). Before start-up, only ErrorLog passes.
    if ((level & settings.mask) == 0) return;
    // Until SetLogFileName supplies a path, every line is dropped whatever its level.
    if (settings.path.empty() || !format) return;

    DWORD lastError = ::GetLastError();  // a log line must not disturb the caller's error
    va_list args;
    va_start(args, format);
    std::wstring message = FormatV(format, args);
    va_end(args);

    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    // Month-day-year then time, thread id and level name, each followed by a tab.
    std::wstring prefix = Format(L"%02d-%02d-%04d %02d:%02d:%02d\t%u\t%s\t", now.wMonth, now.wDay, now.wYear, now.wHour,
                                 now.wMinute, now.wSecond, ::GetCurrentThreadId(), LogLevelName(level));

    // Opened for appending only: every write lands at the end of the file as it is then, so lines
    // that processes write at the same time never overwrite each other. The threads of this
    // process also take turns (Wine's append is a seek and a write, not one step).
    static std::mutex fileLock;
    std::lock_guard<std::mutex> guard(fileLock);
    UniqueFile file(::CreateFileW(settings.path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
        LARGE_INTEGER size{};
        ::GetFileSizeEx(file.get(), &size);
        // Past kLogMaxSize (1 MiB), a second handle positioned at offset 0 sets the end of file
        // there, emptying the log. The line below is then appended to an empty file.
        if (size.QuadPart > settings.maxSize) {
            UniqueFile whole(::CreateFileW(settings.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (whole) ::SetEndOfFile(whole.get());
        }
        // One write per line, so that no other line can come between its pieces.
        std::wstring line = prefix + message + L"\r\n";
        // Lines are UTF-16 with no byte-order mark; the result of the write is not checked.
        WriteAll(file.get(), line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)));
    }
    ::SetLastError(lastError);
}

FunctionTrace::FunctionTrace(const char* functionName)
    : m_name(AnsiToWide(functionName ? functionName : "")), m_start(::GetTickCount()) {
    WriteLog(FunctionLog, L"Entering function:%s", m_name.c_str());
}

FunctionTrace::~FunctionTrace() {
    // Unsigned subtraction of GetTickCount values stays correct across the counter's wrap at 2^32
    // ms.
    WriteLog(FunctionLog, L"Leaving function:%s:Time consumed %u millisec", m_name.c_str(),
             static_cast<unsigned>(::GetTickCount() - m_start));
}

namespace {

std::wstring ActivityTimeStamp() {
    static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                             L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    // A month outside 1 to 12 yields an empty name rather than an out-of-range index.
    const wchar_t* month = (now.wMonth >= 1 && now.wMonth <= 12) ? kMonths[now.wMonth - 1] : L"";
    // The comma splits the stamp into the Time and Date columns of the header, with the date
    // written as day, month name and year.
    return Format(L"%02d:%02d:%02d,%02d-%s-%d", now.wHour, now.wMinute, now.wSecond, now.wDay, month, now.wYear);
}

const wchar_t* ActivityTypeWord(ActivityType type) {
    switch (type) {
        case ActivityType::Debug: return L"DEBUG";
        case ActivityType::Information: return L"INFORMATION";
        case ActivityType::Error: return L"ERROR";
    }
    return L"";
}

}  // namespace

ActivityLog::~ActivityLog() { Close(); }

bool ActivityLog::Open(const std::wstring& folder) {
    // Any earlier trail is flushed and closed first; if opening fails the object stays closed, so
    // Write does nothing.
    Close();
    std::wstring path = folder + L"Activity Log.csv";
    // Share mode 0 keeps other openers out while the trail is open; CREATE_ALWAYS truncates an
    // existing file.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    static const char kHeader[] = "Time,Date,Type,Description\r\n";
    if (!WriteAll(file.get(), kHeader, sizeof(kHeader) - 1)) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    m_file = std::move(file);
    m_path = path;
    m_pending.clear();
    return true;
}

void ActivityLog::Write(ActivityType type, const wchar_t* format, ...) {
    if (!m_file || !format) return;
    va_list args;
    va_start(args, format);
    std::wstring message = FormatV(format, args);
    va_end(args);
    // Converted to narrow text so every line matches the narrow header.
    std::string line = WideToAnsi(Format(L"%s,%s,%s\r\n", ActivityTimeStamp().c_str(), ActivityTypeWord(type), message.c_str()));

    std::lock_guard<std::mutex> lock(m_lock);
    // Checked again under the lock because Close may have run since the unlocked check.
    if (m_file) {
        m_pending += line;
        // Text reaches the file only once the buffer exceeds kFlushThreshold (1 MiB); smaller
        // trails are written on Close or destruction.
        if (m_pending.size() > kFlushThreshold) FlushLocked();
    }
}

// Caller must hold m_lock; the pending text is dropped even when the write fails.
void ActivityLog::FlushLocked() {
    if (m_file && !m_pending.empty()) {
        WriteAll(m_file.get(), m_pending.data(), static_cast<DWORD>(m_pending.size()));
    }
    m_pending.clear();
}

void ActivityLog::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    FlushLocked();
    m_file.reset();
}

}  // namespace kyr
