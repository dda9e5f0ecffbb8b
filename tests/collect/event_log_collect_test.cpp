// The event log collector and its reader. The platform's event log is not readable here, so the
// rows come from records built byte for byte and handed over by a record source of the test;
// category and description texts come from the message module eventmsg.dll built next to this
// program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bk_process.h"
#include "base/general_config.h"
#include "collect/kyr_script.h"
#include "products/choose_products.h"
#include "collect/event_log_collect.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

// --- records -------------------------------------------------------------------------------

struct RecordSpec {
    // Defaults describe an information record from computer HOST1 with no strings, data or SID;
    // each test sets only the fields it checks.
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD eventId = 0;
    WORD category = 0;
    DWORD time = 0;
    std::wstring source;
    std::wstring computer = L"HOST1";
    std::vector<std::wstring> strings;
    std::vector<BYTE> data;
    std::vector<BYTE> sid;
};

// Pads with zero bytes up to the next multiple of four, so the SID and the trailing length start
// on a DWORD boundary; a size already a multiple of four gains nothing.
void Align4(std::vector<BYTE>& bytes) {
    while (bytes.size() % 4) bytes.push_back(0);
}

// Appends the UTF-16 code units with their terminating zero, so an empty string still takes two
// bytes and the reader can find where each string ends.
void PutString(std::vector<BYTE>& bytes, const std::wstring& text) {
    const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
    bytes.insert(bytes.end(), p, p + (text.size() + 1) * sizeof(wchar_t));
}

// The layout the platform uses: fixed part, source, computer, SID, strings, data, length again.
std::vector<BYTE> BuildRecord(const RecordSpec& spec) {
    // The header is filled in last, because Length and every offset are only known once the
    // variable part behind it is laid out; until the memcpy below, its bytes stay zero.
    EVENTLOGRECORD header{};
    std::vector<BYTE> bytes(sizeof(header));
    PutString(bytes, spec.source);
    PutString(bytes, spec.computer);
    Align4(bytes);
    // Offsets count from the start of the record, header included, which is how the reader finds
    // each part.
    header.UserSidOffset = static_cast<DWORD>(bytes.size());
    header.UserSidLength = static_cast<DWORD>(spec.sid.size());
    bytes.insert(bytes.end(), spec.sid.begin(), spec.sid.end());
    header.StringOffset = static_cast<DWORD>(bytes.size());
    header.NumStrings = static_cast<WORD>(spec.strings.size());
    for (const std::wstring& s : spec.strings) PutString(bytes, s);
    header.DataOffset = static_cast<DWORD>(bytes.size());
    header.DataLength = static_cast<DWORD>(spec.data.size());
    bytes.insert(bytes.end(), spec.data.begin(), spec.data.end());
    Align4(bytes);
    // Room for the trailing copy of the length that closes the record.
    bytes.resize(bytes.size() + sizeof(DWORD));
    // Length covers the header, the padded body and that trailing DWORD; with no SID, strings or
    // data it is the header plus both padded names plus four.
    header.Length = static_cast<DWORD>(bytes.size());
    header.Reserved = 0x654c664c;  // "LfLe"
    header.RecordNumber = 1;
    header.TimeGenerated = spec.time;
    header.TimeWritten = spec.time;
    header.EventID = spec.eventId;
    header.EventType = spec.type;
    header.EventCategory = spec.category;
    // Copies the finished header over the reserved bytes, then writes Length a second time into
    // the last four bytes.
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + bytes.size() - sizeof(DWORD), &header.Length, sizeof(DWORD));
    return bytes;
}

// Lets a test corrupt fields of a built record in place; the record must hold at least a full
// EVENTLOGRECORD.
EVENTLOGRECORD& HeaderOf(std::vector<BYTE>& record) {
    return *reinterpret_cast<EVENTLOGRECORD*>(record.data());
}

// The well-known local system SID; the reader shows it as SYSTEM in the User column, while records
// without a SID show N/A.
std::vector<BYTE> SystemSid() {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD cb = sizeof(sid);
    EXPECT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &cb));
    return std::vector<BYTE>(sid, sid + cb);
}

// Seconds since 1970 of a local calendar time, as the record and the CSV see it.
DWORD LocalTime(int year, int month, int day, int hour, int minute, int second) {
    // tm_isdst of -1 lets the runtime decide daylight saving for the date itself, and _mktime64
    // uses the runtime's local zone, which TZ can change, so the same fields give the seconds the
    // reader turns back into that calendar time.
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return static_cast<DWORD>(_mktime64(&fields));
}

// Hands out records per log the way ReadEventLogW does: as many whole records as fit, the
// size of the next one when none fits, ERROR_HANDLE_EOF at the end. A log given as raw blocks
// returns each block as it is.
class FakeRecordSource : public IEventRecordSource {
public:
    // Per log name, the whole records that Read packs into the buffer in order.
    std::map<std::wstring, std::vector<std::vector<BYTE>>> records;
    // Per log name, byte blocks that each Read returns unchanged, used to feed malformed data; a
    // log found here is served from these blocks, never from records.
    std::map<std::wstring, std::vector<std::vector<BYTE>>> rawBlocks;
    // Each log name for which Open succeeded, in call order.
    std::vector<std::wstring> opened;
    // The buffer size of every Read call, so a test can see the reader's first buffer and whether
    // it grew.
    std::vector<DWORD> bufferSizes;
    int emptyReadsLeft = 0;  // successful reads of 0 bytes before anything else
    // Makes every read succeed with zero bytes, to check that the reader stops on its own.
    bool alwaysEmpty = false;
    // Counts every Read call, empty ones included.
    int reads = 0;

