// The system-information report: the conversion of a ".nfo" by "msinfo.xml" (language choice,
// the report text, bad input), and whole report runs against a stand-in for msinfo32 that the
// registry's MSInfo path points at (msinfo_standin.exe, built next to this program). The
// registry is redirected for those tests: HKLM is overridden by a key of their own under HKCU.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/bk_process.h"
#include "base/log.h"
#include "tests/support/log_watch.h"
#include "collect/msinfo_collect.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

// A small .nfo: a top category with Item/Value rows, and nested categories whose rows use other
// element names (Resource/Device, Name/State). Each cell is CDATA, and the expected reports take a
// table's column headers from the element names of its rows.
const wchar_t kSampleNfo[] =
    LR"(<?xml version="1.0"?>
<MsInfo>
<Metadata><Version>8.0</Version></Metadata>
<Category name="System Summary">
<Data><Item><![CDATA[OS Name]]></Item><Value><![CDATA[Microsoft Windows 7]]></Value></Data>
<Data><Item><![CDATA[Locale]]></Item><Value><![CDATA[United Kingdom]]></Value></Data>
<Category name="Hardware Resources">
<Category name="Memory">
<Data><Resource><![CDATA[0xA0000-0xBFFFF]]></Resource><Device><![CDATA[PCI bus]]></Device></Data>
</Category>
</Category>
<Category name="Software Environment">
<Category name="System Drivers">
<Data><Name><![CDATA[acpi]]></Name><State><![CDATA[Running]]></State></Data>
</Category>
</Category>
</Category>
</MsInfo>
)";

// The name that the report's second header line must show. A failed call leaves it empty.
std::wstring ComputerName() {
    wchar_t name[256] = {};
    DWORD chars = 256;
    ::GetComputerNameW(name, &chars);
    return name;
}

// The system's default language display name, in the form "Language (Region)", used to build an
// entry that fits this machine.
std::wstring SystemLanguageName() {
    wchar_t language[256] = {};
    ::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SLANGUAGE, language, 256);
    return language;
}

// A UTF-16LE file with its byte-order mark; "<missing>" when it cannot be read, "<no bom>" without one.
std::wstring ReadUtf16(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return L"<missing>";
    if (bytes->size() < 2 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xFE) return L"<no bom>";
    // The byte count after the mark is halved, so an odd trailing byte is ignored.
    std::wstring text((bytes->size() - 2) / 2, L'\0');
    std::memcpy(text.data(), bytes->data() + 2, text.size() * 2);
    return text;
}

void WriteUtf16(const std::wstring& path, const std::wstring& text) {
    // U+FEFF is stored as FF FE in little-endian UTF-16, the mark ReadUtf16 looks for.
    std::wstring withBom = L"\xFEFF" + text;
    ASSERT_TRUE(WriteWholeFile(path, withBom.data(), withBom.size() * sizeof(wchar_t)));
}

