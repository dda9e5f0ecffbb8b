/*
 * Tests the signature checks on loaded components: VerifyModule and VerifyFile against an
 * AcceptedSigners list, CreateObjectSecurely, CVdUtility's use of a property component, and the
 * loading of a signed scanner library. The signed fixtures lie under KYR_SIGNING_DIR.
 * TestRootsTrusted adds the test roots to the machine's Root store. It then reruns this program,
 * limited to SignedComponents.* and with KYR_SIGNED_CHILD set to 1, and checks the child's exit
 * code and output. Every SignedComponents test skips itself outside that child. Registration and
 * PlantedKeys set up the registry for each case and remove it afterwards.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support/log_watch.h"
#include "products/choose_products.h"
#include "products/vd_utility.h"
#include "test_registry.h"
#include "win/crypt_api.h"
#include "win/fs.h"
#include "win/secure_create.h"
#include "win/text.h"
#include "win/xml.h"

using namespace kyr;

#ifndef KYR_SIGNING_DIR
#error "the signed test components are built by cmake/win32-detect.cmake"
#endif

namespace {

// KYR_SIGNING_DIR is a narrow build-time string; it is widened, and forward slashes become
// backslashes so that paths built from it compare equal to logged paths.
std::wstring Signed(const wchar_t* name) {
    std::wstring path = Utf8ToWide(KYR_SIGNING_DIR) + L"\\" + name;
    for (auto& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

// The test roots are trusted in the machine's store while the test runs. The store is written
// when it is closed, so it is opened for adding and again for removing.
class TrustedTestRoots {
public:
    // Only roots that were both read and added are kept in m_added; the destructor removes exactly
    // those. CERT_STORE_ADD_REPLACE_EXISTING makes adding a root that is already present succeed.
    TrustedTestRoots() {
        HCERTSTORE store = Open();
        for (const wchar_t* name : {L"roots\\accepted.der", L"roots\\other.der"}) {
            auto bytes = ReadWholeFile(Signed(name));
            if (store && bytes &&
                ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes->data(), static_cast<DWORD>(bytes->size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
                m_added.push_back(*bytes);
            }
        }
        if (store) ::CertCloseStore(store, 0);
    }
    // Rebuilds each saved root from its bytes to find the store's own copy.
    // CertDeleteCertificateFromStore also frees the context it is given, so only the rebuilt
    // context is freed here.
    ~TrustedTestRoots() {
        HCERTSTORE store = Open();
        if (!store) return;
        for (const auto& bytes : m_added) {
            PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, bytes.data(), static_cast<DWORD>(bytes.size()));
            if (!cert) continue;
            PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
            if (found) ::CertDeleteCertificateFromStore(found);
            ::CertFreeCertificateContext(cert);
        }
        ::CertCloseStore(store, 0);
    }
    // True only when both roots were added; the child's checks depend on both.
    bool Ok() const { return m_added.size() == 2; }

private:
    // Opens the local machine's Root system store, the one the platform's chain building trusts.
    static HCERTSTORE Open() { return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"); }
    std::vector<std::vector<uint8_t>> m_added;
};

// Registers a DLL as the in-process server of a class while it lives.
class Registration {
public:
    // StringFromGUID2 writes the braced form, which fits in 64 characters. The default value
    // receives the DLL path including its terminator. If the key cannot be created nothing is
    // written, but the destructor still deletes the tree.
    Registration(const CLSID& clsid, const std::wstring& dll) {
        wchar_t text[64] = {};
        ::StringFromGUID2(clsid, text, 64);
        m_key = std::wstring(L"CLSID\\") + text;
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, (m_key + L"\\InprocServer32").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr) == ERROR_SUCCESS) {
            ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                             static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t)));
            const wchar_t apartment[] = L"Apartment";
            ::RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(apartment), sizeof(apartment));
            ::RegCloseKey(key);
        }
    }
    ~Registration() { ::RegDeleteTreeW(HKEY_CLASSES_ROOT, m_key.c_str()); }

private:
    std::wstring m_key;
};

// The platform reads the machine's trusted roots once per process, so the checks that need the
// test roots trusted run in a child of this program started after trusting them.
bool InSignedChild() {
    // The buffer holds at most 7 characters. A longer value is not copied, so value stays empty
    // and the check fails; only an exact "1" passes.
    wchar_t value[8] = {};
    return ::GetEnvironmentVariableW(L"KYR_SIGNED_CHILD", value, 8) && std::wstring(value) == L"1";
}

// Skips the test, with a reason, in any run that is not the child.
#define SIGNED_CHILD_ONLY() \
    if (!InSignedChild()) GTEST_SKIP() << "runs in the child process of SignatureCheck.TestRootsTrusted"

}  // namespace

// Skipping in the child keeps the child from starting yet another child.
TEST(SignatureCheck, TestRootsTrusted) {
    if (InSignedChild()) GTEST_SKIP();
    TrustedTestRoots roots;
    ASSERT_TRUE(roots.Ok());
    std::wstring output = TempFolder() + L"kyr-signed-child-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    // An inheritable handle, together with bInheritHandles TRUE below, sends the child's standard
    // output and error into this file.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE file = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    // CreateProcessW may write into its command line, so a mutable buffer is passed.
    std::wstring command = L"\"" + ModuleFilePath() + L"\" --gtest_filter=SignedComponents.*";
    ::SetEnvironmentVariableW(L"KYR_SIGNED_CHILD", L"1");
    PROCESS_INFORMATION process{};
    // The variable is set in this process only around the start, so the child inherits it and the
    // later tests in this process do not see it.
    BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    ::SetEnvironmentVariableW(L"KYR_SIGNED_CHILD", nullptr);
    ::CloseHandle(file);
    ASSERT_TRUE(started);
    ::WaitForSingleObject(process.hProcess, 300000);
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    auto bytes = ReadWholeFile(output);
    ::DeleteFileW(output.c_str());
    std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    EXPECT_EQ(code, 0u) << text;
    // The SignedComponents suite has exactly three tests, and all must pass in the child.
    EXPECT_NE(text.find("[  PASSED  ] 3 tests."), std::string::npos) << text;
}

// Each fixture is checked twice: directly with VerifyModule, and through creation with the check
// on (last argument 1) and off (last argument 0).
TEST(SignedComponents, AcceptsOnlyAcceptedPublishersUnderAcceptedRoots) {
    SIGNED_CHILD_ONLY();
    EXPECT_EQ(LoadTrustService(), 0u);
    struct {
        const wchar_t* dll;
        DWORD verify;
        HRESULT create;
    } cases[] = {
        {L"vdprops-unsigned.dll", ERROR_ACCESS_DENIED, E_ACCESSDENIED},
        {L"vdprops-signed.dll", ERROR_SUCCESS, S_OK},
        {L"vdprops-otherroot.dll", ERROR_ACCESS_DENIED, E_ACCESSDENIED},  // trusted, but not an accepted root
        {L"vdprops-otherpub.dll", ERROR_ACCESS_DENIED, E_ACCESSDENIED},   // not an accepted publisher
        {L"vdprops-expired.dll", ERROR_SUCCESS, S_OK},  // expired, but counter-signed inside its validity
    };
    for (const auto& c : cases) {
        // VerifyModule returns a Win32 error code, with ERROR_SUCCESS for an accepted module.
        EXPECT_EQ(VerifyModule(Signed(c.dll)), c.verify) << c.dll;
        Registration registration(CLSID_VdProductProperties, Signed(c.dll));
        ComPtr<IVdProductProperties> properties;
        EXPECT_EQ(CreateObjectSecurely(CLSID_VdProductProperties, nullptr, 23, IID_IVdProductProperties, properties.put_void(), 1),
                  c.create)
            << c.dll;
        // The out pointer is filled only when creation succeeds.
        EXPECT_EQ(static_cast<bool>(properties), c.create == S_OK) << c.dll;
        // Without the check the component is created whatever its signature.
        ComPtr<IUnknown> unchecked;
        EXPECT_EQ(CreateObjectSecurely(CLSID_VdProductProperties, nullptr, CLSCTX_INPROC_SERVER, IID_IVdProductProperties,
                                       unchecked.put_void(), 0),
                  S_OK)
            << c.dll;
    }
    // An empty path, a missing file and an address outside any module are each refused with a
    // different error code.
    EXPECT_EQ(VerifyModule(L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(VerifyModule(Signed(L"no-such.dll")), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    int local = 0;
    EXPECT_EQ(VerifyCodeAddress(&local), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // the stack is no module

    // The same signed module under the program's own list: the test root is not among its roots.
    CVdCryptAPI crypt;
    // Load returns 0 on success.
    ASSERT_EQ(crypt.Load(), 0u);
    // The same list as the program's own, without the test root, so the fixture signed under the
    // test root is rejected.
    AcceptedSigners shipped{{"Vardex Corporation", "Vardex Software Ltd", "Halden Systems Inc."},
                            {"VeriSign Class 3 Public Primary CA", "VeriSign Commercial Software Publishers CA",
                             "Microsoft Root Authority"},
                            {}};
    EXPECT_FALSE(VerifyFile(crypt, Signed(L"vdprops-signed.dll"), shipped));
    // The list from accepted_signers_for_tests.cpp includes the test root. The copy first passes
    // and then fails once refused serials are added.
    AcceptedSigners refusedSerial = AcceptedComponentSigners();
    EXPECT_TRUE(VerifyFile(crypt, Signed(L"vdprops-signed.dll"), refusedSerial));
    // Odd serials are printed in lower case and even ones in upper case, for example 0x100B gives
    // "100b" and 0x100A gives "100A". Both cases must still be matched. Four hex digits and a
    // terminator fit in the 8-byte buffer.
    for (int serial = 0x1000; serial < 0x1010; ++serial) {  // every serial the test authority gave, in both cases
        char text[8];
        std::snprintf(text, sizeof(text), serial % 2 ? "%x" : "%X", serial);
        refusedSerial.refusedSerials.push_back(text);
    }
    EXPECT_FALSE(VerifyFile(crypt, Signed(L"vdprops-signed.dll"), refusedSerial));
    // After Unload the function pointers are cleared as well as the loaded flag.
    crypt.Unload();
    EXPECT_FALSE(crypt.Loaded());
    EXPECT_EQ(crypt.CryptQueryObject, nullptr);
}

// Each block ends its Registration before the next one, so only one setup is registered at a time.
TEST(SignedComponents, UtilityObjectUsesOnlyASignedPropertyComponent) {
    SIGNED_CHILD_ONLY();
    {
        Registration registration(CLSID_VdProductProperties, Signed(L"vdprops-signed.dll"));
        // The constructor looks up the registered component. PropertyComponentIsOld is true only
        // when it was found under the older class id.
        CVdUtility utility;
        ASSERT_TRUE(utility.HasPropertyComponent());
        EXPECT_FALSE(utility.PropertyComponentIsOld());
        // The expected strings are the ones the signed fixture component returns.
        UniqueBstr file(L"C:\\Program Files\\Vardex\\x.exe"), name(L"file"), text;
        ASSERT_EQ(utility.GetPackageName(file.get(), text.put()), S_OK);
        EXPECT_EQ(text.str(), L"Vardex Endpoint Protection 10.7");
        ASSERT_EQ(utility.GetEMail(file.get(), text.put()), S_OK);
        EXPECT_EQ(text.str(), L"support@vardex.example");
        ASSERT_EQ(utility.GetProductProperty(file.get(), name.get(), text.put()), S_OK);
        // The fixture answers the "file" property with the file path it was given.
        EXPECT_EQ(text.str(), file.str());
        UniqueBstr unknown(L"unknown");
        ASSERT_EQ(utility.GetProductProperty(file.get(), unknown.get(), text.put()), S_OK);
        EXPECT_EQ(text.str(), L"");  // any answer but 7000 leaves the result empty
        struct {
            const wchar_t* property;
            LONG before;
        } dates[] = {{L"expiry_past", 1}, {L"expiry_future", 0}, {L"unknown", 0}};
        for (const auto& d : dates) {
            UniqueBstr property(d.property);
            LONG before = -1;
            EXPECT_EQ(utility.IsDateBeforeToday(property.get(), &before), S_OK);
            EXPECT_EQ(before, d.before) << d.property;
        }
    }
    {
        Registration registration(CLSID_VdProductPropertiesOld, Signed(L"vdprops-signed.dll"));
        CVdUtility utility;
        EXPECT_TRUE(utility.HasPropertyComponent());
        EXPECT_TRUE(utility.PropertyComponentIsOld());
    }
    {
        // Both registered libraries fail the signature check, so neither class id yields a
        // component.
        Registration current(CLSID_VdProductProperties, Signed(L"vdprops-unsigned.dll"));
        Registration old(CLSID_VdProductPropertiesOld, Signed(L"vdprops-otherroot.dll"));
        CVdUtility utility;
        EXPECT_FALSE(utility.HasPropertyComponent());
    }
}

// The signed scanner fixture is copied in as vdscan32.dll, and both folder values name the same
// folder.
TEST(SignedComponents, SignedScannerLibraryGivesItsVersions) {
    SIGNED_CHILD_ONLY();
    test::PlantedKeys keys(L"signedscanner");
    std::wstring folder = TempFolder() + L"kyr-scanner-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(CreateFolderChain(folder));
    ASSERT_TRUE(::CopyFileW(Signed(L"vdscan32-signed.dll").c_str(), (folder + L"\\vdscan32.dll").c_str(), FALSE));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"GW", L"EngineFolder", folder));
    const std::wstring key = keys.Base() + L"\\GW";
    const std::wstring text = L"<vddatengine><product name=\"Web Gateway\" prodversion=\"7.4\" HKey=\"HKEY_LOCAL_MACHINE\" EngineDLLKey=\"" +
                              key + L"\" ENGDllSubKeyEng=\"EngineFolder\" ENGDllSubKeyDat=\"EngineFolder\" DatDLLKey=\"\"/></vddatengine>";
    // The trailing backslash is needed because the file name is appended directly.
    std::wstring result = folder + L"\\result\\";
    ASSERT_TRUE(CreateFolderChain(result));
    ASSERT_EQ(RecordDatEngineVersions(&text, {L"Web Gateway"}, result), 1u);
    auto bytes = ReadWholeFile(result + L"datengine.xml");
    ASSERT_TRUE(bytes);
    // Skips the byte order mark; the remaining bytes divided by two minus one is the number of
    // characters after it. The library reports three-part versions.
    std::wstring written(reinterpret_cast<const wchar_t*>(bytes->data()) + 1, bytes->size() / 2 - 1);
    EXPECT_NE(written.find(L"engineversion=\"6010.8670.3\""), std::wstring::npos) << written;
    EXPECT_NE(written.find(L"datversion=\"11021.0.4410\""), std::wstring::npos) << written;
    // The library is freed again after its versions are read.
    EXPECT_EQ(::GetModuleHandleW((folder + L"\\vdscan32.dll").c_str()), nullptr);  // freed again

    // A signed library without the scanner's exports gives no versions.
    ASSERT_TRUE(::CopyFileW(Signed(L"vdprops-signed.dll").c_str(), (folder + L"\\vdscan32.dll").c_str(), FALSE));
    test::LogWatch log;
    ASSERT_EQ(RecordDatEngineVersions(&text, {L"Web Gateway"}, result), 1u);
    EXPECT_TRUE(log.Has(L"Scanner library " + folder + L"\\vdscan32.dll lacks AVInitialise or AVClose"));
    bytes = ReadWholeFile(result + L"datengine.xml");
    ASSERT_TRUE(bytes);
    written.assign(reinterpret_cast<const wchar_t*>(bytes->data()) + 1, bytes->size() / 2 - 1);
    EXPECT_NE(written.find(L"engineversion=\"\" datversion=\"\""), std::wstring::npos) << written;
    ::DeleteFileW((result + L"datengine.xml").c_str());
    ::RemoveDirectoryW(result.c_str());
    ::DeleteFileW((folder + L"\\vdscan32.dll").c_str());
    ::RemoveDirectoryW(folder.c_str());
}
