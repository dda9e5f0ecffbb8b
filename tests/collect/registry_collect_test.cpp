// Registry exports against the real registry of the test prefix: every value type, both views
// under WOW64, values-only targets, failures and cancellation. Each test works below a key of
// its own under HKLM\Software\KyrTest and removes it afterwards.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "collect/registry_collect.h"
#include "collect/wow64.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

// Reads the file as UTF-16 code units; an odd last byte is dropped, and a missing file gives a
// text that no expected export can equal.
std::wstring ReadUtf16File(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return L"<missing>";
    std::wstring text(bytes->size() / 2, L'\0');
    std::memcpy(text.data(), bytes->data(), text.size() * 2);
    return text;
}

// Splits on CRLF; a final CRLF yields no trailing empty line because the loop stops once pos
// reaches the end, while a last line without CRLF is kept.
std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L"\r\n", pos);
        if (end == std::wstring::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// One block of an export: the key line and its value lines (sorted: the enumeration order is
// the platform's business).
struct KeyBlock {
    std::wstring key;
    std::vector<std::wstring> values;
};

// Checks the frame of the file (BOM, first line, an empty line before every key line) and
// returns the blocks in file order.
std::vector<KeyBlock> ParseExport(const std::wstring& text) {
    std::vector<KeyBlock> blocks;
    // EXPECT rather than ASSERT, since this function returns a value; a faulty file still yields
    // its blocks and each fault is reported.
    EXPECT_FALSE(text.empty());
    if (text.empty()) return blocks;
    EXPECT_EQ(text[0], L'\xFEFF');
    EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0) << "last line ends in CRLF";
    // Skipping the BOM leaves the header as the first line.
    std::vector<std::wstring> lines = SplitLines(text.substr(1));
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return blocks;
    EXPECT_EQ(lines[0], L"Windows Registry Editor Version 5.00");
    // Starting at 1 skips the header, which also keeps lines[i - 1] in the key-line check always
    // valid.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            // This also catches a file ending in two CRLFs, whose empty last line has no key line
            // after it.
            EXPECT_TRUE(i + 1 < lines.size() && !lines[i + 1].empty() && lines[i + 1][0] == L'[')
                << "an empty line comes only before a key line, line " << i;
            continue;
        }
        if (lines[i][0] == L'[') {
            EXPECT_TRUE(lines[i - 1].empty()) << "key line without the empty line before it";
            EXPECT_EQ(lines[i].back(), L']');
            // The brackets are stripped so the key compares directly with Target().
            blocks.push_back({lines[i].substr(1, lines[i].size() - 2), {}});
        } else {
            EXPECT_FALSE(blocks.empty()) << "value line before any key line";
            if (!blocks.empty()) blocks.back().values.push_back(lines[i]);
        }
    }
    // Only the values within a block are sorted; the order of the blocks themselves is left for
    // the tests to check.
    for (KeyBlock& block : blocks) std::sort(block.values.begin(), block.values.end());
    return blocks;
}

std::vector<std::wstring> Sorted(std::vector<std::wstring> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

class RegistryCollectTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_cancelRequested = false;
        // The process id plus eight characters of a fresh GUID string keep concurrent runs on
        // separate keys.
        m_keyName = Format(L"KyrTest\\Reg-%lu-%s", ::GetCurrentProcessId(),
                           NewGuidString().substr(1, 8).c_str());
        m_keyPath = L"Software\\" + m_keyName;
        m_folder = TempFolder() + L"kyr-regtest-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
        m_collector.resultFolder = m_folder;
    }
    void TearDown() override {
        g_cancelRequested = false;
        // Both views are cleared, since some tests create the key in the 32-bit view too; where
        // both views name the same key, the second open finds nothing left.
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            UniqueHKey key;
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), 0, KEY_ALL_ACCESS | view, key.put()) ==
                ERROR_SUCCESS) {
                ::RegDeleteTreeW(key.get(), nullptr);
                key.reset();
                ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), view, 0);
            }
        }
        DeleteFolderTree(m_folder);
    }

    // Creates (or opens) HKLM\Software\KyrTest\Reg-...\sub in the given view.
    UniqueHKey CreateKey(const std::wstring& sub, REGSAM view = KEY_WOW64_64KEY) {
        // An empty sub names the test's own key.
        std::wstring path = sub.empty() ? m_keyPath : m_keyPath + L"\\" + sub;
        UniqueHKey key;
        LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                                    key.put(), nullptr);
        // EXPECT, not ASSERT, because this returns a value; on failure the returned handle is
        // empty.
        EXPECT_EQ(rc, ERROR_SUCCESS) << "creating " << WideToUtf8(path);
        return key;
    }
    static void SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t bytes) {
        // ASSERT here returns only from SetValue, so the calling test carries on after a failed
        // write, though it is marked failed.
        ASSERT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)),
                  ERROR_SUCCESS);
    }
    static void SetText(HKEY key, const wchar_t* name, DWORD type, const std::wstring& text) {
        // The byte count includes the terminating zero: size + 1 wide characters.
        SetValue(key, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }

    std::wstring Target(const std::wstring& sub = L"") const {
        // The full root name is the form the collector accepts; the short HKLM form is among the
        // refused targets below.
        return L"HKEY_LOCAL_MACHINE\\" + m_keyPath + (sub.empty() ? L"" : L"\\" + sub);
    }
    // The collector names its output after the label with a .txt extension in the result folder.
    std::wstring Output(const std::wstring& label) const { return m_folder + label + L".txt"; }

    std::wstring m_keyName, m_keyPath, m_folder;
    CKYRRegistryCollect m_collector;
};