// Splits on CRLF only. A last piece without CRLF gets a "<no CRLF>" tag so an unterminated line
// shows in comparisons, and a text ending in CRLF gives no empty last line.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L"\r\n", pos);
        if (end == std::wstring::npos) {
            lines.push_back(text.substr(pos) + L"<no CRLF>");
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// What the log got since a mark.
std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

class Folder {
public:
    // A GUID-named temporary folder that lives as long as the object and is deleted with its
    // contents on destruction.
    Folder() : m_path(TempFolder() + L"msinfo-test-" + NewGuidString() + L"\\") { CreateFolderChain(m_path); }
    ~Folder() { DeleteFolderTree(m_path); }
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

// ---------------------------------------------------------------------------------------------
// Conversion

class MsInfoConvertTest : public testing::Test {
protected:
    void SetUp() override {
        // Convert is given only the .nfo path and writes the report beside it with a .txt
        // extension, which is why m_txt is built the same way.
        m_nfo = m_folder.Path() + L"report.nfo";
        m_txt = m_folder.Path() + L"report.txt";
        WriteUtf16(m_nfo, kSampleNfo);
    }

    static std::wstring Entry(const std::wstring& lang, const std::wstring& category, const std::wstring& name = L"@name",
                              const std::wstring& data = L"Data") {
        // One msinfo.xml entry: lang is compared with the language, category is an expression that
        // selects categories, name gives each category's title and data its rows. By default the
        // title comes from the name attribute and the rows from the Data children.
        return L"<entry><lang>" + lang + L"</lang><category>" + category + L"</category><name>" + name + L"</name><data>" + data +
               L"</data></entry>";
    }
    static std::wstring Document(const std::wstring& entries) { return L"<msinfo>" + entries + L"</msinfo>"; }

    // The report's lines after the two header lines, which are checked here.
    std::vector<std::wstring> Body() {
        std::vector<std::wstring> lines = Lines(ReadUtf16(m_txt));
        EXPECT_GE(lines.size(), 2u);
        if (lines.size() < 2) return {};
        // The first header line carries a two-digit date and time; the second carries the computer
        // name, separated by a tab.
        EXPECT_TRUE(std::regex_match(Narrow(lines[0]), std::regex("System Information report written at:\t"
                                                                  "\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d")))
            << Narrow(lines[0]);
        EXPECT_EQ(lines[1], L"System Name:\t" + ComputerName());
        return std::vector<std::wstring>(lines.begin() + 2, lines.end());
    }

    Folder m_folder;
    std::wstring m_nfo;
    std::wstring m_txt;
};

TEST_F(MsInfoConvertTest, PicksTheEntryOfTheLanguageAndWritesCategoriesRowsAndSubcategories) {
    // The German entry comes first and selects other categories: a wrong choice shows.
    std::wstring xml = Document(Entry(L"German", L"MsInfo/Category | Category[@name='Hardware Resources']") +
                                Entry(L"English", L"MsInfo/Category | Category[@name='Software Environment'] | "
                                                  L"Category[@name='System Drivers']"));
    test::LogWatch log;
    // The language is cut at its parenthesis before comparison, so "English (United Kingdom)" fits
    // the English entry. The German entry is logged as compared but not used.
    ASSERT_TRUE(CMsInfoReport::Convert(m_nfo, xml, L"English (United Kingdom)"));
    // A category is written as [name]. A category with rows adds an empty line, a header of column
    // names and one line per row, each cell followed by a tab. The expression is applied again
    // from each category written, so its relative parts pick Software Environment under System
    // Summary and System Drivers under that.
    std::vector<std::wstring> expected = {
        L"[System Summary]",
        L"",
        L"Item\tValue\t",
        L"OS Name\tMicrosoft Windows 7\t",
        L"Locale\tUnited Kingdom\t",
        L"[Software Environment]",
        L"[System Drivers]",
        L"",
        L"Name\tState\t",
        L"acpi\tRunning\t",
    };
    EXPECT_EQ(Body(), expected);
    EXPECT_TRUE(log.Has(L"Language in GetMSInfo is English (United Kingdom)"));
    EXPECT_TRUE(log.Has(L"Language in msinfo.xml is German compared with English"));
    EXPECT_TRUE(log.Has(L"Language in msinfo.xml is English compared with English"));
}

TEST_F(MsInfoConvertTest, LanguageMatching) {
    // Each entry selects one category of its own, so the first line of the report tells which was used.
    struct Case {
        const wchar_t* language;
        const wchar_t* firstLine;  // null: no entry fits
    } cases[] = {
        {L"English (United States)", L"[System Summary]"},
        {L"  German  (Germany)", L"[Software Environment]"},  // cut at "(" and trimmed
        {L"Deutsch (Deutschland)", L"[Memory]"},
        {L"Eng", L"[System Summary]"},  // the entry's lang begins with the name
        {L"english (United States)", nullptr},  // case counts
        {L"Klingon (Qo'noS)", nullptr},
        {L"(United States)", nullptr},  // no language at all matches nothing
    };
    std::wstring entries = Entry(L"English", L"MsInfo/Category") + Entry(L"German", L"MsInfo/Category/Category[@name='Software Environment']") +
                           Entry(L"Deutsch", L"//Category[@name='Memory']");
    std::wstring xml = Document(entries);
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.language));
        ::DeleteFileW(m_txt.c_str());
        // m_txt was deleted just before, so a report from the previous case cannot pass the
        // checks.
        bool converted = CMsInfoReport::Convert(m_nfo, xml, c.language);
        if (!c.firstLine) {
            EXPECT_FALSE(converted);
            EXPECT_FALSE(FileExists(m_txt));
            continue;
        }
        ASSERT_TRUE(converted);
        std::vector<std::wstring> body = Body();
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body[0], c.firstLine);
    }
}

