/*
 * Checks the detection helpers against real registry values, files and system facts, mostly as
 * tables that pair one call with its expected code and text. Registry reads are driven by
 * operation masks over values planted under a per-test key. File checks run against a temporary
 * folder marked read-only. Item evaluation runs on small XML items whose osbit, type and ostype
 * decide whether a value comes out. The last test calls CVdUtility operations by name through
 * DispatchDriver and compares both results and the error messages thrown.
 */
#include <gtest/gtest.h>

#include <shlobj.h>

#include <string>

#include "products/vd_utility.h"
#include "test_registry.h"
#include "win/fs.h"
#include "win/script_host.h"
#include "win/text.h"
#include "win/xml.h"

using namespace kyr;
using kyr::test::PlantedKeys;

namespace {

// One ReadText call holds the root name, the key below the planted base, the value name, the start
// and end markers used by the marker masks, and the mask. It then holds the expected HRESULT and
// text; a null text checks only the HRESULT.
struct ReadCase {
    const wchar_t* root;
    const wchar_t* sub;  // under the planted base; nullptr: an empty key path
    const wchar_t* value;
    const wchar_t* start;
    const wchar_t* end;
    unsigned mask;
    HRESULT hr;
    const wchar_t* text;
};

// The first item element of a one-item document.
XmlNode ItemOf(XmlDocument& doc, const std::wstring& xml) {
    EXPECT_TRUE(doc.LoadXml(xml)) << xml;
    return doc.SelectNode(L"//Item");
}

}  // namespace

