// Path variables: run preparation, the four reference kinds, the 64-bit forms under WOW64 (with
// the real resolver program), and what a 32-bit machine gets instead.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "base/log.h"
#include "base/work_folders.h"
#include "collect/path_variables.h"
#include "collect/resolver_client.h"
#include "collect/wow64.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

// The win64 tree is built beside this program's win32 tree.
std::wstring BuiltResolverPath() {
    // FolderOf evidently returns the folder with its trailing backslash, so dropping that
    // backslash lets the second FolderOf climb one level. For example, "C:\b\win32\t.exe" gives
    // "C:\b\win32\", then "C:\b\win32", then "C:\b\", and the result is
    // "C:\b\win64\Vd64BitResolver.exe".
    std::wstring folder = FolderOf(ModuleFilePath());
    folder.pop_back();
    return FolderOf(folder) + L"win64\\Vd64BitResolver.exe";
}

// The shell answers for this process's own view, so a 32-bit test process under WOW64 gets the
// (x86) folder. The return code is ignored; on failure the zeroed buffer yields an empty string.
std::wstring OwnProgramFiles() {
    wchar_t buffer[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, buffer);
    return buffer;
}

// Like OwnProgramFiles, the result is an empty string if the call fails, because the buffer starts
// zeroed.
std::wstring OwnWindows() {
    wchar_t buffer[MAX_PATH] = {};
    ::GetWindowsDirectoryW(buffer, MAX_PATH);
    return buffer;
}

// One expansion check: the input text, the expected return of ExpandScriptValue, and the text it
// must leave behind, which on failure is the partly expanded value.
struct ExpandCase {
    const wchar_t* value;
    bool resolved;
    const wchar_t* expected;
};

class PathVariablesTest : public testing::Test {
protected:
    // TOOLDIR is pinned to "C:\T" so expected strings do not depend on where the tests run. The
    // cache is cleared so each test launches or skips the resolver afresh.
    void SetUp() override {
        ASSERT_TRUE(FileExists(BuiltResolverPath())) << "build the win64 tree first";
        SetResolverCommandLine(L"\"" + BuiltResolverPath() + L"\"");
        ClearResolverCache();
        SetPathVariable(L"TOOLDIR", L"C:\\T");
        ::SetEnvironmentVariableW(L"KYR_PV_TEST", L"env-value");
    }
    // Each piece of global state set by SetUp or by a test is reset, so the next test starts from
    // real WOW64 detection and no resolver.
    void TearDown() override {
        OverrideWow64ForTesting(std::nullopt);
        SetResolverCommandLine(L"");
        ClearResolverCache();
        ::SetEnvironmentVariableW(L"KYR_PV_TEST", nullptr);
    }

    // ExpandScriptValue edits its argument in place, so each case works on a copy and then checks
    // both the result flag and the rewritten text.
    static void ExpectExpansions(std::initializer_list<ExpandCase> cases) {
        for (const ExpandCase& c : cases) {
            std::wstring value = c.value;
            EXPECT_EQ(ExpandScriptValue(value), c.resolved) << WideToUtf8(c.value);
            EXPECT_EQ(value, c.expected) << WideToUtf8(c.value);
        }
    }
};

// Values in HKLM\Software\KyrTest\<unique> in both registry views, removed afterwards.
class RegistryFixture : public PathVariablesTest {
protected:
    // The base SetUp runs first so TOOLDIR and KYR_PV_TEST exist for the Chain value. "B" holds
    // different text in each view, so a read shows which view it used.
    void SetUp() override {
        PathVariablesTest::SetUp();
        m_key = L"Software\\KyrTest\\" + NewGuidString();
        ASSERT_TRUE(WriteValue(KEY_WOW64_64KEY, L"B", L"sixty-four"));
        ASSERT_TRUE(WriteValue(KEY_WOW64_32KEY, L"B", L"thirty-two"));
        ASSERT_TRUE(WriteValue(KEY_WOW64_32KEY, L"Chain", L"%KYR_PV_TEST%\\$TOOLDIR$"));
        ASSERT_TRUE(WriteValue(KEY_WOW64_32KEY, L"Empty", L""));
        // Stored without its terminating zero: the read must still end the text.
        UniqueHKey key;
        // WriteValue has already created the key in the 32-bit view, so opening it here cannot
        // fail for lack of the key.
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY, key.put()), 0);
        const wchar_t bare[] = {L'a', L'b', L'c'};
        // sizeof(bare) is 6 bytes, exactly three characters and no terminating zero.
        ASSERT_EQ(::RegSetValueExW(key.get(), L"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(bare), sizeof(bare)), 0);
    }
    // The unique key is deleted in both views before its parent. RegDeleteKeyExW refuses a key
    // that still has subkeys, so the parent goes only if no other run still uses it.
    void TearDown() override {
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), view, 0);
            ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\KyrTest", view, 0);  // only when now empty
        }
        PathVariablesTest::TearDown();
    }
    // The size counts the terminating zero: "abc" is stored as (3+1)*2 = 8 bytes, and the empty
    // text as 2 bytes.
    bool WriteValue(REGSAM view, const wchar_t* name, const std::wstring& text) {
        UniqueHKey key;
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                              key.put(), nullptr) != ERROR_SUCCESS) {
            return false;
        }
        return ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    // The result has the bracket form "[root\Software\KyrTest\<guid>\value]"; the last segment
    // names the value, everything before it the key.
    std::wstring Ref(const wchar_t* root, const wchar_t* value) const {
        return std::wstring(L"[") + root + L"\\" + m_key + L"\\" + value + L"]";
    }

    std::wstring m_key;
};

}  // namespace

