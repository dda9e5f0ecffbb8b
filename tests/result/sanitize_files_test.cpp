#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "core/sanitize_engine.h"
#include "result/sanitize_files.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

std::string Pad(const std::string& mask, size_t length, char pad = ' ') {
    std::string out = mask.substr(0, length);
    out.resize(length, pad);
    return out;
}

// Builds UTF-16LE with a byte-order mark from ASCII by following each byte with a zero.
std::string Utf16(const std::string& ascii) {
    std::string out("\xFF\xFE", 2);
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

class SanitizeFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = TempFolder() + L"kyr-sanitize-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
        SanitizeSettings settings;
        settings.computerName = L"WKS-0042";
        settings.userNames = {L"bob", L"J\u00F6rg"};
        settings.domainEndings = SplitDomainEndings(L".com, corp.local");
        m_engine.Configure(settings);
    }
    void TearDown() override { DeleteFolderTree(m_folder); }

    std::wstring Put(const std::wstring& name, const std::string& bytes) {
        const std::wstring path = m_folder + name;
        EXPECT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
        return path;
    }
    // A missing file reads as "<missing>", so it fails the comparison instead of matching empty
    // content.
    static std::string Get(const std::wstring& path) {
        auto bytes = ReadWholeFile(path);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
    }
    static FILETIME LastWrite(const std::wstring& path) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
        return data.ftLastWriteTime;
    }

    std::wstring m_folder;
    core::SanitizeTables m_tables;
    // m_engine is declared after m_tables, so the tables are already built when its initializer
    // takes their address.
    SanitizeEngine m_engine{&m_tables};
};

}  // namespace

TEST_F(SanitizeFilesTest, MasksFilesInEachEncodingInPlace) {
    // Each masked word keeps its length. bob becomes $$$ and WKS-0042 becomes 8 '#'. The
    // 16-character mail.example.com becomes 1.com plus 11 spaces, and the 17-character MAC becomes
    // 17 '^'.
    const std::string line = "bob on WKS-0042 at 10.1.2.3 via mail.example.com 00-1A-2B-3C-4D-5E\r\n";
    const std::string masked = "$$$ on ######## at " + Pad("0.0.0.1", 8) + " via " + Pad("1.com", 16) + " " +
                               Pad("^", 17, '^') + "\r\n";
    struct Case {
        const wchar_t* name;
        std::string before;
        std::string after;
    } cases[] = {
        {L"ansi.txt", line, masked},
        {L"utf8.log", "\xEF\xBB\xBF" + line, "\xEF\xBB\xBF" + masked},
        {L"utf16.csv", Utf16(line), Utf16(masked)},
        // A non-ASCII user name: in UTF-8 its 2-byte character keeps both bytes.
        {L"name.xml", "\xEF\xBB\xBFJ\xC3\x96RG!", "\xEF\xBB\xBF$$$$$!"},
        // Any other extension is text to the engine too.
        {L"data.bin", line, masked},
    };
    for (const Case& c : cases) {
        const std::wstring path = Put(c.name, c.before);
        // An old last-write time is set first; the check after sanitizing shows that SanitizeFile
        // puts it back.
        FILETIME old{};
        old.dwHighDateTime = 0x01D00000;
        {
            // The handle is opened without sharing and closed at the end of the block, before
            // SanitizeFile opens the file.
            UniqueFile file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &old));
        }
        m_tables.Clear();
        EXPECT_TRUE(m_engine.SanitizeFile(path)) << WideToUtf8(c.name);
        EXPECT_EQ(Get(path), c.after) << WideToUtf8(c.name);
        const FILETIME now = LastWrite(path);
        EXPECT_EQ(::CompareFileTime(&old, &now), 0) << WideToUtf8(c.name);
    }
}

TEST_F(SanitizeFilesTest, LeavesProgramsTinyAndLockedFilesAlone) {
    const std::string text = "bob at 10.1.2.3";
    for (const wchar_t* name : {L"tool.exe", L"LIB.DLL", L"x.Exe"}) {
        const std::wstring path = Put(name, text);
        EXPECT_FALSE(m_engine.SanitizeFile(path));
        EXPECT_EQ(Get(path), text);
    }
    // The extension of the name given for the type counts (a temporary copy of a program).
    const std::wstring copy = Put(L"copy.tmp", text);
    EXPECT_FALSE(m_engine.SanitizeFile(copy, L"C:\\Tools\\agent.exe"));
    EXPECT_EQ(Get(copy), text);

    // A 2-byte file is refused, and so is a path with no file.
    const std::wstring tiny = Put(L"tiny.txt", "10");
    EXPECT_FALSE(m_engine.SanitizeFile(tiny));
    EXPECT_FALSE(m_engine.SanitizeFile(m_folder + L"missing.txt"));

    const std::wstring locked = Put(L"locked.txt", text);
    {
        // The holder shares only reading, so the engine cannot open the file for writing; it
        // returns false and leaves the file unchanged.
        UniqueFile holder(::CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder);
        EXPECT_FALSE(m_engine.SanitizeFile(locked));
    }
    EXPECT_EQ(Get(locked), text);
}

