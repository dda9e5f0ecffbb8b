/*
 * Tests of custom sanitization: loading regular expressions from a comma list or a text file, with
 * typed errors and messages. They check that each case-insensitive match is replaced by "%%%%",
 * which file names count as text, and that files in UTF-16, UTF-8 and ANSI are rewritten line by
 * line with untouched bytes kept. The first fixture gives each test a fresh temporary folder. The
 * derived fixture builds a real result archive with sanitization switched on, extracts it through
 * a collecting callback, validates it, and checks member contents, member names, FileList.csv and
 * the metadata.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/general_config.h"
#include "result/custom_sanitization.h"
#include "result/result_creator.h"
#include "result/result_validator.h"
#include "result/simple_tgz.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

class CustomSanitizationTest : public testing::Test {
protected:
    void SetUp() override {
        m_folder = TempFolder() + L"kyr-csan-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
    }
    void TearDown() override { DeleteFolderTree(m_folder); }

    // Returns the full path. A failed write is reported but does not stop the test.
    std::wstring Put(const std::wstring& name, const std::string& bytes) {
        const std::wstring path = m_folder + name;
        EXPECT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
        return path;
    }
    // A missing file reads as "<missing>", so it can never compare equal to an empty expected
    // content.
    static std::string Get(const std::wstring& path) {
        auto bytes = ReadWholeFile(path);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
    }
    // Copies the wchar_t bytes as they are; with Windows' 2-byte little-endian wchar_t this is
    // UTF-16LE, optionally after the FF FE mark.
    static std::string Utf16(const std::wstring& text, bool bom = true) {
        std::string bytes = bom ? std::string("\xFF\xFE", 2) : std::string();
        bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
        return bytes;
    }
    // Loads the text as a comma list and reports a refused list in UTF-8 so the test output shows
    // it.
    static CCustomSanitization List(const std::wstring& list) {
        CCustomSanitization set;
        EXPECT_TRUE(set.Load(kCustomSanitizeList, list)) << WideToUtf8(list);
        return set;
    }

    std::wstring m_folder;
};

TEST_F(CustomSanitizationTest, LoadAcceptsAndRefusesAsDesigned) {
    const std::wstring goodFile = Put(L"rules.txt", Utf16(L"alpha\\d+\r\n\r\nomega\r\n"));
    // Plain 8-bit lines without a mark; its second line does not compile.
    const std::wstring badFile = Put(L"bad.txt", "alpha\n(unclosed\n");
    // The file exists yet is refused as kNotTextFile, so that check does not depend on the file
    // being present.
    Put(L"rules.csv", "alpha");
    struct Case {
        int option;
        std::wstring text;
        CustomExpressionError error;
        size_t count;
    } cases[] = {
        {kCustomSanitizeList, L"alpha\\d+,omega", CustomExpressionError::kNone, 2},
        {kCustomSanitizeList, L" alpha\\d+ , omega ,,", CustomExpressionError::kNone, 2},  // blanks passed over
        {kCustomSanitizeList, L" , ", CustomExpressionError::kEmptyList, 0},
        {kCustomSanitizeList, L"alpha,(unclosed", CustomExpressionError::kBadExpression, 0},
        {kCustomSanitizeList, L"[z-a]", CustomExpressionError::kBadExpression, 0},
        {kCustomSanitizeFile, goodFile, CustomExpressionError::kNone, 2},  // UTF-16, CR LF, a blank line
        {kCustomSanitizeFile, badFile, CustomExpressionError::kBadExpression, 0},
        {kCustomSanitizeFile, m_folder + L"rules.csv", CustomExpressionError::kNotTextFile, 0},
        {kCustomSanitizeFile, L"", CustomExpressionError::kNotTextFile, 0},
        {kCustomSanitizeFile, m_folder + L"absent.txt", CustomExpressionError::kFileMissing, 0},
        {3, L"alpha", CustomExpressionError::kBadOption, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.text));
        CCustomSanitization set;
        // A loaded expression is left in place first, so a refused load showing Count() 0 proves
        // it cleared the old expressions.
        set.Load(kCustomSanitizeList, L"previous");  // a refused load must not keep older expressions
        // Preset to a value no accepting case expects, so kNone can only come from Load writing
        // it.
        CustomExpressionError error = CustomExpressionError::kBadOption;
        // Load returns true exactly when the error is kNone. The counts show that blanks are
        // trimmed and empty entries skipped: " alpha\d+ , omega ,," gives 2.
        EXPECT_EQ(set.Load(c.option, c.text, &error), c.error == CustomExpressionError::kNone);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(set.Count(), c.count);
    }
    EXPECT_STREQ(CustomExpressionMessage(CustomExpressionError::kBadExpression),
                 L"One of the regular expression is not proper.");
    EXPECT_STREQ(CustomExpressionMessage(CustomExpressionError::kEmptyList), L"Please input the regular expression.");
    EXPECT_STREQ(CustomExpressionMessage(CustomExpressionError::kNotTextFile),
                 L"Please use text file as input regex file.");
    EXPECT_STREQ(CustomExpressionMessage(CustomExpressionError::kFileMissing), L"Please input valid file.");
}

TEST_F(CustomSanitizationTest, ApplyIsCaseInsensitiveAcrossScripts) {
    // "x*" can match nothing; the "abc" and "axxb" cases show that only a non-empty run such as
    // "xx" becomes one mask.
    const CCustomSanitization set = List(L"alpha\\d+,omega,m\u00fcller,\u00c9t\u00e9,\u043f\u0440\u0438\u0432\u0435\u0442,x*");
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"Alpha42 and OMEGA", L"%%%% and %%%%"},
        {L"alpha and omegas", L"alpha and %%%%s"},
        {L"Herr M\u00dcLLER, herr m\u00fcller", L"Herr %%%%, herr %%%%"},     // lower-case expression, upper-case text
        {L"\u00e9T\u00c9 \u00c9T\u00c9", L"%%%% %%%%"},                       // mixed-case expression
        {L"\u041f\u0420\u0418\u0412\u0415\u0422 world", L"%%%% world"},      // Cyrillic
        {L"abc", L"abc"},                                                      // x* never inserts between characters
        {L"axxb", L"a%%%%b"},
        {L"%%%%", L"%%%%"},
    };
    for (const Case& c : cases) EXPECT_EQ(set.Apply(c.in), c.out) << WideToUtf8(c.in);

    // Expressions apply in order, each to what the one before left.
    EXPECT_EQ(List(L"secret\\w*,%+").Apply(L"secret_1 x"), L"%%%% x");
}

TEST_F(CustomSanitizationTest, TextExtensionsDecideWhichFilesAreTreated) {
    // These pairs show the choice rests on the text after the last dot of the last path component,
    // compared without case: ".LOG" counts, ".logs" does not, and "C:\a.txt\b" has no extension.
    for (const wchar_t* yes : {L"C:\\a\\b.LOG", L"x.csv", L"64C:\\w\\app.config", L"C:\\a.b\\c.properties", L"k.l",
                               L"k.varfile", L"k.css"}) {
        EXPECT_TRUE(IsCustomSanitizationTextFile(yes)) << WideToUtf8(yes);
    }
    for (const wchar_t* no : {L"C:\\a\\b.exe", L"C:\\a\\b.dll", L"C:\\a.txt\\b", L"x.bin", L"README", L"x.logs",
                              L"C:\\t\\Result.xml", L"JRTResult.xml"}) {
        EXPECT_FALSE(IsCustomSanitizationTextFile(no)) << WideToUtf8(no);
    }
}

TEST_F(CustomSanitizationTest, RewritesEachEncodingLineByLineKeepingUntouchedBytes) {
    // "^host\S*$" holds only when a whole line is the host name, so it shows that anchors apply to
    // each line.
    const CCustomSanitization set = List(L"alpha\\d+,omega,m\u00fcller,^host\\S*$");

    // UTF-16LE with BOM and CR LF: BOM, line ends and other lines kept; lines change length.
    const std::wstring utf16 =
        Put(L"reg.txt", Utf16(L"\"Owner\"=\"M\u00fcller\"\r\n\"Keep\"=\"\u20ac1\"\r\nhostname.example\r\nlast Alpha1"));
    EXPECT_TRUE(set.SanitizeFile(utf16));
    EXPECT_EQ(Get(utf16), Utf16(L"\"Owner\"=\"%%%%\"\r\n\"Keep\"=\"\u20ac1\"\r\n%%%%\r\nlast %%%%"));

    // UTF-8 with BOM.
    const std::wstring utf8 = Put(L"app.log", "\xEF\xBB\xBF" "a M\xC3\x9CLLER b\nomega\n");
    EXPECT_TRUE(set.SanitizeFile(utf8));
    // The upper-case "M\xC3\x9CLLER" is matched by the lower-case expression after UTF-8 decoding,
    // and the mark EF BB BF is kept.
    EXPECT_EQ(Get(utf8), "\xEF\xBB\xBF" "a %%%% b\n%%%%\n");

    // UTF-8 without BOM is recognised by its bytes; an invalid line next to it is ANSI text and,
    // having no match, keeps its bytes exactly.
    const std::wstring bare = Put(L"bare.log", "gr\xC3\xBC\xC3\x9F M\xC3\xBCller\r\nraw \x81\xFF\r\n");
    EXPECT_TRUE(set.SanitizeFile(bare));
    // Line one decodes as UTF-8 and is masked. "\x81\xFF" is not valid UTF-8, so line two is read
    // as ANSI; with no match it keeps its bytes.
    EXPECT_EQ(Get(bare), "gr\xC3\xBC\xC3\x9F %%%%\r\nraw \x81\xFF\r\n");

    // 8-bit text in the ANSI code page.
    const std::string ansiLine = WideToAnsi(L"Gr\u00fc\u00dfe M\u00dcLLER");
    // Stops the test if the machine's ANSI code page cannot round-trip the fixture, since the
    // check would then mean nothing.
    ASSERT_EQ(AnsiToWide(ansiLine), L"Gr\u00fc\u00dfe M\u00dcLLER") << "the ANSI code page cannot show the fixture";
    const std::wstring ansi = Put(L"users.csv", "Name,Value\r\n" + ansiLine + "\r\n");
    EXPECT_TRUE(set.SanitizeFile(ansi));
    EXPECT_EQ(Get(ansi), "Name,Value\r\n" + WideToAnsi(L"Gr\u00fc\u00dfe %%%%") + "\r\n");

    // UTF-16 without a byte-order mark is not taken for 8-bit text.
    const std::wstring noBom = Put(L"nobom.txt", Utf16(L"one omega\ntwo\n", false));
    EXPECT_TRUE(set.SanitizeFile(noBom));
    // Without a mark the text must still be read as UTF-16; otherwise "omega" would not match
    // across its zero bytes.
    EXPECT_EQ(Get(noBom), Utf16(L"one %%%%\ntwo\n", false));

    // An odd last byte of UTF-16 text is kept after the last line.
    const std::wstring odd = Put(L"odd.txt", Utf16(L"x omega") + "Z");
    EXPECT_TRUE(set.SanitizeFile(odd));
    // The odd "Z" after the last whole character stays at the end of the rewritten file.
    EXPECT_EQ(Get(odd), Utf16(L"x %%%%") + "Z");
}

TEST_F(CustomSanitizationTest, FileRewriteAgreesWithLineByLineForAnyExpressionShape) {
    // Files are searched many lines at a time, and lines are skipped by a literal every match
    // must hold; whatever the shape of the expression, the outcome must be that of each line
    // treated alone.
    const std::vector<std::wstring> expressions = {
        L"ab{2}cde",  L"\\x41BC",   L"[\\]x]yz",     L"\\bsecret\\w*", L"a|bcd1",     L"\\d{3}-\\d{2}",
        L"k{3}",      L"^start",    L"end$",         L"(?<!q)uit",      L"\\Aonly",    L"[[:digit:]]{2}zz",
        L"(?i:MiXeD)", L"\\.ext\\b", L"\\x{43}ode1", L"(?-m)^first",   L"(x)\\1yy",   L"tail\\z",
    };
    const std::vector<std::wstring> lines = {
        L"abbcde x",  L"AB at ABC",    L"]yz and xyz", L"the secret_box",  L"bcd1 a",     L"123-45",
        L"kkk",       L"start here",   L"not start",   L"the end",         L"end not",    L"quit uit",
        L"only",      L"x only",       L"12zz",        L"mixed",           L"a.EXT",      L"Code1 code1",
        L"first",     L"xxyy",         L"tail",        L"tail x",          L"",           L"plain line",
    };
    // The expected text comes from Apply on each line alone. The test therefore does not fix what
    // each shape means, for example "\Aonly" or "(?-m)^first"; it only requires that the file
    // rewrite agrees with the line-by-line result.
    for (const std::wstring& expression : expressions) {
        SCOPED_TRACE(WideToUtf8(expression));
        CCustomSanitization set;
        ASSERT_TRUE(set.Load(kCustomSanitizeList, expression));
        std::wstring text, expected;
        for (const std::wstring& line : lines) {
            text += line + L"\r\n";
            expected += set.Apply(line) + L"\r\n";
        }
        // Written as UTF-8 without a mark, with CR LF ends, and decoded back for the comparison.
        const std::wstring path = Put(L"shapes.log", WideToUtf8(text));
        EXPECT_TRUE(set.SanitizeFile(path));
        EXPECT_EQ(Utf8ToWide(Get(path)), expected);
    }
}

TEST_F(CustomSanitizationTest, LeavesProgramsResultXmlTinyAndCleanFilesAlone) {
    // "." matches any character, so any treated file with text would change. Programs, Result.xml
    // and the two-byte file still keep their bytes.
    const CCustomSanitization set = List(L"omega,.");
    const std::string content = "omega omega\n";
    for (const wchar_t* name : {L"tool.exe", L"lib.DLL", L"Result.xml"}) {
        const std::wstring path = Put(name, content);
        EXPECT_TRUE(set.SanitizeFile(path));
        EXPECT_EQ(Get(path), content) << WideToUtf8(name);
    }
    const std::wstring tiny = Put(L"tiny.txt", "ab");
    EXPECT_TRUE(set.SanitizeFile(tiny));
    EXPECT_EQ(Get(tiny), "ab");

    // Nothing matched: the file is not rewritten at all (its time stays).
    const std::wstring clean = Put(L"clean.txt", "\n\n\n");
    FILETIME before{}, after{};
    {
        // Opened with FILE_WRITE_ATTRIBUTES to set the last-write time. The block closes the
        // handle before sanitizing.
        UniqueFile f(::CreateFileW(clean.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(f);
        // A fixed last-write time. Any rewrite would replace it with the current time, and the
        // comparison below would then fail.
        before = {0x10000000, 0x01D00000};
        ASSERT_TRUE(::SetFileTime(f.get(), nullptr, nullptr, &before));
    }
    EXPECT_TRUE(set.SanitizeFile(clean));
    EXPECT_EQ(Get(clean), "\n\n\n");
    {
        UniqueFile f(::CreateFileW(clean.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(::GetFileTime(f.get(), nullptr, nullptr, &after));
    }
    EXPECT_EQ(CompareFileTime(&before, &after), 0);

    // A missing file is a failure, not a silent success.
    EXPECT_FALSE(set.SanitizeFile(m_folder + L"absent.txt"));
}

TEST_F(CustomSanitizationTest, LargeFileAcrossBlocksWhileOpenForArchiving) {
    // Several MiB, so that lines straddle read blocks and the output spills to a temporary file;
    // the file is held open the way the archive writer holds it.
    const CCustomSanitization set = List(L"token-\\d+");
    std::string in, expected;
    // Stops once the text reaches 9u << 20 = 9,437,184 bytes. The filler length n % 97 runs from 0
    // to 96, so line ends fall at shifting offsets across read blocks.
    for (int n = 0; in.size() < (9u << 20); ++n) {
        const std::string filler(n % 97, 'x');
        in += filler + " token-" + std::to_string(n) + " end\r\n";
        expected += filler + " %%%% end\r\n";
    }
    in += "tail token-7";  // no line end at the end
    expected += "tail %%%%";
    const std::wstring path = Put(L"big.log", in);
    // Shares write access, so the sanitizer can rewrite the file while this handle stays open.
    UniqueFile reader(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(set.SanitizeFile(path));
    // Closes the reader before the file is read back.
    reader.reset();
    const std::string out = Get(path);
    EXPECT_EQ(out.size(), expected.size());
    // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(out == expected);
}

}  // namespace

// ---- The result creator with sanitization on ---------------------------------------------------

namespace {

// Entry starts an empty data slot and Data appends to the newest one, so each Data call belongs to
// the Entry before it.
class MemberCollector : public CDecompressCallback {
public:
    bool Entry(const std::wstring& name, uint64_t) override {
        names.push_back(name);
        data.emplace_back();
        return true;
    }
    bool Data(const uint8_t* bytes, size_t count) override {
        data.back().append(reinterpret_cast<const char*>(bytes), count);
        return true;
    }
    // The member whose name ends with `tail`, or "<none>".
    std::string Find(const std::wstring& tail) const {
        // Returns the first member whose name ends with the given text, so tails must be specific
        // enough to pick one member.
        for (size_t n = 0; n < names.size(); ++n) {
            if (names[n].size() >= tail.size() && names[n].compare(names[n].size() - tail.size(), tail.size(), tail) == 0) {
                return data[n];
            }
        }
        return "<none>";
    }
    std::vector<std::wstring> names;
    std::vector<std::string> data;
};

// The archive is first named after this machine name; the tests then check that sanitizing renames
// it.
std::wstring MachineName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(name, &chars);
    return name;
}

class SanitizedResultTest : public CustomSanitizationTest {
protected:
    void SetUp() override {
        CustomSanitizationTest::SetUp();
        ASSERT_TRUE(CreateFolderChain(m_folder + L"data\\"));
        ASSERT_TRUE(CreateFolderChain(m_folder + L"outside\\"));
        m_settings.caseid = L"77";
        // The detection result is enciphered: any byte could look like text.
        ASSERT_TRUE(WriteProtectedText(m_folder + L"detection.xml", L"<VdProducts>omega secret 10.1.2.3</VdProducts>"));
        m_detection = Get(m_folder + L"detection.xml");
    }

    // Builds a result of the files given (name -> content, in the result folder unless the name
    // starts with "outside\") and reads it back.
    bool Build(const std::vector<std::pair<std::wstring, std::string>>& files, MemberCollector& members,
               std::wstring& archivePath) {
        CKYRResultCreator creator;
        creator.SetUpForRun(m_settings);
        creator.SetCaseId(L"77");
        creator.SetResultFolder(m_folder + L"data");
        creator.SetDetectionResultPath(m_folder + L"detection.xml");
        // Both companions point to a folder that does not exist.
        creator.SetCompanionPaths(m_folder + L"none\\Result.xml", m_folder + L"none\\session.ini");
        for (const auto& [name, content] : files) {
            // rfind with position 0 is a starts-with test. Only files outside the result folder
            // are registered explicitly; files under data are not.
            const bool outside = name.rfind(L"outside\\", 0) == 0;
            const std::wstring path = Put(outside ? name : L"data\\" + name, content);
            if (outside) creator.RegisterFile(path, L"Files");
        }
        // Passed by reference. Tests read it back to see the final name: Sanitize_77.tgz after
        // success, unchanged after a refusal.
        archivePath = m_folder + MachineName() + L"_77.tgz";
        // A failed creation returns before extracting or validating, so the caller sees only
        // false.
        if (!creator.CreateResult(archivePath, nullptr)) return false;
        CSimpleTgz reader;
        EXPECT_TRUE(reader.Extract(archivePath, members));
        CKYRValidator validator;
        EXPECT_TRUE(validator.Validate(archivePath)) << WideToUtf8(validator.ErrorText());
        return true;
    }

    GeneralConfig m_settings;
    std::string m_detection;
};

TEST_F(SanitizedResultTest, CustomExpressionsMaskContentsNamesAndFileList) {
    m_settings.customSanitizationOption = kCustomSanitizeList;
    // Two expressions, matched without case, so "OMEGA" in secret2.txt is masked too.
    m_settings.customSanitizationText = L"secret\\w*,omega";
    const std::string program = "MZ omega secret_program\r\n";
    MemberCollector members;
    std::wstring archive;
    ASSERT_TRUE(Build({{L"secret1.txt", "a secret_one\r\n"},
                       {L"secret2.txt", "b OMEGA\r\n"},
                       {L"tool.exe", program},
                       {L"outside\\omega.log", "omega line\n"},
                       {L"outside\\lib.dll", program}},
                      members, archive));
    EXPECT_EQ(FileNameOf(archive), L"Sanitize_77.tgz");

    // Two names masked alike stay two members; extensions survive the mask.
    std::vector<std::string> secrets = {members.Find(L"\\%%%%.txt"), members.Find(L"\\%%%%(1).txt")};
    std::sort(secrets.begin(), secrets.end());
    EXPECT_EQ(secrets, (std::vector<std::string>{"a %%%%\r\n", "b %%%%\r\n"}));
    EXPECT_EQ(members.Find(L"Files\\%%%%.log"), "%%%% line\n");
    EXPECT_EQ(members.Find(L"tool.exe"), program);
    EXPECT_EQ(members.Find(L"Files\\lib.dll"), program);
    // The member matches the enciphered bytes, even though the deciphered text holds "omega".
    EXPECT_EQ(members.Find(L"Result.xml"), m_detection);
    // Files outside the result folder are masked in their copies only.
    EXPECT_EQ(Get(m_folder + L"outside\\omega.log"), "omega line\n");
    EXPECT_EQ(Get(m_folder + L"detection.xml"), m_detection);

    const std::string fileList = members.Find(L"FileList.csv");
    EXPECT_EQ(fileList.find("secret"), std::string::npos) << fileList;
    EXPECT_EQ(fileList.find("omega"), std::string::npos) << fileList;
    // The file list must start with this header line.
    EXPECT_EQ(fileList.rfind("Checksum,ArchivePath,FileName,Size,CreatedTime,ModifiedTime\n", 0), 0u);

    auto metadata = ReadResultMetadata(archive);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->machinename, L"Sanitize");
    EXPECT_EQ(metadata->csanitize, 2);
}

TEST_F(SanitizedResultTest, ExpressionsThatDoNotCompileMakeNoResult) {
    m_settings.customSanitizationOption = kCustomSanitizeList;
    m_settings.customSanitizationText = L"fine,(broken";
    MemberCollector members;
    std::wstring archive;
    EXPECT_FALSE(Build({{L"a.txt", "fine\n"}}, members, archive));
    // After a refused expression the archive path keeps its machine-name form, and no Sanitize
    // archive exists.
    EXPECT_EQ(archive, m_folder + MachineName() + L"_77.tgz");
    EXPECT_FALSE(FileExists(m_folder + L"Sanitize_77.tgz"));
}

TEST_F(SanitizedResultTest, EngineMasksNamesAndFileListConsistently) {
    // An address in a file name and in the file: the member name, its FileList.csv line and the
    // contents all carry the same mask, and the archive validates.
    m_settings.sanitize = 1;
    MemberCollector members;
    std::wstring archive;
    ASSERT_TRUE(Build({{L"outside\\10.77.3.9.txt", "at 10.77.3.9 now\r\n"}, {L"plain.txt", "again 10.77.3.9\r\n"}},
                      members, archive));
    EXPECT_EQ(FileNameOf(archive), L"Sanitize_77.tgz");
    std::wstring masked;
    for (const std::wstring& name : members.names) {
        EXPECT_EQ(name.find(L"10.77.3.9"), std::wstring::npos) << WideToUtf8(name);
        // Names starting "77\Files\" carry the outside file. The 9 characters of that prefix and
        // the 4 of ".txt" are cut off, leaving the masked address.
        if (name.rfind(L"77\\Files\\", 0) == 0) masked = name.substr(9, name.size() - 9 - 4);
    }
    ASSERT_EQ(masked.size(), 9u);
    const std::string mask = WideToUtf8(masked);
    // The same mask must appear in both contents, so names and contents are masked consistently.
    for (const std::wstring& tail : {L"Files\\" + masked + L".txt", std::wstring(L"plain.txt")}) {
        const std::string content = members.Find(tail);
        EXPECT_EQ(content.find("10.77.3.9"), std::string::npos) << content;
        EXPECT_NE(content.find(mask), std::string::npos) << content << " / " << mask;
    }
    const std::string fileList = members.Find(L"FileList.csv");
    EXPECT_EQ(fileList.find("10.77.3.9"), std::string::npos) << fileList;
    auto metadata = ReadResultMetadata(archive);
    ASSERT_TRUE(metadata);
    // With only the built-in sanitization on, csanitize records 0 and sanitize records 1.
    EXPECT_EQ(metadata->csanitize, 0);
    EXPECT_EQ(metadata->sanitize, 1u);
}

}  // namespace
