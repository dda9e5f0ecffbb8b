/*
 * Tests how script conditions are judged against the operating system, the registry and the file
 * system. A ScriptCondition names a type, an operator and a value, plus registry or path fields,
 * and EvaluateCondition says whether it holds. The two-argument form takes OsInfo facts built by
 * Facts, so operating-system rules can be checked for any version. The one-argument form works on
 * the machine running the tests. The registry and file fixtures each create their own uniquely
 * named key or folder and remove it afterwards. The last test loads the demo case's XML scripts
 * and checks their conditions, nested ones included, on this machine.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <iterator>
#include <string>
#include <vector>

#include "collect/conditions.h"
#include "collect/os_info.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

// Only type, operation and value are set; the path and registry fields stay empty.
ScriptCondition Condition(const std::wstring& type, const std::wstring& operation, const std::wstring& value = L"") {
    ScriptCondition c;
    c.type = type;
    c.operation = operation;
    c.value = value;
    return c;
}

ScriptCondition RegCondition(const std::wstring& operation, const std::wstring& key, const std::wstring& valueName = L"",
                             const std::wstring& regValue = L"") {
    ScriptCondition c = Condition(L"Reg", operation);
    c.RegKey = key;
    c.RegValueName = valueName;
    c.RegValue = regValue;
    return c;
}

// Kernel and type are fixed to an NT workstation. The OS name comes from the same table the code
// under test uses, so only version, build and service pack differ between facts.
OsInfo Facts(uint32_t major, uint32_t minor, uint32_t build, const wchar_t* servicePack = L"") {
    OsInfo facts;
    facts.majorVersion = major;
    facts.minorVersion = minor;
    facts.buildNumber = build;
    facts.servicePack = servicePack;
    facts.kernel = L"WINNT";
    facts.osName = OsNameFor(true, major, minor);
    facts.osType = L"WORKSTATION";
    return facts;
}

bool RunningUnderWow64() {
    BOOL wow64 = FALSE;
    // True only for a 32-bit process on 64-bit Windows; a failed call counts as false.
    return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

std::wstring ReadFileText(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return {};
    // A first byte of 0xEF is taken as the start of a UTF-8 byte-order mark, and three bytes are
    // skipped.
    size_t skip = bytes->size() >= 3 && (*bytes)[0] == 0xEF ? 3 : 0;
    return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes->data()) + skip, bytes->size() - skip));
}

// A key of the test's own under HKEY_CURRENT_USER\Software, removed with everything below it.
class RegistryConditions : public testing::Test {
protected:
    void SetUp() override {
        // A new GUID each run keeps tests apart and keeps a key left by an earlier run from being
        // reused.
        m_subkey = L"Software\\KyrTest-" + NewGuidString();
        m_path = L"HKEY_CURRENT_USER\\" + m_subkey;
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, m_subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // 0xFFFFFFFF lets the test compare one full DWORD with both -1 and its unsigned text.
        DWORD two = 2, all = 0xFFFFFFFF;
        const BYTE binary[] = {2, 0, 0, 0};
        // The literal adds its own terminator, so the data is "2", an empty string and a final
        // null, six bytes in all.
        const wchar_t multi[] = L"2\0";
        SetValue(key, L"Start", REG_DWORD, &two, sizeof(two));
        SetValue(key, L"All", REG_DWORD, &all, sizeof(all));
        // Sizes count the terminating null, except for Unterminated. It stores three characters
        // with no null, to show that such a string is still read as Abc.
        SetValue(key, L"StartText", REG_SZ, L"2", 2 * sizeof(wchar_t));
        SetValue(key, L"State", REG_SZ, L"Running", 8 * sizeof(wchar_t));
        SetValue(key, L"Unterminated", REG_SZ, L"Abc", 3 * sizeof(wchar_t));
        SetValue(key, L"Expand", REG_EXPAND_SZ, L"%Path%", 7 * sizeof(wchar_t));
        SetValue(key, L"Multi", REG_MULTI_SZ, multi, sizeof(multi));
        // These four bytes spell the DWORD 2 but are stored as binary, so the test can show that a
        // binary value does not match "2".
        SetValue(key, L"Binary", REG_BINARY, binary, sizeof(binary));
        ::RegCloseKey(key);
    }
    void TearDown() override {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, m_subkey.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, m_subkey.c_str());
    }

    // ASSERT_EQ in a void helper ends only the helper on failure, so SetUp goes on to the next
    // value.
    static void SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t bytes) {
        ASSERT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)), ERROR_SUCCESS);
    }

    std::wstring m_subkey;
    std::wstring m_path;
};

class FileConditions : public testing::Test {
protected:
    void SetUp() override {
        m_folder = TempFolder() + L"kyr-conditions-test-" + NewGuidString();
        // Creating sub also creates the folder above it, so one call makes both.
        ASSERT_TRUE(CreateFolderChain(m_folder + L"\\sub"));
        // a.txt holds one byte; only its existence matters to the conditions.
        ASSERT_TRUE(WriteWholeFile(m_folder + L"\\a.txt", "a", 1));
    }
    void TearDown() override { DeleteFolderTree(m_folder); }
    std::wstring m_folder;
};

}  // namespace

TEST(OperatingSystem, DetectsTheFactsOfThisMachine) {
    // Detection runs first so that OperatingSystemFacts reflects this machine.
    ASSERT_TRUE(DetectOperatingSystem());
    OsInfo facts = OperatingSystemFacts();
    // The Wine prefix reports Windows 7 SP1 workstation.
    EXPECT_EQ(facts.majorVersion, 6u);
    EXPECT_EQ(facts.minorVersion, 1u);
    EXPECT_EQ(facts.buildNumber, 7601u);
    EXPECT_EQ(facts.servicePack, L"Service Pack 1");
    EXPECT_EQ(facts.kernel, L"WINNT");
    // NT 6.1 maps to WINXP, since the name table gives WINXP to every NT version from 5.1 up.
    EXPECT_EQ(facts.osName, L"WINXP");
    EXPECT_EQ(facts.osType, L"WORKSTATION");
    EXPECT_NE(InstallerLocateComponent(), nullptr);
}

TEST(OperatingSystem, NameAndTypeTables) {
    struct NameCase {
        bool nt;
        uint32_t major, minor;
        const wchar_t* name;
    } names[] = {
        {true, 3, 51, L"WINNT351"}, {true, 3, 50, L""},      {true, 2, 0, L""},       {true, 4, 0, L"WINNT4"},
        {true, 4, 90, L"WINNT4"},   {true, 5, 0, L"WIN2K"},  {true, 5, 1, L"WINXP"},  {true, 5, 2, L"WINXP"},
        {true, 6, 1, L"WINXP"},     {true, 10, 0, L"WINXP"}, {false, 4, 0, L"WIN95"}, {false, 4, 9, L"WIN95"},
        {false, 4, 10, L"WIN98"},   {false, 4, 89, L"WIN98"}, {false, 4, 90, L"WINME"}, {false, 5, 0, L"WINME"},
        {false, 3, 95, L""},
    };
    // The NT table knows 3.51 and nothing else below 4. Non-NT 4.x splits at minors 10 and 90 into
    // 95, 98 and ME, and non-NT 5.0 is also ME. An unknown version gives an empty name.
    for (const NameCase& c : names) {
        EXPECT_EQ(OsNameFor(c.nt, c.major, c.minor), c.name) << c.nt << " " << c.major << "." << c.minor;
    }
    // Product types map to SERVER and ADVANCEDSERVER; anything else, the empty string included, is
    // a workstation.
    EXPECT_EQ(OsTypeForProductType(L"ServerNT"), L"SERVER");
    EXPECT_EQ(OsTypeForProductType(L"LANMANNT"), L"ADVANCEDSERVER");
    EXPECT_EQ(OsTypeForProductType(L"WinNT"), L"WORKSTATION");
    EXPECT_EQ(OsTypeForProductType(L""), L"WORKSTATION");
}

TEST(Conditions, OperatingSystemTestsAgainstFacts) {
    const OsInfo win2k = Facts(5, 0, 2195, L"Service Pack 4");
    const OsInfo xp = Facts(5, 1, 2600, L"Service Pack 3");
    const OsInfo win7 = Facts(6, 1, 7601, L"Service Pack 1");
    OsInfo server = win7;
    server.osType = L"ADVANCEDSERVER";
    struct Case {
        const OsInfo* facts;
        const wchar_t* type;
        const wchar_t* operation;
        const wchar_t* value;
        bool holds;
    } cases[] = {
        // Types and operators are read without regard to case; unknown ones never hold.
        {&win7, L"OS", L"IS", L"WINXP", false},
        {&win7, L"", L"IS", L"", false},
        {&win7, L"kernel", L"is", L"winnt", true},
        {&win7, L"Kernel", L"ISNOT", L"WINNT", false},
        {&win7, L"Kernel", L"ISNOT", L"WIN9X", true},
        {&win7, L"Kernel", L"ISHIGHERTHAN", L"A", false},
        {&win7, L"Kernel", L"EQUALS", L"WINNT", false},
        {&win7, L"OSname", L"IS", L"winxp", true},
        {&win2k, L"OSname", L"IS", L"WIN2K", true},
        {&win7, L"SPack", L"IS", L"service pack 1", true},
        {&xp, L"SPack", L"ISNOT", L"Service Pack 1", true},
        {&win7, L"OSType", L"IS", L"WORKSTATION", true},
        {&server, L"OSType", L"ISNOT", L"workstation", true},
        {&server, L"OSType", L"IS", L"ADVANCEDSERVER", true},
        // Build numbers compare as signed numbers.
        {&xp, L"Build", L"ISHIGHEROREQUALTO", L"2600", true},
        {&xp, L"Build", L"ISHIGHERTHAN", L"2600", false},
        {&xp, L"Build", L"ISLOWEROREQUALTO", L"2600", true},
        {&win7, L"Build", L"ISLOWERTHAN", L"7600", false},
        {&win7, L"Build", L"IS", L"7601", true},
        {&win7, L"Build", L"ISNOT", L"7601", false},
        {&win7, L"Build", L"ISHIGHERTHAN", L"-1", true},
        {&win7, L"Build", L"EQUALS", L"7601", false},
        {&win7, L"Version", L"", L"6.1", false},
    };
    // Build -1 makes ISHIGHERTHAN hold on 7601 because builds compare signed, unlike versions. The
    // OS type and the EQUALS and empty operators are unknown, so those rows never hold.
    for (const Case& c : cases) {
        EXPECT_EQ(EvaluateCondition(Condition(c.type, c.operation, c.value), *c.facts), c.holds)
            << WideToUtf8(c.type) << " " << WideToUtf8(c.operation) << " " << WideToUtf8(c.value) << " on "
            << c.facts->majorVersion << "." << c.facts->minorVersion << "." << c.facts->buildNumber;
    }
}

TEST(Conditions, VersionAppliesTheOperatorToMajorAndMinorEachOnItsOwn) {
    // The operator must hold for the major numbers; the minor numbers must then meet it too or be
    // equal. The version is never compared as a whole. Columns: the machine's version; '+' holds, '-' does not.
    const uint32_t versions[][2] = {{4, 0}, {4, 10}, {5, 0}, {5, 1}, {5, 2}, {6, 0}, {6, 1}, {6, 2}, {10, 0}};
    // Each holds string has one character per entry of versions, in the same order, and is read by
    // the column index.
    const struct {
        const wchar_t* operation;
        const char* holds;  // one character per column
    } against51[] = {
        {L"IS", "---+-----"},
        {L"ISNOT", "++---++++"},              // 5.2 keeps the major 5; 6.1 differs in its major
        {L"ISHIGHERTHAN", "------++-"},       // 6.0: 6 is higher than 5, but 0 is not higher than 1
        {L"ISLOWERTHAN", "+--------"},
        {L"ISHIGHEROREQUALTO", "---++-++-"},  // 10.0: 0 is lower than 1
        {L"ISLOWEROREQUALTO", "+-++-----"},
    };
    for (const auto& row : against51) {
        for (size_t i = 0; i < std::size(versions); ++i) {
            // Only major and minor matter here, so every fact uses the same build.
            const OsInfo facts = Facts(versions[i][0], versions[i][1], 7601);
            // Example: ISHIGHERTHAN 5.1 on 5.2 fails because major 5 is not higher than 5,
            // although 5.2 is higher as a whole. ISLOWERTHAN on 4.10 fails because 4 < 5 holds but
            // minor 10 is neither lower than 1 nor equal to it.
            EXPECT_EQ(EvaluateCondition(Condition(L"Version", row.operation, L"5.1"), facts), row.holds[i] == '+')
                << WideToUtf8(row.operation) << " 5.1 on " << versions[i][0] << "." << versions[i][1];
        }
    }

    const struct {
        uint32_t major, minor;
        const wchar_t* operation;
        const wchar_t* value;
        bool holds;
    } cases[] = {
        // Without a dot the minor operand is 0: "IS 5" holds on 5.0 only.
        {5, 0, L"IS", L"5", true},
        {5, 1, L"IS", L"5", false},
        {6, 0, L"IS", L"5", false},
        {6, 1, L"ISHIGHEROREQUALTO", L"6", true},
        {10, 0, L"ISHIGHEROREQUALTO", L"6", true},
        {6, 1, L"ISHIGHERTHAN", L"5", true},
        {6, 0, L"ISHIGHERTHAN", L"5", true},  // equal minors pass
        // Only the number right after the first dot is the minor operand.
        {6, 1, L"IS", L"6.1.7601", true},
        {6, 1, L"ISHIGHERTHAN", L"6.0.9999", false},
        // The numbers compare unsigned: -1 is the largest there is.
        {6, 1, L"ISHIGHERTHAN", L"-1", false},
        {6, 1, L"ISLOWERTHAN", L"-1.-1", true},
        {6, 1, L"isnot", L"5.0", true},
        {6, 1, L"EQUALS", L"6.1", false},
    };
    // With 6.1.7601 only 6 and 1 are read. With -1 the major wraps to the largest unsigned value,
    // so 6 > it fails. With -1.-1 both parts wrap, so 6 < max and 1 < max both hold.
    for (const auto& c : cases) {
        EXPECT_EQ(EvaluateCondition(Condition(L"Version", c.operation, c.value), Facts(c.major, c.minor, 7601)), c.holds)
            << WideToUtf8(c.operation) << " " << WideToUtf8(c.value) << " on " << c.major << "." << c.minor;
    }
}

// The one-argument form uses the facts detected for this machine, so these match the Windows 7 SP1
// values checked above.
TEST(Conditions, HoldOnTheDetectedFacts) {
    for (const ScriptCondition& c : {Condition(L"Version", L"IS", L"6.1"), Condition(L"Build", L"IS", L"7601"),
                                     Condition(L"SPack", L"IS", L"Service Pack 1"), Condition(L"Kernel", L"IS", L"WINNT"),
                                     Condition(L"OSname", L"IS", L"WINXP"), Condition(L"OSType", L"IS", L"WORKSTATION")}) {
        EXPECT_TRUE(EvaluateCondition(c)) << WideToUtf8(c.type);
    }
    // On 6.1, ISLOWERTHAN 6.1 fails at the majors, since 6 is not lower than 6.
    EXPECT_FALSE(EvaluateCondition(Condition(L"Version", L"ISLOWERTHAN", L"6.1")));
}

TEST_F(RegistryConditions, KeysAndValues) {
    struct Case {
        std::wstring key, valueName, regValue, operation;
        bool holds;
    } cases[] = {
        {m_path, L"", L"", L"IS", true},
        {m_path, L"", L"", L"ISNOT", false},
        {m_path + L"\\Missing", L"", L"", L"IS", false},
        {m_path + L"\\Missing", L"", L"", L"ISNOT", true},
        {m_path + L"\\Missing", L"", L"", L"ISHIGHERTHAN", true},  // any operator but IS asks for absence
        {m_path, L"Start", L"", L"IS", true},
        {m_path, L"Missing", L"", L"IS", false},
        {m_path, L"Start", L"2", L"IS", true},
        {m_path, L"Start", L"3", L"IS", false},
        {m_path, L"Start", L"3", L"ISNOT", true},
        {m_path, L"Start", L"2", L"ISNOT", false},
        {m_path, L"All", L"-1", L"IS", true},
        {m_path, L"All", L"4294967295", L"IS", true},
        {m_path, L"StartText", L"2", L"IS", true},
        {m_path, L"State", L"running", L"IS", true},
        {m_path, L"State", L"Run", L"IS", false},
        {m_path, L"Unterminated", L"abc", L"IS", true},
        {m_path, L"Expand", L"%path%", L"IS", true},
        {m_path, L"Multi", L"2", L"IS", false},
        {m_path, L"Binary", L"2", L"IS", false},
        // Roots: the six long names in any case, "64" in front; no short forms, no bare root.
        {L"hkey_current_user\\" + m_subkey, L"Start", L"2", L"IS", true},
        {L"64HKEY_CURRENT_USER\\" + m_subkey, L"Start", L"2", L"IS", true},
        {L"HKCU\\" + m_subkey, L"", L"", L"IS", false},
        {L"HKCU\\" + m_subkey, L"", L"", L"ISNOT", true},
        {L"HKEY_CURRENT_USER", L"", L"", L"IS", false},
        {L"", L"", L"", L"IS", false},
    };
    // A key alone tests existence, and a value name with no value tests that value's existence. A
    // DWORD matches a number given as signed or unsigned text. REG_SZ and REG_EXPAND_SZ match the
    // whole text regardless of case and without expanding variables. Multi-string and binary
    // values never match. An unrecognised root such as HKCU, or a bare root, reads as absent, so
    // IS fails and ISNOT holds.
    for (const Case& c : cases) {
        EXPECT_EQ(EvaluateCondition(RegCondition(c.operation, c.key, c.valueName, c.regValue)), c.holds)
            << WideToUtf8(c.key) << " " << WideToUtf8(c.valueName) << "=" << WideToUtf8(c.regValue) << " "
            << WideToUtf8(c.operation);
    }
}

TEST(Conditions, RegistryRootWith64ReadsThe64BitView) {
    // Under WOW64 the process reads the 32-bit view by default, which is what lets the two roots
    // give different answers.
    if (!RunningUnderWow64()) GTEST_SKIP() << "needs a 64-bit system";
    // A key that only the 64-bit view of HKEY_LOCAL_MACHINE\SOFTWARE has.
    std::wstring subkey = L"SOFTWARE\\KyrTest-" + NewGuidString();
    HKEY key = nullptr;
    // KEY_WOW64_64KEY creates the key in the 64-bit view. Without write access to
    // HKEY_LOCAL_MACHINE the test is skipped instead of failing.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                          &key, nullptr) != ERROR_SUCCESS) {
        GTEST_SKIP() << "cannot create a key under HKEY_LOCAL_MACHINE";
    }
    ::RegCloseKey(key);
    // Both results are taken before the delete, so the key is removed before any expectation is
    // reported.
    bool in64 = EvaluateCondition(RegCondition(L"IS", L"64HKEY_LOCAL_MACHINE\\" + subkey));
    bool in32 = EvaluateCondition(RegCondition(L"IS", L"HKEY_LOCAL_MACHINE\\" + subkey));
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), KEY_WOW64_64KEY, 0);
    EXPECT_TRUE(in64);
    EXPECT_FALSE(in32);
}

TEST_F(FileConditions, FilesAndFolders) {
    auto file = [](const std::wstring& operation, const std::wstring& path) {
        ScriptCondition c = Condition(L"File", operation);
        c.File = path;
        return EvaluateCondition(c);
    };
    auto folder = [](const std::wstring& operation, const std::wstring& path) {
        ScriptCondition c = Condition(L"folder", operation);
        c.Folder = path;
        return EvaluateCondition(c);
    };
    const std::wstring& f = m_folder;
    // The existence test matches files and folders, with wildcards.
    EXPECT_TRUE(file(L"IS", f + L"\\a.txt"));
    EXPECT_TRUE(file(L"IS", f + L"\\sub"));
    EXPECT_TRUE(file(L"IS", f + L"\\*.txt"));
    EXPECT_TRUE(file(L"IS", L"C:\\Windows"));
    EXPECT_FALSE(file(L"IS", f + L"\\*.none"));
    EXPECT_FALSE(file(L"IS", L""));
    EXPECT_FALSE(file(L"ISNOT", f + L"\\a.txt"));
    EXPECT_TRUE(file(L"ISNOT", f + L"\\b.txt"));
    // ISLOWERTHAN behaves like ISNOT here: the missing file makes it hold.
    EXPECT_TRUE(file(L"ISLOWERTHAN", f + L"\\b.txt"));
    // The folder test wants the first match to be a folder.
    EXPECT_TRUE(folder(L"IS", f + L"\\sub"));
    EXPECT_TRUE(folder(L"IS", L"C:\\Windows"));
    // The wildcard su* first matches the folder sub, so the folder test holds.
    EXPECT_TRUE(folder(L"IS", f + L"\\su*"));
    // A file as the first match fails IS and, in the next line, satisfies ISNOT.
    EXPECT_FALSE(folder(L"IS", f + L"\\a.txt"));
    EXPECT_TRUE(folder(L"ISNOT", f + L"\\a.txt"));
    EXPECT_TRUE(folder(L"ISNOT", f + L"\\missing"));
    EXPECT_FALSE(folder(L"ISNOT", f + L"\\sub"));
}

TEST(Conditions, DemoCaseConditionsOnThisMachine) {
    // The common script of the demo case on a 64-bit Windows 7 SP1 workstation.
    std::wstring folder = Utf8ToWide(KYR_SOURCE_DIR) + L"\\cases\\demo\\";
    CKyrScript common;
    // ReadFileText drops a UTF-8 byte-order mark before the XML is parsed.
    ASSERT_TRUE(common.LoadFromXml(ReadFileText(folder + L"CommonProductScript.xml")));
    ASSERT_EQ(common.conditions.size(), 6u);
    // c holds pointers to the top-level conditions, and nested ones are reached through each
    // condition's own conditions list. c[4] is not checked here.
    const auto& c = common.conditions;
    EXPECT_TRUE(EvaluateCondition(*c[0]));                   // Version >= 6
    EXPECT_FALSE(EvaluateCondition(*c[0]->conditions[0]));   //   Build > 9600
    EXPECT_FALSE(EvaluateCondition(*c[1]));                  // Version <= 5.2
    EXPECT_TRUE(EvaluateCondition(*c[2]));                   // Version 6.1
    EXPECT_TRUE(EvaluateCondition(*c[2]->conditions[0]));    //   Service Pack 1
    // This expectation ties the key's presence in the 64-bit view to WOW64, which fits a 32-bit
    // test process.
    EXPECT_EQ(EvaluateCondition(*c[3]), RunningUnderWow64()); // 64HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node
    EXPECT_TRUE(EvaluateCondition(*c[5]));                   // Kernel WINNT
    EXPECT_FALSE(EvaluateCondition(*c[5]->conditions[0]));   //   not a workstation

    CKyrScript gateway;
    ASSERT_TRUE(gateway.LoadFromXml(ReadFileText(folder + L"Web Gateway.xml")));
    ASSERT_EQ(gateway.conditions.size(), 2u);
    EXPECT_FALSE(EvaluateCondition(*gateway.conditions[0]));  // product folder absent
    EXPECT_TRUE(EvaluateCondition(*gateway.conditions[1]));   // Build <= 7601
}
