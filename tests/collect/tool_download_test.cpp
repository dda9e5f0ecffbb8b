/*
 * Tests how script entries that name a downloadable tool become local commands: which entries
 * count as tool addresses, how they are parsed and upgraded to HTTPS, and how PrepareTool fetches,
 * checks and caches a program or cabinet. A FakeFetcher stands in for the network by serving
 * bodies keyed by address and recording each request. Helper functions build uncompressed cabinets
 * and minimal PE images, so the platform can compute a real image checksum for them. The fixture
 * gives each test its own root under the temp folder, with a space in the path, and deletes it
 * afterwards. Publish places a body and its decimal checksum file on the fake, so PrepareTool can
 * verify what it gets. Later tests drive the real HTTPS fetcher against a plain-HTTP loopback
 * server and check that prepared files stay locked while holds are kept.
 */
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collect/tool_download.h"
#include "net/https_tool_fetcher.h"
#include "tests/support/fake_http_server.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

// Serves fixed bodies by address; anything else is "not found". A body marked truncated is
// written in part and then reported as a failed read, as the real fetcher sees a broken transfer.
class FakeFetcher : public IToolFetcher {
public:
    // Records every address before looking it up, so tests can tell from calls whether PrepareTool
    // reached the network at all. An unknown address returns false with an empty error, which is
    // how a not-found reply looks here.
    bool Fetch(const std::wstring& url, const std::wstring& targetPath, std::wstring& error) override {
        calls.push_back(url);
        auto found = bodies.find(url);
        if (found == bodies.end()) {
            error.clear();
            return false;
        }
        const std::string& body = found->second;
        // Any key in truncated counts, whatever its bool. Half the body is written, for example
        // 150 of 300 bytes, and then the fetch fails with the same error text WriteResponseBody is
        // expected to give. PrepareTool must remove the partial file itself.
        if (truncated.count(url)) {
            WriteWholeFile(targetPath, body.data(), body.size() / 2);
            error = L"Failed to download External EXE/CAB";
            return false;
        }
        return WriteWholeFile(targetPath, body.data(), body.size());
    }
    std::map<std::wstring, std::string> bodies;
    std::map<std::wstring, bool> truncated;
    // Every requested address in order, duplicates kept; tests clear it between steps.
    std::vector<std::wstring> calls;
};