    // A log is known when either map has an entry for it, even an empty one; otherwise Open fails
    // with ERROR_FILE_NOT_FOUND. Opening resets the position to the first record or block.
    bool Open(const std::wstring& logName) override {
        if (!records.count(logName) && !rawBlocks.count(logName)) {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        opened.push_back(logName);
        m_log = logName;
        m_next = 0;
        return true;
    }

    bool Read(DWORD flags, DWORD, void* buffer, DWORD cbBuffer, DWORD* cbRead, DWORD* cbNeeded) override {
        // 5 is EVENTLOG_SEQUENTIAL_READ together with EVENTLOG_FORWARDS_READ; the record offset
        // argument is ignored because only sequential forward reads are expected.
        EXPECT_EQ(flags, 5u);
        ++reads;
        bufferSizes.push_back(cbBuffer);
        *cbRead = 0;
        *cbNeeded = 0;
        // With alwaysEmpty the counter simply runs below zero, which does not matter because the
        // flag alone keeps every read empty.
        if (alwaysEmpty || emptyReadsLeft > 0) {
            --emptyReadsLeft;
            return true;
        }
        // A raw block is copied whole without a look at cbBuffer, so a block must fit the reader's
        // buffer.
        if (rawBlocks.count(m_log)) {
            auto& blocks = rawBlocks[m_log];
            if (m_next >= blocks.size()) return Eof();
            const auto& block = blocks[m_next++];
            std::memcpy(buffer, block.data(), block.size());
            *cbRead = static_cast<DWORD>(block.size());
            return true;
        }
        auto& list = records[m_log];
        if (m_next >= list.size()) return Eof();
        BYTE* out = static_cast<BYTE*>(buffer);
        // Packs records while the next one still fits: with a 65536-byte buffer and records of 100
        // bytes each, 655 records go into one read.
        while (m_next < list.size() && *cbRead + list[m_next].size() <= cbBuffer) {
            std::memcpy(out + *cbRead, list[m_next].data(), list[m_next].size());
            *cbRead += static_cast<DWORD>(list[m_next].size());
            ++m_next;
        }
        // Nothing fit, so the waiting record is larger than the buffer: its size goes into
        // cbNeeded with ERROR_INSUFFICIENT_BUFFER, and the position stays so the same record is
        // offered again once the buffer has grown.
        if (*cbRead == 0) {
            *cbNeeded = static_cast<DWORD>(list[m_next].size());
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        return true;
    }

    // Only the current log is forgotten; the position is reset by the next Open.
    void Close() override { m_log.clear(); }

private:
    // Sets ERROR_HANDLE_EOF, which the reader takes as the end of the log rather than as a
    // failure.
    static bool Eof() {
        ::SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    std::wstring m_log;
    size_t m_next = 0;
};

// --- files ---------------------------------------------------------------------------------

const std::string kBom = "\xFF\xFE";
// Ten columns; the indexes 0 to 9 passed to Column below follow this order.
const std::wstring kHeader = L"Type,Date,Time,Source,Category,Event,User,Computer,Description,Data\r\n";

// Returns nullopt when the file cannot be read, so a missing file and an empty file compare
// differently.
std::optional<std::string> FileBytes(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The UTF-16 bytes the CSV holds for the text, with no byte-order mark or terminator, for
// comparing whole files.
std::string Utf16Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// The CSV's lines without their CRLF; fails the test when the byte-order mark is missing.
std::vector<std::wstring> CsvLines(const std::wstring& path) {
    std::vector<std::wstring> lines;
    auto bytes = FileBytes(path);
    EXPECT_TRUE(bytes.has_value()) << WideToUtf8(path);
    if (!bytes) return lines;
    EXPECT_EQ(bytes->substr(0, 2), kBom);
    // Fewer than two bytes: the mark check above has already failed, and nothing is left to split.
    if (bytes->size() < 2) return lines;
    // The byte count is halved, so an odd trailing byte is dropped.
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes->data() + 2), (bytes->size() - 2) / 2);
    // A mark inside the text would mean that a later chunk of output wrote a mark of its own.
    EXPECT_EQ(text.find(L'\xFEFF'), std::wstring::npos) << "a second byte-order mark";
    size_t start = 0;
    // Splits at CRLF only; a lone line feed stays inside its line.
    for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    // start reaches the text size only when the text ends in CRLF; an empty text passes with no
    // lines.
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
}

// Splits at every comma with no quoting, so this works only because the reader keeps commas out of
// fields (an inserted comma becomes a full stop, as the message tests show). Index 0 is the Type
// column.
std::wstring Column(const std::wstring& line, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) start = line.find(L',', start) + 1;
    size_t end = line.find(L',', start);
    return line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

// eventmsg.dll is expected in the folder of the running test program.
std::wstring MessageModulePath() {
    return FolderOf(ModuleFilePath()) + L"eventmsg.dll";
}

// A result folder of its own, and sources registered with message modules under the event log
// key of the machine (removed again afterwards).
class EventLogTest : public testing::Test {
protected:
    // Without eventmsg.dll no message text can be checked, so the test stops at once. The file
    // garbage.dll starts with MZ but is no loadable module; it stands for list entries that exist
    // yet fail to load.
    void SetUp() override {
        ASSERT_TRUE(FileExists(MessageModulePath())) << "eventmsg.dll is built with result_tests";
        m_folder = TempFolder() + L"kyr-evlog-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
        m_garbage = m_folder + L"garbage.dll";
        const char junk[] = "MZ this is not a module";
        ASSERT_TRUE(WriteWholeFile(m_garbage, junk, sizeof(junk)));
    }

    // Deletes each source key this test registered, then its folder, and clears the cancel flag
    // that some tests set, so the next test does not start cancelled.
    void TearDown() override {
        for (const std::wstring& key : m_keys) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
        DeleteFolderTree(m_folder);
        g_cancelRequested = false;
    }

    // Registers a new source in `log` with these message modules (empty: value left out).
    std::wstring RegisterSource(const std::wstring& log, const std::wstring& eventModules, const std::wstring& categoryModules,
                                DWORD valueType = REG_SZ) {
        // The GUID in the name keeps the sources of different tests and runs apart.
        std::wstring source = L"KyrTest" + NewGuidString();
        // The key lives under HKEY_LOCAL_MACHINE, so creating it needs rights to write there; the
        // EXPECT below reports when it cannot be created.
        std::wstring key = L"System\\CurrentControlSet\\Services\\EventLog\\" + log + L"\\" + source;
        UniqueHKey handle;
        EXPECT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, handle.put(), nullptr),
                  ERROR_SUCCESS);
        m_keys.push_back(key);
        // An empty value is not written at all, so the source then has no such value rather than
        // an empty one; valueType applies to both values.
        auto put = [&](const wchar_t* name, const std::wstring& value) {
            if (value.empty()) return;
            ::RegSetValueExW(handle.get(), name, 0, valueType, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        };
        put(L"EventMessageFile", eventModules);
        put(L"CategoryMessageFile", categoryModules);
        return source;
    }

    // Runs a reader over the fake source for one log into `file`, as the collector does.
    void RunReader(FakeRecordSource& source, bool app, bool sys, bool sec, const std::wstring& file, int days = 0,
                   int64_t now = EventLogNow()) {
        // The reader gets the fake as its record source. Days of 0 leave the filter without a
        // start limit; now fixes the clock the day limit counts back from.
        CKYREventLogReader reader(&source);
        reader.SelectLogs(app, sys, sec);
        if (days > 0) reader.SetDays(days, now);
        reader.SetOutputFile(file);
        reader.Run();
    }

    std::wstring m_folder;
    std::wstring m_garbage;
    std::vector<std::wstring> m_keys;
};

// --- rows through the reader ---------------------------------------------------------------

TEST_F(EventLogTest, RowsCarryEveryColumnFromRecordsAndMessageModules) {
    ::SetEnvironmentVariableW(L"KYR_EVMSG_DIR", FolderOf(MessageModulePath()).c_str());
    // The event modules as an expandable value, and a module list whose first entries do not load.
    std::wstring source = RegisterSource(L"Application", L"%KYR_EVMSG_DIR%eventmsg.dll", L"", REG_EXPAND_SZ);
    {
        // The category value is rewritten as a plain list of a file that does not exist, one that
        // is no module and then the real module, so the lookup must pass the first two.
        UniqueHKey key;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_keys.back().c_str(), 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);
        std::wstring list = m_folder + L"missing.dll;" + m_garbage + L";" + MessageModulePath();
        ::RegSetValueExW(key.get(), L"CategoryMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                         static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t)));
    }
    // Never registered, so the source has no message modules at all.
    std::wstring unregistered = L"KyrTest" + NewGuidString();
    // Both values point at the file that is no module.
    std::wstring garbageOnly = RegisterSource(L"Application", m_garbage, m_garbage);

    FakeRecordSource fake;
    auto& app = fake.records[L"Application"];
    RecordSpec disk;
    disk.type = EVENTLOG_ERROR_TYPE;
    // The Event column shows the low word, 0x64 = 100, while the text lookup uses the full
    // identifier.
    disk.eventId = 0x40000064;
    disk.category = 1;
    disk.time = LocalTime(2026, 3, 4, 5, 6, 7);
    disk.source = source;
    disk.strings = {L"C:", L"5"};
    // Data is shown as hexadecimal bytes separated by spaces, here 0A FF.
    disk.data = {0x0A, 0xFF};
    disk.sid = SystemSid();
    app.push_back(BuildRecord(disk));

    RecordSpec crash;
    crash.type = EVENTLOG_INFORMATION_TYPE;
    crash.eventId = 0xC0000005;  // the Event column shows 5; the text is found by the full identifier
    crash.time = LocalTime(2025, 12, 31, 23, 59, 58);
    crash.source = source;
    crash.computer = L"OTHER-PC";
    crash.strings = {L"app.exe"};
    app.push_back(BuildRecord(crash));

    RecordSpec unknown;
    unknown.type = EVENTLOG_WARNING_TYPE;
    unknown.eventId = 100;
    unknown.category = 1;
    unknown.time = LocalTime(2026, 1, 2, 13, 0, 0);
    unknown.source = unregistered;
    unknown.data = {0x00};
    app.push_back(BuildRecord(unknown));

    // Copies unknown, so only the source differs, and its row must equal the unregistered one
    // apart from the name.
    RecordSpec unreadable = unknown;  // modules that exist but are no modules
    unreadable.source = garbageOnly;
    app.push_back(BuildRecord(unreadable));

    // A SID that is no SID leaves the user unknown.
    RecordSpec badSid = unknown;
    badSid.source = source;
    badSid.sid = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    app.push_back(BuildRecord(badSid));

    std::wstring file = m_folder + L"ApplicationLog.csv";
    RunReader(fake, true, false, false, file);
    // Only the Application log is opened, because only it was selected.
    EXPECT_EQ(fake.opened, std::vector<std::wstring>{L"Application"});

    auto lines = CsvLines(file);
    // The header and one line for each of the five records.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0] + L"\r\n", kHeader);
    // Message texts end with the module's own line break, turned into spaces.
    EXPECT_EQ(lines[1], L"ERROR,04/03/2026,05:06:07," + source + L",Disk. volume and file system  ,100,SYSTEM,HOST1,"
                        L"Disk C: failed. code 5  ,0A FF");
    // Category 0 gives None, no SID gives N/A and no data gives None.
    EXPECT_EQ(lines[2], L"INFORMATION,31/12/2025,23:59:58," + source + L",None,5,N/A,OTHER-PC,Access violation in app.exe  ,None");
    EXPECT_EQ(lines[3], L"WARNING,02/01/2026,13:00:00," + unregistered + L",None,100,N/A,HOST1,None,00");
    EXPECT_EQ(lines[4], L"WARNING,02/01/2026,13:00:00," + garbageOnly + L",None,100,N/A,HOST1,None,00");
    // The bad SID leaves the user N/A while the category text from the same source is still found.
    EXPECT_EQ(Column(lines[5], 6), L"N/A");
    EXPECT_EQ(Column(lines[5], 4), L"Disk. volume and file system  ");
    ::SetEnvironmentVariableW(L"KYR_EVMSG_DIR", nullptr);
}

// Each record event type maps to a row code and a word; values without a word, such as 0, 3 and
// 0x20, give code 0 and an empty Type field, and every line still ends in CRLF.
TEST(EventLogRows, TypeWordsFollowTheRecordsEventType) {
    struct Case {
        WORD eventType;
        int32_t code;
        const wchar_t* word;
    } cases[] = {
        {EVENTLOG_ERROR_TYPE, 1, L"ERROR"},       {EVENTLOG_WARNING_TYPE, 3, L"WARNING"},
        {EVENTLOG_INFORMATION_TYPE, 2, L"INFORMATION"}, {EVENTLOG_AUDIT_SUCCESS, 4, L"SUCCESS"},
        {EVENTLOG_AUDIT_FAILURE, 5, L"FAILURE"},  {0, 0, L""},
        {3, 0, L""},                              {0x20, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eventType);
        EXPECT_EQ(EventRowTypeFromRecord(c.eventType), c.code);
        EventRow row;
        row.type = EventRowTypeFromRecord(c.eventType);
        row.data = L"None";
        std::wstring line = CKYREventLogFormatter::FormatLine(row);
        EXPECT_EQ(line.substr(0, line.find(L',')), c.word);
        EXPECT_EQ(line.substr(line.size() - 2), L"\r\n");
    }
}

// --- message texts -------------------------------------------------------------------------

TEST_F(EventLogTest, MessageTextsFromModuleLists) {
    // Module lists are split at semicolons; an empty entry, as between the two semicolons, is
    // passed over like a module that does not load.
    const std::wstring dll = MessageModulePath();
    struct Case {
        std::wstring modules;
        DWORD id;
        std::vector<std::wstring> strings;
        std::wstring text;
    } cases[] = {
        {dll, 0x40000064, {L"C:", L"5"}, L"Disk C: failed. code 5  "},
        // The first module that has the message ends the search; those that do not load are passed.
        {m_folder + L"missing.dll;" + m_garbage + L";;" + dll, 0x40000064, {L"D:", L"7"}, L"Disk D: failed. code 7  "},
        {m_garbage, 0x40000064, {L"C:", L"5"}, L"None"},
        {L"", 1, {}, L"None"},
        {dll, 999, {}, L"None"},
        {dll, 0xC0000005, {L"x"}, L"Access violation in x  "},
        // Ten and more strings: "%10" is the tenth string, not the first with a "0" behind it.
        {dll, 0x400000C8, {L"a", L"b", L"c", L"d", L"e", L"f", L"g", L"h", L"i", L"j", L"k"}, L"a b c d e f g h i [j] [k]  "},
        // Fewer strings than markers: the rest stay as they are.
        {dll, 0x40000064, {L"C:"}, L"Disk C: failed. code %2  "},
        // An inserted string is taken as it is (its comma still becomes a full stop).
        {dll, 0x40000064, {L"%2,x", L"5"}, L"Disk %2.x failed. code 5  "},
        // Tabs and line breaks of the message become spaces.
        {dll, 0x4000012C, {}, L"First line  second line  "},
    };
    // Any failure to find a text gives the word None, never an empty string.
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.modules) + " " + std::to_string(c.id));
        EXPECT_EQ(MessageTextFromModules(c.modules, c.id, c.strings), c.text);
    }
}