TEST_F(RegistryCollectTest, ExportsEveryValueTypeInTheReadableLayout) {
    UniqueHKey key = CreateKey(L"");
    HKEY k = key.get();
    // A null name sets the key's default value, which the export writes as "@".
    SetText(k, nullptr, REG_SZ, L"default text");
    SetText(k, L"sz", REG_SZ, L"plain, with \"quotes\" kept");
    SetText(k, L"emptysz", REG_SZ, L"");
    const wchar_t unterminated[] = L"abcX";  // stored without its last character and without a zero
    // Three characters are stored with no zero; the export shows exactly "abc", with no fourth
    // character or stray bytes.
    SetValue(k, L"unterminated", REG_SZ, unterminated, 3 * sizeof(wchar_t));
    // The export shows this value expanded and without its surrounding spaces, compared against
    // the expansion computed below.
    SetText(k, L"expand", REG_EXPAND_SZ, L"  %SystemRoot%\\x  ");
    // Seven wide characters: three strings with their zeros and the list's final zero; the export
    // joins the strings with spaces as "a b c".
    SetValue(k, L"multi", REG_MULTI_SZ, L"a\0b\0c\0", 7 * sizeof(wchar_t));
    // A list holding only its final zero comes out as an empty string.
    SetValue(k, L"emptymulti", REG_MULTI_SZ, L"\0", sizeof(wchar_t));
    // A DWORD shows eight hex digits and its decimal value: 26 becomes 0000001A(26), and the
    // maximum shows 4294967295.
    DWORD dword26 = 26, dwordMax = 0xFFFFFFFF;
    SetValue(k, L"dword", REG_DWORD, &dword26, 4);
    SetValue(k, L"dwordmax", REG_DWORD, &dwordMax, 4);
    const BYTE bigEndian[] = {0x00, 0x00, 0x00, 0x1A};
    // Big-endian DWORDs are not decoded but shown as raw bytes under their type number, hex(5).
    SetValue(k, L"bigendian", REG_DWORD_BIG_ENDIAN, bigEndian, sizeof(bigEndian));
    // A QWORD is padded to at least eight hex digits: 5 gives 00000005, while 0x123456789A keeps
    // its ten digits.
    ULONGLONG qwordSmall = 5, qwordBig = 0x123456789AULL;
    SetValue(k, L"qword", REG_QWORD, &qwordSmall, 8);
    SetValue(k, L"qwordbig", REG_QWORD, &qwordBig, 8);
    const BYTE bytes[] = {0x01, 0xAB, 0xFF};
    SetValue(k, L"binary", REG_BINARY, bytes, sizeof(bytes));
    // Null data with zero size gives an empty value, shown as "hex:" with no bytes.
    SetValue(k, L"emptybinary", REG_BINARY, nullptr, 0);
    SetValue(k, L"none", REG_NONE, bytes, 2);
    SetValue(k, L"emptynone", REG_NONE, nullptr, 0);
    // Unknown types print their number in decimal: 0x1234 is 4660 and 0x80000001 is 2147483649, so
    // the type is read as unsigned.
    SetValue(k, L"oddtype", 0x1234, bytes, 1);
    SetValue(k, L"hightype", 0x80000001, bytes, 1);
    // A DWORD or QWORD of the wrong size shows its real bytes, never bytes of an earlier value.
    SetValue(k, L"shortdword", REG_DWORD, bytes, 2);
    SetValue(k, L"emptydword", REG_DWORD, nullptr, 0);
    SetValue(k, L"shortqword", REG_QWORD, bytes, 3);

    std::string expanded(MAX_PATH, '\0');
    // The returned count includes the terminating zero, hence the - 1; the text is the stored
    // value without its spaces.
    expanded.resize(::ExpandEnvironmentStringsA("%SystemRoot%\\x", expanded.data(), MAX_PATH) - 1);

    // A stale longer file of the same name is replaced, not overwritten in place.
    std::wstring out = Output(L"AllTypes");
    // Being longer than the export, a file written over in place would keep a tail of x characters
    // and fail to parse.
    std::string stale(200000, 'x');
    ASSERT_TRUE(WriteWholeFile(out, stale.data(), stale.size()));

    // One block is expected because the key has no subkeys.
    ASSERT_TRUE(m_collector.Collect(Target(), L"AllTypes"));
    auto blocks = ParseExport(ReadUtf16File(out));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].key, Target());
    EXPECT_EQ(blocks[0].values, Sorted({
                                    L"\"@\"=\"default text\"",
                                    L"\"sz\"=\"plain, with \"quotes\" kept\"",
                                    L"\"emptysz\"=\"\"",
                                    L"\"unterminated\"=\"abc\"",
                                    L"\"expand\"=\"" + Utf8ToWide(expanded) + L"\"",
                                    L"\"multi\"=\"a b c\"",
                                    L"\"emptymulti\"=\"\"",
                                    L"\"dword\"=dword:0000001A(26)",
                                    L"\"dwordmax\"=dword:FFFFFFFF(4294967295)",
                                    L"\"bigendian\"=hex(5):00,00,00,1A",
                                    L"\"qword\"=qword:00000005(5)",
                                    L"\"qwordbig\"=qword:123456789A(78187493530)",
                                    L"\"binary\"=hex:01,AB,FF",
                                    L"\"emptybinary\"=hex:",
                                    L"\"none\"=hex(0):01,AB",
                                    L"\"emptynone\"=hex(0):",
                                    L"\"oddtype\"=hex(4660):01",
                                    L"\"hightype\"=hex(2147483649):01",
                                    L"\"shortdword\"=hex(4):01,AB",
                                    L"\"emptydword\"=hex(4):",
                                    L"\"shortqword\"=hex(11):01,AB,FF",
                                }));
    // Without SystemRoot set, the expansion would keep its percent signs and the expected line
    // would prove nothing.
    EXPECT_TRUE(Utf8ToWide(expanded).find(L'%') == std::wstring::npos) << "SystemRoot is set in the test prefix";
}

