/*
 * Reads the classic event logs and turns their records into comma-separated lines.
 * CEventLogCollect works through the Application, System and Security logs in turn, taking each
 * log's day span from the script or the case settings, and runs a reader over recordSource.
 * ReadEventRecords pulls blocks of records from an IEventRecordSource, walks them by each record's
 * length and hands the EventRow that EventRowFromRecord builds to a sink. A row's category and
 * description come from the message modules registered for its source, with insertion strings
 * applied. CEventLogFilter decides which rows are kept, CKYREventLogFormatter turns a row into a
 * line, and COutputFile buffers lines and appends them to the result file.
 */
#include "collect/event_log_collect.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <new>

#include "base/bk_process.h"
#include "base/client_resources.h"
#include "base/general_config.h"
#include "collect/kyr_script.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Sequential forward reads continue after the last record returned, so the offset argument passed
// with them is ignored.
constexpr DWORD kReadFlags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;  // 5
// Starting size of the read buffer; it grows when a single record needs more.
constexpr size_t kReadBufferBytes = 65536;
// FormatMessageW's buffer in characters; a message that fills all of it is not used.
constexpr DWORD kMessageBufferChars = 32768;
// Limit on the registry value in bytes, that is 260 characters; the array holding it has one
// character more for a terminator.
constexpr DWORD kMessageFileValueBytes = 520;
// Size of each of the name and domain buffers; a longer name makes the lookup fail and the row
// shows "N/A".
constexpr DWORD kAccountNameChars = 260;
// A source that keeps answering "success, nothing read" would otherwise keep the worker forever.
constexpr int kMaxEmptyReads = 16;

// A NUL-terminated UTF-16 string at byte offset `offset` of the record, read no further than
// cbRecord. `next` receives the offset after its terminator (cbRecord when it has none).
std::wstring RecordString(const BYTE* record, size_t cbRecord, size_t offset, size_t* next = nullptr) {
    std::wstring text;
    size_t at = offset;
    // Units are copied with memcpy because a string may start at an odd offset; a lone byte left
    // at the end is never read. E.g. offset 56, cbRecord 60 and the bytes 'A',0,0,0 give "A" and
    // next 60.
    while (at + sizeof(wchar_t) <= cbRecord) {
        wchar_t unit;
        std::memcpy(&unit, record + at, sizeof(unit));
        at += sizeof(unit);
        if (unit == L'\0') {
            if (next) *next = at;
            return text;
        }
        text.push_back(unit);
    }
    if (next) *next = cbRecord;
    return text;
}

bool InRecord(size_t cbRecord, DWORD offset, DWORD length) {
    // The offset is checked first, so the subtraction cannot wrap; e.g. offset 0xFFFFFFF0 with
    // length 0x20 would add up to a small number in 32 bits.
    return offset <= cbRecord && length <= cbRecord - offset;
}

// The record's time of generation is already seconds since 1970 in UTC, the value the C
// runtime's local calendar works from. Going through FILETIME and the platform's local file time
// would apply today's daylight-saving offset to every record, so events from the other half of
// the year would show, and be filtered, an hour off.
int64_t RowTimeFromRecordTime(DWORD timeGenerated) {
    return static_cast<int32_t>(timeGenerated);
}

std::wstring AccountName(const BYTE* record, size_t cbRecord, const EVENTLOGRECORD& header) {
    // No SID, or a SID that does not lie inside the record, shows as "N/A".
    if (header.UserSidLength == 0 || !InRecord(cbRecord, header.UserSidOffset, header.UserSidLength)) return L"N/A";
    // Copied out: the SID may sit at any offset, and the platform wants it aligned.
    std::vector<DWORD> sidCopy((header.UserSidLength + sizeof(DWORD) - 1) / sizeof(DWORD));
    std::memcpy(sidCopy.data(), record + header.UserSidOffset, header.UserSidLength);
    PSID sid = sidCopy.data();
    // IsValidSid checks the structure, and the length it implies must not exceed the bytes copied,
    // or reading it would run past the copy.
    if (!::IsValidSid(sid) || ::GetLengthSid(sid) > header.UserSidLength) return L"N/A";
    wchar_t name[kAccountNameChars] = {};
    wchar_t domain[kAccountNameChars] = {};
    DWORD cchName = kAccountNameChars;
    DWORD cchDomain = kAccountNameChars;
    SID_NAME_USE use;
    // A failed lookup or an empty name gives "N/A"; the domain is fetched but not part of the
    // result.
    if (!::LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use) || name[0] == L'\0') return L"N/A";
    return name;
}

