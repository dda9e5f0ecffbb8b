#pragma once
// The system-information report of a local run. The engine starts a report thread of its own for
// it beside the collection worker: the thread runs the platform's System Information program
// (msinfo32, found through the registry) to save a full ".nfo" into the result folder, then turns
// that document into a shorter text report holding only the categories that "msinfo.xml" (a file
// of the client data store) lists for the machine's language. When that conversion fails it runs
// msinfo32 again to write msinfo32's own text report under the same name.
//
// Files:  <result folder>A4372E30-5880-4313-908A-3F00B79CEE50_MSInfo.nfo   msinfo32's document
//         <result folder>A4372E30-5880-4313-908A-3F00B79CEE50_MSInfo.txt   the text report
//
// Ownership and threads: the engine creates one CMsInfoReport per run as a shared object and
// starts its thread with StartThread; the thread keeps its own reference, so the object outlives
// an engine that stops waiting for it. Cancel may be called from any thread: it ends a running
// msinfo32 (exit code 0), and the running step then reports failure. The status callback and the
// statistics sink are called on the report thread.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "win/unique_handle.h"

namespace kyr {

class IBkProcessStatusCallback;

// Fixed part of the report file names.
inline constexpr wchar_t kMsInfoFileTag[] = L"A4372E30-5880-4313-908A-3F00B79CEE50";

enum class MsInfoMode {
    Nfo,     // "/NFO", ".nfo"
    Report,  // "/REPORT", ".txt"
};

class CMsInfoReport {
public:
    // Reads a named text file of the client data store; nullopt when it cannot be read.
    using StoreTextReader = std::function<std::optional<std::wstring>(const std::wstring& name)>;
    // Adds one record to the run's statistics (target, type name, elapsed milliseconds).
    using StatisticsSink = std::function<void(const std::wstring& target, const wchar_t* typeName, uint32_t elapsed)>;

    // resultFolder ends in a backslash. Any of the callbacks may be empty.
    CMsInfoReport(std::wstring resultFolder, StoreTextReader readStoreText, IBkProcessStatusCallback* status,
                  StatisticsSink addStatistics);
    ~CMsInfoReport() = default;
    CMsInfoReport(const CMsInfoReport&) = delete;
    CMsInfoReport& operator=(const CMsInfoReport&) = delete;

    // Starts the report thread (Run) for a shared report. Returns the thread's handle, empty when
    // no thread could be started.
    static UniqueHandle StartThread(const std::shared_ptr<CMsInfoReport>& report);

    // The report thread's work: msinfo32 in mode Nfo and, when that succeeded, the text report.
    // Initialises COM for the calling thread itself.
    void Run();
    // Runs msinfo32 with the mode's switch into the result folder and waits for it within the
    // bound below. True when it ended by itself and the run was not cancelled. Fails quietly when
    // the registry names no msinfo32 or it cannot be started.
    bool RunMsInfo(MsInfoMode mode);
    // Converts the ".nfo" into the text report; falls back to msinfo32's own text report.
    // Needs COM on the calling thread.
    void MakeTextReport();

    // Ends a running msinfo32 and makes the report's steps report failure.
    void Cancel();
    bool Cancelled() const { return m_cancelled.load(); }

    // Writes the text report for the ".nfo" at nfoPath next to it (same name, ".txt") with the
    // categories of the "msinfo.xml" entry for languageName (a locale's language name such as
    // "English (United States)"). False when msinfo.xml cannot be read, has no entry for the
    // language, the ".nfo" does not load or the report cannot be written. Needs COM.
    static bool Convert(const std::wstring& nfoPath, const std::wstring& msinfoXml, const std::wstring& languageName);

    std::wstring FilePath(MsInfoMode mode) const;

    // The wait for msinfo32: steps of waitStepMs, ended after maxWaitSteps steps without the
    // program having ended (about 610 seconds). Tests shorten it before the thread starts.
    DWORD waitStepMs = 5000;
    unsigned maxWaitSteps = 122;

private:
    void SetTitle(const std::wstring& text);

    std::wstring m_resultFolder;
    StoreTextReader m_readStoreText;
    IBkProcessStatusCallback* m_status;
    StatisticsSink m_addStatistics;

    std::atomic<bool> m_cancelled{false};
    std::mutex m_processLock;
    UniqueHandle m_process;  // the running msinfo32, guarded by m_processLock
};

}  // namespace kyr