// Values come from the source's key under the named log only: the same source under another log,
// or its name with a letter added, yields an empty string, and the text lookup then falls back to
// None.
TEST_F(EventLogTest, MessageFileLookupReadsTheSourcesKey) {
    std::wstring source = RegisterSource(L"System", L"a.dll;b.dll", L"");
    EXPECT_EQ(MessageFileLookup(L"System", source, kEventMessageFile), L"a.dll;b.dll");
    EXPECT_EQ(MessageFileLookup(L"System", source, kCategoryMessageFile), L"");
    EXPECT_EQ(MessageFileLookup(L"Application", source, kEventMessageFile), L"");  // another log's source
    EXPECT_EQ(MessageFileLookup(L"System", source + L"x", kEventMessageFile), L"");
    EXPECT_EQ(EventMessageText(L"System", source + L"x", 1, kEventMessageFile, {}), L"None");
}

// --- filter --------------------------------------------------------------------------------

TEST(EventLogFilter, DaysStartAtLocalMidnight) {
    // Ten June at 15:30 with two days gives 8 June at midnight: whole calendar days are counted
    // back and the clock part of now is dropped.
    CEventLogFilter filter;
    int64_t now = LocalTime(2026, 6, 10, 15, 30, 0);
    filter.SetDays(2, now);
    EXPECT_TRUE(filter.fromLimit);
    EXPECT_FALSE(filter.toLimit);
    EXPECT_EQ(filter.fromTime, static_cast<int64_t>(LocalTime(2026, 6, 8, 0, 0, 0)));

    // Across a month boundary, and the day count alone (no clock fields left over).
    CEventLogFilter early;
    // One March at 00:00:05 back one day is 28 February at midnight, since 2026 has no 29
    // February.
    early.SetDays(1, LocalTime(2026, 3, 1, 0, 0, 5));
    EXPECT_EQ(early.fromTime, static_cast<int64_t>(LocalTime(2026, 2, 28, 0, 0, 0)));

    CEventLogFilter none;
    // Zero days sets no start limit.
    none.SetDays(0, now);
    EXPECT_FALSE(none.fromLimit);
}