// The table reads as a key to the masks. 0x01 gives the value's data lower-cased, 0x02 the key
// path and 0x04 the value's name if it exists. 0x08 gives the text between the start and end
// markers, 0x20 the start marker if the data contains it, and 0x40 the suffixes of value names
// that begin with the start marker, joined by commas. Adding 0x10 to 0x01 gives the same data as
// 8-bit text.
TEST(RegProcessor, OperationMasksMarkersAndLimits) {
    PlantedKeys keys(L"reg");
    ASSERT_TRUE(keys.SetText(HKEY_CURRENT_USER, 0, L"P", L"InstallDir", L"C:\\Program Files\\Vardex\\EP\\"));
    // The DWORD 0x0A070000 must come back as lower-case hex without leading zeros, "a070000".
    ASSERT_TRUE(keys.SetNumber(HKEY_CURRENT_USER, 0, L"P", L"VersionNumber", 0x0A070000));
    ASSERT_TRUE(keys.SetText(HKEY_CURRENT_USER, 0, L"P", L"Home", L"%SystemRoot%\\x", REG_EXPAND_SZ));
    ASSERT_TRUE(keys.SetText(HKEY_CURRENT_USER, 0, L"P", L"ProductInfo", L"Name=GW;Version=7.4.2;Mode=Proxy"));
    // Large must fail and Fits must succeed, which places ReadText's size limit somewhere from
    // 2,048 bytes up to below 3,000.
    ASSERT_TRUE(keys.SetText(HKEY_CURRENT_USER, 0, L"P", L"Large", std::wstring(1499, L'x')));  // 3,000 bytes
    ASSERT_TRUE(keys.SetText(HKEY_CURRENT_USER, 0, L"P", L"Fits", std::wstring(1023, L'y')));   // 2,048 bytes
    ASSERT_TRUE(keys.SetText(HKEY_CURRENT_USER, 0, L"P\\Patches", L"Hotfix_101", L""));
    ASSERT_TRUE(keys.SetText(HKEY_CURRENT_USER, 0, L"P\\Patches", L"HOTFIX_7", L""));
    ASSERT_TRUE(keys.SetText(HKEY_CURRENT_USER, 0, L"P\\Patches", L"Other", L""));
    // The REG_EXPAND_SZ value is expected expanded with this machine's SystemRoot and lower-cased
    // as ReadText returns it, so the expectation is built the same way.
    wchar_t windows[MAX_PATH] = {};
    ::GetEnvironmentVariableW(L"SystemRoot", windows, MAX_PATH);
    std::wstring home = std::wstring(windows) + L"\\x";
    for (auto& c : home) c = static_cast<wchar_t>(::towlower(c));

    // Worked through: ProductInfo holds "Name=GW;Version=7.4.2;Mode=Proxy". Start "VERSION="
    // matches "Version=" regardless of case, and the text up to the next ";" is "7.4.2". Under
    // P\Patches the names Hotfix_101 and HOTFIX_7 begin with "hotfix_" once lower-cased, giving
    // "101,7", while Other is left out. A missing value or key gives E_FAIL, a marker or name not
    // found gives S_FALSE with "not found", and a bad root or empty path gives E_INVALIDARG.
    const ReadCase cases[] = {
        {L"HKCU", L"P", L"InstallDir", L"", L"", 0x01, S_OK, L"c:\\program files\\vardex\\ep\\"},  // lower-cased
        {L"HKCU", L"P", L"VersionNumber", L"", L"", 0x01, S_OK, L"a070000"},
        {L"HKCU", L"P", L"Home", L"", L"", 0x01, S_OK, home.c_str()},
        {L"HKCU", L"P", L"InstallDir", L"", L"", 0x11, S_OK, L"c:\\program files\\vardex\\ep\\"},  // as 8-bit text
        {L"HKCU", L"P", L"Large", L"", L"", 0x01, E_FAIL, L""},
        {L"HKCU", L"P", L"Fits", L"", L"", 0x01, S_OK, nullptr},
        {L"HKCU", L"P", L"Missing", L"", L"", 0x01, E_FAIL, L""},
        {L"HKCU", L"P", L"ProductInfo", L"VERSION=", L";", 0x09, S_OK, L"7.4.2"},
        {L"HKCU", L"P", L"ProductInfo", L"build=", L";", 0x09, S_FALSE, L"not found"},
        {L"HKCU", L"P", L"ProductInfo", L"mode=", L";", 0x09, S_OK, L"proxy"},  // end marker missing after it
        {L"HKCU", L"P", L"ProductInfo", L"Proxy", L"", 0x21, S_OK, L"proxy"},
        {L"HKCU", L"P", L"ProductInfo", L"Bridge", L"", 0x21, S_FALSE, L"not found"},
        {L"HKCU", L"P\\Patches", L"", L"hotfix_", L"", 0x40, S_OK, L"101,7"},
        {L"HKCU", L"P", L"", L"", L"", 0x02, S_OK, nullptr},  // the key path itself
        {L"HKCU", L"P", L"InstallDir", L"", L"", 0x04, S_OK, L"installdir"},
        {L"HKCU", L"P", L"Missing", L"", L"", 0x04, S_FALSE, L"not found"},
        {L"HKCU", L"Absent", L"InstallDir", L"", L"", 0x01, E_FAIL, L""},
        {L"HKCU", nullptr, L"InstallDir", L"", L"", 0x01, E_INVALIDARG, L""},
        {L"HKXX", L"P", L"InstallDir", L"", L"", 0x01, E_INVALIDARG, L""},
    };
    for (const auto& c : cases) {
        std::wstring path = c.sub ? keys.Base() + L"\\" + c.sub : L"";
        std::wstring text;
        HRESULT hr = CRegProcessor::ReadText(c.root, path, c.value, c.start, c.end, c.mask, 0, text);
        EXPECT_EQ(hr, c.hr) << c.value << L" mask " << c.mask;
        if (c.text) {
            EXPECT_EQ(text, c.text) << c.value << L" mask " << c.mask;
        }
    }
    // The mask 0x02 read is checked outside the table because its text, the lower-cased full key
    // path, depends on the planted base known only at run time.
    std::wstring text;
    EXPECT_EQ(CRegProcessor::ReadText(L"HKCU", keys.Base() + L"\\P", L"", L"", L"", 0x02, 0, text), S_OK);
    EXPECT_EQ(text, ToLower(keys.Base() + L"\\P"));

    // Through the interface: BSTRs in and out, the same codes.
    CRegProcessor provider;
    UniqueBstr root(L"HKCU"), key(keys.Base() + L"\\P"), value(L"VersionNumber"), none(L""), result;
    EXPECT_EQ(provider.Read(root.get(), key.get(), value.get(), none.get(), none.get(), 1, 0, result.put()), S_OK);
    EXPECT_EQ(result.str(), L"a070000");
}

// The folder carries the read-only mark during the checks, so IsFolder and IsFile must judge it
// with more than FILE_ATTRIBUTE_DIRECTORY set.
TEST(FileProcessor, FilesFoldersAndVersions) {
    std::wstring folder = TempFolder() + L"kyr-fileproc-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(CreateFolderChain(folder));
    ::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
    std::wstring file = folder + L"\\plain.txt";
    ::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_TRUE(WriteWholeFile(file, "x", 1));
    ::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);

    EXPECT_TRUE(CFileProcessor::IsFolder(folder));
    EXPECT_FALSE(CFileProcessor::IsFile(folder));  // a read-only folder is still a folder
    EXPECT_TRUE(CFileProcessor::IsFile(file));
    EXPECT_FALSE(CFileProcessor::IsFolder(file));
    EXPECT_FALSE(CFileProcessor::IsFile(folder + L"\\missing"));
    // A plain text file has no version resource, so VersionOf gives an empty string rather than
    // failing.
    EXPECT_EQ(CFileProcessor::VersionOf(file), L"");
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    std::wstring version = CFileProcessor::VersionOf(std::wstring(system) + L"\\kernel32.dll");
    // A system DLL's version comes as four dot-separated numbers, hence exactly three dots; the
    // numbers themselves depend on the system.
    EXPECT_EQ(std::count(version.begin(), version.end(), L'.'), 3) << version;

    ::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    ::DeleteFileW(file.c_str());
    ::RemoveDirectoryW(folder.c_str());
}