// Preparation replaces the TOOLDIR set in SetUp with the program's own folder, and fills the
// 64-bit names through the resolver.
TEST_F(PathVariablesTest, PreparationFillsTheTableUnderWow64) {
    ASSERT_TRUE(RunningUnderWow64()) << "the tests run in a 64-bit prefix";
    ASSERT_TRUE(PreparePathVariables());
    EXPECT_EQ(GetPathVariable(L"PFILES"), OwnProgramFiles());
    EXPECT_EQ(GetPathVariable(L"PFILES"), L"C:\\Program Files (x86)");
    EXPECT_EQ(GetPathVariable(L"64PFILES"), L"C:\\Program Files");
    EXPECT_EQ(GetPathVariable(L"SYSVOL"), OwnWindows());
    ASSERT_TRUE(GetPathVariable(L"64SYSVOL"));
    EXPECT_TRUE(EqualsNoCase(*GetPathVariable(L"64SYSVOL"), OwnWindows()));

    std::wstring program = ModuleFilePath();
    EXPECT_EQ(GetPathVariable(L"TOOLDIR"), program.substr(0, program.rfind(L'\\')));
    EXPECT_EQ(GetPathVariable(L"DATADIR"), WorkingDataFolder());
    EXPECT_TRUE(FolderExists(WorkingDataFolder()));

    // A 64-bit reference puts a single "64" marker in front of the whole expanded text, but after
    // a "~n " time-out prefix. "%64ProgramFiles%" reads the 64-bit side's environment, not this
    // process's.
    ExpectExpansions({
        {L"$64PFILES$\\X", true, L"64C:\\Program Files\\X"},
        {L"$PFILES$\\X", true, L"C:\\Program Files (x86)\\X"},
        {L"~2 $64PFILES$\\X", true, L"~2 64C:\\Program Files\\X"},
        {L"%64ProgramFiles%\\X", true, L"64C:\\Program Files\\X"},
        {L"%ProgramFiles%\\X", true, L"C:\\Program Files (x86)\\X"},
    });
}

// The resolver path points nowhere, so success here shows preparation never launches it when the
// machine is treated as 32-bit.
TEST_F(PathVariablesTest, PreparationOnA32BitMachineAsksNoResolver) {
    OverrideWow64ForTesting(false);
    SetResolverCommandLine(L"\"C:\\no\\such\\folder\\Vd64BitResolver.exe\"");
    ASSERT_TRUE(PreparePathVariables());
    EXPECT_EQ(GetPathVariable(L"64PFILES"), OwnProgramFiles());
    EXPECT_EQ(GetPathVariable(L"64SYSVOL"), OwnWindows());
    // The 64 forms fall back to this process's own folders and environment, and no "64" marker is
    // added.
    ExpectExpansions({
        {L"$64PFILES$\\X", true, (OwnProgramFiles() + L"\\X").c_str()},
        {L"%64KYR_PV_TEST%", true, L"env-value"},
    });
}

// WOW64 stays real here, so the missing resolver makes preparation fail. The 32-bit variables are
// still filled.
TEST_F(PathVariablesTest, FailedResolverLeaves64BitVariablesUnset) {
    SetResolverCommandLine(L"\"C:\\no\\such\\folder\\Vd64BitResolver.exe\"");
    EXPECT_FALSE(PreparePathVariables());
    EXPECT_FALSE(GetPathVariable(L"64PFILES")) << "no 32-bit folder passed off as the 64-bit one";
    EXPECT_TRUE(GetPathVariable(L"PFILES"));
    // The value as far as it was expanded, with the prefix and the 64-bit marker, for the trail.
    ExpectExpansions({
        {L"~3 $64PFILES$\\X", false, L"~3 64$64PFILES$\\X"},
        {L"%64KYR_PV_TEST%", false, L"64%64KYR_PV_TEST%"},
    });
}

