#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/sanitize_engine.h"

using namespace kyr::core;

namespace {

// A mask padded with spaces (or another character) to the length of the text it replaced.
std::string Pad(const std::string& mask, size_t length, char pad = ' ') {
    std::string out = mask.substr(0, length);
    out.resize(length, pad);
    return out;
}

std::u16string U(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string A(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

SanitizeRules DemoRules() {
    SanitizeRules rules;
    rules.computerName = u"WKS-0042";
    rules.userNames = {u"bob", u"al", u"Administrator"};
    rules.domainEndings = {u".com", u".net", u"org", u".corp.local"};
    return rules;
}

std::string MaskWide(const std::string& text, const SanitizeRules& rules = DemoRules()) {
    SanitizeTables tables;
    SanitizeScanner scanner(rules, tables);
    std::u16string wide = U(text);
    scanner.MaskText(wide);
    return A(wide);
}

// A file in memory, with a switch to make writes fail.
class MemoryText : public RandomAccessText {
public:
    explicit MemoryText(std::string bytes) : data(std::move(bytes)) {}
    bool ReadAt(uint64_t offset, void* out, size_t bytes, size_t* read) override {
        if (failReads) return false;
        const size_t n = offset >= data.size() ? 0 : std::min(bytes, data.size() - static_cast<size_t>(offset));
        std::memcpy(out, data.data() + offset, n);
        *read = n;
        return true;
    }
    bool WriteAt(uint64_t offset, const void* in, size_t bytes) override {
        if (failWrites) return false;
        EXPECT_LE(offset + bytes, data.size()) << "a write past the end changes the length";
        data.replace(static_cast<size_t>(offset), bytes, static_cast<const char*>(in), bytes);
        ++writes;
        return true;
    }
    std::string data;
    bool failReads = false;
    bool failWrites = false;
    int writes = 0;
};

std::string Utf16Bytes(const std::u16string& text, bool bom = true) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Where two results part, with some bytes of each around it (a whole text is too long to read).
std::string FirstDifference(const std::string& actual, const std::string& expected) {
    size_t k = 0;
    while (k < actual.size() && k < expected.size() && actual[k] == expected[k]) ++k;
    if (k == actual.size() && k == expected.size()) return {};
    const size_t from = k > 40 ? k - 40 : 0;
    return "at byte " + std::to_string(k) + ":\n  got      \"" + actual.substr(from, 80) + "\"\n  expected \"" +
           expected.substr(from, 80) + "\"";
}

std::string InPlace(const std::string& file, size_t window, const SanitizeRules& rules = DemoRules(),
                    InPlaceStats* stats = nullptr) {
    SanitizeTables tables;
    SanitizeScanner scanner(rules, tables);
    MemoryText text(file);
    EXPECT_TRUE(SanitizeInPlace(text, text.data.size(), scanner, window, stats));
    return text.data;
}

}  // namespace

TEST(SanitizeEngine, MasksEachKindKeepingLength) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        // Addresses: the first new one is 0.0.0.1, padded to the address's length.
        {"from 10.1.2.3 to 10.1.2.3.", "from " + Pad("0.0.0.1", 8) + " to " + Pad("0.0.0.1", 8) + "."},
        {"a=192.168.100.200;b=10.0.0.7", "a=" + Pad("0.0.0.1", 15) + ";b=" + Pad("0.0.0.2", 8)},
        // MAC addresses in the three forms; a non-hexadecimal digit spoils one.
        {"00-1A-2B-3C-4D-5E", Pad("^", 17, '^')},
        {"mac=00:1a:2b:3c:4d:5e!", "mac=" + Pad("^", 17, '^') + "!"},
        {"001a.2b3c.4d5e", Pad("^", 14, '^')},
        {"00-1A-2B-3C-4D-5G", "00-1A-2B-3C-4D-5G"},
        // User names of 3 characters and more, any case; 2-character names are never masked.
        {"BOB and al and administrator", "$$$ and al and " + Pad("$", 13, '$')},
        // The computer name, any case, also inside a longer word.
        {"\\\\wks-0042\\c$ on WKS-00421", "\\\\########\\c$ on ########1"},
        // Hosts under a domain ending, "-" included, the longest ending first, any case.
        {"mail.example.com", Pad("1.com", 16)},
        {"dc-01.ad.corp.local:389", Pad("1.corp.local", 19) + ":389"},
        {"SRV.EXAMPLE.ORG.", Pad("1.org", 15) + "."},
        // An ending must end the host: ".network", ".company" are not ".net", ".com".
        {"see foo.network and www.company.net", "see foo.network and " + Pad("1.net", 15)},
        // No host before the ending: nothing to mask.
        {"a .com file", "a .com file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskWide(c.text), c.expected) << c.text;
    }
}

TEST(SanitizeEngine, KeepsAnAddressOnlyAsAVersionWordsOwnValue) {
    // A version word ("version", "Version", "v.", "V.", "ProductVer") followed by at most 4 of
    // " ", TAB, "=", ":", '"', "'" and then the address: the address is the version number and
    // stays. Any other text between them, more separators, or a word that a mask covers: masked.
    const std::string first = Pad("0.0.0.1", 8);
    const std::string kept[] = {
        "ProductVersion 10.1.2.3",
        "version=1.2.3.4 Version: 5.6.7.8 v.1.2.3.4 V. 9.9.9.9",
        "ProductVer 10.1.2.3",
        "FileVersion\t\t10.1.2.3",
        "\"version\": \"10.1.2.3\"",
        "<Assembly version='10.1.2.3'/>",
        "Version:  10.1.2.3",
        "v.10.1.2.3",
    };
    for (const std::string& text : kept) EXPECT_EQ(MaskWide(text), text) << text;

    struct Case {
        std::string text;
        std::string expected;
    } masked[] = {
        {"ProductVersion 10.1.2.3; other 192.168.7.9", "ProductVersion 10.1.2.3; other " + Pad("0.0.0.1", 11)},
        {"Version is really not near this: 10.1.2.3", "Version is really not near this: " + first},
        {"Version 6.1 (build 7601) on 10.1.2.3", "Version 6.1 (build 7601) on " + first},
        {"Version = \"'10.1.2.3", "Version = \"'" + first},     // 5 separators
        {"version\r\n10.1.2.3", "version\r\n" + first},          // a line break is no separator
        {"VERSION 10.1.2.3", "VERSION " + first},                // the words are matched as written
        {"Version bob 10.1.2.3", "Version $$$ " + first},
        // The old look-back's edge: the word's start exactly 30 and 31 characters before the
        // address, with text or separators between.
        {"Version 0123456789abcdefghijk 10.1.2.3", "Version 0123456789abcdefghijk " + first},
        {"Version 0123456789abcdefghijkl 10.1.2.3", "Version 0123456789abcdefghijkl " + first},
        {"Version" + std::string(23, ' ') + "10.1.2.3", "Version" + std::string(23, ' ') + first},
        {"Version" + std::string(24, ' ') + "10.1.2.3", "Version" + std::string(24, ' ') + first},
        // And 30 and 31 characters between the word's end and the address.
        {"v." + std::string(30, '=') + "10.1.2.3", "v." + std::string(30, '=') + first},
        {"v." + std::string(31, ':') + "10.1.2.3", "v." + std::string(31, ':') + first},
    };
    for (const Case& c : masked) EXPECT_EQ(MaskWide(c.text), c.expected) << c.text;

    // A "v." whose "v" ends a masked host is no version word.
    SanitizeRules rules = DemoRules();
    rules.domainEndings = {u".v"};
    EXPECT_EQ(MaskWide("x.v.10.1.2.3", rules), "1.v." + first);
}

TEST(SanitizeEngine, ShortNamesFollowTheLengthRules) {
    SanitizeRules rules;
    rules.computerName = u"ABC";  // 3 characters: not masked
    rules.userNames = {u"joe"};   // 3 characters: masked
    EXPECT_EQ(MaskWide("abc joe ABC JOE", rules), "abc $$$ ABC $$$");
}

TEST(SanitizeEngine, TablesGiveOneMaskPerAddressAndHostAcrossScanners) {
    SanitizeTables tables;
    SanitizeRules rules = DemoRules();
    std::u16string first = u"10.9.9.9 web.example.com 10.1.1.1";
    std::u16string second = u"10.1.1.1 WEB.example.COM 10.2.2.2 db.example.com";
    {
        SanitizeScanner scanner(rules, tables);
        scanner.MaskText(first);
    }
    {
        // A second engine (a second run) keeps counting where the first left off, so a new
        // address never gets a mask already given to another.
        SanitizeScanner scanner(rules, tables);
        scanner.MaskText(second);
    }
    EXPECT_EQ(A(first), Pad("0.0.0.1", 8) + " " + Pad("1.com", 15) + " " + Pad("0.0.0.2", 8));
    EXPECT_EQ(A(second), Pad("0.0.0.2", 8) + " " + Pad("1.com", 15) + " " + Pad("0.0.0.3", 8) + " " + Pad("2.com", 14));
    EXPECT_EQ(tables.AddressCount(), 3u);
    EXPECT_EQ(tables.HostCount(), 2u);
}

TEST(SanitizeEngine, CountersWrapAndLongMasksAreCut) {
    SanitizeTables tables;
    std::string last;
    for (int k = 1; k <= 10000; ++k) last = tables.AddressMask(U(std::to_string(k)));
    EXPECT_EQ(tables.AddressMask(u"9999"), "9.9.9.9");
    EXPECT_EQ(last, "0.0.0.0");

    for (int k = 1; k <= 11; ++k) tables.HostNumber(U("h" + std::to_string(k)));
    SanitizeRules rules;
    rules.domainEndings = {u".com"};
    SanitizeScanner scanner(rules, tables);
    std::u16string text = u"a.com";
    scanner.MaskText(text);
    EXPECT_EQ(A(text), "12.co");  // the mask never grows the text
}

TEST(SanitizeEngine, AnsiTextUsesTheCodePageNamesAndCase) {
    SanitizeRules rules = DemoRules();
    // "josé" in Windows-1252, with a code page map that knows É -> é.
    rules.ansiUserNames = {"jos\xE9"};
    rules.ansiComputerName = "WKS-0042";
    rules.ansiLower['\xC9' & 0xFF] = 0xE9;
    SanitizeTables tables;
    SanitizeScanner scanner(rules, tables);
    std::string text = "JOS\xC9 on wks-0042 at 10.0.0.1 00-1A-2B-3C-4D-5E x.corp.local";
    scanner.MaskAnsiText(text);
    EXPECT_EQ(text, "$$$$ on ######## at " + Pad("0.0.0.1", 8) + " " + Pad("^", 17, '^') + " 1.corp.local");

    // Without code page names, the plain-ASCII names still apply.
    SanitizeRules asciiOnly = DemoRules();
    SanitizeScanner plain(asciiOnly, tables);
    std::string other = "bob@mail.example.net";
    plain.MaskAnsiText(other);
    EXPECT_EQ(other, "$$$@" + Pad("2.net", 16));
}

TEST(SanitizeEngine, Utf8KeepsEveryByteCount) {
    SanitizeRules rules = DemoRules();
    rules.userNames.push_back(u"Jos\u00E9");
    rules.computerName = u"\u00C5SA-PC";
    SanitizeTables tables;
    SanitizeScanner scanner(rules, tables);
    // "JOSÉ" (É is 2 bytes), "åsa-pc" (å is 2 bytes), an invalid byte and a 4-byte character.
    std::string text = "JOS\xC3\x89 \xC3\xA5sa-pc \xFF \xF0\x9F\x98\x80 10.0.0.1 h\xC3\xB6st.example.com";
    const size_t before = text.size();
    scanner.MaskUtf8Text(text);
    EXPECT_EQ(text.size(), before);
    EXPECT_EQ(text, "$$$$$ ####### \xFF \xF0\x9F\x98\x80 " + Pad("0.0.0.1", 8) + " " + Pad("1.com", 17));
}

TEST(SanitizeEngine, Utf8MasksNextToEverySequenceKindInAnyWindow) {
    // Masks written right after and before 2-, 3- and 4-byte characters and invalid bytes (a lone
    // lead byte, a cut sequence, an encoded surrogate, an overlong form), in one piece and in
    // windows that split the sequences.
    const char* const sequences[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF",
                                     "\xE4\xB8",  "\xED\xA0\x80", "\xC0\xAF"};
    for (const std::string seq : sequences) {
        const std::string text = seq + "bob" + seq + "10.1.2.3" + seq + " mail.example.com " + seq + "00-1A-2B-3C-4D-5E";
        const std::string expected =
            seq + "$$$" + seq + Pad("0.0.0.1", 8) + seq + " " + Pad("1.com", 16) + " " + seq + Pad("^", 17, '^');
        EXPECT_EQ(InPlace("\xEF\xBB\xBF" + text, kSanitizeWindowBytes), "\xEF\xBB\xBF" + expected);
        for (size_t window = 2; window <= 24; ++window) {
            EXPECT_EQ(InPlace("\xEF\xBB\xBF" + text, window), "\xEF\xBB\xBF" + expected) << "window " << window;
        }
    }
}

TEST(SanitizeEngine, ScannerKeepsOneMaskPerAddressPastManyAddressesAndAfterClear) {
    // More addresses than a scanner keeps at hand, met twice by the same scanner, and the tables
    // cleared in between runs.
    auto address = [](int k) { return "10.1." + std::to_string(k / 200) + "." + std::to_string(k % 200); };
    auto mask = [](int n) {
        return std::to_string(n / 1000) + "." + std::to_string(n % 1000 / 100) + "." + std::to_string(n % 100 / 10) +
               "." + std::to_string(n % 10);
    };
    constexpr int kAddresses = 40000;
    std::string forward, backward, expectedForward, expectedBackward;
    for (int k = 0; k < kAddresses; ++k) {
        forward += address(k) + " ";
        expectedForward += Pad(mask((k + 1) % 10000), address(k).size()) + " ";
        const int back = kAddresses - 1 - k;
        backward += address(back) + " ";
        expectedBackward += Pad(mask((back + 1) % 10000), address(back).size()) + " ";
    }
    SanitizeTables tables;
    SanitizeScanner scanner(DemoRules(), tables);
    std::u16string text = U(forward);
    scanner.MaskText(text);
    EXPECT_EQ(A(text), expectedForward);
    text = U(backward);
    scanner.MaskText(text);
    EXPECT_EQ(A(text), expectedBackward);
    EXPECT_EQ(tables.AddressCount(), static_cast<size_t>(kAddresses));

    tables.Clear();
    text = U(address(7) + " " + address(3));
    scanner.MaskText(text);
    EXPECT_EQ(A(text), Pad("0.0.0.1", address(7).size()) + " " + Pad("0.0.0.2", address(3).size()));
}

TEST(SanitizeEngine, DetectsEncodingFromTheFirstBytes) {
    size_t bom = 9;
    EXPECT_EQ(DetectTextEncoding(reinterpret_cast<const unsigned char*>("\xFF\xFE" "a"), 3, &bom), TextEncoding::Utf16);
    EXPECT_EQ(bom, 2u);
    EXPECT_EQ(DetectTextEncoding(reinterpret_cast<const unsigned char*>("\xEF\xBB\xBF"), 3, &bom), TextEncoding::Utf8);
    EXPECT_EQ(bom, 3u);
    EXPECT_EQ(DetectTextEncoding(reinterpret_cast<const unsigned char*>("\xEF\xBB" "a"), 3, &bom), TextEncoding::Ansi);
    EXPECT_EQ(bom, 0u);
    EXPECT_EQ(DetectTextEncoding(reinterpret_cast<const unsigned char*>("\xFE\xFF"), 2, &bom), TextEncoding::Ansi);
}

TEST(SanitizeEngine, InPlaceTreatsEachEncoding) {
    const std::string line = "bob at 10.1.2.3 on mail.example.com\r\n";
    const std::string masked = "$$$ at " + Pad("0.0.0.1", 8) + " on " + Pad("1.com", 16) + "\r\n";
    InPlaceStats stats;
    EXPECT_EQ(InPlace(line, kSanitizeWindowBytes, DemoRules(), &stats), masked);
    EXPECT_EQ(stats.encoding, TextEncoding::Ansi);
    EXPECT_EQ(InPlace("\xEF\xBB\xBF" + line, kSanitizeWindowBytes, DemoRules(), &stats), "\xEF\xBB\xBF" + masked);
    EXPECT_EQ(stats.encoding, TextEncoding::Utf8);
    // UTF-16: the byte-order mark is not scanned, an odd last byte is left as it is.
    EXPECT_EQ(InPlace(Utf16Bytes(U(line)) + "b", kSanitizeWindowBytes, DemoRules(), &stats),
              Utf16Bytes(U(masked)) + "b");
    EXPECT_EQ(stats.encoding, TextEncoding::Utf16);
    // UTF-16 text without a byte-order mark is taken for 8-bit text, where its names never match.
    const std::string bare = Utf16Bytes(U(line), false);
    EXPECT_EQ(InPlace(bare, kSanitizeWindowBytes), bare);
}

TEST(SanitizeEngine, WordsAcrossWindowEdgesAreMaskedAsInOnePiece) {
    // Each sensitive word sits across the edge of 16-byte windows, and the version word of the
    // last address stands in the window before it.
    const std::string text = "0123456789 bob  ----mail.example.com -10.20.30.40 "
                             "00-1A-2B-3C-4D-5E ## WKS-0042 ProductVersion 10.1.2.3";
    const std::string whole = InPlace(text, kSanitizeWindowBytes);
    EXPECT_EQ(whole, "0123456789 $$$  ----" + Pad("1.com", 16) + " -" + Pad("0.0.0.1", 11) + " " +
                         Pad("^", 17, '^') + " ## ######## ProductVersion 10.1.2.3");
    for (size_t window : {3u, 4u, 5u, 7u, 16u, 17u}) {
        EXPECT_EQ(InPlace(text, window), whole) << "window " << window;
    }
}

TEST(SanitizeEngine, WindowedResultEqualsOnePieceForRandomTexts) {
    // Texts built of the words the engine looks for (non-ASCII names and host names among them,
    // whose masks take more bytes than characters in UTF-8), version words with and without their
    // numbers, runs of spaces that move the words against each other, and other scripts. Masked in
    // small windows, each file must come out as in one piece, in every encoding.
    SanitizeRules rules = DemoRules();
    rules.userNames.push_back(u"J\u00F6rg");
    rules.userNames.push_back(u"\u674E\u56DB\u4E09");
    rules.computerName = u"\u00C5SA-PC";
    rules.domainEndings.push_back(u".v");
    const std::vector<std::u16string> tokens = {
        u"bob", u"BOB", u"al", u"Administrator", u"wks-0042", u"J\u00D6RG", u"j\u00F6rg", u"\u674E\u56DB\u4E09",
        u"\u00E5sa-pc", u"10.1.2.3", u"192.168.0.10", u"1.2.3.4.5", u"Version", u"ProductVersion", u"version=",
        u"v.", u"V. ", u"ProductVer: \"", u"00-1a-2b-3c-4d-5e", u"00:11:22:33:44:55", u"0011.2233.4455",
        u"mail.example.com", u"h\u00F6st.example.com", u"\u00E9\u00E9\u00E9.corp.local", u"a-b.corp.local", u"x.net",
        u"\u00FC.v", u".com", u"foo.network", u" ", u" ", u"   ", u"          ", u"\t", u"=", u"\"", u":", u"\r\n",
        u".", u"-", u"\u00E9t\u00E9", u"\u4E2D\u6587", u"\U0001F600", u"abc", u"12", u"7"};
    std::mt19937 random(12345);
    for (int round = 0; round < 400; ++round) {
        std::u16string text;
        const int count = 20 + static_cast<int>(random() % 200);
        for (int k = 0; k < count; ++k) text += tokens[random() % tokens.size()];

        std::string utf8 = "\xEF\xBB\xBF";
        for (size_t k = 0; k < text.size(); ++k) {
            uint32_t c = text[k];
            if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (text[++k] - 0xDC00);
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else if (c < 0x800) {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                utf8 += static_cast<char>(0xE0 | (c >> 12));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                utf8 += static_cast<char>(0xF0 | (c >> 18));
                utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        std::string ansi;
        for (char16_t c : text) ansi += c < 0x100 ? static_cast<char>(c) : '?';

        for (const std::string& file : {Utf16Bytes(text), utf8, ansi}) {
            const std::string whole = InPlace(file, kSanitizeWindowBytes, rules);
            ASSERT_EQ(whole.size(), file.size());
            for (int trial = 0; trial < 3; ++trial) {
                const size_t window = 2 + random() % 64;
                const std::string difference = FirstDifference(InPlace(file, window, rules), whole);
                ASSERT_TRUE(difference.empty()) << "round " << round << ", window " << window << ", " << difference;
            }
        }
    }
}

TEST(SanitizeEngine, LongHostNamesAreCutAtTheSamePlaceInAnyWindow) {
    // A host word longer than a window's context (made of 2-byte characters in UTF-8) is masked
    // back to the same character whatever the windows: the last 1024 characters before the ending.
    for (char16_t letter : {u'a', u'\u00E9'}) {
        const std::u16string word(1500, letter);
        const std::u16string text = u"x " + word + u".com y";
        std::u16string expected = u"x " + word.substr(0, 1500 - 1024) + U(Pad("1.com", 1024 + 4)) + u" y";
        SanitizeTables tables;
        SanitizeScanner scanner(DemoRules(), tables);
        std::u16string whole = text;
        scanner.MaskText(whole);
        EXPECT_TRUE(whole == expected);

        std::string utf8 = "\xEF\xBB\xBF";
        for (char16_t c : text) utf8 += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xC3\xA9");
        for (const std::string& file : {Utf16Bytes(text), utf8}) {
            const std::string once = InPlace(file, kSanitizeWindowBytes);
            for (size_t window : {7u, 64u, 1000u, 1024u, 1500u, 2048u}) {
                const std::string difference = FirstDifference(InPlace(file, window), once);
                EXPECT_TRUE(difference.empty()) << "window " << window << ", " << difference;
            }
        }
    }
}

TEST(SanitizeEngine, InPlaceReportsFailedReadsAndWrites) {
    SanitizeTables tables;
    SanitizeScanner scanner(DemoRules(), tables);
    MemoryText unreadable("bob 10.1.2.3");
    unreadable.failReads = true;
    EXPECT_FALSE(SanitizeInPlace(unreadable, unreadable.data.size(), scanner));

    MemoryText unwritable("bob 10.1.2.3");
    unwritable.failWrites = true;
    EXPECT_FALSE(SanitizeInPlace(unwritable, unwritable.data.size(), scanner));

    // Nothing to mask: nothing written.
    MemoryText clean("nothing to see here");
    EXPECT_TRUE(SanitizeInPlace(clean, clean.data.size(), scanner));
    EXPECT_EQ(clean.writes, 0);
}