// System facts are compared with what this process can ask Windows for directly; only the OS name
// is fixed by the test environment.
TEST(VdUtility, SystemFactsAndVersionComparison) {
    CVdUtility utility;
    UniqueBstr text;
    ASSERT_EQ(utility.GetOSName(text.put()), S_OK);
    EXPECT_EQ(text.str(), L"Windows7_SP1");  // what the Wine prefix reports
    ASSERT_EQ(utility.GetOSBitness(text.put()), S_OK);
    EXPECT_EQ(text.str(), CVdUtility::Windows64() ? L"64" : L"32");
    ASSERT_EQ(utility.GetSystemLanguage(text.put()), S_OK);
    wchar_t expected[8];
    // The language is the system LANGID as four lower-case hex digits with leading zeros; for
    // example, 0x0409 gives "0409".
    swprintf(expected, 8, L"%.4x", static_cast<unsigned>(::GetSystemDefaultLangID()));
    EXPECT_EQ(text.str(), expected);
    EXPECT_EQ(text.str().size(), 4u);

    struct {
        const wchar_t *a, *b;
        LONG expected;
    } versions[] = {{L"8.5.0", L"8.5.0", 8}, {L"9.0", L"8.7", 0}, {L"8.0", L"9.0", 2}, {L"8.6", L"8.7", 4}};
    // The table's codes run as follows: 8 when the versions are equal, 0 when the first is higher,
    // 2 when the first is lower in the major part, and 4 when it is lower only in the minor part.
    for (const auto& v : versions) {
        UniqueBstr a(v.a), b(v.b);
        LONG comparison = -1;
        EXPECT_EQ(utility.CompareVersions(a.get(), b.get(), &comparison), S_OK);
        EXPECT_EQ(comparison, v.expected) << v.a << L" " << v.b;
    }
    UniqueBstr a(L"8.5");
    LONG untouched = -1;
    // With no second version the call returns 8 itself and leaves the output as the caller set it,
    // -1 here.
    EXPECT_EQ(utility.CompareVersions(a.get(), nullptr, &untouched), 8);
    EXPECT_EQ(untouched, -1);

    // Without the vendor's property component the property operations answer empty.
    if (!utility.HasPropertyComponent()) {
        UniqueBstr path(L"C:\\x"), name(L"anything");
        ASSERT_EQ(utility.GetPackageName(path.get(), text.put()), S_OK);
        EXPECT_EQ(text.str(), L"");
        LONG before = -1;
        EXPECT_EQ(utility.IsDateBeforeToday(name.get(), &before), S_OK);
        EXPECT_EQ(before, 0);
    }
}