// A path variable holding empty text counts as unresolved. "$SELF$" expanding to itself shows the
// output of a kind is not rescanned by that kind.
TEST_F(PathVariablesTest, ExpandsPathVariablesAndEnvironment) {
    SetPathVariable(L"EMPTY", L"");
    SetPathVariable(L"SELF", L"$SELF$");
    ::SetEnvironmentVariableW(L"KYR_PV_CHAIN", L"$TOOLDIR$\\bin");
    ::SetEnvironmentVariableW(L"KYR_PV_WIN6432", L"contains-64");
    // "$TOOLDIR$ %KYR_PV_UNSET%" keeps its $ reference because the environment kind fails before
    // the $ kind runs.
    ExpectExpansions({
        {L"$TOOLDIR$\\tools\\x.exe", true, L"C:\\T\\tools\\x.exe"},
        {L"$TOOLDIR$;$TOOLDIR$", true, L"C:\\T;C:\\T"},
        {L"plain text", true, L"plain text"},
        {L"", true, L""},
        // Doubled delimiters stand for one character; a lone one stays as it is.
        {L"100%% sure", true, L"100% sure"},
        {L"50% off", true, L"50% off"},
        {L"$$5 and $TOOLDIR$", true, L"$5 and C:\\T"},
        {L"%%KYR_PV_TEST%", true, L"%KYR_PV_TEST%"},
        {L"[] {} x", true, L"[ { x"},
        // The time-out prefix keeps its space and stays in front; without a space there is none.
        {L"~5 $TOOLDIR$\\x.exe /q", true, L"~5 C:\\T\\x.exe /q"},
        {L"~$TOOLDIR$", true, L"~C:\\T"},
        {L"%KYR_PV_TEST%\\x", true, L"env-value\\x"},
        // A name that merely contains 64 is an ordinary variable.
        {L"%KYR_PV_WIN6432%", true, L"contains-64"},
        // Text from an earlier kind is scanned by the later kinds, never by its own kind again.
        {L"%KYR_PV_CHAIN%", true, L"C:\\T\\bin"},
        {L"$SELF$", true, L"$SELF$"},
        // Failures stop the expansion where it stands.
        {L"$NO_SUCH_VARIABLE$\\x", false, L"$NO_SUCH_VARIABLE$\\x"},
        {L"$EMPTY$\\x", false, L"$EMPTY$\\x"},
        {L"$TOOLDIR$ %KYR_PV_UNSET%", false, L"$TOOLDIR$ %KYR_PV_UNSET%"},
        {L"%KYR_PV_TEST% $NO_SUCH_VARIABLE$", false, L"env-value $NO_SUCH_VARIABLE$"},
        {L"%64%", false, L"64%64%"},
    });
    ::SetEnvironmentVariableW(L"KYR_PV_CHAIN", nullptr);
    ::SetEnvironmentVariableW(L"KYR_PV_WIN6432", nullptr);
}

TEST_F(PathVariablesTest, ClassIdentifiersAreNoInstallerComponents) {
    EXPECT_TRUE(LoadInstallerComponentQuery());
    ExpectExpansions({
        {L"HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-C000-000000000046}", true,
         L"HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-C000-000000000046}"},
        {L"HKEY_CLASSES_ROOT\\clsid\\{00000000-0000-0000-C000-000000000046}\\InprocServer32", true,
         L"HKEY_CLASSES_ROOT\\clsid\\{00000000-0000-0000-C000-000000000046}\\InprocServer32"},
        // The references after a class identifier are still expanded, and still fail when unknown.
        {L"HKEY_CLASSES_ROOT\\CLSID\\{0}\\$TOOLDIR$", true, L"HKEY_CLASSES_ROOT\\CLSID\\{0}\\C:\\T"},
        {L"HKEY_CLASSES_ROOT\\CLSID\\{0}\\$NO_SUCH_VARIABLE$", false,
         L"HKEY_CLASSES_ROOT\\CLSID\\{0}\\$NO_SUCH_VARIABLE$"},
        // A component that is not installed fails.
        {L"{6A3C1A1E-0B52-4F0C-9D7E-2F64D1E0C0DE}\\bin", false, L"{6A3C1A1E-0B52-4F0C-9D7E-2F64D1E0C0DE}\\bin"},
    });
}