TEST(EventLogFilter, RowsPassByTimeTypeAndSource) {
    EventRow row;
    row.type = kEventTypeError;
    row.source = L"Disk";
    row.time = 1000;

    // A default filter has no time limits, accepts every type and names no source.
    CEventLogFilter all;
    EXPECT_TRUE(all.Accepts(row));

    CEventLogFilter limits;
    limits.fromLimit = TRUE;
    limits.fromTime = 1000;
    limits.toLimit = TRUE;
    limits.toTime = 1000;
    EXPECT_TRUE(limits.Accepts(row));  // both limits are inclusive
    limits.fromTime = 1001;
    EXPECT_FALSE(limits.Accepts(row));
    limits.fromTime = 0;
    limits.toTime = 999;
    EXPECT_FALSE(limits.Accepts(row));

    CEventLogFilter types;
    types.acceptError = false;
    EXPECT_FALSE(types.Accepts(row));
    row.type = kEventTypeWarning;
    EXPECT_TRUE(types.Accepts(row));
    types.acceptWarning = types.acceptInformation = types.acceptSuccess = types.acceptFailure = false;
    row.type = kEventTypeNone;  // no accept flag applies to a row without a type
    EXPECT_TRUE(types.Accepts(row));

    CEventLogFilter sources;
    // The source name matches whole and regardless of case: disk matches Disk but not Disk2.
    sources.sourceName = L"disk";
    EXPECT_TRUE(sources.Accepts(row));
    row.source = L"Disk2";
    EXPECT_FALSE(sources.Accepts(row));

    CEventLogFilter logs;
    // With only the system flag set, Selects is true for 3 alone of the numbers 1 to 3.
    logs.SelectLogs(false, true, false);
    EXPECT_FALSE(logs.Selects(1));
    EXPECT_FALSE(logs.Selects(2));
    EXPECT_TRUE(logs.Selects(3));
}