TEST_F(SanitizeFilesTest, WordsAtThe1MiBEdgeAreMasked) {
    // Words placed across the first window's edge, in 8-bit and UTF-16 files; the version word of
    // the last address lies before the edge, its address after it.
    constexpr size_t kEdge = 1048576;
    for (bool wide : {false, true}) {
        const size_t unit = wide ? 2 : 1;
        const size_t bom = wide ? 2 : 0;
        std::string filler((kEdge - bom) / unit - 4, 'x');
        filler.back() = ' ';
        std::string text = filler + "10.1.2.3 ";
        std::string expected = filler + Pad("0.0.0.1", 8) + " ";
        // The next windows' edges: inside a host's ending, and just before an address whose
        // version word lies in the window before.
        std::string gap(kEdge / unit - 12, 'y');
        gap.back() = ' ';
        text += gap + "srv.example.com ";
        expected += gap + Pad("1.com", 15) + " ";
        std::string gap2(kEdge / unit - 18, 'z');
        gap2.back() = ' ';
        text += gap2 + "ProductVersion 10.1.2.3 ok";
        // The address after ProductVersion is expected unmasked, although the version word lies in
        // an earlier window.
        expected += gap2 + "ProductVersion 10.1.2.3 ok";

        const std::wstring path = Put(wide ? L"big16.log" : L"big8.log", wide ? Utf16(text) : text);
        m_tables.Clear();
        ASSERT_TRUE(m_engine.SanitizeFile(path));
        EXPECT_TRUE(Get(path) == (wide ? Utf16(expected) : expected)) << (wide ? "UTF-16" : "8-bit");
    }
}

TEST_F(SanitizeFilesTest, SmallWindowsGiveTheSameFile) {
    // A UTF-8 file whose masked 2-byte characters lie between a version word and an address,
    // read and written back in windows of a few bytes.
    const std::string text = "\xEF\xBB\xBF" "Version J\xC3\xB6rg said it runs on: 10.1.2.3, h\xC3\xB6st.corp.local v. "
                             "m\xC3\xBCller.example.com 10.1.2.4; WKS-0042 00-1A-2B-3C-4D-5E\r\n";
    m_tables.Clear();
    const std::wstring whole = Put(L"whole.log", text);
    ASSERT_TRUE(m_engine.SanitizeFile(whole));
    const std::string expected = Get(whole);
    EXPECT_NE(expected, text);
    // Each window size splits multibyte characters, addresses and host names at different points,
    // yet every result must equal the whole-file result.
    for (size_t window : {3u, 5u, 8u, 13u}) {
        m_tables.Clear();
        const std::wstring path = Put(L"windows.log", text);
        m_engine.SetWindowBytes(window);
        ASSERT_TRUE(m_engine.SanitizeFile(path));
        EXPECT_EQ(Get(path), expected) << "window " << window;
    }
    m_engine.SetWindowBytes(core::kSanitizeWindowBytes);
}

TEST_F(SanitizeFilesTest, NamePartsAndTexts) {
    EXPECT_EQ(m_engine.SanitizeNamePart(L"WKS-0042_10.1.2.3.txt"), L"########_0.0.0.1 .txt");
    EXPECT_EQ(m_engine.SanitizeNamePart(L"j\u00F6rg.log"), L"$$$$.log");
    // The 15-character host.corp.local becomes 1.corp.local plus three spaces: the configured
    // ending stays and the host part is masked.
    EXPECT_EQ(m_engine.SanitizeText(L"BOB@host.corp.local"), L"$$$@1.corp.local   ");
    EXPECT_EQ(m_engine.SanitizeAnsiText("plain"), "plain");
}

TEST_F(SanitizeFilesTest, SettingsAndDefaults) {
    // Items are trimmed and empty ones dropped.
    EXPECT_EQ(SplitDomainEndings(L" .com, ,.net ,corp.local"), (std::vector<std::wstring>{L".com", L".net", L"corp.local"}));
    EXPECT_TRUE(SplitDomainEndings(L"").empty());

    // Empty settings take the computer name and the users from the system.
    SanitizeEngine engine(&m_tables);
    engine.Configure({});
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(::GetComputerNameW(computer, &chars));
    EXPECT_EQ(engine.ComputerName(), computer);
    wchar_t user[257] = {};
    chars = 257;
    ASSERT_TRUE(::GetUserNameW(user, &chars));
    bool found = false;
    for (const auto& name : engine.UserNames()) found = found || EqualsNoCase(name, user);
    EXPECT_TRUE(found);
    EXPECT_TRUE(engine.DomainEndings().empty());
    engine.AddDomainEndings({L".org", L".ORG"});
    // An ending that differs from one already present only in case is not added again.
    EXPECT_EQ(engine.DomainEndings(), (std::vector<std::wstring>{L".org"}));
    // a.b.org has 7 characters and becomes 1.org padded to 7.
    EXPECT_EQ(engine.SanitizeText(L"a.b.org"), L"1.org  ");
}

TEST_F(SanitizeFilesTest, EnginesOfOneProcessShareTheirMasks) {
    SanitizeSettings settings;
    settings.userNames = {L"nobody-here"};
    // These engines are built without the fixture's tables, yet their masks must agree with each
    // other.
    SanitizeEngine first, second;
    first.Configure(settings);
    second.Configure(settings);
    const std::wstring a = first.SanitizeText(L"10.77.88.99 and 10.77.88.98");
    const std::wstring b = second.SanitizeText(L"10.77.88.98 and 10.77.88.99");
    // Each address takes 11 characters and " and " takes 5, so the second address starts at 16. A
    // value gets the same mask in both engines whatever order it was seen in, and the two values
    // get different masks.
    EXPECT_EQ(a.substr(0, 11), b.substr(16, 11));
    EXPECT_EQ(a.substr(16, 11), b.substr(0, 11));
    EXPECT_NE(a.substr(0, 11), a.substr(16, 11));
}