TEST_F(RegistryCollectTest, LongValuesNamesAndSubkeysAreExportedWhole) {
    UniqueHKey key = CreateKey(L"");
    // Larger than the first data buffer; the small value read after it must not carry its bytes.
    std::vector<BYTE> big(40000);
    // i * 7 wraps at 256, and since 7 and 256 share no factor, every byte value appears across
    // each run of 256 bytes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
    SetValue(key.get(), L"a-big", REG_BINARY, big.data(), big.size());
    std::wstring longText(20000, L'q');
    SetText(key.get(), L"b-longtext", REG_SZ, longText);
    SetText(key.get(), L"c-small", REG_SZ, L"s");
    // 16383 characters is the longest value name the registry accepts.
    std::wstring longName(16383, L'n');
    SetText(key.get(), longName.c_str(), REG_SZ, L"longest name");
    // A subkey name of the full 255 characters, enumerated before a short one.
    std::wstring longKey(255, L'A');
    // The returned handle is a temporary and closes at once; only the key's existence matters
    // here.
    CreateKey(longKey);
    UniqueHKey b = CreateKey(L"B");
    SetText(b.get(), L"v", REG_SZ, L"in B");
    UniqueHKey deeper = CreateKey(L"B\\Deeper");
    DWORD one = 1;
    SetValue(deeper.get(), L"d", REG_DWORD, &one, 4);

    // The "64" prefix asks for the 64-bit view explicitly, yet the block keys carry the unprefixed
    // path.
    ASSERT_TRUE(m_collector.Collect(L"64" + Target(), L"Long"));
    auto blocks = ParseExport(ReadUtf16File(Output(L"Long")));
    ASSERT_EQ(blocks.size(), 4u);

    // The expected line uses uppercase digits, commas and no line wrapping: a byte 0x1A gives
    // "1A".
    std::wstring bigLine = L"\"a-big\"=hex:";
    const wchar_t* hex = L"0123456789ABCDEF";
    for (size_t i = 0; i < big.size(); ++i) {
        if (i) bigLine += L',';
        bigLine += hex[big[i] >> 4];
        bigLine += hex[big[i] & 15];
    }
    EXPECT_EQ(blocks[0].key, Target());
    EXPECT_EQ(blocks[0].values, Sorted({bigLine, L"\"b-longtext\"=\"" + longText + L"\"", L"\"c-small\"=\"s\"",
                                        L"\"" + longName + L"\"=\"longest name\""}));
    // Depth first: each subkey is followed by its own subkeys.
    EXPECT_EQ(blocks[1].key, Target(longKey));
    EXPECT_TRUE(blocks[1].values.empty());
    EXPECT_EQ(blocks[2].key, Target(L"B"));
    EXPECT_EQ(blocks[2].values, std::vector<std::wstring>{L"\"v\"=\"in B\""});
    EXPECT_EQ(blocks[3].key, Target(L"B\\Deeper"));
    EXPECT_EQ(blocks[3].values, std::vector<std::wstring>{L"\"d\"=dword:00000001(1)"});
}