// The test process is 32-bit, so a plain root reads the 32-bit view. The "64"-prefixed root reads
// the 64-bit view and marks the result.
TEST_F(RegistryFixture, ReadsRegistryValuesInTheAskedView) {
    ASSERT_TRUE(RunningUnderWow64());
    // In the "Chain" case, $TOOLDIR$ in the read text is expanded but %KYR_PV_TEST% is not, which
    // places the environment kind before registry reads and the $ kind after them.
    const std::wstring plain = Ref(L"HKEY_LOCAL_MACHINE", L"B");
    const std::wstring wide = Ref(L"64HKEY_LOCAL_MACHINE", L"B");
    ExpectExpansions({
        {plain.c_str(), true, L"thirty-two"},
        {(L"x=" + Ref(L"hkey_local_machine", L"B") + L";").c_str(), true, L"x=thirty-two;"},
        {wide.c_str(), true, L"64sixty-four"},
        {(L"~1 " + wide + L"\\y").c_str(), true, L"~1 64sixty-four\\y"},
        {Ref(L"HKEY_LOCAL_MACHINE", L"Chain").c_str(), true, L"%KYR_PV_TEST%\\C:\\T"},
        {Ref(L"HKEY_LOCAL_MACHINE", L"Bare").c_str(), true, L"abc"},
        {Ref(L"HKEY_LOCAL_MACHINE", L"Empty").c_str(), true, L""},
        // Short root names, unknown roots, missing values and keys, no backslash: all fail.
        {Ref(L"HKLM", L"B").c_str(), false, Ref(L"HKLM", L"B").c_str()},
        {Ref(L"HKEY_NOWHERE", L"B").c_str(), false, Ref(L"HKEY_NOWHERE", L"B").c_str()},
        {Ref(L"HKEY_LOCAL_MACHINE", L"Missing").c_str(), false, Ref(L"HKEY_LOCAL_MACHINE", L"Missing").c_str()},
        {L"[HKEY_LOCAL_MACHINE\\Software\\KyrTest\\No\\Such\\Key]", false,
         L"[HKEY_LOCAL_MACHINE\\Software\\KyrTest\\No\\Such\\Key]"},
        {L"[HKEY_LOCAL_MACHINE]", false, L"[HKEY_LOCAL_MACHINE]"},
    });

    // On a 32-bit machine "64" names the only view there is, and adds no prefix.
    OverrideWow64ForTesting(false);
    // The same 64-bit reference now yields the 32-bit view's text, with no "64" marker.
    ExpectExpansions({{wide.c_str(), true, L"thirty-two"}});
}

// ExpandEntry sets ACTNAME to the entry name before expanding.
TEST_F(PathVariablesTest, EntryNamesItselfAndReportsWhatItCouldNotResolve) {
    SetPathVariable(L"DATADIR", L"C:\\Data\\");
    // The closing $ of DATADIR is used up before the next $ opens ACTNAME, so this "$$" is not a
    // doubled dollar. The trailing backslash set on DATADIR joins the two parts.
    std::wstring value = L"~2 cmd.exe /c ipconfig > \"$DATADIR$$ACTNAME$.txt\"";
    EXPECT_TRUE(ExpandEntry(L"OS_IpConfig", value));
    EXPECT_EQ(value, L"~2 cmd.exe /c ipconfig > \"C:\\Data\\OS_IpConfig.txt\"");
    EXPECT_EQ(GetPathVariable(L"ACTNAME"), L"OS_IpConfig");

    // A fresh GUID folder keeps the activity log apart from other runs.
    const std::wstring folder = TempFolder() + L"kyr-pv-" + NewGuidString() + L"\\";
    ASSERT_TRUE(CreateFolderChain(folder));
    {
        // The trail lives in its own scope and is closed so the log file is complete before it is
        // read.
        ActivityLog trail;
        ASSERT_TRUE(trail.Open(folder));
        value = L"$TOOLDIR$\\$NO_SUCH_VARIABLE$";
        // Both references are of the $ kind, so TOOLDIR is already replaced by "C:\T" when the
        // unknown name stops expansion, and that partial text is logged.
        EXPECT_FALSE(ExpandEntry(L"Other", value, &trail));
        trail.Close();
    }
    auto bytes = ReadWholeFile(folder + L"Activity Log.csv");
    // The folder is deleted before the assertion so a failed read still leaves nothing behind.
    DeleteFolderTree(folder);
    ASSERT_TRUE(bytes);
    std::string text(bytes->begin(), bytes->end());
    // The log is CSV, so the message follows a comma and ends its row with CR LF.
    EXPECT_NE(text.find(",Unable to resolve : C:\\T\\$NO_SUCH_VARIABLE$\r\n"), std::string::npos) << text;
}