TEST_F(EventLogTest, DaysKeepRecordsFromLocalMidnightOn) {
    FakeRecordSource fake;
    auto& sys = fake.records[L"System"];
    // One second before the limit, exactly at it, and well after it; the day limit is counted from
    // 10 June at 15:30.
    const DWORD times[] = {LocalTime(2026, 6, 7, 23, 59, 59), LocalTime(2026, 6, 8, 0, 0, 0), LocalTime(2026, 6, 10, 15, 0, 0)};
    for (DWORD t : times) {
        RecordSpec spec;
        spec.time = t;
        spec.source = L"S";
        sys.push_back(BuildRecord(spec));
    }
    std::wstring file = m_folder + L"SystemLog.csv";
    // Two days back from 10 June at 15:30 is 8 June at midnight: the first record is dropped, and
    // the one exactly at midnight is kept because the start limit is inclusive.
    RunReader(fake, false, true, false, file, 2, LocalTime(2026, 6, 10, 15, 30, 0));
    auto lines = CsvLines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Column(lines[1], 1) + L" " + Column(lines[1], 2), L"08/06/2026 00:00:00");
    EXPECT_EQ(Column(lines[2], 1) + L" " + Column(lines[2], 2), L"10/06/2026 15:00:00");
}

TEST_F(EventLogTest, RecordTimesAreShownOnTheClockTheDayLimitUses) {
    // The record's UTC time goes straight to the C runtime's local calendar, which the day limit
    // uses too; the platform's current offset (today's daylight saving) plays no part. Shown in a
    // zone of the runtime's own that differs from the machine's.
    _putenv("TZ=IST-5:30");
    _tzset();
    FakeRecordSource fake;
    // Both dates at 12:00 UTC must show 17:30 in a zone of +5:30 without daylight saving, so the
    // month cannot change the shown hour.
    for (int month : {1, 7}) {
        tm utc{};
        utc.tm_year = 2026 - 1900;
        utc.tm_mon = month - 1;
        utc.tm_mday = 15;
        utc.tm_hour = 12;
        RecordSpec spec;
        spec.source = L"S";
        // _mkgmtime64 reads the fields as UTC, whatever TZ says.
        spec.time = static_cast<DWORD>(_mkgmtime64(&utc));
        fake.records[L"System"].push_back(BuildRecord(spec));
    }
    std::wstring file = m_folder + L"SystemLog.csv";
    RunReader(fake, false, true, false, file);
    // TZ is reset before any assertion can end the test, so later tests use the machine's zone
    // again.
    _putenv("TZ=");
    _tzset();
    auto lines = CsvLines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Column(lines[1], 1) + L" " + Column(lines[1], 2), L"15/01/2026 17:30:00");
    EXPECT_EQ(Column(lines[2], 1) + L" " + Column(lines[2], 2), L"15/07/2026 17:30:00");
}

// --- output --------------------------------------------------------------------------------

TEST_F(EventLogTest, EmptyOrMissingLogGivesHeaderOnly) {
    // A log that exists but has no records still gets a file of mark and header.
    FakeRecordSource fake;
    fake.records[L"Security"];  // exists, no records
    std::wstring empty = m_folder + L"SecurityLog.csv";
    RunReader(fake, false, false, true, empty);
    EXPECT_EQ(FileBytes(empty), kBom + Utf16Bytes(kHeader));

    std::wstring missing = m_folder + L"ApplicationLog.csv";
    // Old content is replaced, not appended to, even when the log cannot be opened.
    const char old[] = "old content that must go";
    ASSERT_TRUE(WriteWholeFile(missing, old, sizeof(old)));
    // Application has no entry in the fake, so Open fails for it.
    RunReader(fake, true, false, false, missing);  // the log cannot be opened
    EXPECT_EQ(FileBytes(missing), kBom + Utf16Bytes(kHeader));
}