TEST_F(RegistryCollectTest, SeveralThreadsWriteTheSameBytesAsOne) {
    // A wide tree with more text than one write of the single-threaded export, empty keys and keys
    // without subkeys among it.
    std::wstring text(8000, L'x');
    SetText(CreateKey(L"").get(), L"top", REG_SZ, L"t");
    // Counted as the root, 7 A keys, 42 B keys and 210 C keys; Leaf keys are added in the loop and
    // the Z subtree after it.
    size_t keys = 1 + 7 + 7 * 6 + 7 * 6 * 5;
    for (int a = 0; a < 7; ++a) {
        for (int b = 0; b < 6; ++b) {
            for (int c = 0; c < 5; ++c) {
                std::wstring path = Format(L"A%d\\B%d\\C%d", a, b, c);
                UniqueHKey key = CreateKey(path);
                // The key is created before the skip, so the C keys where (a + b + c) % 4 is zero
                // stay empty.
                if ((a + b + c) % 4 == 0) continue;  // left empty
                SetText(key.get(), L"text", REG_SZ, Format(L"%s %d%d%d", text.c_str(), a, b, c));
                DWORD number = static_cast<DWORD>(a * 100 + b * 10 + c);
                // A null name makes the number the key's default value.
                SetValue(key.get(), nullptr, REG_DWORD, &number, 4);
                // Odd c gives the key a Leaf subkey, so C keys both with and without subkeys
                // appear.
                if (c % 2) {
                    CreateKey(path + L"\\Leaf");
                    ++keys;
                }
            }
        }
    }
    // A last subtree that holds a large share of the keys, some levels deeper than the rest: the
    // threads split it among themselves at several depths while the rest is done.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) {
            for (int w = 0; w < 3; ++w) {
                // Each path creates every level on the way down; W and V are new for each triple,
                // Y and X only the first time.
                UniqueHKey key = CreateKey(Format(L"Z\\Y%d\\X%d\\W%d\\V", y, x, w));
                SetText(key.get(), L"v", REG_SZ, Format(L"%d%d%d", y, x, w));
            }
        }
    }
    // Z, 4 Y, 20 X, then 60 W and 60 V keys: 4 * 5 * 3 * 2 counts both the W and V levels.
    keys += 1 + 4 + 4 * 5 + 4 * 5 * 3 * 2;
    std::wstring expected;
    // The split depends on timing: several rounds give it more chances to go wrong.
    for (unsigned threads : {1u, 2u, 3u, 2u, 3u, 2u}) {
        SCOPED_TRACE(threads);
        m_collector.SetExportThreads(threads);
        ASSERT_TRUE(m_collector.Collect(Target(), Format(L"Threads%u", threads)));
        auto bytes = ReadWholeFile(Output(Format(L"Threads%u", threads)));
        ASSERT_TRUE(bytes);
        std::wstring text16(bytes->size() / 2, L'\0');
        std::memcpy(text16.data(), bytes->data(), text16.size() * 2);
        if (threads == 1) {
            expected = text16;
            // The export must pass kFlushBytes so that several writes happen, and every key must
            // appear as its own block.
            EXPECT_GT(bytes->size(), CKYRRegistryCollect::kFlushBytes);
            EXPECT_EQ(ParseExport(expected).size(), keys);
        } else {
            // A plain == keeps gtest from printing two exports of this size on failure.
            EXPECT_TRUE(text16 == expected) << "the export on " << threads << " threads differs";
        }
    }
}