TEST_F(MsInfoConvertTest, DemoCaseDataFileSelectsItsCategoriesInEnglishAndGerman) {
    auto demo = ReadWholeFile(Utf8ToWide(KYR_SOURCE_DIR) + L"\\cases\\demo\\msinfo.xml");
    ASSERT_TRUE(demo);
    std::string utf8(demo->begin(), demo->end());
    // The demo file may begin with a UTF-8 byte order mark, which is cut before the text is
    // widened.
    if (utf8.rfind("\xEF\xBB\xBF", 0) == 0) utf8.erase(0, 3);
    std::wstring xml = Utf8ToWide(utf8);

    ASSERT_TRUE(CMsInfoReport::Convert(m_nfo, xml, L"English (United States)"));
    std::vector<std::wstring> body = Body();
    auto has = [&](const wchar_t* line) { return std::find(body.begin(), body.end(), line) != body.end(); };
    EXPECT_TRUE(has(L"[System Summary]"));
    EXPECT_TRUE(has(L"OS Name\tMicrosoft Windows 7\t"));
    EXPECT_TRUE(has(L"[Software Environment]"));
    EXPECT_TRUE(has(L"[System Drivers]"));
    EXPECT_TRUE(has(L"acpi\tRunning\t"));
    EXPECT_FALSE(has(L"[Hardware Resources]"));
    EXPECT_FALSE(has(L"[Memory]"));

    // The German entry: only the top level of an English document matches its names.
    ASSERT_TRUE(CMsInfoReport::Convert(m_nfo, xml, L"Deutsch (Deutschland)"));
    body = Body();
    // has captures body by reference, so after the reassignment these checks see the German
    // report.
    EXPECT_TRUE(has(L"[System Summary]"));
    EXPECT_FALSE(has(L"[Software Environment]"));
}

TEST_F(MsInfoConvertTest, CategoryThatSelectsNothingLeavesTheHeaderLines) {
    // An older, longer report is replaced, not overwritten in place.
    WriteUtf16(m_txt, std::wstring(5000, L'x'));
    // MsInfo/Nothing selects no category, so only the two header lines remain and nothing of the
    // 5000-character older file.
    ASSERT_TRUE(CMsInfoReport::Convert(m_nfo, Document(Entry(L"English", L"MsInfo/Nothing")), L"English (United States)"));
    EXPECT_TRUE(Body().empty());
}

TEST_F(MsInfoConvertTest, ExpressionsThatFindTheSameCategoriesAgainEnd) {
    // "//Category" from any node finds every category of the document, and ".." climbs: neither
    // may lead the conversion round in circles.
    for (const wchar_t* category : {L"//Category", L"//Category | ..", L"MsInfo/Category | ../Category"}) {
        SCOPED_TRACE(Narrow(category));
        ASSERT_TRUE(CMsInfoReport::Convert(m_nfo, Document(Entry(L"English", category)), L"English (United States)"));
        std::vector<std::wstring> body = Body();
        EXPECT_FALSE(body.empty());
        // The sample has five categories, so a result under 200 lines shows that revisited
        // categories were not written over and over.
        EXPECT_LT(body.size(), 200u);
    }
}

