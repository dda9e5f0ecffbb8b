#pragma once
// Event log collector: exports the Application, System and Security logs into
// "ApplicationLog.csv", "SystemLog.csv" and "SecurityLog.csv" in the result folder, one UTF-16LE
// CSV per log. Whether a log is exported and how many recent days of it come from the script's
// Event_logs section or from the case settings, as `useproductdefaults` decides.
//
// The reading is a template of three policies: which rows pass (CEventLogFilter), how a row
// becomes a line (CKYREventLogFormatter) and where lines go (COutputFile). Records come from an
// IEventRecordSource; the default one is the platform's event log API, tests hand in records of
// their own. Everything here runs on the collection worker thread; nothing is shared.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "collect/collection_base.h"
#include "win/unique_handle.h"

namespace kyr {

// Where event records come from. Open and Read behave as OpenEventLogW (local machine) and
// ReadEventLogW: Read returns false with the thread's last error set, and for
// ERROR_INSUFFICIENT_BUFFER fills cbNeeded with the byte count the next record needs.
class IEventRecordSource {
public:
    virtual ~IEventRecordSource() = default;
    virtual bool Open(const std::wstring& logName) = 0;
    virtual bool Read(DWORD flags, DWORD recordOffset, void* buffer, DWORD cbBuffer, DWORD* cbRead, DWORD* cbNeeded) = 0;
    virtual void Close() = 0;
};

// The platform's event log on the local machine.
class CWin32EventRecordSource : public IEventRecordSource {
public:
    bool Open(const std::wstring& logName) override;
    bool Read(DWORD flags, DWORD recordOffset, void* buffer, DWORD cbBuffer, DWORD* cbRead, DWORD* cbNeeded) override;
    void Close() override;

private:
    UniqueEventLog m_log;
};

// Type codes of a row.
enum EventRowType : int32_t {
    kEventTypeNone = 0,
    kEventTypeError = 1,
    kEventTypeInformation = 2,
    kEventTypeWarning = 3,
    kEventTypeSuccess = 4,
    kEventTypeFailure = 5,
};

// One record as the reader prepares it for the filter and the formatter.
struct EventRow {
    int32_t type = kEventTypeNone;
    std::wstring source;
    int64_t time = 0;  // seconds since 1970
    std::wstring category;
    uint16_t eventNumber = 0;
    std::wstring user;
    std::wstring computer;
    std::wstring description;
    std::wstring data;
};

// Windows event type (EVENTLOG_ERROR_TYPE ...) -> row type code; 0 for anything else.
int32_t EventRowTypeFromRecord(WORD eventType);

// Builds a row from one record of `logName`. cbRecord is the number of bytes of the record that
// may be read; every offset inside the record is checked against it. False when the record is
// not well formed (too short, or its length runs past cbRecord).
bool EventRowFromRecord(const BYTE* record, size_t cbRecord, const std::wstring& logName, EventRow& row);

// Message modules of a source: the value `kind` (below) of the source's key under
// HKLM\System\CurrentControlSet\Services\EventLog\<log>\<source>, environment variables
// expanded; empty when the key or value is missing.
enum MessageFileKind { kEventMessageFile = 1, kParameterMessageFile = 2, kCategoryMessageFile = 3 };
std::wstring MessageFileLookup(const std::wstring& logName, const std::wstring& sourceName, int kind);

// The text of message `messageId` from the source's modules of `kind`, with %1..%n replaced by
// the insertion strings, commas turned into full stops and tabs and line breaks into spaces.
// "None" when no module yields the message. Modules are loaded as data files only.
std::wstring EventMessageText(const std::wstring& logName, const std::wstring& sourceName, DWORD messageId, int kind,
                              const std::vector<std::wstring>& insertionStrings);
// The same for a list of module paths separated by ";".
std::wstring MessageTextFromModules(const std::wstring& modulePaths, DWORD messageId,
                                    const std::vector<std::wstring>& insertionStrings);
// Replaces each "%<n>" marker (n from 1 to the number of strings) by the n-th string in one pass,
// then "," by "." and TAB, LF, CR by a space.
std::wstring ApplyInsertionStrings(const std::wstring& message, const std::vector<std::wstring>& insertionStrings);

// The current time, seconds since 1970 (64-bit).
int64_t EventLogNow();

// Which rows pass.
class CEventLogFilter {
public:
    BOOL fromLimit = FALSE;
    BOOL toLimit = FALSE;
    int64_t fromTime = 0;
    int64_t toTime = 0;
    bool readApplication = true;
    bool readSystem = true;
    bool readSecurity = true;
    bool acceptError = true;
    bool acceptInformation = true;
    bool acceptWarning = true;
    bool acceptSuccess = true;
    bool acceptFailure = true;
    std::wstring sourceName;  // empty: any source