TEST_F(RegistryCollectTest, ExportsTheSixtyFourBitViewWhereTheThirtyTwoBitViewIsWow6432Node) {
    // Only a 32-bit program on a 64-bit system has two views to tell apart.
    if (!RunningUnderWow64()) GTEST_SKIP() << "needs a 64-bit system";
    // The same path holds a different value in each view, so each export shows which view it read.
    SetText(CreateKey(L"", KEY_WOW64_64KEY).get(), L"view", REG_SZ, L"64-bit");
    SetText(CreateKey(L"", KEY_WOW64_32KEY).get(), L"view", REG_SZ, L"32-bit");

    // Both the "64" prefix and no prefix read the 64-bit view; the 32-bit view is reached through
    // the Wow6432Node path.
    struct Case {
        std::wstring target;
        const wchar_t* expected;
    } cases[] = {
        {L"64" + Target(), L"\"view\"=\"64-bit\""},
        {Target(), L"\"view\"=\"64-bit\""},
        {L"HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\" + m_keyName, L"\"view\"=\"32-bit\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.target));
        // The same label is reused, so each Collect must replace the View.txt of the case before.
        ASSERT_TRUE(m_collector.Collect(c.target, L"View"));
        auto blocks = ParseExport(ReadUtf16File(Output(L"View")));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].values, std::vector<std::wstring>{c.expected});
    }

    // Both views of the same key come out of one export of the parent in the 64-bit view.
    ASSERT_TRUE(m_collector.Collect(L"HKEY_LOCAL_MACHINE\\Software", L"Software"));
    std::wstring all = ReadUtf16File(Output(L"Software"));
    // Matching the CRLFs around the key line and the value line checks that the value sits
    // directly under its own key.
    EXPECT_NE(all.find(L"\r\n[HKEY_LOCAL_MACHINE\\Software\\" + m_keyName + L"]\r\n\"view\"=\"64-bit\"\r\n"),
              std::wstring::npos);
    EXPECT_NE(all.find(L"\r\n[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\" + m_keyName +
                       L"]\r\n\"view\"=\"32-bit\"\r\n"),
              std::wstring::npos);
}

TEST_F(RegistryCollectTest, HashMarksValuesOnlyOnlyAtTheStart) {
    SetText(CreateKey(L"").get(), L"top", REG_SZ, L"t");
    SetText(CreateKey(L"Child").get(), L"c", REG_SZ, L"c");
    SetText(CreateKey(L"Dev##?#Name").get(), L"h", REG_SZ, L"hash");

    // A leading # exports only the target's own values: neither Child nor Dev##?#Name appears.
    ASSERT_TRUE(m_collector.Collect(L"#" + Target(), L"ValuesOnly"));
    auto blocks = ParseExport(ReadUtf16File(Output(L"ValuesOnly")));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].key, Target());
    EXPECT_EQ(blocks[0].values, std::vector<std::wstring>{L"\"top\"=\"t\""});

    // A key whose own name holds "#" is an ordinary target.
    ASSERT_TRUE(m_collector.Collect(Target(L"Dev##?#Name"), L"HashName"));
    blocks = ParseExport(ReadUtf16File(Output(L"HashName")));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].key, Target(L"Dev##?#Name"));
    EXPECT_EQ(blocks[0].values, std::vector<std::wstring>{L"\"h\"=\"hash\""});
}