// The agent counts as managing this machine from the refcount of the Agent component in a
// framework manifest under common application data. A plugin also needs its registry key, its file
// and its flag.
TEST(VdUtility, PluginManagedByTheAgent) {
    wchar_t appData[MAX_PATH] = {};
    ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, appData), S_OK);
    std::wstring folder = std::wstring(appData) + L"\\Halden Systems\\Tessel Framework";
    std::wstring manifest = folder + L"\\FrameworkManifest.xml";
    bool planted = !FileExists(manifest);
    // The test writes and deletes the manifest itself, so it stops rather than overwrite one that
    // is already installed.
    ASSERT_TRUE(planted) << "a framework manifest is already installed";
    ASSERT_TRUE(CreateFolderChain(folder));

    PlantedKeys keys(L"plugin");
    std::wstring plugin = TempFolder() + L"kyr-plugin-" + std::to_wstring(::GetCurrentProcessId()) + L".dll";
    // The plugin path names a file that exists, unlike the Gone key's path with ".gone" appended.
    ASSERT_TRUE(WriteWholeFile(plugin, "MZ", 2));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"Flag0", L"Plugin Path", plugin));
    ASSERT_TRUE(keys.SetNumber(HKEY_LOCAL_MACHINE, 0, L"Flag0", L"Plugin Flag", 0));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"Flag2", L"Plugin Path", plugin));
    ASSERT_TRUE(keys.SetNumber(HKEY_LOCAL_MACHINE, 0, L"Flag2", L"Plugin Flag", 2));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"NoFlag", L"Plugin Path", plugin));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"Gone", L"Plugin Path", plugin + L".gone"));

    // Worked through: with no manifest, or a refcount of 0, neither the agent nor even Flag0's
    // plugin is managed. With refcount 1 the agent is managed, and so is a plugin whose file
    // exists and whose flag is 0 or absent. Flag 2, a missing file or an absent key each give 0.
    struct {
        const char* manifest;  // nullptr: none installed
        const wchar_t* sub;
        LONG agent, plugin;
    } cases[] = {
        {nullptr, L"Flag0", 0, 0},
        {"<FrameworkManifest><Components><ComponentID name=\"Agent\" refcount=\"0\"/></Components></FrameworkManifest>", L"Flag0", 0, 0},
        {"<FrameworkManifest><Components><ComponentID name=\"Agent\" refcount=\"1\"/></Components></FrameworkManifest>", L"Flag0", 1, 1},
        {"<FrameworkManifest><Components><ComponentID name=\"Agent\" refcount=\"1\"/></Components></FrameworkManifest>", L"Flag2", 1, 0},
        {"<FrameworkManifest><Components><ComponentID name=\"Agent\" refcount=\"1\"/></Components></FrameworkManifest>", L"NoFlag", 1, 1},
        {"<FrameworkManifest><Components><ComponentID name=\"Agent\" refcount=\"1\"/></Components></FrameworkManifest>", L"Gone", 1, 0},
        {"<FrameworkManifest><Components><ComponentID name=\"Agent\" refcount=\"1\"/></Components></FrameworkManifest>", L"Absent", 1, 0},
    };
    CVdUtility utility;
    for (const auto& c : cases) {
        ::DeleteFileW(manifest.c_str());
        if (c.manifest) {
            ASSERT_TRUE(WriteWholeFile(manifest, c.manifest, strlen(c.manifest)));
        }
        LONG agent = -1, managed = -1;
        EXPECT_EQ(utility.IsAgentManaged(&agent), S_OK);
        EXPECT_EQ(agent, c.agent) << c.sub;
        UniqueBstr key(keys.Base() + L"\\" + c.sub), value(L"Plugin Path");
        EXPECT_EQ(utility.IsPluginManaged(key.get(), value.get(), &managed), S_OK);
        EXPECT_EQ(managed, c.plugin) << c.sub;
    }
    ::DeleteFileW(manifest.c_str());
    ::RemoveDirectoryW(folder.c_str());
    ::RemoveDirectoryW((std::wstring(appData) + L"\\Halden Systems").c_str());
    ::DeleteFileW(plugin.c_str());
}