// 600 rows give more than twice the flush size in characters, so the file is written in several
// chunks; CsvLines checks that only the first chunk carries a mark. For i = 300 the data column is
// 2C 01.
TEST_F(EventLogTest, LargeOutputIsWrittenInChunksWithOneByteOrderMark) {
    FakeRecordSource fake;
    auto& app = fake.records[L"Application"];
    for (int i = 0; i < 600; ++i) {
        RecordSpec spec;
        spec.eventId = static_cast<DWORD>(i);
        spec.time = LocalTime(2026, 1, 1, 12, 0, 0);
        spec.source = L"Bulk";
        spec.data = {static_cast<BYTE>(i), static_cast<BYTE>(i >> 8)};
        app.push_back(BuildRecord(spec));
    }
    std::wstring file = m_folder + L"ApplicationLog.csv";
    RunReader(fake, true, false, false, file);
    auto lines = CsvLines(file);
    ASSERT_EQ(lines.size(), 601u);
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(Column(lines[i + 1], 5), std::to_wstring(i));
        ASSERT_EQ(Column(lines[i + 1], 9), Format(L"%02X %02X", i & 0xFF, i >> 8));
    }
    EXPECT_GT(FileBytes(file)->size(), 2 * COutputFile::kFlushChars * sizeof(wchar_t));
}

// SetPath first writes what is buffered to the previous path. A file gets a mark only when it is
// created; a failed flush discards the buffered text, so the next flush has nothing to write and
// succeeds.
TEST_F(EventLogTest, OutputFileAppendsAndDropsWhatItCannotWrite) {
    std::wstring first = m_folder + L"first.csv";
    std::wstring second = m_folder + L"second.csv";
    {
        COutputFile out;
        out.SetPath(first);
        out.Append(L"a");
        out.SetPath(second);  // writes "a" to the first file
        out.Append(L"b");
        EXPECT_TRUE(out.Flush());
        out.Append(L"c");
        EXPECT_TRUE(out.Flush());  // appended, no second byte-order mark
        out.SetPath(m_folder + L"no\\such\\folder\\x.csv");
        out.Append(L"lost");
        EXPECT_FALSE(out.Flush());
        EXPECT_TRUE(out.Flush());  // the text was dropped
    }
    EXPECT_EQ(FileBytes(first), kBom + Utf16Bytes(L"a"));
    EXPECT_EQ(FileBytes(second), kBom + Utf16Bytes(L"bc"));
}

// --- reading -------------------------------------------------------------------------------