TEST_F(RegistryCollectTest, EmptyKeyAndRootCaseAsWritten) {
    CreateKey(L"Empty");
    // The lowercase root is accepted and written back exactly as given.
    std::wstring target = L"hkey_local_machine\\" + m_keyPath + L"\\Empty";
    ASSERT_TRUE(m_collector.Collect(target, L"Empty"));
    // An empty key gives the BOM, the header, a blank line and the key line, each line ending in
    // CRLF, and nothing more.
    EXPECT_EQ(ReadUtf16File(Output(L"Empty")),
              L"\xFEFFWindows Registry Editor Version 5.00\r\n\r\n[" + target + L"]\r\n");
}

TEST_F(RegistryCollectTest, RefusedTargetsWriteNoFile) {
    CreateKey(L"");
    // Each of these makes Collect fail without creating the output file.
    const std::wstring refused[] = {
        L"HKEY_LOCAL_MACHINE",                        // no key path
        L"HKLM\\" + m_keyPath,                        // short root form
        L"HKEY_NOWHERE\\" + m_keyPath,                // unknown root
        Target(L"Missing"),                           // no such key
    };
    for (const std::wstring& target : refused) {
        SCOPED_TRACE(WideToUtf8(target));
        EXPECT_FALSE(m_collector.Collect(target, L"Refused"));
        EXPECT_FALSE(FileExists(Output(L"Refused")));
    }
}

TEST_F(RegistryCollectTest, CancelledRunWritesNothingOrAnEmptyFile) {
    CreateKey(L"");
    g_cancelRequested = true;
    // Cancelled before starting, Collect reports success and writes nothing; a cancel during the
    // export is a failure instead.
    EXPECT_TRUE(m_collector.Collect(Target(), L"Cancelled"));
    EXPECT_FALSE(FileExists(Output(L"Cancelled")));
    g_cancelRequested = false;

    // Cancelled while a large export runs, on one thread or several: the file is left empty and
    // the collect fails.
    for (unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        g_cancelRequested = false;
        m_collector.SetExportThreads(threads);
        std::wstring label = Format(L"Interrupted%u", threads);
        std::wstring out = Output(label);
        std::atomic<bool> done{false};
        // The canceller spins until the output file appears, showing the export has begun, then
        // sets the flag; done ends the spin if Collect returns without creating the file.
        std::thread canceller([&] {
            while (!done && !FileExists(out)) ::Sleep(0);
            g_cancelRequested = true;
        });
        // All of HKLM\Software is exported here, giving the canceller time to act while the export
        // runs.
        bool result = m_collector.Collect(L"HKEY_LOCAL_MACHINE\\Software", label);
        done = true;
        canceller.join();
        EXPECT_FALSE(result);
        // value_or(1) makes a missing file fail too: the file must exist and be empty.
        EXPECT_EQ(FileSize(out).value_or(1), 0u);
    }
}

