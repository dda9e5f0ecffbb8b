/*
 * Tests GeneralConfig from its XML text up to the persisted configuration file and the check on
 * the folders that hold it. Plain-text tests cover parsing every key, writing the keys back, and
 * refusing bad documents. The ConfigFiles fixture gives each test its own temporary folder and
 * redirects the persisted-file folder and the folder security reader to test hooks. Load is then
 * driven three ways: through a store reader, through a copy of this program with a scrambled block
 * and trailer appended, and against a persisted file whose checksum decides between merging and
 * overwriting. SetUp installs the hooks before any Load, and TearDown clears them before deleting
 * the folder, so later tests see the defaults.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/admin_folder.h"
#include "base/general_config.h"
#include "core/config_scramble.h"
#include "core/data_trailer.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_bytes.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

// Holds every key the parser reads, with values chosen for edge cases: a CDATA comment with a bare
// newline, -1 for securitylogs, an extractor id of 9000000000 (beyond 32 bits), a checksum of
// 4294967295 (the uint32 maximum), two products, and a comma list with a space after the comma.
const wchar_t kFullConfig[] =
    L"<config><ishttps>1</ishttps><caseguid>{0A1B}</caseguid><caseid>4-555</caseid><email>a@b.example</email>"
    L"<comment><![CDATA[line one\nline two]]></comment><applogdays>3</applogdays><syslogdays>4</syslogdays>"
    L"<securitylogs>-1</securitylogs><uploadserver>127.0.0.1</uploadserver><uploadurl>/kyr/upload</uploadurl>"
    L"<useproductdefaults>0</useproductdefaults><savewithoutprompt>2</savewithoutprompt>"
    L"<uploadwithoutprompt>1</uploadwithoutprompt><CollectForDetectedProducts>0</CollectForDetectedProducts>"
    L"<techemail>t@v.example</techemail><createdon>2026-12-01</createdon><currenttime>12:00</currenttime>"
    L"<products><product techsupport=\"1\">Endpoint Agent</product><product techsupport=\"2\">Web Gateway</product></products>"
    L"<KYRExeType>2</KYRExeType><BaseKYRExeType>2</BaseKYRExeType><defaultlanguage>English</defaultlanguage>"
    L"<language reallanguage=\"English\" localizedlanguage=\"English\" locale=\"English_United States.1252\"/>"
    L"<latestextractorid>9000000000</latestextractorid><selfupdateurl>/kyr/update</selfupdateurl>"
    L"<execreatedtime>2026-11-30</execreatedtime><webkyrclientchecksum>4294967295</webkyrclientchecksum>"
    L"<sanitize>1</sanitize><domainends>corp.example.com, example.net</domainends>"
    L"<customsanitization option=\"2\" sanitizationtext=\"secret\"/><kyrtoolversion>5.2.0.118</kyrtoolversion></config>";

// Every test gets a folder under the temp folder named with a fresh GUID, so runs never share a
// persisted file.
class ConfigFiles : public testing::Test {
protected:
    void SetUp() override {
        m_folder = TempFolder() + L"kyr-config-test-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
        // From here the persisted path is built under m_folder, as Vardex\WebKYR\KYR.xml according
        // to the last test.
        SetPersistedConfigFolderForTesting(m_folder);
        // Folders under Wine belong to the prefix's user and have no protected list; these tests
        // are about what is kept in them, so they are answered as the client makes them.
        SetFolderSecurityReaderForTesting([](const std::wstring&) { return std::optional<std::wstring>(kAdminOnly); });
    }
    void TearDown() override {
        // The hooks are cleared before the folder is deleted, so a test that does not use the
        // fixture gets the default reader and folder.
        SetFolderSecurityReaderForTesting(nullptr);
        SetPersistedConfigFolderForTesting(L"");
        DeleteFolderTree(m_folder);
    }

    // The reader hook reports this descriptor for every folder; the first case in the AdminFolder
    // table expects it to count as reserved.
    static constexpr wchar_t kAdminOnly[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

    // A copy of this test program with a scrambled configuration appended, as the server makes
    // a download; it has a PE checksum, so the persisted-file merge applies.
    std::wstring MakeSource(const std::wstring& name, const std::wstring& configText) {
        // The file layout is the program bytes, then the scrambled block, then a trailer built
        // from the program's size and the block's size; Load reads it back as an appended block
        // (fromAppendedBlock is true below).
        std::wstring path = m_folder + name;
        auto program = ReadWholeFile(ModuleFilePath());
        EXPECT_TRUE(program.has_value());
        std::vector<uint8_t> bytes = *program;
        // Each wchar_t is copied into a char16_t; on Windows both are 16-bit, so the text is
        // unchanged.
        auto block = core::ScrambleConfigText(std::u16string(configText.begin(), configText.end()));
        auto trailer = core::BuildDataTrailer(bytes.size(), block.size());
        EXPECT_TRUE(trailer.has_value());
        bytes.insert(bytes.end(), block.begin(), block.end());
        bytes.insert(bytes.end(), trailer->begin(), trailer->end());
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        return path;
    }

    std::wstring m_folder;
};

StoreTextReader NoStore() {
    return [](const std::wstring&) { return std::optional<std::wstring>(); };
}

}  // namespace

TEST(GeneralConfig, ReadsEveryKeyAndWritesThemBack) {
    GeneralConfig c;
    ASSERT_TRUE(c.LoadFromText(kFullConfig));
    EXPECT_EQ(c.ishttps, 1);
    EXPECT_EQ(c.caseid, L"4-555");
    // The CDATA text's bare \n comes back as \r\n.
    EXPECT_EQ(c.comment, L"line one\r\nline two");
    EXPECT_EQ(c.applogdays, 3);
    EXPECT_EQ(c.securitylogs, -1);
    EXPECT_EQ(c.CollectForDetectedProducts, 0);
    ASSERT_EQ(c.products.size(), 2u);
    EXPECT_EQ(c.products[1].name, L"Web Gateway");
    EXPECT_EQ(c.products[1].techsupport, 2);
    ASSERT_EQ(c.languages.size(), 1u);
    EXPECT_EQ(c.languages[0].locale, L"English_United States.1252");
    // Both values would be cut short by a 32-bit signed field, so these checks also prove the
    // field widths.
    EXPECT_EQ(c.latestextractorid, 9000000000LL);
    EXPECT_EQ(c.webkyrclientchecksum, 4294967295u);
    ASSERT_EQ(c.customsanitization.size(), 1u);
    EXPECT_EQ(c.customsanitization[0].sanitizationtext, L"secret");
    // DomainEndings splits on commas and drops the blank after them: "corp.example.com,
    // example.net" gives two entries, the second "example.net".
    ASSERT_EQ(c.DomainEndings().size(), 2u);
    EXPECT_EQ(c.DomainEndings()[1], L"example.net");

    // Loading the saved text and saving it again gives the same text, so every key survives a
    // round trip.
    GeneralConfig again;
    ASSERT_TRUE(again.LoadFromText(c.SaveToText()));
    EXPECT_EQ(again.SaveToText(), c.SaveToText());
    EXPECT_EQ(again.comment, c.comment);
    EXPECT_EQ(again.latestextractorid, c.latestextractorid);
    EXPECT_EQ(again.products.size(), 2u);
}

// A key absent from the text keeps the default of a fresh GeneralConfig: applogdays stays -1 and
// useproductdefaults stays 1.
TEST(GeneralConfig, MissingKeysKeepValuesAndBadDocumentsAreRefused) {
    GeneralConfig c;
    ASSERT_TRUE(c.LoadFromText(L"<config><caseid>7</caseid></config>"));
    EXPECT_EQ(c.caseid, L"7");
    EXPECT_EQ(c.applogdays, -1);
    EXPECT_EQ(c.useproductdefaults, 1);
    // Empty text, an unclosed root, a wrong root name, non-XML, and a document that declares an
    // external entity are all refused.
    for (const wchar_t* bad : {L"", L"<config>", L"<other><caseid>1</caseid></other>", L"not xml at all",
                               L"<!DOCTYPE config [<!ENTITY x SYSTEM \"file:///c:/windows/win.ini\">]><config>&x;</config>"}) {
        GeneralConfig d;
        EXPECT_FALSE(d.LoadFromText(bad)) << "accepted a bad document: " << testing::PrintToString(std::wstring(bad));
        // A refused document leaves no partial values behind.
        EXPECT_TRUE(d.caseid.empty());
    }
}

TEST_F(ConfigFiles, ScrambledFileRoundTrip) {
    GeneralConfig c;
    ASSERT_TRUE(c.LoadFromText(kFullConfig));
    std::wstring path = m_folder + L"saved.xml";
    ASSERT_TRUE(c.SaveToFile(path));
    auto bytes = ReadWholeFile(path);
    ASSERT_TRUE(bytes.has_value());
    std::string raw(bytes->begin(), bytes->end());
    // Searches for "config" as UTF-16LE bytes, each letter followed by a zero byte, 11 bytes in
    // all; if it is absent, the file is not plain UTF-16 text.
    EXPECT_EQ(raw.find(std::string("c\0o\0n\0f\0i\0g", 11)), std::string::npos) << "the file is not scrambled";
    GeneralConfig back;
    ASSERT_TRUE(back.LoadFromFile(path, true));
    EXPECT_EQ(back.SaveToText(), c.SaveToText());
    GeneralConfig plain;
    EXPECT_FALSE(plain.LoadFromFile(path, false));
}

TEST_F(ConfigFiles, StoreConfigurationIsPersistedWithoutChecksum) {
    GeneralConfig c;
    ASSERT_TRUE(c.Load(L"", [](const std::wstring& name) {
        EXPECT_EQ(name, L"generalconfig.xml");
        return std::optional<std::wstring>(kFullConfig);
    }));
    EXPECT_FALSE(c.fromAppendedBlock);
    EXPECT_EQ(c.webkyrclientchecksum, 0u);
    GeneralConfig persisted;
    ASSERT_TRUE(persisted.LoadFromFile(PersistedConfigPath(), true));
    EXPECT_EQ(persisted.caseid, L"4-555");

    GeneralConfig none;
    EXPECT_FALSE(none.Load(L"", NoStore()));
}

TEST_F(ConfigFiles, AppendedBlockMergesWithPersistedFileOfTheSameProgram) {
    std::wstring first = MakeSource(L"client.exe",
                                    L"<config><caseid>1</caseid><products><product techsupport=\"1\">A</product></products>"
                                    L"<kyrtoolversion>1.0</kyrtoolversion></config>");
    GeneralConfig c;
    // The first Load from a program writes the persisted file and stamps it with that program's
    // checksum, which is not zero.
    ASSERT_TRUE(c.Load(first, NoStore()));
    EXPECT_TRUE(c.fromAppendedBlock);
    EXPECT_NE(c.webkyrclientchecksum, 0u);

    // The user's own choices live in the persisted file.
    GeneralConfig persisted;
    ASSERT_TRUE(persisted.LoadFromFile(PersistedConfigPath(), true));
    // These edits stand for the user's own choices; the next Load keeps them because the stored
    // checksum matches the program's.
    persisted.caseid = L"user-choice";
    persisted.products[0].techsupport = 2;
    ASSERT_TRUE(persisted.SaveToFile(PersistedConfigPath()));

    GeneralConfig merged;
    ASSERT_TRUE(merged.Load(first, NoStore()));
    EXPECT_EQ(merged.caseid, L"user-choice");
    ASSERT_EQ(merged.products.size(), 1u);
    EXPECT_EQ(merged.products[0].techsupport, 2);

    // Same program file, but the persisted file knows the program: a new product in the block
    // is added, the known one keeps its choice, and the block's tool version wins.
    std::wstring second = MakeSource(L"client2.exe",
                                     L"<config><caseid>2</caseid><products><product techsupport=\"1\">a</product>"
                                     L"<product techsupport=\"1\">B</product></products>"
                                     L"<kyrtoolversion>2.0</kyrtoolversion><BaseKYRExeType>2</BaseKYRExeType></config>");
    // Putting the second program's checksum into the persisted file makes that file match the
    // second program.
    uint32_t secondChecksum = ComputeFileChecksum(second);
    persisted.webkyrclientchecksum = secondChecksum;
    ASSERT_TRUE(persisted.SaveToFile(PersistedConfigPath()));
    GeneralConfig merged2;
    ASSERT_TRUE(merged2.Load(second, NoStore()));
    EXPECT_EQ(merged2.caseid, L"user-choice");
    ASSERT_EQ(merged2.products.size(), 2u);
    // The block's product "a" matches the persisted "A" ignoring case, so it keeps techsupport 2;
    // "B" is new and is appended.
    EXPECT_EQ(merged2.products[0].techsupport, 2);
    EXPECT_EQ(merged2.products[1].name, L"B");
    // kyrtoolversion and BaseKYRExeType come from the block even though the persisted file is
    // merged.
    EXPECT_EQ(merged2.kyrtoolversion, L"2.0");
    EXPECT_EQ(merged2.BaseKYRExeType, 2);

    // A replaced program file (another checksum) brings its own configuration, which
    // overwrites the persisted file.
    persisted.webkyrclientchecksum = 12345;
    ASSERT_TRUE(persisted.SaveToFile(PersistedConfigPath()));
    GeneralConfig replaced;
    ASSERT_TRUE(replaced.Load(second, NoStore()));
    EXPECT_EQ(replaced.caseid, L"2");
    EXPECT_EQ(replaced.webkyrclientchecksum, secondChecksum);
    GeneralConfig rewritten;
    ASSERT_TRUE(rewritten.LoadFromFile(PersistedConfigPath(), true));
    EXPECT_EQ(rewritten.caseid, L"2");
}

TEST(GeneralConfig, ResetAndProducts) {
    GeneralConfig c;
    ASSERT_TRUE(c.LoadFromText(kFullConfig));
    // Reset sets caseid to "0", keeps ishttps and uploadserver, and puts every product's
    // techsupport back to 1.
    c.Reset();
    EXPECT_EQ(c.caseid, L"0");
    EXPECT_EQ(c.ishttps, 1);
    EXPECT_EQ(c.uploadserver, L"127.0.0.1");
    for (const auto& p : c.products) EXPECT_EQ(p.techsupport, 1);
    // Names match ignoring case; with false an existing entry keeps its techsupport, and with true
    // it is overwritten.
    c.FindOrAddProduct(L"endpoint agent", 2, false);
    EXPECT_EQ(c.products[0].techsupport, 1);
    c.FindOrAddProduct(L"ENDPOINT AGENT", 2, true);
    EXPECT_EQ(c.products[0].techsupport, 2);
    // An unknown name is appended, giving three products.
    c.FindOrAddProduct(L"New", 2, false);
    ASSERT_EQ(c.products.size(), 3u);
    EXPECT_EQ(c.CurrentLanguage(), L"English");
    c.defaultlanguage.clear();
    // CurrentLanguage still gives "English" after defaultlanguage is cleared.
    EXPECT_EQ(c.CurrentLanguage(), L"English");
    // The match ignores case and fails for a language missing from the list.
    EXPECT_TRUE(c.SetLocaleFor(L"english"));
    EXPECT_FALSE(c.SetLocaleFor(L"Klingon"));
}

namespace {

// An access list that lets everyone do anything, inherited from nowhere and not protected: what an
// ordinary user who creates the folder first can give it.
bool GiveEveryoneFullControl(const std::wstring& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The text is a standard SDDL string giving full control to Everyone, inherited by child files
    // and folders.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    // dacl points into descriptor, so the LocalFree must come after this call. UNPROTECTED lets
    // inherited entries flow in as well.
    DWORD result = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    return result == ERROR_SUCCESS;
}

}  // namespace

// The configuration folders as the platform reports them: folders that an ordinary user made
// before the client did are refused, whatever they hold. (Under Wine every folder belongs to the
// prefix's user and none has a protected list, so there this is every folder.)
TEST_F(ConfigFiles, PersistedFolderAnOrdinaryUserMadeIsRefused) {
    // The fixture's reader hook is removed, so the platform's real descriptors are read.
    SetFolderSecurityReaderForTesting(nullptr);
    const std::wstring vendor = m_folder + L"Vardex\\";
    const std::wstring data = vendor + L"WebKYR\\";
    ASSERT_TRUE(CreateFolderChain(data));
    // Both levels are opened up, since either one alone is enough to refuse (see the last test).
    ASSERT_TRUE(GiveEveryoneFullControl(vendor));
    ASSERT_TRUE(GiveEveryoneFullControl(data));

    // What the user planted for the program they expect an administrator to run.
    const std::wstring source = MakeSource(
        L"client.exe", L"<config><caseid>1</caseid><uploadserver>support.vardex.example</uploadserver></config>");
    GeneralConfig planted;
    ASSERT_TRUE(planted.LoadFromText(L"<config><caseid>1</caseid><uploadserver>collector.attacker.example</uploadserver>"
                                     L"<selfupdateurl>/evil</selfupdateurl></config>"));
    // The planted file carries the source's checksum, so it would be merged with the block if the
    // folder were accepted.
    planted.webkyrclientchecksum = ComputeFileChecksum(source);
    ASSERT_NE(planted.webkyrclientchecksum, 0u);
    ASSERT_TRUE(planted.SaveToFile(data + L"KYR.xml"));
    // These bytes are kept to prove later that nothing rewrites the file.
    const std::string plantedBytes = test::ReadAll(data + L"KYR.xml");

    const test::LogWatch log;
    // A refused folder gives an empty persisted path.
    EXPECT_EQ(PersistedConfigPath(), L"");
    GeneralConfig c;
    // Load still succeeds from the appended block alone: uploadserver is the block's value, and
    // selfupdateurl stays empty because the block sets none.
    ASSERT_TRUE(c.Load(source, NoStore())) << "the run goes on with the configuration the program carries";
    EXPECT_EQ(c.uploadserver, L"support.vardex.example");
    EXPECT_TRUE(c.selfupdateurl.empty());
    EXPECT_EQ(test::ReadAll(data + L"KYR.xml"), plantedBytes) << "nothing is written into a refused folder";
    EXPECT_TRUE(log.Has(L"is not reserved to administrators")) << WideToUtf8(log.Text());
}

// Each case is an SDDL descriptor, the expected result, and a fragment that must appear in the
// reason; an empty fragment is always found, so reserved cases check only the result.
TEST(AdminFolder, OnlyAFolderAdministratorsOwnAndAloneMayChangeIsReserved) {
    struct Case {
        const wchar_t* sddl;
        bool reserved;
        const wchar_t* reason;
    };
    // Accepted cases: owner Administrators or SYSTEM, a protected list, and read-only or
    // inherit-only grants to others. Refused cases: a user or domain owner, an unprotected list,
    // or any grant of a change right to a non-administrator, down to 0x4, inherit-only GA, or WD
    // (write access list) alone.
    const Case cases[] = {
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, L""},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;FA;;;CO)", true, L""},
        {L"O:BAD:P(A;OICI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(D;OICI;FA;;;WD)", true, L""},
        {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, L"owned by S-1-5-32-545"},
        {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, L"owned by S-1-5-21-1-2-3-1001"},
        {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, L"not protected"},
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", false, L"lets S-1-1-0 change it"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;CI;0x4;;;BU)", false, L"lets S-1-5-32-545 change it"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;GA;;;AU)", false, L"lets S-1-5-11 change it"},
        {L"O:BAD:P(A;;WD;;;BU)", false, L"lets S-1-5-32-545 change it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.sddl));
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
        std::wstring reason;
        EXPECT_EQ(IsAdminOnlyDescriptor(descriptor, reason), c.reserved);
        EXPECT_NE(reason.find(c.reason), std::wstring::npos) << WideToUtf8(reason);
        ::LocalFree(descriptor);
    }
    // A protected descriptor without any access list lets everyone in.
    SECURITY_DESCRIPTOR open{};
    ASSERT_TRUE(::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidBytes = sizeof(administrators);
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidBytes));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&open, administrators, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorControl(&open, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
    std::wstring reason;
    EXPECT_FALSE(IsAdminOnlyDescriptor(&open, reason));
    EXPECT_NE(reason.find(L"no access list"), std::wstring::npos) << WideToUtf8(reason);
}

// Either level that is not reserved to administrators is enough to refuse the data folder.
TEST_F(ConfigFiles, EitherLevelThatIsNotReservedRefusesThePersistedConfiguration) {
    // Each pass makes only the folder ending in that level report a Users-owned descriptor.
    // PersistedConfigPath is then empty, Load falls back to the block, KYR.xml is never created,
    // and the log names the level and its owner.
    const std::wstring source = MakeSource(L"client.exe", L"<config><caseid>7</caseid></config>");
    for (const wchar_t* refused : {L"Vardex\\", L"WebKYR\\"}) {
        SCOPED_TRACE(WideToUtf8(refused));
        const std::wstring level = refused;
        SetFolderSecurityReaderForTesting([level](const std::wstring& folder) {
            // Suffix match: the last level.size() characters of folder are compared with the
            // level.
            const bool hit = folder.size() >= level.size() && folder.compare(folder.size() - level.size(), level.size(), level) == 0;
            return std::optional<std::wstring>(hit ? L"O:BUD:P(A;OICI;FA;;;BU)" : kAdminOnly);
        });
        const test::LogWatch log;
        EXPECT_EQ(PersistedConfigPath(), L"");
        GeneralConfig c;
        ASSERT_TRUE(c.Load(source, NoStore()));
        EXPECT_EQ(c.caseid, L"7");
        EXPECT_FALSE(FileExists(m_folder + L"Vardex\\WebKYR\\KYR.xml"));
        EXPECT_TRUE(log.Has(level + L" is not reserved to administrators (it is owned by S-1-5-32-545)")) << WideToUtf8(log.Text());
    }
    // A level that is a junction or a link is refused whatever the descriptor it reports: the
    // descriptor would be the target's, and the target is where KYR.xml would be read from.
    SetFolderSecurityReaderForTesting([](const std::wstring&) { return std::optional<std::wstring>(kAdminOnly); });
    for (const wchar_t* linked : {L"Vardex\\", L"WebKYR\\"}) {
        SCOPED_TRACE(WideToUtf8(linked));
        const std::wstring level = linked;
        // The descriptors stay admin-only here, and only the attributes hook marks the level as a
        // reparse point.
        SetFolderAttributesReaderForTesting([level](const std::wstring& folder) -> DWORD {
            const bool hit = folder.size() >= level.size() && folder.compare(folder.size() - level.size(), level.size(), level) == 0;
            return FILE_ATTRIBUTE_DIRECTORY | (hit ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
        });
        const test::LogWatch log;
        EXPECT_EQ(PersistedConfigPath(), L"");
        EXPECT_TRUE(log.Has(level + L" is not reserved to administrators (it is a junction or a link)")) << WideToUtf8(log.Text());
    }
    // The security reader still answers admin-only for every folder, so with the attributes hook
    // cleared both levels pass. The folder chain exists after the call.
    SetFolderAttributesReaderForTesting(nullptr);
    // Both reserved: the folders the client made are used.
    EXPECT_EQ(PersistedConfigPath(), m_folder + L"Vardex\\WebKYR\\KYR.xml");
    EXPECT_TRUE(FolderExists(m_folder + L"Vardex\\WebKYR\\"));
}