    void SelectLogs(bool application, bool system, bool security);
    // Keeps rows from local midnight `days` days before the day of `now` on.
    void SetDays(int days, int64_t now = EventLogNow());
    // Reader log numbers: 1 Application, 2 Security, 3 System.
    bool Selects(int logNumber) const;
    bool Accepts(const EventRow& row) const;
};

// How a row becomes a CSV line.
struct CKYREventLogFormatter {
    static const wchar_t* TypeWord(int32_t type);
    // The ten columns with "\r\n" at the end (none when the data column ends in a line feed).
    static std::wstring FormatLine(const EventRow& row);
};

// Where lines go: gathered in memory and appended to a UTF-16LE file (with byte order mark) in
// chunks of about 16 KiB, and whenever the path changes or Flush is called.
class COutputFile {
public:
    static constexpr size_t kFlushChars = 8192;

    // Writes what is pending for the former path, then deletes any file at the new path.
    void SetPath(const std::wstring& path);
    void SetLogName(const std::wstring& logName) { m_logName = logName; }
    void Append(const std::wstring& text);
    // Appends the pending text to the file; the text is dropped when the file cannot be opened.
    bool Flush();

    const std::wstring& Path() const { return m_path; }
    const std::wstring& LogName() const { return m_logName; }

private:
    std::wstring m_path;
    std::wstring m_logName;
    std::wstring m_pending;
};

// Shared by every reader instance: reads one opened log and hands each row to `sink`.
// Stops at the end of the log, on a read failure, or when the run is cancelled.
class EventRowSink {
public:
    virtual ~EventRowSink() = default;
    virtual void OnRow(const EventRow& row) = 0;
};
void ReadEventRecords(IEventRecordSource& source, const std::wstring& logName, EventRowSink& sink);

inline constexpr wchar_t kEventLogCsvHeader[] = L"Type,Date,Time,Source,Category,Event,User,Computer,Description,Data\r\n";

template <typename Filter, typename Formatter, typename Output>
class CEventLogReader {
public:
    // source: where records come from; null reads the platform's event log. Not owned.
    explicit CEventLogReader(IEventRecordSource* source = nullptr) : m_source(source) {
        if (!m_source) {
            m_ownSource = std::make_unique<CWin32EventRecordSource>();
            m_source = m_ownSource.get();
        }
    }
    virtual ~CEventLogReader() { m_output.Flush(); }
    CEventLogReader(const CEventLogReader&) = delete;
    CEventLogReader& operator=(const CEventLogReader&) = delete;

    void SelectLogs(bool application, bool system, bool security) { m_filter.SelectLogs(application, system, security); }
    void SetDays(int days, int64_t now = EventLogNow()) { m_filter.SetDays(days, now); }
    void SetOutputFile(const std::wstring& path) { m_output.SetPath(path); }

    void Run() {
        m_output.Append(kEventLogCsvHeader);
        static const wchar_t* const kLogs[] = {L"Application", L"Security", L"System"};
        for (int number = 1; number <= 3; ++number) {
            if (m_filter.Selects(number)) ReadLog(kLogs[number - 1]);
        }
    }

    Filter& filter() { return m_filter; }
    Output& output() { return m_output; }

private:
    class Sink : public EventRowSink {
    public:
        explicit Sink(CEventLogReader& reader) : m_reader(reader) {}
        void OnRow(const EventRow& row) override {
            if (m_reader.m_filter.Accepts(row)) m_reader.m_output.Append(Formatter::FormatLine(row));
        }

    private:
        CEventLogReader& m_reader;
    };

    void ReadLog(const std::wstring& logName) {
        m_output.SetLogName(logName);
        if (!m_source->Open(logName)) {
            WriteLog(WarningLog, L"Failed to open event log %s Error %u", logName.c_str(), static_cast<unsigned>(::GetLastError()));
            return;
        }
        Sink sink(*this);
        ReadEventRecords(*m_source, logName, sink);
        m_source->Close();
    }

    Filter m_filter;
    Output m_output;
    IEventRecordSource* m_source;
    std::unique_ptr<IEventRecordSource> m_ownSource;
};

using CKYREventLogReader = CEventLogReader<CEventLogFilter, CKYREventLogFormatter, COutputFile>;

// The collector the engine runs once per run (type 3, target "EventLog").
class CEventLogCollect : public CKYRCollectionBase {
public:
    CEventLogCollect() = default;

    // Application, then System, then Security. False only when the run was cancelled.
    bool Collect(const std::wstring& target, const std::wstring& label) override;

    // Where records come from; null reads the platform's event log. Not owned.
    IEventRecordSource* recordSource = nullptr;

private:
    bool CollectLog(const std::wstring& required, int32_t scriptDays, int caseDays, int useProductDefaults,
                    const wchar_t* fileName, int logBit, uint32_t progressText);
};

}  // namespace kyr