TEST_F(MsInfoConvertTest, BadInputFailsAndWritesNothing) {
    // Bad msinfo.xml and a bad .nfo log different lines. An .nfo with a DTD is refused just like a
    // truncated one, and invalid expressions fail without a fixed log line.
    struct Case {
        const char* what;
        std::wstring msinfoXml;
        std::wstring nfo;  // empty: the sample
        const wchar_t* logLine;
    } cases[] = {
        {"msinfo.xml not XML", L"<msinfo><entry><lang>English</lang>", L"", L"MSInfo.nfo file is not complete. Failed to load file"},
        {"msinfo.xml empty", L"", L"", L"MSInfo.nfo file is not complete. Failed to load file"},
        {"nfo cut short", Document(Entry(L"English", L"MsInfo/Category")), L"<?xml version=\"1.0\"?><MsInfo><Category name=\"a\">",
         L"msinfo.nfo file load failed"},
        {"nfo with a DTD", Document(Entry(L"English", L"MsInfo/Category")),
         L"<?xml version=\"1.0\"?><!DOCTYPE MsInfo [<!ENTITY e \"x\">]><MsInfo><Category name=\"&e;\"/></MsInfo>",
         L"msinfo.nfo file load failed"},
        {"category not an expression", Document(Entry(L"English", L"MsInfo/Category[")), L"", nullptr},
        {"data not an expression", Document(Entry(L"English", L"MsInfo/Category", L"@name", L"Data[[")), L"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.nfo.empty()) WriteUtf16(m_nfo, c.nfo);
        ::DeleteFileW(m_txt.c_str());
        test::LogWatch log;
        EXPECT_FALSE(CMsInfoReport::Convert(m_nfo, c.msinfoXml, L"English (United States)"));
        EXPECT_FALSE(FileExists(m_txt));
        if (c.logLine) {
            EXPECT_TRUE(log.Has(c.logLine)) << Narrow(log.Text());
        }
        // The sample is written back after each case, so a bad .nfo affects only its own case.
        WriteUtf16(m_nfo, kSampleNfo);
    }
    // A missing .nfo is a load failure too.
    ::DeleteFileW(m_nfo.c_str());
    EXPECT_FALSE(CMsInfoReport::Convert(m_nfo, Document(Entry(L"English", L"MsInfo/Category")), L"English (United States)"));
}

TEST_F(MsInfoConvertTest, UnwritableReportFails) {
    // A folder where the report would go.
    ASSERT_TRUE(::CreateDirectoryW(m_txt.c_str(), nullptr));
    test::LogWatch log;
    EXPECT_FALSE(CMsInfoReport::Convert(m_nfo, Document(Entry(L"English", L"MsInfo/Category")), L"English (United States)"));
    // With a folder in the way, the report cannot be created and Convert fails.
    EXPECT_TRUE(log.Has(L"msinfo.txt file CreateFile failed")) << Narrow(log.Text());
}

// ---------------------------------------------------------------------------------------------
// Report runs against the stand-in

class RecordingCallback : public IBkProcessStatusCallback {
public:
    // steps is atomic because it is bumped on the report's thread.
    bool SetTitle(const std::wstring& text) override {
        titles.push_back(text);
        return true;
    }
    bool StepProgress() override {
        ++steps;
        return true;
    }
    std::vector<std::wstring> titles;
    std::atomic<int> steps{0};
};

// One call of the statistics hook: the command or name measured, its type, and the elapsed value.
struct StatisticsRecord {
    std::wstring target;
    std::wstring typeName;
    uint32_t elapsed;
};

class MsInfoRunTest : public testing::Test {
protected:
    void SetUp() override {
        m_standin = FolderOf(ModuleFilePath()) + L"msinfo_standin.exe";
        ASSERT_TRUE(FileExists(m_standin)) << "msinfo_standin.exe is built next to the test program";
        // HKLM is redirected to a key of this test for the whole program while the test runs.
        m_hive = L"Software\\KyrTest\\" + NewGuidString();
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, m_hive.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, m_hiveKey.put(), nullptr),
                  ERROR_SUCCESS);
        // RegOverridePredefKey sends every HKLM access of this process to a fresh key under HKCU,
        // so the MSInfo Path can be written without touching the machine's own key. m_overridden
        // is set only after that succeeds, so TearDown undoes only what was done.
        ASSERT_EQ(::RegOverridePredefKey(HKEY_LOCAL_MACHINE, m_hiveKey.get()), ERROR_SUCCESS);
        m_overridden = true;
        m_trace = m_folder.Path() + L"trace.txt";
        ::SetEnvironmentVariableW(L"KYR_MSINFO_STANDIN_TRACE", m_trace.c_str());
    }

    void TearDown() override {
        // The override is removed before the key it points at is closed and deleted. The
        // environment variables are cleared so the next test starts clean.
        if (m_overridden) ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        m_hiveKey.reset();
        ::RegDeleteTreeW(HKEY_CURRENT_USER, m_hive.c_str());
        for (const wchar_t* name : {L"KYR_MSINFO_STANDIN_TRACE", L"KYR_MSINFO_STANDIN_HANG", L"KYR_MSINFO_STANDIN_NFO"}) {
            ::SetEnvironmentVariableW(name, nullptr);
        }
    }

    // Points the MSInfo "Path" value (as HKLM shows it now) at a program.
    void RegisterProgram(const std::wstring& path) {
        UniqueHKey key;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Shared Tools\\MSInfo", 0, nullptr, 0,
                                    KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        // The size counts the terminating null of the string.
        ASSERT_EQ(::RegSetValueExW(key.get(), L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    std::shared_ptr<CMsInfoReport> MakeReport(std::optional<std::wstring> msinfoXml) {
        return std::make_shared<CMsInfoReport>(
            m_folder.Path(),
            [msinfoXml](const std::wstring& name) -> std::optional<std::wstring> {
                return EqualsNoCase(name, L"msinfo.xml") ? msinfoXml : std::nullopt;
            },
            &m_callback,
            [this](const std::wstring& target, const wchar_t* typeName, uint32_t elapsed) {
                m_statistics.push_back({target, typeName, elapsed});
            });
    }

    // Runs the report on a thread of its own, as the engine does.
    void RunOnThread(const std::shared_ptr<CMsInfoReport>& report) {
        UniqueHandle thread(CMsInfoReport::StartThread(report));
        ASSERT_TRUE(thread);
        // The wait is bounded at 60 seconds, so a hung report fails the test instead of blocking
        // it.
        ASSERT_EQ(::WaitForSingleObject(thread.get(), 60000), WAIT_OBJECT_0);
    }

    std::string Trace() {
        auto bytes = ReadWholeFile(m_trace);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    // Files are named with kMsInfoFileTag, while the title checked below shows the computer name
    // in its place.
    std::wstring NfoPath() const { return m_folder.Path() + kMsInfoFileTag + L"_MSInfo.nfo"; }
    std::wstring TxtPath() const { return m_folder.Path() + kMsInfoFileTag + L"_MSInfo.txt"; }

    // An msinfo.xml whose only entry is for this machine's language.
    static std::wstring XmlForThisMachine() {
        std::wstring language = SystemLanguageName();
        // Uses the same cut as Convert's matching, the text before "(" trimmed, so the only entry
        // fits this machine.
        language = Trim(language.substr(0, language.find(L'(')));
        return L"<msinfo><entry><lang>" + language +
               L"</lang><category>MsInfo/Category | Category</category><name>@name</name><data>Data</data></entry></msinfo>";
    }

    Folder m_folder;
    std::wstring m_standin;
    std::wstring m_hive;
    UniqueHKey m_hiveKey;
    bool m_overridden = false;
    std::wstring m_trace;
    RecordingCallback m_callback;
    std::vector<StatisticsRecord> m_statistics;
};

TEST_F(MsInfoRunTest, WritesTheNfoAndTheConvertedReportIntoTheResultFolder) {
    RegisterProgram(m_standin);
    auto report = MakeReport(XmlForThisMachine());
    test::LogWatch log;
    RunOnThread(report);

    // One start with /NFO only: the conversion succeeded, so no /REPORT run followed.
    EXPECT_EQ(Trace(), "/NFO\r\n");
    EXPECT_TRUE(FileExists(NfoPath()));
    std::wstring text = ReadUtf16(TxtPath());
    EXPECT_EQ(text.rfind(L"System Information report written at:\t", 0), 0u) << Narrow(text);
    EXPECT_NE(text.find(L"[System Summary]\r\n\r\nItem\tValue\t\r\nOS Name\tMicrosoft Windows 7 Professional\t\r\n"), std::wstring::npos)
        << Narrow(text);
    EXPECT_NE(text.find(L"[Memory]\r\n\r\nResource\tDevice\tStatus\t\r\n"), std::wstring::npos) << Narrow(text);
    EXPECT_TRUE(log.Has(L"MSInfo ran successfully in client machine"));

    std::wstring command = L"\"" + m_standin + L"\" /NFO \"" + NfoPath() + L"\"";
    // Two statistics: the program run, whose target is the quoted program and .nfo path, and the
    // export of the text report.
    ASSERT_EQ(m_statistics.size(), 2u);
    EXPECT_EQ(m_statistics[0].target, command);
    EXPECT_EQ(m_statistics[0].typeName, L"Process Execution");
    EXPECT_EQ(m_statistics[1].target, L"MSInfoReport");
    EXPECT_EQ(m_statistics[1].typeName, L"Export");

    // The title shows the program, the switch and a name carrying the computer name.
    ASSERT_FALSE(m_callback.titles.empty());
    // The title drops the quotes of the command.
    EXPECT_EQ(m_callback.titles.front(), m_standin + L" /NFO " + m_folder.Path() + ComputerName() + L"_MSInfo.nfo");
    EXPECT_EQ(m_callback.steps, 1);
}

TEST_F(MsInfoRunTest, FailedConversionFallsBackToTheProgramsOwnReport) {
    std::wstring broken = m_folder.Path() + L"broken.nfo";
    WriteUtf16(broken, L"<?xml version=\"1.0\"?><MsInfo><Category name=\"x\">");
    // Three ways the conversion fails: no entry for the language, msinfo.xml that is not XML, and
    // a truncated .nfo that KYR_MSINFO_STANDIN_NFO points the program at.
    struct Case {
        const char* what;
        std::optional<std::wstring> msinfoXml;
        bool brokenNfo;
    } cases[] = {
        {"no entry for this language", L"<msinfo><entry><lang>Klingon</lang><category>MsInfo/Category</category>"
                                       L"<name>@name</name><data>Data</data></entry></msinfo>",
         false},
        {"msinfo.xml not XML", L"<msinfo><entry>", false},
        {"nfo cut short", XmlForThisMachine(), true},
    };
    RegisterProgram(m_standin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(m_trace.c_str());
        ::DeleteFileW(TxtPath().c_str());
        m_statistics.clear();
        ::SetEnvironmentVariableW(L"KYR_MSINFO_STANDIN_NFO", c.brokenNfo ? broken.c_str() : nullptr);
        test::LogWatch log;
        RunOnThread(MakeReport(c.msinfoXml));
        // Each failure leads to a second start with /REPORT, whose own output becomes the report.
        // The three statistics are the /NFO run, the /REPORT run and the export.
        EXPECT_EQ(Trace(), "/NFO\r\n/REPORT\r\n");
        EXPECT_EQ(ReadUtf16(TxtPath()), L"System Information report of the stand-in\r\n");
        EXPECT_TRUE(log.Has(L"oMSInfoReportGenerator.GetMSInfoReport failed , relaunching RunMSInfo for msinfo /report switch"));
        ASSERT_EQ(m_statistics.size(), 3u);
        EXPECT_NE(m_statistics[1].target.find(L" /REPORT \""), std::wstring::npos);
        EXPECT_EQ(m_statistics[2].target, L"MSInfoReport");
    }
}

TEST_F(MsInfoRunTest, WithoutTheDataFileNoReportIsMade) {
    RegisterProgram(m_standin);
    RunOnThread(MakeReport(std::nullopt));
    // Without msinfo.xml the .nfo is still made, but no text report and no /REPORT run follow.
    EXPECT_EQ(Trace(), "/NFO\r\n");
    EXPECT_TRUE(FileExists(NfoPath()));
    EXPECT_FALSE(FileExists(TxtPath()));
}

TEST_F(MsInfoRunTest, MissingOrUnstartableProgramRunsNothing) {
    auto report = MakeReport(XmlForThisMachine());
    // No Path value at all.
    EXPECT_FALSE(report->RunMsInfo(MsInfoMode::Nfo));
    // A Path that names no program.
    RegisterProgram(m_folder.Path() + L"no-such-msinfo32.exe");
    EXPECT_FALSE(report->RunMsInfo(MsInfoMode::Nfo));
    // Neither case starts a program, so nothing is recorded and no step is taken.
    EXPECT_TRUE(m_statistics.empty());
    EXPECT_EQ(m_callback.steps, 0);
}

TEST_F(MsInfoRunTest, HangingProgramIsEndedAfterTheBound) {
    RegisterProgram(m_standin);
    ::SetEnvironmentVariableW(L"KYR_MSINFO_STANDIN_HANG", L"1");
    auto report = MakeReport(XmlForThisMachine());
    // Three waits of 200 ms bound the run, so about 600 ms pass before the program is ended; 550
    // allows for timer slack.
    report->waitStepMs = 200;
    report->maxWaitSteps = 3;
    test::LogWatch log;
    auto start = std::chrono::steady_clock::now();
    RunOnThread(report);
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_GE(took, std::chrono::milliseconds(550));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(log.Has(L"MSInfo execution terminated as time out has happened"));
    EXPECT_FALSE(log.Has(L"MSInfo ran successfully in client machine"));
    EXPECT_FALSE(FileExists(TxtPath()));  // no text report after a time-out
    EXPECT_EQ(m_callback.titles.size(), 4u);  // shown once, then again before every step
    // Only the program run is recorded: after a time-out there is no export.
    ASSERT_EQ(m_statistics.size(), 1u);
    EXPECT_EQ(m_statistics[0].typeName, L"Process Execution");
}

TEST_F(MsInfoRunTest, CancelEndsTheRunningProgramAndTheRunReportsFailure) {
    RegisterProgram(m_standin);
    ::SetEnvironmentVariableW(L"KYR_MSINFO_STANDIN_HANG", L"1");
    auto report = MakeReport(XmlForThisMachine());
    UniqueHandle thread(CMsInfoReport::StartThread(report));
    ASSERT_TRUE(thread);
    // Let the program start, then cancel as the engine does from another thread.
    for (int i = 0; i < 100 && Trace().empty(); ++i) ::Sleep(50);
    // A non-empty trace means the program has started; the loop above allows it up to five
    // seconds.
    ASSERT_EQ(Trace(), "/NFO\r\n");
    auto start = std::chrono::steady_clock::now();
    // Cancel is called from the test thread while the report's thread waits on the program.
    // Finishing within eight seconds shows the wait was cut short, not run out.
    report->Cancel();
    ASSERT_EQ(::WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0) << "the default bound is ten minutes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_FALSE(FileExists(TxtPath()));

    // A cancelled report starts nothing more.
    ::SetEnvironmentVariableW(L"KYR_MSINFO_STANDIN_HANG", nullptr);
    ::DeleteFileW(m_trace.c_str());
    // After Cancel, RunMsInfo returns false without starting the program, as the empty trace
    // shows.
    EXPECT_FALSE(report->RunMsInfo(MsInfoMode::Report));
    EXPECT_EQ(Trace(), "");
}

}  // namespace
