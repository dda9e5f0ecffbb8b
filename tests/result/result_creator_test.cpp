/*
 * Exercises the result creator, which gathers registered files and the result folder into a .tgz
 * archive and adds FileList.csv and an enciphered Metadata.xml; it also covers the creator's
 * helpers for naming, file-list lines, OS names and metadata XML. The fixture gives each test a
 * fresh temporary folder holding a data subfolder and a protected detection.xml, and Prepare
 * points a creator at them. Each test registers files, calls CreateResult and reads the archive
 * back through CSimpleTgz with a collecting callback. The checks cover member order and bytes, the
 * CRCs in the file list, the deciphered metadata, progress callbacks, the validator and, where a
 * Unix side exists, GNU tar.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/unix_script.h"
#include "base/bk_process.h"
#include "base/general_config.h"
#include "base/log.h"
#include "core/archive_check.h"
#include "core/crc32.h"
#include "result/result_creator.h"
#include "result/result_validator.h"
#include "result/simple_tgz.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/xml.h"

using namespace kyr;

namespace {

// Reads the local computer name into a buffer sized for the longest allowed name plus its
// terminator; the buffer is zero-filled first, so the returned string is terminated even if the
// call writes nothing.
std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(name, &chars);
    return name;
}

// Returns the marker "<missing>" when ReadWholeFile yields nothing, so a comparison with expected
// contents fails with a readable value instead of matching an empty file.
std::string GetFile(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

// Creates every missing parent folder before writing, so tests can place files in nested paths; a
// failing ASSERT here ends only this helper, not the calling test.
void PutFile(const std::wstring& path, const std::string& bytes) {
    ASSERT_TRUE(CreateFolderChain(FolderOf(path)));
    ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size())) << WideToUtf8(path);
}

// One archive entry as the reader sees it: its stored name and its payload joined from every Data
// call.
struct Member {
    std::wstring name;
    std::string data;
};

// Keeps members in archive order: Entry opens a new member and each later Data call appends to the
// member opened last, so Data depends on an Entry having come first; returning true lets
// extraction go on.
class CollectingCallback : public CDecompressCallback {
public:
    bool Entry(const std::wstring& name, uint64_t) override {
        members.push_back({name, {}});
        return true;
    }
    bool Data(const uint8_t* bytes, size_t count) override {
        members.back().data.append(reinterpret_cast<const char*>(bytes), count);
        return true;
    }
    const Member* Find(const std::wstring& name) const {
        for (const Member& m : members) {
            if (m.name == name) return &m;
        }
        return nullptr;
    }
    std::vector<Member> members;
};

// A failed extraction is recorded with EXPECT rather than ASSERT, so whatever members were
// collected are still returned.
std::vector<Member> ReadArchive(const std::wstring& path) {
    CollectingCallback collected;
    CSimpleTgz reader;
    EXPECT_TRUE(reader.Extract(path, collected)) << WideToUtf8(path);
    return collected.members;
}

// Records every detail text, every announced range and a count of steps; onDetail runs after a
// detail is stored, which lets a test act, such as cancelling, from inside the creator's own
// progress report.
class RecordingProgress : public IBkProcessStatusCallback {
public:
    bool SetDetailText(const std::wstring& text) override {
        details.push_back(text);
        if (onDetail) onDetail();
        return true;
    }
    bool StepProgress() override {
        ++steps;
        return true;
    }
    bool SetProgressRange(int range) override {
        ranges.push_back(range);
        return true;
    }
    std::vector<std::wstring> details;
    std::vector<int> ranges;
    int steps = 0;
    std::function<void()> onDetail;
};

using test::RunUnixScript;
using test::UnixPath;

// Splits on LF and drops it; a trailing newline adds no empty last element, so "a\nb\n" gives two
// lines, while any CR stays in its line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Unlike Lines, always keeps the text after the last separator, so "a,,b" gives three parts and
// "a," gives two, the second one empty.
std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(line.substr(start, end - start));
    }
    parts.push_back(line.substr(start));
    return parts;
}

// Each test gets its own GUID-named folder under the temp folder, so repeated runs do not share
// files; TearDown removes the whole tree.
class ResultCreatorTest : public testing::Test {
protected:
    void SetUp() override {
        // The trailing backslash lets Path append relative names directly.
        m_folder = TempFolder() + L"kyr-result-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder + L"data\\"));
        // The comment holds &, < and > to exercise metadata escaping, and the two products carry
        // tech-support values 1 and 0.
        m_settings.caseid = L"4711";
        m_settings.caseguid = L"{case-guid}";
        m_settings.email = L"someone@example.com";
        m_settings.comment = L"Disk & <memory> issue";
        m_settings.kyrtoolversion = L"5.2.1";
        m_settings.products = {{L"Endpoint Security", 1}, {L"Agent", 0}};
        // The empty file is then overwritten through WriteProtectedText; whatever form that
        // stores, the bytes reappear unchanged as the archive's Result.xml.
        PutFile(Path(L"detection.xml"), "");
        ASSERT_TRUE(WriteProtectedText(Path(L"detection.xml"), L"<VdProducts><p>x</p></VdProducts>"));
    }
    void TearDown() override { DeleteFolderTree(m_folder); }

    std::wstring Path(const std::wstring& relative) const { return m_folder + relative; }

    // A creator whose files all live in the test folder.
    void Prepare(CKYRResultCreator& creator, const std::wstring& caseId = L"4711") {
        // SetUpForRun forgets every registered file, as the registration test shows, so it is
        // called before the paths for the run are set.
        creator.SetUpForRun(m_settings);
        creator.SetCaseId(caseId);
        creator.SetResultFolder(Path(L"data"));
        creator.SetDetectionResultPath(Path(L"detection.xml"));
        // Only CreatesACompleteArchive creates these jrt files; there Result.xml becomes
        // JRTResult.xml and session.ini supplies jrtuserid and sessionid.
        creator.SetCompanionPaths(Path(L"jrt\\Result.xml"), Path(L"jrt\\session.ini"));
    }

    std::wstring m_folder;
    GeneralConfig m_settings;
};

}  // namespace

TEST_F(ResultCreatorTest, RegistrationGivesEveryFileAUniqueArchiveName) {
    CKYRResultCreator creator;
    creator.SetUpForRun(m_settings);
    struct Case {
        // An empty expected name means RegisterFile refused the source, so ArchiveNameOf returns
        // empty for it.
        std::wstring source, folder, expected;  // expected empty: not registered
    } cases[] = {
        {L"C:\\a\\log.txt", L"Logs", L"Logs\\log.txt"},
        {L"C:\\b\\log.txt", L"Logs", L"Logs\\log(1).txt"},
        {L"C:\\c\\LOG.TXT", L"Logs", L"Logs\\LOG(2).TXT"},  // Windows would extract it over log.txt
        {L"C:\\d\\log.txt", L"Other", L"Other\\log.txt"},
        {L"C:\\x\\README", L"", L"\\README"},
        {L"C:\\y\\README", L"", L"\\README(1)"},
        {L"C:\\z\\archive.tar.gz", L"", L"\\archive.tar.gz"},
        {L"C:\\w\\archive.tar.gz", L"", L"\\archive.tar(1).gz"},
        {L"64C:\\Windows\\System32\\drivers\\etc\\hosts", L"Etc", L"Etc\\hosts"},
        {L"C:\\q\\evil.txt", L"..\\..\\Up", L"_\\_\\Up\\evil.txt"},
        {L"nobackslash.txt", L"Logs", L""},
        {L"C:\\folder\\", L"Logs", L""},
    };
    // All rows are registered before any lookup, so each name reflects clashes with earlier rows:
    // C:\\c\\LOG.TXT is the third log.txt in Logs and gets (2), and the second archive.tar.gz gets
    // (1) before .gz, the last extension only. A name with no folder starts with a backslash, and
    // ".." folder parts become "_".
    for (const Case& c : cases) creator.RegisterFile(c.source, c.folder);
    for (const Case& c : cases) EXPECT_EQ(creator.ArchiveNameOf(c.source), c.expected) << WideToUtf8(c.source);

    // A path registered again (any case) keeps its first name and is archived once.
    const size_t count = creator.RegisteredCount();
    // Source paths also match regardless of case, so c:\\A\\LOG.txt is the same file as
    // C:\\a\\log.txt: the count stays and the name does not move to Elsewhere.
    creator.RegisterFile(L"c:\\A\\LOG.txt", L"Elsewhere");
    EXPECT_EQ(creator.RegisteredCount(), count);
    EXPECT_EQ(creator.ArchiveNameOf(L"C:\\a\\log.txt"), L"Logs\\log.txt");

    // A new run forgets everything.
    creator.SetUpForRun(m_settings);
    EXPECT_EQ(creator.RegisteredCount(), 0u);
}

TEST_F(ResultCreatorTest, NameListKeepsFilesOutOnlyWhileSanitizing) {
    const std::wstring list = L"<filelist><entry file=\"secret.txt\"/><entry file=\"Keys.ini\"/></filelist>";
    // List entries match registered file names regardless of case and without their folders, which
    // is how SECRET.TXT and keys.ini are refused under value 1, leaving open.txt alone.
    for (uint32_t sanitize : {0u, 1u, 2u}) {
        SCOPED_TRACE(sanitize);
        m_settings.sanitize = sanitize;
        CKYRResultCreator creator;
        creator.SetUpForRun(m_settings);
        ASSERT_TRUE(creator.LoadNameList(list));
        creator.RegisterFile(L"C:\\a\\SECRET.TXT", L"F");
        creator.RegisterFile(L"C:\\a\\keys.ini", L"F");
        creator.RegisterFile(L"C:\\a\\open.txt", L"F");
        // Any value but 1 leaves sanitization off, and no file is refused.
        EXPECT_EQ(creator.RegisteredCount(), sanitize == 1 ? 1u : 3u);
        EXPECT_EQ(creator.ArchiveNameOf(L"C:\\a\\open.txt"), L"F\\open.txt");
    }

    m_settings.sanitize = 1;
    CKYRResultCreator creator;
    creator.SetUpForRun(m_settings);
    ASSERT_TRUE(creator.LoadNameList(list));
    // Malformed XML and a document whose root is not filelist both make LoadNameList return false.
    EXPECT_FALSE(creator.LoadNameList(L"<filelist><unclosed></filelist>"));
    EXPECT_FALSE(creator.LoadNameList(L"<other file=\"secret.txt\"/>"));
    creator.RegisterFile(L"C:\\a\\secret.txt", L"F");  // the broken list left nothing behind
    // A count of 1 shows that secret.txt, named by the good list loaded at the start, is now
    // accepted: a failed load replaces the earlier list with an empty one.
    EXPECT_EQ(creator.RegisteredCount(), 1u);
}

TEST_F(ResultCreatorTest, FileListLineKeepsTheFull64BitSize) {
    // The CRC is printed as lowercase hex without padding, the five-billion size is printed in
    // full without 32-bit truncation, the six fields are joined by commas, and the line ends with
    // LF alone.
    EXPECT_EQ(FileListLine(0x0badf00d, L"4711\\Logs\\big.vhd", L"D:\\vm\\big.vhd", 5000000000ull, L"01/02/2024 03:04:05",
                           L"06/07/2024 08:09:10"),
              L"badf00d,4711\\Logs\\big.vhd,D:\\vm\\big.vhd,5000000000,01/02/2024 03:04:05,06/07/2024 08:09:10\n");
    // Zero values and empty times still give six fields: the CRC prints as 0 and the two empty
    // times leave trailing commas.
    EXPECT_EQ(FileListLine(0, L"Result.xml", L"C:\\t\\Result.xml", 0, L"", L""), L"0,Result.xml,C:\\t\\Result.xml,0,,\n");

    // 2024-03-01 12:34:56 local time comes back in day/month/year order.
    SYSTEMTIME local{2024, 3, 5, 1, 12, 34, 56, 0}, universal{};
    ASSERT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal));
    FILETIME time{};
    ASSERT_TRUE(::SystemTimeToFileTime(&universal, &time));
    EXPECT_EQ(FileListTime(time), L"01/03/2024 12:34:56");
}

TEST_F(ResultCreatorTest, OperatingSystemNames) {
    // Domain controllers take the server names, as the 6.1 and 5.0 rows show; 5.2 gives 2K3Server
    // even for a workstation, and the 4.90 row on the 9x platform gives ME.
    struct Case {
        DWORD platform, major, minor;
        BYTE type;
        WORD sp;
        const wchar_t* expected;
    } cases[] = {
        {VER_PLATFORM_WIN32_NT, 6, 0, VER_NT_WORKSTATION, 2, L"Vista_SP2"},
        {VER_PLATFORM_WIN32_NT, 6, 0, VER_NT_SERVER, 2, L"Longhorn_SP2"},
        {VER_PLATFORM_WIN32_NT, 10, 0, VER_NT_SERVER, 0, L"Windows 10 Server_SP0"},
        {VER_PLATFORM_WIN32_NT, 10, 0, VER_NT_WORKSTATION, 0, L"Windows 10_SP0"},
        {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_WORKSTATION, 1, L"Windows7_SP1"},
        {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_DOMAIN_CONTROLLER, 1, L"WindowsServer2008R2_SP1"},
        {VER_PLATFORM_WIN32_NT, 6, 3, VER_NT_SERVER, 0, L"Windows Server 2012 R2_SP0"},
        {VER_PLATFORM_WIN32_NT, 5, 0, VER_NT_DOMAIN_CONTROLLER, 4, L"2KServer_SP4"},
        {VER_PLATFORM_WIN32_NT, 5, 0, VER_NT_WORKSTATION, 4, L"2K_SP4"},
        {VER_PLATFORM_WIN32_NT, 5, 2, VER_NT_WORKSTATION, 2, L"2K3Server_SP2"},
        {VER_PLATFORM_WIN32_NT, 3, 51, VER_NT_WORKSTATION, 5, L"NT351_SP5"},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0, 0, L"ME_SP0"},
        {VER_PLATFORM_WIN32_NT, 11, 0, VER_NT_WORKSTATION, 3, L"_SP3"},
    };
    // Each name is a label for the version and product type followed by _SP and the service-pack
    // number; a version with no label, 11.0 here, leaves only _SP3.
    for (const Case& c : cases) {
        EXPECT_EQ(MetadataOsName(c.platform, c.major, c.minor, c.type, c.sp), c.expected) << WideToUtf8(c.expected);
    }
}

TEST_F(ResultCreatorTest, ArchiveFileAndFolderNames) {
    // The default name is machine, underscore, case id and .tgz, with an empty case id becoming 0.
    EXPECT_EQ(DefaultArchiveFileName(L"VM", L""), L"VM_0.tgz");
    EXPECT_EQ(DefaultArchiveFileName(L"VM", L"4711"), L"VM_4711.tgz");
    // Every match of the machine name in the file name becomes Sanitize regardless of case, so
    // vm-VM_1 gives Sanitize-Sanitize_1; a file name without it is returned unchanged.
    EXPECT_EQ(SanitizedArchivePath(L"C:\\Temp\\VM_0.tgz", L"VM"), L"C:\\Temp\\Sanitize_0.tgz");
    // Only the file name changes: the folder is where the caller wants the archive.
    EXPECT_EQ(SanitizedArchivePath(L"C:\\Users\\vm\\vm-VM_1.tgz", L"VM"), L"C:\\Users\\vm\\Sanitize-Sanitize_1.tgz");
    EXPECT_EQ(SanitizedArchivePath(L"C:\\Temp\\other.tgz", L"VM"), L"C:\\Temp\\other.tgz");

    struct Case {
        const wchar_t* caseId;
        const wchar_t* folder;
    } cases[] = {{L"4711", L"4711"}, {L"", L"0"}, {L"..", L"0"}, {L"a/b\\c:d", L"a_b_c_d"}, {L"12. ", L"12"}};
    // Slashes, backslashes and colons become underscores, trailing dots and spaces are trimmed so
    // "12. " gives 12, and an empty id or ".." gives 0.
    for (const Case& c : cases) EXPECT_EQ(ArchiveTopFolder(c.caseId), c.folder) << WideToUtf8(c.caseId);
}

TEST_F(ResultCreatorTest, MetadataRecordRoundTripsThroughXml) {
    MetadataRecord record;
    record.machinename = L"VM";
    // The largest 32-bit checksum and a 64-bit execution time above 2^32 check that neither value
    // is narrowed; the negative jrtuserid checks that its sign survives.
    record.filelistchecksum = 0xFFFFFFFFu;
    record.caseid = L"4711";
    record.comment = L"a & b <c> \"d\"\r\nline two\x01";
    record.totalexecutiontime = 5000000000ull;
    record.jrtuserid = -3;
    record.products = {{L"Endpoint & Co", 1}, {L"Agent", 0}};
    record.sanitize = 1;
    record.csanitize = 2;
    const std::wstring xml = record.ToXml();
    // rfind at position 0 is a prefix test: the XML must open with metadata, then machinename,
    // then filelistchecksum in decimal.
    EXPECT_EQ(xml.rfind(L"<metadata><machinename>VM</machinename><filelistchecksum>4294967295</filelistchecksum>", 0),
              0u);

    std::optional<MetadataRecord> back = MetadataRecord::FromXml(xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->filelistchecksum, 0xFFFFFFFFu);
    EXPECT_EQ(back->comment, L"a & b <c> \"d\"\r\nline two");  // the control character cannot travel in XML
    EXPECT_EQ(back->totalexecutiontime, 5000000000ull);
    EXPECT_EQ(back->jrtuserid, -3);
    ASSERT_EQ(back->products.size(), 2u);
    EXPECT_EQ(back->products[0].name, L"Endpoint & Co");
    EXPECT_EQ(back->products[0].techsupport, 1);
    EXPECT_EQ(back->products[1].techsupport, 0);
    EXPECT_EQ(back->csanitize, 2);

    // FromXml rejects empty input, a different root, a record without filelistchecksum, a checksum
    // one past the 32-bit range, and XML that does not parse.
    EXPECT_FALSE(MetadataRecord::FromXml(L""));
    EXPECT_FALSE(MetadataRecord::FromXml(L"<other><filelistchecksum>1</filelistchecksum></other>"));
    EXPECT_FALSE(MetadataRecord::FromXml(L"<metadata><caseid>1</caseid></metadata>"));
    EXPECT_FALSE(MetadataRecord::FromXml(L"<metadata><filelistchecksum>4294967296</filelistchecksum></metadata>"));
    EXPECT_FALSE(MetadataRecord::FromXml(L"<metadata><filelistchecksum>12</metadata>"));
}

// The whole result: what is in it, what the file list and the metadata say, and that the validator
// and GNU tar both take it.
TEST_F(ResultCreatorTest, CreatesACompleteArchive) {
    // The data folder holds files the creator picks up itself: two data.csv at different depths
    // and a FileList.csv left by an earlier attempt. The src files are registered explicitly
    // below.
    PutFile(Path(L"data\\Activity Log.csv"), "activity");
    PutFile(Path(L"data\\data.csv"), "top,level\n");
    PutFile(Path(L"data\\sub\\data.csv"), "from,below\n");
    PutFile(Path(L"data\\FileList.csv"), "stale list of an earlier attempt");
    // 70000 bytes spans many 512-byte tar blocks, so the member's contents must be joined
    // correctly on reading.
    PutFile(Path(L"src\\a\\log.txt"), std::string(70000, 'a'));
    PutFile(Path(L"src\\b\\log.txt"), "b log");
    PutFile(Path(L"src\\c\\empty.dat"), "");
    PutFile(Path(L"jrt\\Result.xml"), "<jrt/>");
    PutFile(Path(L"jrt\\session.ini"), "[JRT_SESSION_INFO]\r\nSESSION_ID=42\r\nEXECUTION_ID=run-7\r\n");

    CKYRResultCreator creator;
    Prepare(creator);
    creator.RegisterFile(Path(L"src\\a\\log.txt"), L"Logs");
    creator.RegisterFile(Path(L"src\\b\\log.txt"), L"Logs");
    creator.RegisterFile(Path(L"src\\c\\empty.dat"), L"Logs");
    creator.RegisterFile(Path(L"src\\gone\\missing.txt"), L"Logs");  // vanished before the end

    RecordingProgress progress;
    std::wstring archive = Path(L"out.tgz");
    // CreateResult takes the archive path by reference and can rewrite it, as the sanitized test
    // shows; without sanitizing it must stay as given.
    ASSERT_TRUE(creator.CreateResult(archive, &progress));
    EXPECT_EQ(archive, Path(L"out.tgz"));

    const std::vector<Member> members = ReadArchive(archive);
    std::vector<std::wstring> names;
    for (const Member& m : members) names.push_back(m.name);
    // Registered files sit under the case folder and their own folder. Files found in the data
    // folder go under 4711 with an empty folder, hence the double backslash, and sub\\data.csv
    // lands beside data.csv as data(1).csv. missing.txt is absent, and the stale FileList.csv is
    // not archived as a data file.
    const std::vector<std::wstring> expectedNames = {
        L"4711\\Logs\\log.txt",   L"4711\\Logs\\log(1).txt", L"4711\\Logs\\empty.dat", L"4711\\\\Activity Log.csv",
        L"4711\\\\data.csv",      L"4711\\\\data(1).csv",    L"JRTResult.xml",         L"Result.xml",
        L"FileList.csv",          L"Metadata.xml"};
    std::vector<std::wstring> sortedNames = names, sortedExpected = expectedNames;
    std::sort(sortedNames.begin(), sortedNames.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedNames, sortedExpected);
    // Sorting checks the set of names; only the last two positions are fixed: FileList.csv, then
    // Metadata.xml.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], L"FileList.csv");
    EXPECT_EQ(names.back(), L"Metadata.xml");

    // The names were just shown to be unique, so keying by name loses no member.
    std::map<std::wstring, std::string> data;
    for (const Member& m : members) data[m.name] = m.data;
    EXPECT_EQ(data[L"4711\\\\data.csv"], "top,level\n");
    EXPECT_EQ(data[L"4711\\\\data(1).csv"], "from,below\n");
    EXPECT_EQ(data[L"4711\\Logs\\log.txt"], std::string(70000, 'a'));
    EXPECT_EQ(data[L"JRTResult.xml"], "<jrt/>");
    EXPECT_EQ(data[L"Result.xml"], GetFile(Path(L"detection.xml")));

    // FileList.csv: the header, then one line per member before it, each with that member's CRC.
    const std::string& fileList = data[L"FileList.csv"];
    EXPECT_EQ(fileList, GetFile(Path(L"data\\FileList.csv")));  // the stale one was replaced
    const std::vector<std::string> lines = Lines(fileList);
    // Header plus one entry for every member except FileList.csv and Metadata.xml: ten members
    // give nine lines.
    ASSERT_EQ(lines.size(), members.size() - 1);
    EXPECT_EQ(lines[0] + "\n", kFileListHeader);
    const std::regex time(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
    for (size_t n = 1; n < lines.size(); ++n) {
        SCOPED_TRACE(lines[n]);
        // Lines keeps any CR, so this catches a list written with CRLF endings.
        EXPECT_EQ(lines[n].find('\r'), std::string::npos);
        const std::vector<std::string> fields = Split(lines[n], ',');
        ASSERT_EQ(fields.size(), 6u);
        const std::wstring name = Utf8ToWide(fields[1]);
        ASSERT_TRUE(data.count(name));
        const std::string& bytes = data[name];
        // Field 0 must be the CRC-32 of the archived bytes in the same unpadded lowercase hex as
        // FileListLine, and field 3 their byte count.
        EXPECT_EQ(fields[0], WideToUtf8(Format(L"%x", core::Crc32(bytes.data(), bytes.size()))));
        EXPECT_EQ(fields[3], std::to_string(bytes.size()));
        EXPECT_TRUE(std::regex_match(fields[4], time));
        EXPECT_TRUE(std::regex_match(fields[5], time));
        // Field 2 is the path on disk, so the second log.txt keeps its own source even though it
        // was renamed in the archive.
        if (name == L"4711\\Logs\\log(1).txt") {
            EXPECT_EQ(Utf8ToWide(fields[2]), Path(L"src\\b\\log.txt"));
        }
        if (name == L"Result.xml") {
            EXPECT_EQ(Utf8ToWide(fields[2]), Path(L"detection.xml"));
        }
    }

    // Metadata.xml deciphers to the record, which protects the file list.
    const std::wstring text = DecipherText(std::vector<uint8_t>(data[L"Metadata.xml"].begin(), data[L"Metadata.xml"].end()));
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadXml(text)) << WideToUtf8(text);
    std::vector<std::wstring> fields;
    for (const XmlNode& node : ChildElements(doc.Root().get())) fields.push_back(NodeName(node.get()));
    const std::vector<std::wstring> expectedFields = {
        L"machinename", L"filelistchecksum", L"executiontime", L"osname", L"language", L"caseid", L"oslanguage",
        L"fullyqualifiedlang", L"toolversion", L"totalexecutiontime", L"jrtuserid", L"caseguid", L"email",
        L"comment", L"applogdays", L"syslogdays", L"securitylogs", L"useproductdefaults", L"createdby",
        L"createdon", L"sessionid", L"products", L"dirty", L"kyrscriptexecution", L"sanitize", L"csanitize"};
    EXPECT_EQ(fields, expectedFields);
    std::optional<MetadataRecord> record = MetadataRecord::FromXml(text);
    ASSERT_TRUE(record);
    // The checksum covers the archived FileList.csv bytes, which ties the metadata to the list.
    EXPECT_EQ(record->filelistchecksum, core::Crc32(fileList.data(), fileList.size()));
    EXPECT_EQ(record->machinename, ComputerName());
    EXPECT_EQ(record->caseid, L"4711");
    EXPECT_EQ(record->comment, L"Disk & <memory> issue");
    EXPECT_EQ(record->language, L"English");
    EXPECT_EQ(record->toolversion, L"5.2.1");
    EXPECT_EQ(record->osname, CurrentOsName());
    // These come from SESSION_ID and EXECUTION_ID in the session.ini written above.
    EXPECT_EQ(record->jrtuserid, 42);
    EXPECT_EQ(record->sessionid, L"run-7");
    EXPECT_EQ(record->csanitize, 0);
    ASSERT_EQ(record->products.size(), 2u);
    EXPECT_EQ(record->products[1].name, L"Agent");
    EXPECT_EQ(record->products[1].techsupport, 0);
    // executiontime puts the time first and the date second, the reverse of the file list's order.
    EXPECT_TRUE(std::regex_match(WideToUtf8(record->executiontime), std::regex(R"(\d\d:\d\d:\d\d \d\d/\d\d/\d{4})")));

    // Progress: the range is announced, then every listed file steps it once.
    ASSERT_GE(progress.ranges.size(), 2u);
    EXPECT_EQ(progress.ranges.front(), 0);
    // The final range is the registered count plus 2, and the steps equal the list's entries
    // without the header, eight here.
    EXPECT_EQ(progress.ranges.back(), static_cast<int>(creator.RegisteredCount() + 2));
    EXPECT_EQ(progress.steps, static_cast<int>(lines.size() - 1));

    CKYRValidator validator;
    EXPECT_TRUE(validator.Validate(archive)) << WideToUtf8(validator.ErrorText());

    // Each exit status is echoed rather than chained, so a failing tar step shows up as a non-zero
    // value in the output.
    auto output = RunUnixScript(m_folder,
                                "tar -tzf out.tgz > list.txt; echo list=$?\n"
                                "mkdir x && tar -xzf out.tgz -C x; echo extract=$?");
    if (!output) GTEST_SKIP() << "no Unix side to run GNU tar on (not under Wine)";
    EXPECT_EQ(*output, "list=0\nextract=0\n");
    const std::string listed = GetFile(Path(L"list.txt"));
    // GNU tar lists the backslashes as slashes, so the empty folder shows as 4711//, and
    // extraction still puts data(1).csv directly under 4711.
    EXPECT_NE(listed.find("4711//data(1).csv\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("4711/Logs/log(1).txt\n"), std::string::npos) << listed;
    EXPECT_EQ(GetFile(Path(L"x\\4711\\data(1).csv")), "from,below\n");
    EXPECT_EQ(GetFile(Path(L"x\\4711\\Logs\\log.txt")), std::string(70000, 'a'));
    EXPECT_EQ(GetFile(Path(L"x\\FileList.csv")), fileList);
}

// Names past 99 bytes travel whole in the archive (UTF-8) while FileList.csv holds them in the ANSI
// code page, which lacks some of their letters: the client's validator and the support server's
// check (the same check) both take the archive.
TEST_F(ResultCreatorTest, LongNonAsciiNamesPassTheCheckOnBothSides) {
    // The 90-character folder makes every member name longer than a 100-byte tar name field,
    // whatever the file name.
    const std::wstring folder = L"Logs\\" + std::wstring(90, L'd');
    const std::vector<std::wstring> names = {
        L"\u041e\u0442\u0447\u0451\u0442 \u043e \u0440\u0430\u0431\u043e\u0442\u0435.txt",  // Cyrillic
        L"Gr\u00f6\u00dfen\u00fcbersicht.log",                                       // Western letters
        L"\u8868\u793a\u30bd\u30d5\u30c8.txt",                                      // Japanese
        L"Report, \U0001F4CA.txt",                                                 // beyond U+FFFF
    };
    CKYRResultCreator creator;
    Prepare(creator);
    for (size_t n = 0; n < names.size(); ++n) {
        // Each source gets its own numbered subfolder so the names cannot clash on disk; all of
        // them share one archive folder.
        const std::wstring source = Path(L"src\\" + std::to_wstring(n) + L"\\" + names[n]);
        PutFile(source, "contents " + std::to_string(n));
        creator.RegisterFile(source, folder);
    }
    std::wstring archive = Path(L"long.tgz");
    // A null progress callback is accepted.
    ASSERT_TRUE(creator.CreateResult(archive, nullptr));

    std::vector<std::wstring> stored;
    for (const Member& m : ReadArchive(archive)) stored.push_back(m.name);
    for (const std::wstring& name : names) {
        const std::wstring member = L"4711\\" + folder + L"\\" + name;
        EXPECT_NE(std::find(stored.begin(), stored.end(), member), stored.end()) << WideToUtf8(member);
    }
    CKYRValidator validator;
    EXPECT_TRUE(validator.Validate(archive)) << WideToUtf8(validator.ErrorText());
    // CheckResultArchiveFile takes a narrow path, so the archive path is converted through the
    // ANSI code page.
    const core::ArchiveCheckResult check = core::CheckResultArchiveFile(WideToAnsi(archive, CP_ACP));
    EXPECT_TRUE(check.valid) << check.error;
    EXPECT_EQ(check.members, names.size() + 1);  // and Result.xml
}

// With nothing registered, an empty data folder and no jrt files, the list holds only the header
// and Result.xml, and the archive still validates.
TEST_F(ResultCreatorTest, RunWithOnlyTheDetectionResultListsOneFile) {
    CKYRResultCreator creator;
    Prepare(creator);
    std::wstring archive = Path(L"only.tgz");
    ASSERT_TRUE(creator.CreateResult(archive, nullptr));
    const std::vector<std::string> lines = Lines(GetFile(Path(L"data\\FileList.csv")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", kFileListHeader);
    EXPECT_EQ(Split(lines[1], ',').at(1), "Result.xml");
    EXPECT_TRUE(CKYRValidator().Validate(archive));
}

TEST_F(ResultCreatorTest, SanitizedResultHidesTheComputerName) {
    m_settings.sanitize = 1;
    CKYRResultCreator creator;
    // An empty case id gives the _0 suffix used in the requested name below.
    Prepare(creator, L"");
    // The requested name contains the real computer name; CreateResult rewrites it to
    // Sanitize_0.tgz and only that file is written.
    std::wstring archive = Path(ComputerName() + L"_0.tgz");
    ASSERT_TRUE(creator.CreateResult(archive, nullptr));
    EXPECT_EQ(archive, Path(L"Sanitize_0.tgz"));
    EXPECT_TRUE(FileExists(archive));
    EXPECT_FALSE(FileExists(Path(ComputerName() + L"_0.tgz")));
    // machinename is replaced as well, and the empty case id stays empty in the metadata rather
    // than becoming 0.
    std::optional<MetadataRecord> record = ReadResultMetadata(archive);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->machinename, L"Sanitize");
    EXPECT_EQ(record->sanitize, 1u);
    EXPECT_EQ(record->caseid, L"");
}

TEST_F(ResultCreatorTest, FailuresAreNeverReportedAsSuccess) {
    // kept.txt gives each run a file in the data folder to archive.
    PutFile(Path(L"data\\kept.txt"), "kept");
    // archiveStays is false in each case here, so every failure must also leave no archive at the
    // requested path.
    struct Case {
        const char* what;
        std::function<void(CKYRResultCreator&)> arrange;
        std::wstring archive;
        bool archiveStays;
    } cases[] = {
        {"archive folder missing", [](CKYRResultCreator&) {}, Path(L"no\\such\\folder\\r.tgz"), false},
        {"Metadata.xml cannot be written",
         [this](CKYRResultCreator&) {
             ::DeleteFileW(Path(L"data\\Metadata.xml").c_str());
             // A folder named Metadata.xml makes writing that file fail; any file an earlier case
             // left there is deleted first so the folder can take its name.
             ASSERT_TRUE(CreateFolderChain(Path(L"data\\Metadata.xml\\")));
         }, Path(L"m.tgz"),
         false},
        {"FileList.csv cannot be written",
         [this](CKYRResultCreator&) {
             ::DeleteFileW(Path(L"data\\FileList.csv").c_str());
             // The same trick for FileList.csv, after removing any list an earlier case wrote.
             ASSERT_TRUE(CreateFolderChain(Path(L"data\\FileList.csv\\")));
         }, Path(L"f.tgz"),
         false},
        {"cancelled before", [](CKYRResultCreator& c) { c.Cancel(); }, Path(L"c.tgz"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKYRResultCreator creator;
        Prepare(creator);
        // arrange runs after Prepare, so the folders exist in the data folder Prepare named, and
        // Cancel in the last case is set before CreateResult starts.
        c.arrange(creator);
        std::wstring archive = c.archive;
        const std::wstring asked = archive;
        EXPECT_FALSE(creator.CreateResult(archive, nullptr));
        // On failure the path must come back exactly as asked, not rewritten.
        EXPECT_EQ(archive, asked);
        EXPECT_EQ(FileExists(archive), c.archiveStays);
        ::RemoveDirectoryW(Path(L"data\\Metadata.xml").c_str());
        ::RemoveDirectoryW(Path(L"data\\FileList.csv").c_str());
    }

    // Cancelled while the files are being written: what was written stays, the answer is false.
    PutFile(Path(L"data\\second.txt"), "second");
    CKYRResultCreator creator;
    Prepare(creator);
    RecordingProgress progress;
    // The first detail text cancels from inside the callback, so CreateResult stops partway
    // through.
    progress.onDetail = [&creator] { creator.Cancel(); };
    std::wstring archive = Path(L"cancel.tgz");
    EXPECT_FALSE(creator.CreateResult(archive, &progress));
    // The partial archive stays on disk but must fail validation.
    EXPECT_TRUE(FileExists(archive));
    EXPECT_FALSE(CKYRValidator().Validate(archive));
}