// A cabinet without compression: one folder, the files' data in blocks of up to 32 KB.
std::string MakeCabinet(const std::vector<std::pair<std::string, std::string>>& files) {
    // These copy the value's raw bytes, which on x86 Windows is the little-endian order the
    // cabinet format uses.
    auto put16 = [](std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    auto put32 = [](std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    std::string data;
    // The single folder holds all bodies back to back, so each entry's offset below is its start
    // in this one stream.
    for (const auto& file : files) data += file.second;
    std::string entries;
    uint32_t offset = 0;
    // Each entry is its size, its offset into the folder's stream, the folder index, date, time
    // and attributes, then the name with a terminating NUL. Two files of 10 and 40000 bytes get
    // offsets 0 and 10.
    for (const auto& [name, body] : files) {
        put32(entries, static_cast<uint32_t>(body.size()));
        put32(entries, offset);
        put16(entries, 0);                                  // folder
        // Packed as (year - 1980) << 9 | month << 5 | day.
        put16(entries, ((2020 - 1980) << 9) | (1 << 5) | 1);  // 2020-01-01
        put16(entries, 0);
        put16(entries, 0x20);
        entries += name;
        entries += '\0';
        offset += static_cast<uint32_t>(body.size());
    }
    std::string blocks;
    uint16_t blockCount = 0;
    // The blockCount == 0 test forces one block even for empty data. With 10 + 40000 bytes the
    // loop makes blocks of 32768 and 7242 bytes, then stops when at reaches 65536.
    for (size_t at = 0; at < data.size() || blockCount == 0; at += 32768) {
        std::string piece = data.substr(at, 32768);
        put32(blocks, 0);  // no checksum
        // The stored and unpacked sizes are equal because data is stored as it is. A piece is at
        // most 32768 bytes, so it fits in 16 bits.
        put16(blocks, static_cast<uint16_t>(piece.size()));
        put16(blocks, static_cast<uint16_t>(piece.size()));
        blocks += piece;
        ++blockCount;
    }
    // The header is 36 bytes: "MSCF", five 32-bit fields, two single bytes and five 16-bit fields,
    // all written below. The one folder entry is a 32-bit data offset and two 16-bit fields, 8
    // bytes. So file entries start at 44 and data blocks follow them.
    const uint32_t headerBytes = 36, folderBytes = 8;
    const uint32_t filesAt = headerBytes + folderBytes;
    const uint32_t dataAt = filesAt + static_cast<uint32_t>(entries.size());
    std::string cab = "MSCF";
    put32(cab, 0);
    // The total cabinet size is everything up to the first block plus all the blocks.
    put32(cab, dataAt + static_cast<uint32_t>(blocks.size()));
    put32(cab, 0);
    put32(cab, filesAt);
    put32(cab, 0);
    cab += '\x03';
    cab += '\x01';
    // One folder and one entry per file. The folder's data offset and block count come right after
    // the header.
    put16(cab, 1);
    put16(cab, static_cast<uint16_t>(files.size()));
    put16(cab, 0);
    put16(cab, 0x1234);
    put16(cab, 0);
    put32(cab, dataAt);
    put16(cab, blockCount);
    put16(cab, 0);  // no compression
    return cab + entries + blocks;
}

// A minimal PE image followed by payload: the platform computes image checksums of PE files
// (Wine gives 0 for anything else), and tools are programs.
std::string PeImage(const std::string& payload) {
    // Room for a 64-byte DOS header, the 4-byte PE signature, the 20-byte file header and the
    // 224-byte optional header, all zero except the fields set below. The payload makes images
    // with different text differ in content.
    std::string image(64 + 4 + 20 + 224, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = 64;  // e_lfanew
    // The signature sits at the offset stored at 0x3C, so the file header starts at 68 and the
    // optional header at 88.
    memcpy(&image[64], "PE\0\0", 4);
    image[68] = '\x4c';  // i386
    image[69] = '\x01';
    image[68 + 16] = '\xE0';  // size of the optional header: 224
    image[68 + 18] = '\x02';  // executable image
    image[88] = '\x0b';  // PE32 magic
    image[89] = '\x01';
    return image + payload;
}

std::string FileText(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    // An absent or unreadable file reads as "<missing>", so an equality check fails with a
    // readable value instead of touching an empty optional.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

class ToolDownloadTest : public testing::Test {
protected:
    void SetUp() override {
        // A space in the cache path, as under "Documents and Settings".
        m_root = TempFolder() + L"kyr tools " + NewGuidString() + L"\\";
        // A GUID per test keeps runs apart, and the trailing backslashes let tests append names
        // directly. The cache folder is not created here; tests that skip creating it rely on
        // PrepareTool to do so.
        m_cache = m_root + L"cache\\";
    }
    // Removes the whole root, the cache and any scratch checksum files with it.
    void TearDown() override { DeleteFolderTree(m_root); }

    // The published checksum of a body, as the server would compute it.
    std::string ChecksumOf(const std::string& body) {
        // The checksum is computed from a scratch file because ComputeImageChecksum takes a path.
        // EXPECT is used because gtest's fatal assertions need a void function. On failure the
        // result is still "0" with CRLF, so the case fails on the checksum instead of stopping.
        std::wstring path = m_root + L"sum.tmp";
        CreateFolderChain(m_root);
        WriteWholeFile(path, body.data(), body.size());
        auto sum = ComputeImageChecksum(path);
        ::DeleteFileW(path.c_str());
        EXPECT_TRUE(sum.has_value());
        EXPECT_NE(sum.value_or(0), 0u) << "not an image the platform computes a checksum for";
        return std::to_string(sum.value_or(0)) + "\r\n";
    }

    // Puts a file and its checksum file on the fake server, as the support server publishes tools.
    void Publish(const std::wstring& address, const std::string& body) {
        // The checksum file lives at the address plus .chksum, as decimal text ending in CRLF, the
        // same form ChecksumOf returns.
        m_fetcher.bodies[address] = body;
        std::wstring path = m_root + L"publish.tmp";
        CreateFolderChain(m_root);
        WriteWholeFile(path, body.data(), body.size());
        auto sum = ComputeImageChecksum(path);
        ::DeleteFileW(path.c_str());
        // A failed ASSERT returns only from this helper, so the test would continue with no
        // checksum file published.
        ASSERT_TRUE(sum.has_value());
        m_fetcher.bodies[address + L".chksum"] = std::to_string(*sum) + "\r\n";
    }

    std::wstring m_root, m_cache;
    FakeFetcher m_fetcher;
};

}  // namespace

// The address must come first, after optional blanks, a ~N prefix and a 64 mark. An address inside
// arguments, in quotes, with one slash, or after a bare digit does not count.
TEST(ToolEntry, OnlyACommandThatStartsWithAnAddressNamesATool) {
    const struct {
        const wchar_t* entry;
        bool tool;
    } cases[] = {
        {L"https://srv.example/tools/t.exe", true},
        {L"HTTP://x/y.exe", true},
        {L"hTtPs://srv.example/kit.cab setup.exe -q", true},
        {L"~5 https://srv.example/tools/t.exe /x", true},
        {L"~5 64https://srv.example/tools/t.exe", true},
        {L"64http://srv.example/tools/t.exe", true},
        {L"http://srv.example/tools/setup.msi", true},  // a tool address, refused when prepared
        {L"netsh http show urlacl", false},
        {L"C:\\tools\\httpd.exe -v", false},
        {L"httpd.exe", false},
        {L"https.exe /check", false},
        {L"cmd.exe /c echo proxy http://proxy.example:8080 > out.txt", false},
        {L"~5 cmd.exe /c echo https://srv.example/ > out.txt", false},
        {L"~2 64C:\\Windows\\System32\\cmd.exe /c echo http://x", false},
        {L"\"https://srv.example/tools/t.exe\"", false},
        {L"http:/srv.example/t.exe", false},
        {L"6https://srv.example/t.exe", false},
        {L"~5", false},
        {L"", false},
        // Leading blanks are skipped as when the entry is prepared.
        {L"  http://h/t.exe", true},
        {L"\thttps://h/t.exe", true},
        {L"~5  http://h/t.exe", true},
        {L"  ~5 \t64https://h/t.exe", true},
        {L"  cmd.exe /c echo http://h", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsToolAddressEntry(c.entry), c.tool) << WideToUtf8(c.entry);
        // The two readings of an entry agree on every tool address.
        ToolDownloadRecord record;
        // Only one direction is checked: any entry ParseToolEntry accepts must also count as a
        // tool address. A tool address such as the .msi one is not required to parse.
        if (ParseToolEntry(c.entry, record)) {
            EXPECT_TRUE(IsToolAddressEntry(c.entry)) << WideToUtf8(c.entry);
        }
    }
}

// Port 80 is dropped only when upgrading an http address, and only from the authority. ":80" in a
// path or an IPv6 literal like [::80] stays, and an https address keeps whatever port it names.
TEST(ToolEntry, APlainAddressIsUpgradedToHttpsWithItsPortKeptUnlessItIsEighty) {
    const struct {
        const wchar_t* address;
        const wchar_t* source;
    } cases[] = {
        {L"http://srv.example/tools/t.exe", L"https://srv.example/tools/t.exe"},
        {L"HTTP://srv.example:80/tools/t.exe", L"https://srv.example/tools/t.exe"},
        {L"http://srv.example:8080/tools/t.exe", L"https://srv.example:8080/tools/t.exe"},
        {L"http://srv.example:800/tools/t.exe", L"https://srv.example:800/tools/t.exe"},
        {L"http://srv.example:80", L"https://srv.example"},
        {L"http://[::1]:80/t.exe", L"https://[::1]/t.exe"},
        {L"http://[::1]:8443/t.exe", L"https://[::1]:8443/t.exe"},
        {L"http://[::80]/t.exe", L"https://[::80]/t.exe"},
        {L"http://srv.example/tools:80/t.exe", L"https://srv.example/tools:80/t.exe"},
        {L"https://srv.example:80/t.exe", L"https://srv.example:80/t.exe"},  // named so: asked as it stands
        {L"HTTPS://srv.example:8443/t.exe", L"https://srv.example:8443/t.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpsToolAddress(c.address), c.source) << WideToUtf8(c.address);
}

TEST(ToolEntry, ParsesPrefixAddressCabinetProgramAndArguments) {
    ToolDownloadRecord record;
    // Runs of spaces between fields are skipped and the trailing blank is trimmed from the
    // arguments, while spaces inside them stay. The extension is matched regardless of case, so
    // .CAB makes a cabinet.
    ASSERT_TRUE(ParseToolEntry(L"~4 https://srv.example/tools/kit.CAB  setup.exe  -q /x ", record));
    EXPECT_EQ(record.timeoutPrefix, L"~4");
    EXPECT_EQ(record.address, L"https://srv.example/tools/kit.CAB");
    EXPECT_EQ(record.kind, kToolCabinet);
    EXPECT_EQ(record.cabExecutable, L"setup.exe");
    EXPECT_EQ(record.arguments, L"-q /x");

    // The record is reused here, so these checks show that fields the second entry lacks are
    // reset, not left over from the cabinet entry.
    ASSERT_TRUE(ParseToolEntry(L"http://srv.example/t.Exe", record));
    EXPECT_EQ(record.timeoutPrefix, L"");
    EXPECT_EQ(record.kind, kToolExecutable);
    EXPECT_EQ(record.cabExecutable, L"");
    EXPECT_EQ(record.arguments, L"");
}

TEST_F(ToolDownloadTest, RefusesEntriesThatAreNotToolAddressesWithoutFetching) {
    const wchar_t* refused[] = {
        L"",
        L"   ",
        L"~5",
        L"~x http://srv.example/tools/t.exe",
        L"http://srv.example/tools/setup.msi",
        L"http://srv.example/tools/setup",
        L"http://srv.example/tools/t.exe?x=1",
        L"ftp://srv.example/t.exe",
        L"cmd.exe /c echo http://srv.example > out.txt",  // "http" in an argument only
        L"http://srv.example/..\\..\\evil.exe",
        L"http://srv.example/tools/C:evil.exe",
        L"http://srv.example/tools/.exe",
        L"http://srv.example/tools/kit.cab",  // a cabinet without the program to run
    };
    // Each refusal must leave the command as it was. After the loop, an empty call list shows
    // every entry was rejected before any fetch, checksum fetches included.
    for (const wchar_t* entry : refused) {
        std::wstring command = L"untouched";
        EXPECT_FALSE(PrepareTool(entry, m_cache, m_fetcher, command)) << WideToUtf8(entry);
        EXPECT_EQ(command, L"untouched");
    }
    EXPECT_TRUE(m_fetcher.calls.empty());
}

TEST_F(ToolDownloadTest, FetchesAnExecutableAndBuildsItsCommand) {
    const std::wstring address = L"https://srv.example/tools/kyrtool.exe";
    const std::string body = PeImage("tool body");
    Publish(address, body);
    std::wstring command;
    // The cache path contains a space, so the program path is quoted. The ~3 prefix is kept and
    // the arguments pass on as written, double space included.
    ASSERT_TRUE(PrepareTool(L"~3 " + address + L" -a  -b", m_cache, m_fetcher, command));
    EXPECT_EQ(command, L"~3 \"" + m_cache + L"kyrtool.exe\" -a  -b");
    EXPECT_EQ(FileText(m_cache + L"kyrtool.exe"), body);
    // The downloaded checksum file is not left beside the tool.
    EXPECT_FALSE(FileExists(m_cache + L"kyrtool.exe.chksum"));
    // With no prefix or arguments the command is just the quoted cached path.
    ASSERT_TRUE(PrepareTool(address, m_cache, m_fetcher, command));
    EXPECT_EQ(command, L"\"" + m_cache + L"kyrtool.exe\"");
    // The "64" mark stays in front of the program: it is started with redirection turned off.
    ASSERT_TRUE(PrepareTool(L"~3 64" + address + L" -a", m_cache, m_fetcher, command));
    EXPECT_EQ(command, L"~3 64\"" + m_cache + L"kyrtool.exe\" -a");
}

TEST_F(ToolDownloadTest, PlainHttpAddressesAreFetchedOverHttpsFromTheSameHostAndPath) {
    Publish(L"https://srv.example:8443/tools/kyrtool.exe", PeImage("tool body"));
    // The plain-HTTP body differs, so the file content shows which address was fetched.
    m_fetcher.bodies[L"http://srv.example:8443/tools/kyrtool.exe"] = PeImage("plain tool");
    std::wstring command, refusal;
    ASSERT_TRUE(PrepareTool(L"~3 HTTP://srv.example:8443/tools/kyrtool.exe -a", m_cache, m_fetcher, command, &refusal));
    EXPECT_EQ(command, L"~3 \"" + m_cache + L"kyrtool.exe\" -a");
    EXPECT_EQ(FileText(m_cache + L"kyrtool.exe"), PeImage("tool body"));
    EXPECT_EQ(refusal, L"");

    // Offered over plain HTTP only: refused, with a reason for the activity trail.
    m_fetcher.calls.clear();
    // Only plain-HTTP bodies exist for this tool, so the HTTPS requests find nothing. The refusal
    // must name the address as written and mention HTTPS.
    m_fetcher.bodies[L"http://srv.example/tools/plain.exe"] = PeImage("plain tool");
    m_fetcher.bodies[L"http://srv.example/tools/plain.exe.chksum"] = "0";
    command = L"untouched";
    EXPECT_FALSE(PrepareTool(L"http://srv.example/tools/plain.exe", m_cache, m_fetcher, command, &refusal));
    EXPECT_EQ(command, L"untouched");
    EXPECT_FALSE(FileExists(m_cache + L"plain.exe"));
    EXPECT_NE(refusal.find(L"http://srv.example/tools/plain.exe"), std::wstring::npos) << WideToUtf8(refusal);
    EXPECT_NE(refusal.find(L"HTTPS"), std::wstring::npos) << WideToUtf8(refusal);
    for (const auto& url : m_fetcher.calls) EXPECT_EQ(url.rfind(L"https://", 0), 0u) << WideToUtf8(url);
    EXPECT_FALSE(m_fetcher.calls.empty());
}

TEST_F(ToolDownloadTest, CacheIsReusedOnlyWhenThePublishedChecksumMatches) {
    const std::wstring address = L"https://srv.example/tools/kyrtool.exe";
    const std::wstring local = m_cache + L"kyrtool.exe";
    const std::string current = PeImage("current tool");
    const std::string old = PeImage("old tool");
    m_fetcher.bodies[address] = current;
    ASSERT_TRUE(CreateFolderChain(m_cache));
    std::wstring command;

    // Each row sets the cached file and the published checksum. It then says whether PrepareTool
    // succeeds and whether the body address itself was requested.
    struct Case {
        const char* what;
        const std::string* cached;  // nullptr: nothing cached
        const char* published;  // nullptr: no checksum file; "=": the checksum of the current body; else that text
        bool ok;
        bool fetched;
    } cases[] = {
        {"checksum matches: cached file reused", &current, "=", true, false},
        {"checksum differs: fetched again", &old, "=", true, true},
        {"nothing cached: fetched", nullptr, "=", true, true},
        // Nothing vouches for a tool without a readable checksum, cached or not.
        {"no checksum published: cached file not run", &old, nullptr, false, false},
        {"no checksum published: nothing fetched", nullptr, nullptr, false, false},
        {"empty checksum file", &current, "", false, false},
        {"checksum file is not a number", nullptr, "<html>moved</html>", false, false},
    };
    for (const auto& c : cases) {
        m_fetcher.calls.clear();
        // Erased every round so a checksum from the previous row cannot carry over.
        m_fetcher.bodies.erase(address + L".chksum");
        if (c.published) m_fetcher.bodies[address + L".chksum"] = std::string(c.published) == "=" ? ChecksumOf(current) : c.published;
        ::DeleteFileW(local.c_str());
        if (c.cached) WriteWholeFile(local, c.cached->data(), c.cached->size());

        command = L"untouched";
        std::wstring refusal;
        EXPECT_EQ(PrepareTool(address, m_cache, m_fetcher, command, &refusal), c.ok) << c.what;
        // Only the body address counts as fetched; the .chksum request is a different address.
        bool fetched = std::find(m_fetcher.calls.begin(), m_fetcher.calls.end(), address) != m_fetcher.calls.end();
        EXPECT_EQ(fetched, c.fetched) << c.what;
        // On success the cache holds the current body whether it was reused or downloaded. On
        // refusal the reason must mention the checksum.
        if (c.ok) {
            EXPECT_EQ(FileText(local), current) << c.what;
            EXPECT_EQ(refusal, L"") << c.what;
        } else {
            EXPECT_EQ(command, L"untouched") << c.what;
            EXPECT_NE(refusal.find(L"checksum"), std::wstring::npos) << c.what << ": " << WideToUtf8(refusal);
        }
        // In no row does a checksum file stay beside the tool.
        EXPECT_FALSE(FileExists(local + L".chksum")) << c.what;
    }
}

TEST_F(ToolDownloadTest, AFetchedFileThatDoesNotMatchItsChecksumIsRefused) {
    const std::wstring address = L"https://srv.example/tools/kyrtool.exe";
    const std::wstring local = m_cache + L"kyrtool.exe";
    m_fetcher.bodies[address] = PeImage("tampered tool");
    // The published checksum belongs to a different body, so the downloaded file must be deleted
    // rather than kept in the cache.
    m_fetcher.bodies[address + L".chksum"] = ChecksumOf(PeImage("genuine tool"));
    std::wstring command;
    EXPECT_FALSE(PrepareTool(address, m_cache, m_fetcher, command));
    EXPECT_FALSE(FileExists(local));

    // A checksum file that is not a number cannot vouch for anything either.
    m_fetcher.bodies[address + L".chksum"] = "<html>moved</html>";
    EXPECT_FALSE(PrepareTool(address, m_cache, m_fetcher, command));
    EXPECT_FALSE(FileExists(local));
}

TEST_F(ToolDownloadTest, NotFoundAndBrokenTransfersFailAndLeaveNothingToReuse) {
    const std::wstring address = L"https://srv.example/tools/kyrtool.exe";
    // Publishing and then erasing the body leaves a valid checksum file, so this failure comes
    // from the missing body alone.
    Publish(address, PeImage("a body cut short"));
    m_fetcher.bodies.erase(address);
    std::wstring command = L"untouched";
    EXPECT_FALSE(PrepareTool(address, m_cache, m_fetcher, command)) << "404";
    EXPECT_FALSE(FileExists(m_cache + L"kyrtool.exe"));

    m_fetcher.bodies[address] = PeImage("a body cut short");
    // Now the fake writes half the body and fails, so the half file must be gone and the command
    // untouched.
    m_fetcher.truncated[address] = true;
    EXPECT_FALSE(PrepareTool(address, m_cache, m_fetcher, command));
    EXPECT_FALSE(FileExists(m_cache + L"kyrtool.exe")) << "a partial tool would be reused by the next run";
    EXPECT_EQ(command, L"untouched");
}

TEST_F(ToolDownloadTest, CabinetIsExtractedBesideItAndItsProgramRun) {
    const std::wstring address = L"https://srv.example/tools/kit.cab";
    // The 40000-byte notes file makes the data span two blocks.
    Publish(address, MakeCabinet({{"setup.exe", "setup body"}, {"data\\notes.txt", std::string(40000, 'n')}}));
    ASSERT_TRUE(CreateFolderChain(m_cache + L"kit\\stale\\"));  // left from an older cabinet
    std::wstring command;
    ASSERT_TRUE(PrepareTool(L"~2 " + address + L" setup.exe -q", m_cache, m_fetcher, command));
    // Members are extracted into a folder named after the cabinet without its extension, and the
    // program named in the entry runs from there.
    EXPECT_EQ(command, L"~2 \"" + m_cache + L"kit\\setup.exe\" -q");
    EXPECT_EQ(FileText(m_cache + L"kit\\setup.exe"), "setup body");
    EXPECT_EQ(FileText(m_cache + L"kit\\data\\notes.txt"), std::string(40000, 'n'));
    // The stale subfolder is gone, so the folder is replaced as a whole rather than extracted
    // over.
    EXPECT_FALSE(FolderExists(m_cache + L"kit\\stale"));
    EXPECT_TRUE(FileExists(m_cache + L"kit.cab"));
}

TEST_F(ToolDownloadTest, CabinetMembersOutsideTheFolderRefuseTheWholeCabinet) {
    // Parent steps, a rooted name and a drive-relative name must each refuse the whole cabinet and
    // leave no extraction folder. The same address is republished each round with a new body and
    // checksum.
    for (const char* name : {"..\\escaped.txt", "sub\\..\\..\\escaped.txt", "\\escaped.txt", "C:escaped.txt"}) {
        const std::wstring address = L"https://srv.example/tools/bad.cab";
        Publish(address, MakeCabinet({{"setup.exe", "x"}, {name, "outside"}}));
        std::wstring command;
        EXPECT_FALSE(PrepareTool(address + L" setup.exe", m_cache, m_fetcher, command)) << name;
        EXPECT_FALSE(FileExists(m_cache + L"escaped.txt")) << name;
        EXPECT_FALSE(FileExists(m_root + L"escaped.txt")) << name;
        EXPECT_FALSE(FolderExists(m_cache + L"bad")) << name;
    }
    // Not a cabinet at all.
    Publish(L"https://srv.example/tools/junk.cab", "this is no cabinet");
    std::wstring command;
    EXPECT_FALSE(PrepareTool(L"https://srv.example/tools/junk.cab setup.exe", m_cache, m_fetcher, command));
}

TEST_F(ToolDownloadTest, ResponseBodyMustArriveWhole) {
    ASSERT_TRUE(CreateFolderChain(m_root));
    const std::wstring target = m_root + L"body.bin";
    const std::string body(25000, 'b');  // more than two read pieces
    struct Case {
        const char* what;
        std::optional<uint64_t> announced;
        size_t delivered;
        bool readFails;
        bool ok;
    } cases[] = {
        {"whole body, length announced", body.size(), body.size(), false, true},
        {"whole body, no length", std::nullopt, body.size(), false, true},
        {"connection closed early", body.size(), 12000, false, false},
        {"read error", body.size(), 12000, true, false},
    };
    // With 25000 announced and 12000 delivered, the reader ends early without any error, and the
    // write must still fail.
    for (const auto& c : cases) {
        size_t at = 0;
        // Hands out the delivered part of body in pieces no larger than asked. Once that runs out,
        // it either returns true with 0 bytes read, marking the end, or fails with a
        // connection-reset error. at restarts at 0 for each case.
        BodyReader reader = [&](void* buffer, DWORD bytes, DWORD& read) {
            size_t left = c.delivered - at;
            if (left == 0 && c.readFails) {
                ::SetLastError(ERROR_INTERNET_CONNECTION_RESET);
                return false;
            }
            read = static_cast<DWORD>(std::min<size_t>(bytes, left));
            memcpy(buffer, body.data() + at, read);
            at += read;
            return true;
        };
        std::wstring error;
        DWORD code = 0;
        EXPECT_EQ(WriteResponseBody(reader, target, c.announced, error, code), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(FileText(target), body) << c.what;
        } else {
            // Both failures must give the fetcher's error text and a nonzero code, even when the
            // reader set none, and must leave no file at the target.
            EXPECT_EQ(error, L"Failed to download External EXE/CAB") << c.what;
            EXPECT_NE(code, 0u) << c.what;
            EXPECT_FALSE(FileExists(target)) << c.what;
        }
    }
}

TEST_F(ToolDownloadTest, TheClientsFetcherNeverTalksPlainHttp) {
    // A server that speaks plain HTTP only and would hand out anything it is asked for.
    kyrtest::FakeHttpServer server([](const kyrtest::HttpExchange&) {
        // Every request gets the same PE body, so only the fetcher's own refusal keeps a file from
        // being written.
        kyrtest::FakeReply reply;
        reply.body = PeImage("plain tool");
        return reply;
    });
    // Port 0 means the loopback server could not open a socket.
    ASSERT_NE(server.Port(), 0u) << "no loopback socket";
    const std::wstring host = L"127.0.0.1:" + std::to_wstring(server.Port());
    CHttpsToolFetcher fetcher;
    ASSERT_TRUE(CreateFolderChain(m_cache));

    // Asked directly for a plain address (also one with "https" further on), the fetcher refuses.
    for (const std::wstring& url : {L"http://" + host + L"/tools/t.exe", L"http://" + host + L"/https/t.exe",
                                   L"HTTP://" + host + L"/tools/t.exe?https=1"}) {
        std::wstring error;
        // Refusal depends on the scheme alone: https in the path or query does not let a plain
        // address through, and nothing is written.
        EXPECT_FALSE(fetcher.Fetch(url, m_cache + L"t.exe", error)) << WideToUtf8(url);
        EXPECT_FALSE(FileExists(m_cache + L"t.exe")) << WideToUtf8(url);
    }
    // A plain address in a script is tried over HTTPS only, which this server cannot answer.
    std::wstring command = L"untouched", refusal;
    // The address is tried over HTTPS on the same port, which this plain server cannot complete,
    // so the tool is refused with HTTPS in the reason.
    EXPECT_FALSE(PrepareTool(L"~1 http://" + host + L"/tools/kyrtool.exe -x", m_cache, fetcher, command, &refusal));
    EXPECT_EQ(command, L"untouched");
    EXPECT_FALSE(FileExists(m_cache + L"kyrtool.exe"));
    EXPECT_NE(refusal.find(L"HTTPS"), std::wstring::npos) << WideToUtf8(refusal);
    // Any recorded request line containing "GET " would show that a plain request was sent.
    for (const auto& request : server.Requests()) {
        EXPECT_EQ(request.requestLine.find("GET "), std::string::npos) << "a plain request reached the server: "
                                                                       << request.requestLine;
    }
}

TEST_F(ToolDownloadTest, CompressedCabinetMadeByGcabIsExtracted) {
    // tests/fixtures/tools/kit-mszip.cab: `gcab -c -z kit.cab setup.exe notes.txt`.
    auto cabinet = ReadWholeFile(Utf8ToWide(KYR_SOURCE_DIR) + L"\\tests\\fixtures\\tools\\kit-mszip.cab");
    ASSERT_TRUE(cabinet.has_value());
    const std::wstring address = L"https://srv.example/tools/kit.cab";
    Publish(address, std::string(cabinet->begin(), cabinet->end()));
    std::wstring command;
    ASSERT_TRUE(PrepareTool(address + L" setup.exe", m_cache, m_fetcher, command));
    // With no prefix or arguments, the command is just the quoted program path inside the
    // cabinet's folder.
    EXPECT_EQ(command, L"\"" + m_cache + L"kit\\setup.exe\"");
    EXPECT_EQ(FileText(m_cache + L"kit\\setup.exe"), "compressed setup\r\n");
    // notes.txt is 500 lines of 11 bytes, 5500 bytes in all, so both members must come out
    // exactly.
    std::string notes;
    for (int i = 0; i < 500; ++i) notes += "notes line\n";
    EXPECT_EQ(FileText(m_cache + L"kit\\notes.txt"), notes);
}

TEST_F(ToolDownloadTest, ThePreparedToolCannotBeChangedUntilItHasStarted) {
    // A real program, so that it can be started while it is held.
    auto program = ReadWholeFile(FolderOf(ModuleFilePath()) + L"versioned_fixture.exe");
    ASSERT_TRUE(program.has_value()) << "versioned_fixture.exe is built next to the test program";
    const std::wstring exeAddress = L"https://srv.example/tools/kyrtool.exe";
    const std::wstring cabAddress = L"https://srv.example/tools/kit.cab";
    Publish(exeAddress, std::string(program->begin(), program->end()));
    Publish(cabAddress, MakeCabinet({{"setup.exe", "setup body"}}));
    const std::wstring tool = m_cache + L"kyrtool.exe";

    // Opens with every sharing flag, so a failure comes from how the prepared file is held, not
    // from this open. The handle closes on return.
    auto opens = [](const std::wstring& path, DWORD access) {
        UniqueFile file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
        return static_cast<bool>(file);
    };
    // The first round downloads both tools; the second finds them cached and checksummed. Holds
    // must be taken on either path.
    for (bool cached : {false, true}) {
        std::vector<UniqueFile> holds;
        std::wstring command;
        // Both calls add their holds to the same vector, which keeps them until it is cleared
        // below.
        ASSERT_TRUE(PrepareTool(exeAddress, m_cache, m_fetcher, command, nullptr, &holds)) << cached;
        ASSERT_TRUE(PrepareTool(cabAddress + L" setup.exe", m_cache, m_fetcher, command, nullptr, &holds)) << cached;
        // The exe, the cabinet and the extracted program must each refuse writing, deleting and
        // renaming, while still opening for reading.
        for (const std::wstring& path : {tool, m_cache + L"kit.cab", m_cache + L"kit\\setup.exe"}) {
            EXPECT_FALSE(opens(path, GENERIC_WRITE)) << cached << " " << WideToUtf8(path);
            EXPECT_FALSE(opens(path, DELETE)) << cached << " " << WideToUtf8(path);
            EXPECT_FALSE(::DeleteFileW(path.c_str())) << cached << " " << WideToUtf8(path);
            EXPECT_FALSE(::MoveFileW(path.c_str(), (path + L".old").c_str())) << cached << " " << WideToUtf8(path);
            EXPECT_TRUE(opens(path, GENERIC_READ)) << cached << " " << WideToUtf8(path);
        }

        // The held file still starts.
        std::wstring commandLine = L"\"" + tool + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        // Starting the held tool shows the holds still allow it to run.
        ASSERT_TRUE(::CreateProcessW(tool.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                     &process))
            << ::GetLastError();
        // Owns the process and thread handles so they close at the end of each round.
        UniqueHandle processHandle(process.hProcess), threadHandle(process.hThread);
        EXPECT_EQ(::WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
        // Starts at 1 so a failed GetExitCodeProcess cannot pass as exit code 0.
        DWORD exitCode = 1;
        EXPECT_TRUE(::GetExitCodeProcess(process.hProcess, &exitCode));
        EXPECT_EQ(exitCode, 0u);

        // Dropping the holds must make the tool writable again.
        holds.clear();
        EXPECT_TRUE(opens(tool, GENERIC_WRITE)) << "released with the holds";
    }

    // Without holds asked for, nothing stays open.
    std::wstring command;
    // With no holds vector passed, PrepareTool keeps nothing open after it returns.
    ASSERT_TRUE(PrepareTool(exeAddress, m_cache, m_fetcher, command));
    EXPECT_TRUE(opens(tool, GENERIC_WRITE));
}