// Not part of the suite: compares exports with the platform's "reg export" of the same content:
// HKLM\Software in the 64-bit view (which holds the 32-bit view as Wow6432Node), and the 32-bit
// view alone. Both cost mostly registry-server round trips, whose time swings with the machine's
// load, so each round runs the exports back to back (in turn first) and the figures are the median
// of the rounds' ratios and the ratio of the best times. KYR_REG_THREADS=1,2 times the collector
// on each of the listed thread counts in every round (default: as a run picks); KYR_REG_ROUNDS sets
// the number of rounds (7). Run with --gtest_also_run_disabled_tests --gtest_filter=*Timing*.
TEST_F(RegistryCollectTest, DISABLED_TimingAgainstRegExport) {
    std::vector<unsigned> threadCounts;
    wchar_t setting[64] = {};
    // KYR_REG_THREADS is read as numbers split by any non-digits: "1,2" gives 1 and 2, with
    // wcstoul moving p past each number.
    if (::GetEnvironmentVariableW(L"KYR_REG_THREADS", setting, 64)) {
        for (wchar_t* p = setting; *p;) {
            threadCounts.push_back(static_cast<unsigned>(wcstoul(p, &p, 10)));
            while (*p && !iswdigit(*p)) ++p;
        }
    }
    // With no setting, a single entry of 0 is timed.
    if (threadCounts.empty()) threadCounts.push_back(0);
    int rounds = 7;
    // At least one round, so the median and best figures below always have a value to read.
    if (::GetEnvironmentVariableW(L"KYR_REG_ROUNDS", setting, 64)) rounds = std::max(1, _wtoi(setting));
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    auto now = [] {
        LARGE_INTEGER t;
        ::QueryPerformanceCounter(&t);
        return t.QuadPart;
    };
    // FILETIME counts 100-nanosecond units, so kernel plus user time divided by 1e7 gives seconds.
    auto cpu = [](HANDLE process) {
        FILETIME created, exited, kernel, user;
        ::GetProcessTimes(process, &created, &exited, &kernel, &user);
        auto value = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
        return double(value(kernel) + value(user)) / 1e7;
    };
    auto regExport = [&](const wchar_t* view, const std::wstring& file) {
        // The 64-bit reg.exe; /reg: picks the view.
        std::wstring command = L"C:\\windows\\sysnative\\reg.exe export HKLM\\Software \"" + file + L"\" /y /reg:" + view;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        long long start = now();
        EXPECT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                     nullptr, &si, &pi));
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        // Counter ticks divided by the counter frequency give seconds of wall time.
        double wall = double(now() - start) / double(frequency.QuadPart);
        printf("  reg export /reg:%ls: %.3f s wall, %.3f s CPU\n", view, wall, cpu(pi.hProcess));
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        return wall;
    };
    auto collect = [&](const std::wstring& target, const std::wstring& label, unsigned threads) {
        m_collector.SetExportThreads(threads);
        long long start = now();
        double cpuStart = cpu(::GetCurrentProcess());
        EXPECT_TRUE(m_collector.Collect(target, label));
        double wall = double(now() - start) / double(frequency.QuadPart);
        // The CPU figure is the difference over the whole process, so it covers every export
        // thread.
        printf("  collector %ls on %u threads: %.3f s wall, %.3f s CPU\n", target.c_str(), threads, wall,
               cpu(::GetCurrentProcess()) - cpuStart);
        return wall;
    };
    struct Run {
        // Best times start at 1e9 seconds so the first round's figure replaces them.
        double best = 1e9;
        std::vector<double> ratios;
    };
    struct Pair {
        const wchar_t* view;
        const wchar_t* target;
        double reg = 1e9;
        std::vector<Run> runs;
    } pairs[] = {{L"64", L"HKEY_LOCAL_MACHINE\\Software", 1e9, {}},
                 {L"32", L"HKEY_LOCAL_MACHINE\\Software\\Wow6432Node", 1e9, {}}};
    // One Run per thread count, kept for each view.
    for (Pair& p : pairs) p.runs.resize(threadCounts.size());
    for (int round = 0; round < rounds; ++round) {
        for (Pair& p : pairs) {
            std::vector<double> walls(threadCounts.size());
            auto collectAll = [&] {
                for (size_t i = 0; i < threadCounts.size(); ++i) {
                    walls[i] = collect(p.target, std::wstring(L"collector") + p.view, threadCounts[i]);
                }
            };
            double reg = 0;
            if (round % 2 == 0) {
                reg = regExport(p.view, m_folder + L"reg" + p.view + L".reg");
                collectAll();
            } else {
                collectAll();
                reg = regExport(p.view, m_folder + L"reg" + p.view + L".reg");
            }
            // The best reg export time feeds the best/best ratio, while each round's own reg time
            // feeds that round's ratios.
            p.reg = std::min(p.reg, reg);
            for (size_t i = 0; i < threadCounts.size(); ++i) {
                p.runs[i].best = std::min(p.runs[i].best, walls[i]);
                p.runs[i].ratios.push_back(walls[i] / reg);
            }
        }
    }
    for (Pair& p : pairs) {
        // The sizes are those of the files left by the last round.
        printf("view %ls: reg export best %.3f s (%llu bytes), collector %llu bytes\n", p.view, p.reg,
               static_cast<unsigned long long>(FileSize(m_folder + L"reg" + p.view + L".reg").value_or(0)),
               static_cast<unsigned long long>(FileSize(Output(std::wstring(L"collector") + p.view)).value_or(0)));
        for (size_t i = 0; i < threadCounts.size(); ++i) {
            Run& run = p.runs[i];
            std::sort(run.ratios.begin(), run.ratios.end());
            // After sorting, index size / 2 is the median: with seven rounds, the fourth ratio.
            printf("  threads %u: best %.3f s; ratio collector/reg: median %.2f of rounds %.2f to %.2f, best/best %.2f\n",
                   threadCounts[i], run.best, run.ratios[run.ratios.size() / 2], run.ratios.front(),
                   run.ratios.back(), run.best / p.reg);
        }
    }
}

}  // namespace