std::wstring HexBytes(const BYTE* bytes, size_t count) {
    // Each byte becomes two upper-case hex digits with single spaces between, e.g. {0x0A, 0xFF}
    // gives "0A FF"; no bytes give "None".
    if (count == 0) return L"None";
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i) text.push_back(L' ');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

// The C runtime's local calendar fields of a 64-bit time.
bool LocalCalendar(int64_t seconds, tm& fields) {
    __time64_t t = seconds;
    // Null for times the C runtime cannot convert, and the caller then keeps its defaults. The
    // result points into a runtime buffer that the next call overwrites, hence the copy.
    const tm* local = _localtime64(&t);
    if (!local) return false;
    fields = *local;
    return true;
}

}  // namespace

int64_t EventLogNow() {
    // Seconds since 1970 in UTC, the same scale as the rows' time values.
    return static_cast<int64_t>(_time64(nullptr));
}

// --- record source -------------------------------------------------------------------------

bool CWin32EventRecordSource::Open(const std::wstring& logName) {
    // A null server name opens the log on the local computer.
    m_log.reset(::OpenEventLogW(nullptr, logName.c_str()));
    return static_cast<bool>(m_log);
}

bool CWin32EventRecordSource::Read(DWORD flags, DWORD recordOffset, void* buffer, DWORD cbBuffer, DWORD* cbRead,
                                   DWORD* cbNeeded) {
    // Fails as a bad handle would, so ReadEventRecords ends the read and logs the error.
    if (!m_log) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return ::ReadEventLogW(m_log.get(), flags, recordOffset, buffer, cbBuffer, cbRead, cbNeeded) != FALSE;
}

void CWin32EventRecordSource::Close() {
    m_log.reset();
}

// --- rows ----------------------------------------------------------------------------------

int32_t EventRowTypeFromRecord(WORD eventType) {
    // Unknown types become kEventTypeNone, which passes the type checks of Accepts.
    switch (eventType) {
        case EVENTLOG_ERROR_TYPE: return kEventTypeError;
        case EVENTLOG_WARNING_TYPE: return kEventTypeWarning;
        case EVENTLOG_INFORMATION_TYPE: return kEventTypeInformation;
        case EVENTLOG_AUDIT_SUCCESS: return kEventTypeSuccess;
        case EVENTLOG_AUDIT_FAILURE: return kEventTypeFailure;
        default: return kEventTypeNone;
    }
}

// Copies the fixed header out, because the record may be unaligned, then reads the variable parts:
// the source name right after the header, the computer name after that, the strings at
// StringOffset and the data at DataOffset. row is only assigned on success; a short or
// inconsistent header leaves it untouched and returns false.
bool EventRowFromRecord(const BYTE* record, size_t cbRecord, const std::wstring& logName, EventRow& row) {
    EVENTLOGRECORD header;
    if (cbRecord < sizeof(header)) return false;
    std::memcpy(&header, record, sizeof(header));
    if (header.Length < sizeof(header) || header.Length > cbRecord) return false;
    // From here on every read stays inside this record, even if the caller's buffer runs further.
    cbRecord = header.Length;

    EventRow built;
    size_t afterSource = cbRecord;
    built.source = RecordString(record, cbRecord, sizeof(header), &afterSource);
    built.computer = RecordString(record, cbRecord, afterSource);
    built.type = EventRowTypeFromRecord(header.EventType);
    built.time = RowTimeFromRecordTime(header.TimeGenerated);
    // Only the low 16 bits of EventID go into the row; the full id still selects the message text.
    built.eventNumber = static_cast<uint16_t>(header.EventID & 0xFFFF);
    built.user = AccountName(record, cbRecord, header);

    std::vector<std::wstring> strings;
    size_t at = header.StringOffset;
    // Stops after NumStrings strings or at the record's end; a string without a terminator sets at
    // to cbRecord, which ends the loop, and a StringOffset past the end gives no strings.
    for (WORD i = 0; i < header.NumStrings && at < cbRecord; ++i) {
        strings.push_back(RecordString(record, cbRecord, at, &at));
    }
    // Categories are looked up without insertion strings.
    built.category = EventMessageText(logName, built.source, header.EventCategory, kCategoryMessageFile, {});
    built.description = EventMessageText(logName, built.source, header.EventID, kEventMessageFile, strings);

    // Data lying outside the record shows as "None", and so does zero-length data, through
    // HexBytes.
    if (InRecord(cbRecord, header.DataOffset, header.DataLength)) {
        built.data = HexBytes(record + header.DataOffset, header.DataLength);
    } else {
        built.data = L"None";
    }
    row = std::move(built);
    return true;
}