TEST_F(EventLogTest, RecordLargerThanTheBufferIsReadAfterGrowing) {
    // 70000 bytes of data make this record larger than the reader's first buffer of 65536 bytes.
    FakeRecordSource fake;
    RecordSpec big;
    big.source = L"Big";
    big.data.assign(70000, 0xAB);
    RecordSpec small;
    small.source = L"Small";
    fake.records[L"Application"] = {BuildRecord(small), BuildRecord(big), BuildRecord(small)};
    fake.emptyReadsLeft = 2;  // successful reads of nothing are read again

    std::wstring file = m_folder + L"ApplicationLog.csv";
    RunReader(fake, true, false, false, file);
    auto lines = CsvLines(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(Column(lines[1], 3), L"Small");
    EXPECT_EQ(Column(lines[2], 3), L"Big");
    std::wstring data = Column(lines[2], 9);
    // Each byte takes two hex digits and a space, with no space after the last: 3 * 70000 - 1.
    EXPECT_EQ(data.size(), 70000u * 3 - 1);
    EXPECT_EQ(data.substr(0, 6), L"AB AB ");
    EXPECT_EQ(Column(lines[3], 3), L"Small");
    ASSERT_FALSE(fake.bufferSizes.empty());
    // The first read uses 65536 bytes; the last is at least the large record's size, so the buffer
    // is not shrunk again.
    EXPECT_EQ(fake.bufferSizes.front(), 65536u);
    EXPECT_GE(fake.bufferSizes.back(), BuildRecord(big).size());  // and it stays grown
}

// The Application log gets one block holding wild, unterminated and zero, all in a single read;
// the System log gets a good record, one whose length runs past the block, and a one-byte tail.
TEST_F(EventLogTest, MalformedRecordsEndTheLogWithoutHarm) {
    RecordSpec good;
    good.source = L"Good";
    good.strings = {L"x"};

    // Offsets that point past the record, and strings without their terminator.
    std::vector<BYTE> wild = BuildRecord(good);
    HeaderOf(wild).StringOffset = 0x7FFFFFF0;
    HeaderOf(wild).NumStrings = 50;
    HeaderOf(wild).DataOffset = 8;
    HeaderOf(wild).DataLength = 0xFFFFFFF0;
    HeaderOf(wild).UserSidOffset = static_cast<DWORD>(wild.size()) - 2;
    HeaderOf(wild).UserSidLength = 64;
    std::vector<BYTE> unterminated = BuildRecord(good);
    // Fills everything between the header and the trailing length with non-zero bytes, so no
    // string ends, not even the source or the computer name.
    std::fill(unterminated.begin() + sizeof(EVENTLOGRECORD), unterminated.end() - 4, 0x41);
    HeaderOf(unterminated).NumStrings = 3;
    HeaderOf(unterminated).DataLength = 0;

    // A record whose length is zero, then one whose length runs past the block.
    std::vector<BYTE> zero = BuildRecord(good);
    // A zero length cannot advance the walk through the block.
    HeaderOf(zero).Length = 0;
    std::vector<BYTE> tooLong = BuildRecord(good);
    HeaderOf(tooLong).Length = 1 << 20;

    FakeRecordSource fake;
    std::vector<BYTE> block;
    for (const auto* r : {&wild, &unterminated, &zero}) block.insert(block.end(), r->begin(), r->end());
    std::vector<BYTE> goodRecord = BuildRecord(good);
    std::vector<BYTE> second = goodRecord;
    second.insert(second.end(), tooLong.begin(), tooLong.end());
    second.push_back(0x01);  // and a tail shorter than a record header
    fake.rawBlocks[L"Application"] = {block};
    fake.rawBlocks[L"System"] = {second};

    std::wstring appFile = m_folder + L"ApplicationLog.csv";
    RunReader(fake, true, false, false, appFile);
    auto lines = CsvLines(appFile);
    ASSERT_EQ(lines.size(), 3u);  // the zero-length record stops the walk
    EXPECT_EQ(Column(lines[1], 3), L"Good");
    EXPECT_EQ(Column(lines[1], 6), L"N/A");
    EXPECT_EQ(Column(lines[1], 9), L"None");
    EXPECT_EQ(Column(lines[2], 0), L"INFORMATION");  // its source runs to the end of the record
    EXPECT_EQ(Column(lines[2], 7), L"");
    // The walk stopped at the zero-length record without asking for another read.
    EXPECT_EQ(fake.reads, 1);

    std::wstring sysFile = m_folder + L"SystemLog.csv";
    RunReader(fake, false, true, false, sysFile);
    lines = CsvLines(sysFile);
    // The record whose length runs past the block ends the log: only the good record before it is
    // written.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Column(lines[1], 3), L"Good");
}

// A source that keeps returning zero bytes is given up in fewer than a hundred reads instead of
// being read forever.
TEST_F(EventLogTest, EndlessEmptyReadsAndCancellationStopTheReader) {
    FakeRecordSource fake;
    fake.records[L"Application"] = {};
    fake.alwaysEmpty = true;
    RunReader(fake, true, false, false, m_folder + L"a.csv");
    EXPECT_LT(fake.reads, 100);

    FakeRecordSource records;
    RecordSpec spec;
    spec.source = L"S";
    records.records[L"Application"] = {BuildRecord(spec)};
    // With cancellation set before the run, the reader makes no read at all but still writes the
    // header line.
    g_cancelRequested = true;
    RunReader(records, true, false, false, m_folder + L"b.csv");
    EXPECT_EQ(records.reads, 0);
    EXPECT_EQ(CsvLines(m_folder + L"b.csv").size(), 1u);
}

// --- the collector -------------------------------------------------------------------------

class DetailRecorder : public IBkProcessStatusCallback {
public:
    // Counts detail text updates; the collector makes one for each log file it writes.
    bool SetDetailText(const std::wstring&) override {
        ++details;
        return true;
    }
    int details = 0;
};

// required is the script's value, scriptDays the script's day count, caseDays the case setting for
// the same log.
struct LogCase {
    const wchar_t* required;
    int32_t scriptDays;
    int caseDays;
};

// useProductDefaults is copied into the config; the three flags say which CSV files must exist
// afterwards.
struct CollectorCase {
    const char* what;
    int useProductDefaults;
    LogCase application, system, security;
    bool appFile, sysFile, secFile;
};

TEST_F(EventLogTest, CollectorChoosesLogsFromScriptOrCaseSettings) {
    // Read by column: with defaults, -1 script days, an empty value and "YES " with a space all
    // leave their log out; any useProductDefaults other than 1 acts like 0, where a case day count
    // of 0 takes the log and -1 leaves it out.
    const CollectorCase cases[] = {
        // Product defaults: the script decides; "yes" in any case asks for the log, days 0 means all.
        {"defaults", 1, {L"Yes", 7, -1}, {L"No", 7, 7}, {L"yes", 0, -1}, true, false, true},
        {"defaults, -1 days and empty", 1, {L"Yes", -1, 7}, {L"", 3, 3}, {L"YES ", 3, 3}, false, false, false},
        // Case settings: the day counts decide, -1 leaves the log out.
        {"case settings", 0, {L"Yes", 7, -1}, {L"No", 7, 0}, {L"No", 0, 3}, false, true, true},
        {"any other value", 2, {L"Yes", 7, 5}, {L"Yes", 7, -1}, {L"Yes", 7, -1}, true, false, false},
    };
    for (const CollectorCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring folder = m_folder + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(folder));
        GeneralConfig config;
        config.useproductdefaults = c.useProductDefaults;
        config.applogdays = c.application.caseDays;
        config.syslogdays = c.system.caseDays;
        config.securitylogs = c.security.caseDays;
        CKyrScript script;
        script.Event_logs.Application_log_required = c.application.required;
        script.Event_logs.Application_log_Recent_Days = c.application.scriptDays;
        script.Event_logs.System_log_required = c.system.required;
        script.Event_logs.System_log_Recent_Days = c.system.scriptDays;
        script.Event_logs.Security_log_required = c.security.required;
        script.Event_logs.Security_log_Recent_Days = c.security.scriptDays;
        DetailRecorder status;

        CEventLogCollect collector;  // the platform's event log: nothing to read here
        collector.config = &config;
        collector.script = &script;
        collector.status = &status;
        collector.resultFolder = folder;
        EXPECT_TRUE(collector.Collect(L"EventLog", L"EventLog"));
        EXPECT_EQ(FileExists(folder + L"ApplicationLog.csv"), c.appFile);
        EXPECT_EQ(FileExists(folder + L"SystemLog.csv"), c.sysFile);
        EXPECT_EQ(FileExists(folder + L"SecurityLog.csv"), c.secFile);
        // One detail text for each file written.
        EXPECT_EQ(status.details, int(c.appFile) + int(c.sysFile) + int(c.secFile));
    }
}

