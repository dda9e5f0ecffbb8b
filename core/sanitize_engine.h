#pragma once
// The masking engine's scanning, free of any platform code. It rewrites text in place and never
// changes its length:
//
//   - user names (more than 2 characters, any case) become "$" characters;
//   - IPv4 addresses (four groups of 1 to 3 digits, a 3-digit group beginning with 0, 1 or 2)
//     become "0.0.0.n" padded with spaces, unless the address is a version word's own value:
//     "version", "Version", "v.", "V." or "ProductVer" followed by at most 4 of " ", TAB, "=",
//     ":", '"' and "'", then the address (a version number is kept);
//   - a host under a domain ending (the word before the ending, and the ending) becomes
//     "<n><ending>" padded with spaces; the ending must end the host name (it is not followed by a
//     letter, digit or "-"), and host words take "-" as well as letters, digits and "."; a host
//     word runs back at most 1024 characters from its ending;
//   - the computer name (more than 3 characters, any case) becomes "#" characters;
//   - MAC addresses (xx-xx-xx-xx-xx-xx, xx:xx:xx:xx:xx:xx, xxxx.xxxx.xxxx) become "^" characters.
//
// A mask longer than the text it replaces is cut to the text's length. The matchers are tried in
// that order at every position; after a mask, scanning goes on behind it. Text already masked is
// never looked back into: neither a host word nor the search for a version word reaches before the
// end of the last mask.
//
// Text comes in three forms: UTF-16 code units, 8-bit text in an ANSI code page (the caller gives
// the names in that code page and its lower-case map), and UTF-8, which is scanned as UTF-16 and
// written back into the same bytes (a masked character keeps its byte count, the extra bytes of a
// multi-byte character repeat the mask character or become spaces).
//
// Files are treated through SanitizeInPlace in windows (1 MiB by default). Each window is read
// with some text before it (already treated, seen for the version rule and for the start of a host
// name) and some text after it, so the result does not depend on the window size: a file comes out
// exactly as it would when masked in one piece.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kyr::core {

inline constexpr size_t kSanitizeWindowBytes = 1048576;

// The mappings of addresses and hosts to their masks, with their counters. One object is shared by
// every engine of a process (so one address gets one mask in every file of every run); tests own
// their own. Safe to use from several threads.
class SanitizeTables {
public:
    // The mask of an address ("0.0.0.1" for the first). A new address advances the address
    // counter; its value n, taken modulo 10000, gives "%u.%u.%u.%u" of n / 1000, n % 1000 / 100,
    // n % 100 / 10 and n % 10, so a mask is never longer than the shortest address.
    std::string AddressMask(std::u16string_view address);
    // The number of a host (the whole host text in lower case, ending included). A new host
    // advances the host counter; its value is taken modulo 100.
    uint32_t HostNumber(std::u16string_view host);

    size_t AddressCount() const;
    size_t HostCount() const;
    void Clear();
    // Changes whenever Clear forgets the mappings (scanners keep recent ones at hand).
    uint32_t Generation() const { return m_generation.load(std::memory_order_acquire); }

private:
    // Looked up by views, so that a scan builds no string for a known address or host.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::u16string_view key) const { return std::hash<std::u16string_view>{}(key); }
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(std::u16string_view a, std::u16string_view b) const { return a == b; }
    };

    mutable std::mutex m_lock;
    std::unordered_map<std::u16string, std::string, KeyHash, KeyEqual> m_addresses;
    std::unordered_map<std::u16string, uint32_t, KeyHash, KeyEqual> m_hosts;
    uint32_t m_addressCounter = 0;
    uint32_t m_hostCounter = 0;
    std::atomic<uint32_t> m_generation{0};
};

// What to mask.
struct SanitizeRules {
    std::u16string computerName;
    std::vector<std::u16string> userNames;
    // With or without the leading "."; a lone "." is ignored.
    std::vector<std::u16string> domainEndings;

    // The same names in the ANSI code page of 8-bit text; when left empty, the UTF-16 names are
    // used where they are plain ASCII.
    std::string ansiComputerName;
    std::vector<std::string> ansiUserNames;
    std::vector<std::string> ansiDomainEndings;
    // Lower-case map of the ANSI code page (ASCII only unless the caller fills in more).
    std::array<uint8_t, 256> ansiLower = AsciiLowerTable();

    static std::array<uint8_t, 256> AsciiLowerTable();
};

// Where a scan of a window ended.
struct ScanResult {
    size_t resume = 0;      // where the next window starts: the stop, or the end of a mask past it
    size_t maskedEnd = 0;   // end of the last mask (or the floor given)
    size_t masks = 0;       // number of masks written
    size_t dirtyBegin = 0;  // characters [dirtyBegin, dirtyEnd) may have changed; empty when none
    size_t dirtyEnd = 0;
};

class SanitizeScanner {
public:
    // Both must outlive the scanner; the rules are copied into lookup form here.
    SanitizeScanner(const SanitizeRules& rules, SanitizeTables& tables);
    ~SanitizeScanner();
    SanitizeScanner(const SanitizeScanner&) = delete;
    SanitizeScanner& operator=(const SanitizeScanner&) = delete;

    // Scans text[0, length): matches start in [from, stop) and may reach to the end of the text.
    // text[0, from) is context already treated: the version rule looks back into it, and a host
    // name may begin in it, but not before `floor` (the end of the last mask of an earlier window).
    ScanResult Scan(char16_t* text, size_t length, size_t from, size_t stop, size_t floor = 0);
    ScanResult ScanAnsi(unsigned char* text, size_t length, size_t from, size_t stop, size_t floor = 0);
    // UTF-8 bytes; from, stop and floor are byte offsets at character starts.
    ScanResult ScanUtf8(unsigned char* bytes, size_t length, size_t from, size_t stop, size_t floor = 0);

    // Whole texts, in one piece.
    void MaskText(std::u16string& text);
    void MaskAnsiText(std::string& text);
    void MaskUtf8Text(std::string& text);

    // How many characters after a window a match may need to see.
    size_t LookaheadChars() const;

    struct Impl;

private:
    Impl* m_impl;
};

enum class TextEncoding { Ansi, Utf8, Utf16 };
// From the first bytes: FF FE UTF-16LE, EF BB BF UTF-8, anything else ANSI. bomBytes receives the
// length of the byte-order mark (2, 3 or 0).
TextEncoding DetectTextEncoding(const unsigned char* head, size_t bytes, size_t* bomBytes);

// The file being treated, read and written at byte offsets.
class RandomAccessText {
public:
    virtual ~RandomAccessText() = default;
    // Reads up to `bytes`; `read` receives how many were read (fewer only at the end).
    virtual bool ReadAt(uint64_t offset, void* data, size_t bytes, size_t* read) = 0;
    virtual bool WriteAt(uint64_t offset, const void* data, size_t bytes) = 0;
};

struct InPlaceStats {
    TextEncoding encoding = TextEncoding::Ansi;
    size_t windows = 0;
    size_t masks = 0;
};

// Treats a text of `size` bytes window by window (each window's bytes are read, masked and the
// changed bytes written back over themselves). False when a read or write failed; what was written
// before stays.
bool SanitizeInPlace(RandomAccessText& file, uint64_t size, SanitizeScanner& scanner,
                     size_t windowBytes = kSanitizeWindowBytes, InPlaceStats* stats = nullptr);

}  // namespace kyr::core