// --- message texts -------------------------------------------------------------------------

std::wstring MessageFileLookup(const std::wstring& logName, const std::wstring& sourceName, int kind) {
    // Any other kind gives an empty string, which MessageTextFromModules turns into "None".
    const wchar_t* valueName = kind == kEventMessageFile       ? L"EventMessageFile"
                               : kind == kParameterMessageFile ? L"ParameterMessageFile"
                               : kind == kCategoryMessageFile  ? L"CategoryMessageFile"
                                                               : nullptr;
    if (!valueName) return {};
    // The source's key under the log's key, e.g. ...\EventLog\System\Disk for log System and
    // source Disk.
    std::wstring keyPath = Format(L"System\\CurrentControlSet\\Services\\EventLog\\%s\\%s", logName.c_str(), sourceName.c_str());
    UniqueHKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return {};

    // One character more than the query can fill: cbValue is at most 520 bytes, so the terminator
    // written after the query lands at index 260 at most.
    wchar_t value[kMessageFileValueBytes / sizeof(wchar_t) + 1] = {};
    DWORD cbValue = kMessageFileValueBytes;
    DWORD type = 0;
    if (::RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(value), &cbValue) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    value[cbValue / sizeof(wchar_t)] = L'\0';  // the stored value need not end in a NUL
    // The first call returns the needed size including the terminator; if expansion fails, the
    // value is used unexpanded.
    DWORD cchExpanded = ::ExpandEnvironmentStringsW(value, nullptr, 0);
    if (cchExpanded == 0) return value;
    std::wstring expanded(cchExpanded, L'\0');
    cchExpanded = ::ExpandEnvironmentStringsW(value, expanded.data(), cchExpanded);
    if (cchExpanded == 0 || cchExpanded > expanded.size()) return value;
    // The count includes the terminating NUL, which is dropped; e.g. "%SystemRoot%\x.dll"
    // expanding to "C:\Windows\x.dll" returns 17 and keeps 16 characters.
    expanded.resize(cchExpanded - 1);
    return expanded;
}

std::wstring ApplyInsertionStrings(const std::wstring& message, const std::vector<std::wstring>& insertionStrings) {
    // One pass from the left, taking the whole number after each "%": "%10" is the tenth string,
    // not the first followed by "0", and a marker inside an inserted string stays as it is.
    std::wstring text;
    text.reserve(message.size());
    for (size_t i = 0; i < message.size();) {
        if (message[i] == L'%' && i + 1 < message.size() && message[i + 1] >= L'0' && message[i + 1] <= L'9') {
            size_t end = i + 1;
            uint64_t number = 0;
            while (end < message.size() && message[end] >= L'0' && message[end] <= L'9') {
                // Digits stop being added once the number exceeds the string count, so a long run
                // of digits cannot overflow and the marker stays text. E.g. with 3 strings, "%12"
                // reads 1, then 12; since 12 > 3, "%" is copied and "12" follows as plain text.
                if (number <= insertionStrings.size()) number = number * 10 + (message[end] - L'0');
                ++end;
            }
            // "%0" never matches and stays as it is.
            if (number >= 1 && number <= insertionStrings.size()) {
                text += insertionStrings[number - 1];
                i = end;
                continue;
            }
        }
        text.push_back(message[i++]);
    }
    // Commas become periods, and tabs and line breaks become spaces, so the text, inserted strings
    // included, stays one field of one comma-separated line.
    for (wchar_t& c : text) {
        if (c == L',') {
            c = L'.';
        } else if (c == L'\t' || c == L'\n' || c == L'\r') {
            c = L' ';
        }
    }
    return text;
}