// recordSource swaps in the fake. Records 40 days old fall before the 30-day limit and are left
// out, the one an hour old is kept.
TEST_F(EventLogTest, CollectorReadsEachLogIntoItsOwnFile) {
    FakeRecordSource fake;
    for (const wchar_t* log : {L"Application", L"System", L"Security"}) {
        RecordSpec spec;
        spec.source = std::wstring(log) + L"Source";
        spec.time = static_cast<DWORD>(EventLogNow() - 3600);
        fake.records[log].push_back(BuildRecord(spec));
        spec.source = L"Old";
        spec.time = static_cast<DWORD>(EventLogNow() - 40 * 86400);  // before the day limit
        fake.records[log].push_back(BuildRecord(spec));
    }
    GeneralConfig config;
    config.useproductdefaults = 0;
    config.applogdays = config.syslogdays = config.securitylogs = 30;
    CEventLogCollect collector;
    collector.config = &config;
    collector.recordSource = &fake;
    collector.resultFolder = m_folder;
    EXPECT_TRUE(collector.Collect(L"EventLog", L"EventLog"));
    // The logs are opened in the order Application, System, Security.
    EXPECT_EQ(fake.opened, (std::vector<std::wstring>{L"Application", L"System", L"Security"}));
    for (const wchar_t* log : {L"Application", L"System", L"Security"}) {
        auto lines = CsvLines(m_folder + log + L"Log.csv");
        ASSERT_EQ(lines.size(), 2u) << WideToUtf8(log);
        EXPECT_EQ(Column(lines[1], 3), std::wstring(log) + L"Source");
    }
}

// Cancelled before collecting: Collect returns false and creates no log file.
TEST_F(EventLogTest, CancelledRunWritesNothingAndFails) {
    GeneralConfig config;
    config.useproductdefaults = 0;
    config.applogdays = config.syslogdays = config.securitylogs = 0;
    CEventLogCollect collector;
    collector.config = &config;
    collector.resultFolder = m_folder;
    g_cancelRequested = true;
    EXPECT_FALSE(collector.Collect(L"EventLog", L"EventLog"));
    g_cancelRequested = false;
    EXPECT_FALSE(FileExists(m_folder + L"ApplicationLog.csv"));
    EXPECT_FALSE(FileExists(m_folder + L"SystemLog.csv"));
}

// The demo case as the engine hands it over: the case's products (nothing is detected here) and
// the common script, merged; this machine's event log has nothing to read, so every log the
// demo asks for is a file with the header alone.
std::wstring DemoFolder() {
    // KYR_SOURCE_DIR comes from the build and names the source tree that holds the demo case.
    return Utf8ToWide(KYR_SOURCE_DIR) + L"\\cases\\demo\\";
}

// Strips a UTF-8 byte-order mark when one is present, and has the shape of the store reader that
// AssembleScript takes.
std::optional<std::wstring> ReadDemoText(const std::wstring& name) {
    auto bytes = ReadWholeFile(DemoFolder() + name);
    if (!bytes) return std::nullopt;
    size_t skip = bytes->size() >= 3 && (*bytes)[0] == 0xEF && (*bytes)[1] == 0xBB && (*bytes)[2] == 0xBF ? 3 : 0;
    return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes->data()) + skip, bytes->size() - skip));
}

TEST_F(EventLogTest, DemoCaseWritesTheLogsItAsksForWithHeaderOnly) {
    GeneralConfig config;
    auto configText = ReadDemoText(L"generalconfig.xml");
    ASSERT_TRUE(configText.has_value());
    ASSERT_TRUE(config.LoadFromText(*configText));
    std::wstring detection;
    // Null arguments: nothing is detected, so only the case's own products are chosen.
    std::vector<std::wstring> names = ChooseProducts(config, nullptr, nullptr, detection);
    // The common script is merged after the chosen products.
    names.push_back(L"CommonProductScript");
    CKyrScript script;
    ASSERT_TRUE(AssembleScript(script, names, ReadDemoText, m_folder + L"merged.kyr"));
    // The demo takes product defaults, so the merged script decides which logs are collected.
    ASSERT_EQ(config.useproductdefaults, 1);

    CEventLogCollect collector;
    collector.config = &config;
    collector.script = &script;
    collector.resultFolder = m_folder;
    EXPECT_TRUE(collector.Collect(L"EventLog", L"EventLog"));
    const std::pair<const wchar_t*, const std::wstring*> logs[] = {
        {L"ApplicationLog.csv", &script.Event_logs.Application_log_required},
        {L"SystemLog.csv", &script.Event_logs.System_log_required},
        {L"SecurityLog.csv", &script.Event_logs.Security_log_required},
    };
    for (const auto& [file, required] : logs) {
        SCOPED_TRACE(WideToUtf8(file));
        // The script's value decides the file: a log asked for gets mark and header only, any
        // other is left out.
        if (EqualsNoCase(*required, L"Yes")) {
            EXPECT_EQ(FileBytes(m_folder + file), kBom + Utf16Bytes(kHeader));
        } else {
            EXPECT_FALSE(FileExists(m_folder + file));
        }
    }
    // Application and System are asked for by every demo script.
    EXPECT_TRUE(FileExists(m_folder + L"ApplicationLog.csv"));
    EXPECT_TRUE(FileExists(m_folder + L"SystemLog.csv"));
}

}  // namespace