TEST(VdUtility, ItemsFollowTheirViewAndType) {
    // The osbit rows expect 64-bit results: osbit 5 and 2 read the native view, 8 and a missing
    // osbit read the 32-bit view, and 1 reads nothing.
    ASSERT_TRUE(CVdUtility::Windows64()) << "the tests run in a 64-bit prefix";
    PlantedKeys keys(L"items");
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"P", L"Where", L"Native"));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"P", L"Where", L"Redirected"));
    std::wstring key = keys.Base() + L"\\P";
    wchar_t system[MAX_PATH] = {};
    ::GetWindowsDirectoryW(system, MAX_PATH);
    std::wstring windows = system;

    // File items: mask 2 on a folder gives its path, mask 1 on a folder gives nothing, and mask 4
    // on a file gives some non-empty text. Var items give their text unless it is empty, and an
    // unknown type gives nothing. Fun items call the supplied function with their Arg texts,
    // except under a Parameter with ostype 32 on this 64-bit system.
    struct {
        std::wstring xml;
        bool yields;
        std::wstring value;
    } cases[] = {
        {L"<Item type='reg' HKEY='HKLM' name='Where' operationmask='1' osbit='5'>" + key + L"</Item>", true, L"native"},
        {L"<Item type='reg' HKEY='HKLM' name='Where' operationmask='1' osbit='2'>" + key + L"</Item>", true, L"native"},
        {L"<Item type='reg' HKEY='HKLM' name='Where' operationmask='1' osbit='8'>" + key + L"</Item>", true, L"redirected"},
        {L"<Item type='reg' HKEY='HKLM' name='Where' operationmask='1'>" + key + L"</Item>", true, L"redirected"},  // osbit 9
        {L"<Item type='reg' HKEY='HKLM' name='Where' operationmask='1' osbit='1'>" + key + L"</Item>", false, L""},
        {L"<Item type='reg' HKEY='HKLM' name='Nothing' operationmask='4' osbit='2'>" + key + L"</Item>", false, L""},
        {L"<Item type='file' operationmask='2' osbit='2'>" + windows + L"</Item>", true, windows},
        {L"<Item type='file' operationmask='1' osbit='2'>" + windows + L"</Item>", false, L""},
        {L"<Item type='file' operationmask='4' osbit='2'>" + windows + L"\\system32\\kernel32.dll</Item>", true, L"*"},
        {L"<Item type='var'>fixed</Item>", true, L"fixed"},
        {L"<Item type='var'></Item>", false, L""},
        {L"<Item type='other'>x</Item>", false, L""},
        {L"<Parameter ostype='auto'><Item type='fun' name='F'><Arg>a</Arg><Arg>b</Arg></Item></Parameter>", true, L"F(a,b)"},
        {L"<Parameter ostype='64'><Item type='fun' name='F'><Arg>a</Arg></Item></Parameter>", true, L"F(a)"},
        {L"<Parameter ostype='32'><Item type='fun' name='F'><Arg>a</Arg></Item></Parameter>", false, L""},
        {L"<Parameter><Item type='fun' name='Fails'/></Parameter>", false, L""},
    };
    CVdUtility utility;
    // The function echoes its name and arguments, so "F(a,b)" shows both the name passed and the
    // argument order. Returning false for Fails shows that a failing call yields nothing, and the
    // bool parameter is ignored.
    DetectionScriptCall call = [](const std::wstring& function, const std::vector<std::wstring>& args, bool, std::wstring& out) {
        if (function == L"Fails") return false;
        out = function + L"(";
        for (size_t i = 0; i < args.size(); ++i) out += (i ? L"," : L"") + args[i];
        out += L")";
        return true;
    };
    for (const auto& c : cases) {
        XmlDocument doc;
        XmlNode item = ItemOf(doc, c.xml);
        ASSERT_TRUE(item) << c.xml;
        std::wstring value;
        EXPECT_EQ(utility.EvaluateItem(item.get(), call, value), c.yields) << c.xml;
        // A "*" in the table accepts any non-empty value, for text that depends on the system's
        // files.
        if (c.value == L"*") {
            EXPECT_FALSE(value.empty());
        } else {
            EXPECT_EQ(value, c.value) << c.xml;
        }
    }
}

// DispatchDriver looks the operation up by name without regard to case, passes the VARIANT
// arguments and writes into result. Failures arrive as ScriptHostError, whose message the table
// compares.
TEST(VdUtility, OperationsByNameThroughTheDispatchDriver) {
    CVdUtility utility;
    struct {
        const wchar_t* operation;
        std::vector<std::wstring> args;
        const wchar_t* failure;  // nullptr: succeeds
        std::wstring text;
    } cases[] = {
        {L"CompareVersions", {L"9.0", L"8.7"}, nullptr, L"0"},
        {L"compareversions", {L"8.6", L"8.7"}, nullptr, L"4"},  // names without regard to case
        {L"CompareVersions", {L"8.6"}, nullptr, L""},          // no second version: no result
        {L"GetOSBitness", {}, nullptr, CVdUtility::Windows64() ? L"64" : L"32"},
        {L"GetOSName", {}, nullptr, L"Windows7_SP1"},
        {L"GetFileVersionText", {L""}, nullptr, L""},
        {L"GetOSName", {L"extra"}, L"DispatchDriver: Function invoke failed.", L""},
        {L"NoSuchOperation", {}, L"DipatchDriver: Getting function name failed.", L""},
    };
    for (const auto& c : cases) {
        std::vector<UniqueBstr> texts;
        // Each argument is a VT_BSTR VARIANT whose string belongs to the matching UniqueBstr in
        // texts, which lives until the call is done.
        std::vector<VARIANT> args(c.args.size());
        for (size_t i = 0; i < c.args.size(); ++i) {
            texts.emplace_back(c.args[i]);
            ::VariantInit(&args[i]);
            args[i].vt = VT_BSTR;
            args[i].bstrVal = texts.back().get();
        }
        UniqueVariant result;
        std::wstring failure;
        try {
            DispatchDriver(&utility, c.operation, args.data(), static_cast<unsigned>(args.size()), result.get());
        } catch (const ScriptHostError& e) {
            failure = e.message;
        }
        EXPECT_EQ(failure, c.failure ? c.failure : L"") << c.operation;
        // VariantText reads the result as text; a call that produced nothing, such as
        // CompareVersions with one version, reads as empty.
        EXPECT_EQ(VariantText(result.ref()), c.text) << c.operation;
    }
}