// modulePaths is a semicolon-separated list tried in order; the first module that holds the
// message wins. Empty parts are skipped, and a list with no usable module gives "None".
std::wstring MessageTextFromModules(const std::wstring& modulePaths, DWORD messageId,
                                    const std::vector<std::wstring>& insertionStrings) {
    std::vector<wchar_t> buffer;
    size_t start = 0;
    while (start <= modulePaths.size()) {
        size_t end = modulePaths.find(L';', start);
        if (end == std::wstring::npos) end = modulePaths.size();
        std::wstring path = modulePaths.substr(start, end - start);
        start = end + 1;
        if (path.empty()) continue;

        // As a data file: no code of the module runs, and a file that is no module just fails.
        UniqueHModule module(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        if (!module) continue;
        // Allocated when the first module loads and cleared before each try.
        if (buffer.empty()) buffer.resize(kMessageBufferChars);
        std::fill(buffer.begin(), buffer.end(), L'\0');
        // FORMAT_MESSAGE_IGNORE_INSERTS leaves "%1"-style markers for ApplyInsertionStrings to
        // fill; language 0 lets the platform choose the language.
        DWORD chars = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module.get(), messageId, 0,
                                       buffer.data(), kMessageBufferChars, nullptr);
        // A result that fills the whole buffer is not used, and the next module is tried.
        if (chars > 0 && chars < kMessageBufferChars) {
            return ApplyInsertionStrings(std::wstring(buffer.data(), chars), insertionStrings);
        }
    }
    return L"None";
}

std::wstring EventMessageText(const std::wstring& logName, const std::wstring& sourceName, DWORD messageId, int kind,
                              const std::vector<std::wstring>& insertionStrings) {
    return MessageTextFromModules(MessageFileLookup(logName, sourceName, kind), messageId, insertionStrings);
}

// --- filter --------------------------------------------------------------------------------

void CEventLogFilter::SelectLogs(bool application, bool system, bool security) {
    readApplication = application;
    readSystem = system;
    readSecurity = security;
}

// Days of zero or less leave the filter unchanged. E.g. now at 15:30 on the 10th with days 3 gives
// midnight at the start of the 7th. _mktime64 carries a tm_mday below 1 into the month before, and
// tm_isdst -1 lets it decide daylight saving for that date.
void CEventLogFilter::SetDays(int days, int64_t now) {
    if (days <= 0) return;
    tm tm{};
    if (!LocalCalendar(now, tm)) return;
    // Midnight by the calendar, not by subtracting hours: a day with a clock change in the span
    // is 23 or 25 hours long.
    tm.tm_mday -= days;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    __time64_t from = _mktime64(&tm);
    // -1 is _mktime64's failure value; the filter then stays as it was.
    if (from == -1) return;
    fromTime = from;
    fromLimit = TRUE;
}

bool CEventLogFilter::Selects(int logNumber) const {
    // Any number other than 1, 2 or 3 selects no log.
    switch (logNumber) {
        case 1: return readApplication;
        case 2: return readSecurity;
        case 3: return readSystem;
        default: return false;
    }
}

bool CEventLogFilter::Accepts(const EventRow& row) const {
    // Both bounds are inclusive: a row at exactly fromTime or toTime passes.
    if (fromLimit && row.time < fromTime) return false;
    if (toLimit && row.time > toTime) return false;
    switch (row.type) {
        case kEventTypeError: if (!acceptError) return false; break;
        case kEventTypeInformation: if (!acceptInformation) return false; break;
        case kEventTypeWarning: if (!acceptWarning) return false; break;
        case kEventTypeSuccess: if (!acceptSuccess) return false; break;
        case kEventTypeFailure: if (!acceptFailure) return false; break;
        default: break;
    }
    // Types without a flag of their own pass; a source name, when set, must match without regard
    // to case.
    return sourceName.empty() || EqualsNoCase(sourceName, row.source);
}

// --- formatter -----------------------------------------------------------------------------

const wchar_t* CKYREventLogFormatter::TypeWord(int32_t type) {
    switch (type) {
        case kEventTypeError: return L"ERROR";
        case kEventTypeInformation: return L"INFORMATION";
        case kEventTypeWarning: return L"WARNING";
        case kEventTypeSuccess: return L"SUCCESS";
        case kEventTypeFailure: return L"FAILURE";
        default: return L"";
    }
}

// Fields in order: type word, day/month/year, time, source, category, event number, user,
// computer, description and data, ending with CRLF unless data already ends in a line feed. A time
// the C runtime cannot convert shows as 00/00/0000 and 00:00:00.
std::wstring CKYREventLogFormatter::FormatLine(const EventRow& row) {
    tm tm{};
    std::wstring date = L"00/00/0000";
    std::wstring clock = L"00:00:00";
    if (LocalCalendar(row.time, tm)) {
        date = Format(L"%02i/%02i/%04i", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
        clock = Format(L"%02i:%02i:%02i", tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    std::wstring line = TypeWord(row.type);
    for (const std::wstring* column : std::initializer_list<const std::wstring*>{
             &date, &clock, &row.source, &row.category}) {
        line += L',';
        line += *column;
    }
    line += Format(L",%d", static_cast<int>(row.eventNumber));
    for (const std::wstring* column : std::initializer_list<const std::wstring*>{
             &row.user, &row.computer, &row.description, &row.data}) {
        line += L',';
        line += *column;
    }
    if (row.data.empty() || row.data.back() != L'\n') line += L"\r\n";
    return line;
}

// --- output file ---------------------------------------------------------------------------

void COutputFile::SetPath(const std::wstring& path) {
    // Pending text goes to the old path first; the new file is deleted so that the first Flush
    // starts it afresh with kBom.
    Flush();
    m_path = path;
    if (!m_path.empty()) ::DeleteFileW(m_path.c_str());
}

void COutputFile::Append(const std::wstring& text) {
    // Text gathers in memory and is written once kFlushChars characters are reached; the rest
    // reaches the file only at Flush or SetPath.
    m_pending += text;
    if (m_pending.size() >= kFlushChars) Flush();
}

bool COutputFile::Flush() {
    if (m_pending.empty()) return true;
    std::wstring text;
    // The pending text is taken out before any write, so text from a failed write or with no path
    // is not kept for the next Flush.
    text.swap(m_pending);
    if (m_path.empty()) return false;
    // OPEN_ALWAYS creates the file on the first flush; FILE_SHARE_READ lets others read it
    // meanwhile.
    UniqueFile file(::CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        WriteLog(ErrorLog, L"Failed to open %s Error %u", m_path.c_str(), static_cast<unsigned>(::GetLastError()));
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = ::GetFileSizeEx(file.get(), &size) != FALSE;
    // Only an empty file gets kBom, so the mark is written once per file however many flushes
    // follow.
    if (ok && size.QuadPart == 0) {
        static const BYTE kBom[] = {0xFF, 0xFE};
        DWORD written = 0;
        ok = ::WriteFile(file.get(), kBom, sizeof(kBom), &written, nullptr) && written == sizeof(kBom);
    }
    LARGE_INTEGER zero{};
    // Text always goes to the end, after any earlier flushes.
    ok = ok && ::SetFilePointerEx(file.get(), zero, nullptr, FILE_END);
    if (ok) {
        // Bytes are characters times the two bytes of a wchar_t on this platform.
        DWORD cbText = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        DWORD written = 0;
        ok = ::WriteFile(file.get(), text.data(), cbText, &written, nullptr) && written == cbText;
    }
    if (!ok) WriteLog(ErrorLog, L"Failed to write %s Error %u", m_path.c_str(), static_cast<unsigned>(::GetLastError()));
    return ok;
}

// --- reading -------------------------------------------------------------------------------

void ReadEventRecords(IEventRecordSource& source, const std::wstring& logName, EventRowSink& sink) {
    // Each successful read returns whole records from where the last one stopped. A record too big
    // for the buffer fails with ERROR_INSUFFICIENT_BUFFER and sets cbNeeded; the buffer grows to
    // that and the read is repeated once. ERROR_HANDLE_EOF is the normal end and is not logged.
    std::vector<BYTE> buffer(kReadBufferBytes);
    int emptyReads = 0;
    while (!CancelRequested()) {
        DWORD cbRead = 0;
        DWORD cbNeeded = 0;
        if (!source.Read(kReadFlags, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &cbRead, &cbNeeded)) {
            DWORD error = ::GetLastError();
            if (error != ERROR_INSUFFICIENT_BUFFER) {
                if (error != ERROR_HANDLE_EOF) {
                    WriteLog(InformationLog, L"Reading event log %s ended with Error %u", logName.c_str(), static_cast<unsigned>(error));
                }
                return;
            }
            try {
                if (cbNeeded > buffer.size()) buffer.resize(cbNeeded);
            } catch (const std::bad_alloc&) {
                WriteLog(ErrorLog, L"No memory for an event record of %u bytes in %s", static_cast<unsigned>(cbNeeded), logName.c_str());
                return;
            }
            cbRead = 0;
            if (!source.Read(kReadFlags, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &cbRead, &cbNeeded)) return;
        }
        if (cbRead == 0) {
            // Only consecutive empty successes count; any read with data resets the count.
            if (++emptyReads >= kMaxEmptyReads) return;
            continue;
        }
        emptyReads = 0;
        // cbRead is never trusted beyond the buffer.
        size_t cbValid = std::min<size_t>(cbRead, buffer.size());

        // Each record starts with its Length, so the block is walked by these lengths; a record
        // that EventRowFromRecord rejects is skipped and the next is still read.
        for (size_t offset = 0; offset + sizeof(EVENTLOGRECORD) <= cbValid;) {
            DWORD length;
            std::memcpy(&length, buffer.data() + offset, sizeof(length));
            if (length < sizeof(EVENTLOGRECORD) || length > cbValid - offset) {
                // The block is out of step with its records: nothing after this point can be trusted.
                WriteLog(WarningLog, L"Malformed event record in %s at byte %u", logName.c_str(), static_cast<unsigned>(offset));
                return;
            }
            EventRow row;
            if (EventRowFromRecord(buffer.data() + offset, length, logName, row)) sink.OnRow(row);
            offset += length;
        }
    }
}

// --- collector -----------------------------------------------------------------------------

bool CEventLogCollect::Collect(const std::wstring& target, const std::wstring& label) {
    (void)target;
    (void)label;
    // A missing config or script falls back to default-constructed settings. The logs are
    // collected in turn, and a cancel seen before any of them returns false without reading the
    // ones after it.
    if (CancelRequested()) return false;
    GeneralConfig defaults;
    const GeneralConfig& cfg = config ? *config : defaults;
    EventLogSettings noSettings;
    const EventLogSettings& logs = script ? script->Event_logs : noSettings;

    // The log bit is split in SelectLogs' order (1 application, 2 system, 4 security); the last
    // number is the resource id of the progress text.
    if (!CollectLog(logs.Application_log_required, logs.Application_log_Recent_Days, cfg.applogdays, cfg.useproductdefaults,
                    L"ApplicationLog.csv", 1, 247)) {
        return false;
    }
    if (!CollectLog(logs.System_log_required, logs.System_log_Recent_Days, cfg.syslogdays, cfg.useproductdefaults,
                    L"SystemLog.csv", 2, 248)) {
        return false;
    }
    return CollectLog(logs.Security_log_required, logs.Security_log_Recent_Days, cfg.securitylogs, cfg.useproductdefaults,
                      L"SecurityLog.csv", 4, 249);
}

// With useProductDefaults at 1, the script decides: the log is skipped unless required is "Yes" in
// any case, and the script's days are used; otherwise the case's days apply. -1 skips the log, and
// only a positive value passes a day span to the reader. E.g. defaults on, required "yes" and
// scriptDays 7 lead to SetDays(7).
bool CEventLogCollect::CollectLog(const std::wstring& required, int32_t scriptDays, int caseDays, int useProductDefaults,
                                  const wchar_t* fileName, int logBit, uint32_t progressText) {
    if (CancelRequested()) return false;
    int days = caseDays;
    if (useProductDefaults == 1) {
        if (!EqualsNoCase(required, L"Yes")) {
            WriteLog(InformationLog, L"%s is not required by the script", fileName);
            return true;
        }
        days = scriptDays;
    }
    if (days == -1) {
        WriteLog(InformationLog, L"%s is not collected", fileName);
        return true;
    }

    CKYREventLogReader reader(recordSource);
    // Each call selects exactly one log, because each logBit has a single bit set.
    reader.SelectLogs((logBit & 1) != 0, (logBit & 2) != 0, (logBit & 4) != 0);
    if (days > 0) reader.SetDays(days);
    reader.SetOutputFile(resultFolder + fileName);
    if (status) status->SetDetailText(GetResourceString(progressText));
    reader.Run();
    return true;
}

}  // namespace kyr
