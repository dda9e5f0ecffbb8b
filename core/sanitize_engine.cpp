#include "core/sanitize_engine.h"

#include <algorithm>
#include <cstring>

namespace kyr::core {

// ---- tables -------------------------------------------------------------------------------------

std::string SanitizeTables::AddressMask(std::u16string_view address) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_addresses.find(address);
    if (found != m_addresses.end()) return found->second;
    const uint32_t n = ++m_addressCounter % 10000;
    const char mask[] = {static_cast<char>('0' + n / 1000), '.', static_cast<char>('0' + n % 1000 / 100), '.',
                         static_cast<char>('0' + n % 100 / 10), '.', static_cast<char>('0' + n % 10)};
    return m_addresses.emplace(std::u16string(address), std::string(mask, sizeof mask)).first->second;
}

uint32_t SanitizeTables::HostNumber(std::u16string_view host) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_hosts.find(host);
    if (found != m_hosts.end()) return found->second;
    const uint32_t n = ++m_hostCounter % 100;
    m_hosts.emplace(std::u16string(host), n);
    return n;
}

size_t SanitizeTables::AddressCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_addresses.size();
}

size_t SanitizeTables::HostCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_hosts.size();
}

void SanitizeTables::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_addresses.clear();
    m_hosts.clear();
    m_addressCounter = 0;
    m_hostCounter = 0;
    m_generation.fetch_add(1, std::memory_order_release);
}

std::array<uint8_t, 256> SanitizeRules::AsciiLowerTable() {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return table;
}

// ---- characters ---------------------------------------------------------------------------------

namespace {

enum : uint8_t { kUser = 1, kDigit = 2, kDot = 4, kComputer = 8, kHex = 16, kSeparator = 32 };
// Characters the scan stops at: the first characters of names and endings, and the separators of
// addresses and MAC addresses (a hexadecimal digit only matters up to 4 characters before one).
constexpr uint8_t kStopFlags = kUser | kComputer | kDot | kSeparator;
constexpr size_t kSeparatorReach = 4;

// Simple case folding for the scripts user and computer names are usually written in: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic capitals.
char16_t FoldWide(char16_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c;
    if (c < 0x100) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? static_cast<char16_t>(c + 32) : c;
    if (c < 0x180) {
        if (c == 0x178) return 0xFF;
        if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return static_cast<char16_t>(c | 1);
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? static_cast<char16_t>(c + 1) : c;
        return c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
    return c;
}

bool IsAsciiAlnum(uint32_t c) { return (c - '0') < 10u || ((c | 32) - 'a') < 26u; }
bool IsDigit(uint32_t c) { return (c - '0') < 10u; }
bool IsHex(uint32_t c) { return (c - '0') < 10u || ((c | 32) - 'a') < 6u; }

// Non-ASCII UTF-16 units that count as letters in host words: everything from Latin-1's letters
// on, except symbols, punctuation, surrogates and specials.
bool IsWideLetter(char16_t c) {
    if (c < 0xC0) return false;
    if (c == 0xD7 || c == 0xF7) return false;
    if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, boxes
    if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c >= 0xFE00 && c <= 0xFE6F) return false;  // variation selectors, forms
    if (c >= 0xFF00 && c <= 0xFF0F) return false;
    if (c >= 0xFFF0) return false;
    return true;
}

template <class C>
bool IsHostChar(C c) {
    if (c < 0x80) return IsAsciiAlnum(c) || c == '.' || c == '-';
    if constexpr (sizeof(C) == 1) return true;
    else return IsWideLetter(c);
}

// The end of a domain ending: not followed by a letter, digit or "-" ("." may follow).
template <class C>
bool EndsHost(C c) { return c == '.' || !IsHostChar(c); }

template <class C>
struct Profile {
    std::vector<std::basic_string<C>> users;    // folded, longest first
    std::basic_string<C> computer;              // folded; empty when not masked
    std::vector<std::basic_string<C>> endings;  // folded, with the ".", longest first
    std::vector<std::basic_string<C>> endingMasks;  // as configured, for the mask
    std::array<uint8_t, 256> flags{};
    std::vector<char16_t> wideFirsts;  // folded first characters at or above 256 (UTF-16 only)
    std::vector<uint8_t> wideFlags;    // flags of every UTF-16 unit (UTF-16 only)
    std::array<uint8_t, 256> lower{};  // 8-bit folding
    size_t longest = 0;

    C Fold(C c) const {
        if constexpr (sizeof(C) == 1) return lower[c];
        else return FoldWide(c);
    }

    std::basic_string<C> Folded(const std::basic_string<C>& text) const {
        std::basic_string<C> out(text);
        for (C& c : out) c = Fold(c);
        return out;
    }

    void Build(std::vector<std::basic_string<C>> userNames, const std::basic_string<C>& computerName,
               const std::vector<std::basic_string<C>>& domainEndings) {
        for (auto& name : userNames) {
            if (name.size() <= 2) continue;
            users.push_back(Folded(name));
        }
        std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        users.erase(std::unique(users.begin(), users.end()), users.end());
        if (computerName.size() > 3) computer = Folded(computerName);

        std::vector<std::pair<std::basic_string<C>, std::basic_string<C>>> table;
        for (auto ending : domainEndings) {
            if (ending.empty()) continue;
            if (ending[0] != C('.')) ending.insert(ending.begin(), C('.'));
            if (ending.size() < 2) continue;
            auto folded = Folded(ending);
            bool known = false;
            for (auto& entry : table) known = known || entry.first == folded;
            if (!known) table.emplace_back(folded, ending);
        }
        std::stable_sort(table.begin(), table.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        for (auto& entry : table) {
            endings.push_back(entry.first);
            endingMasks.push_back(entry.second);
        }

        longest = 17;
        for (auto& u : users) longest = std::max(longest, u.size());
        longest = std::max(longest, computer.size());
        for (auto& e : endings) longest = std::max(longest, e.size() + 1);

        auto mark = [&](C first, uint8_t flag) {
            for (int c = 0; c < 256; ++c) {
                if (Fold(static_cast<C>(c)) == first) flags[c] |= flag;
            }
            if constexpr (sizeof(C) == 2) {
                if (first >= 256 && std::find(wideFirsts.begin(), wideFirsts.end(), first) == wideFirsts.end())
                    wideFirsts.push_back(first);
            }
        };
        for (auto& u : users) mark(u[0], kUser);
        if (!computer.empty()) mark(computer[0], kComputer);
        for (int c = 0; c < 256; ++c) {
            if (IsDigit(c)) flags[c] |= kDigit;
            if (IsHex(c)) flags[c] |= kHex;
        }
        if (!endings.empty()) flags['.'] |= kDot;
        for (int c : {'.', '-', ':'}) flags[c] |= kSeparator;
        if constexpr (sizeof(C) == 2) {
            // One lookup per character in the scan loop, whatever the character.
            wideFlags.assign(65536, 0);
            std::copy(flags.begin(), flags.end(), wideFlags.begin());
            if (!wideFirsts.empty()) {
                for (uint32_t c = 256; c < 65536; ++c) {
                    const char16_t folded = FoldWide(static_cast<char16_t>(c));
                    for (char16_t first : wideFirsts) {
                        if (first == folded) wideFlags[c] = kUser | kComputer;
                    }
                }
            }
        }
    }
};

// An address is kept as a version number when it directly follows one of these words, with at most
// kMostVersionSeparators of " ", TAB, "=", ":" and quotes between ("FileVersion: 10.0.1.2",
// "version=\"1.2.3.4\"", "v.1.2.3.4"). Any other text between makes it an address that merely
// stands near a version ("ProductVersion 10.1.2.3; other 192.168.7.9" masks the second).
constexpr std::string_view kVersionWords[] = {"version", "Version", "v.", "V.", "ProductVer"};
constexpr size_t kMostVersionSeparators = 4;

template <class C>
bool IsVersionSeparator(C c) {
    return c == C(' ') || c == C('\t') || c == C('=') || c == C(':') || c == C('"') || c == C('\'');
}
// How far a host name runs back from its ending at most.
constexpr size_t kHostReach = 1024;

struct MacPattern {
    size_t length;
    char separator;
    uint32_t separators;  // bit i set: position i holds the separator
    size_t firstSeparator;
};
constexpr uint32_t kColonPositions = (1u << 2) | (1u << 5) | (1u << 8) | (1u << 11) | (1u << 14);
const MacPattern kMacPatterns[] = {
    {17, '-', kColonPositions, 2},
    {17, ':', kColonPositions, 2},
    {14, '.', (1u << 4) | (1u << 9), 4},
};

// The masks a scanner met, so that most addresses and hosts (which recur) are masked without the
// shared tables' lock and lookup. Entries are only ever copies of table entries, and are forgotten
// when the tables are cleared.
struct MaskCache {
    // Addresses, keyed by their text packed 4 bits a character (at most 15 characters of "0" to
    // "9" and "."), in an open-addressing table that keeps every address met up to kMostAddresses.
    struct AddressEntry {
        uint64_t key = 0;  // 0: free
        char mask[15];  // never needs more: a mask is cut to the address's length
        uint8_t length = 0;
    };
    static constexpr size_t kFirstAddressSlots = 1024;
    static constexpr size_t kMostAddresses = 32768;
    std::vector<AddressEntry> addresses;
    size_t addressCount = 0;

    // Hosts: the last met, by a hash of the text.
    static constexpr size_t kHostSlots = 512;
    struct HostEntry {
        std::u16string key;
        std::string mask;
        bool used = false;
    };
    std::array<HostEntry, kHostSlots> hosts;
    uint32_t generation = 0;

    void Sync(const SanitizeTables& tables) {
        const uint32_t now = tables.Generation();
        if (now == generation) return;
        ForgetAddresses();
        for (auto& e : hosts) e.used = false;
        generation = now;
    }

    // Null when the address is not known here.
    const AddressEntry* FindAddress(uint64_t key) const {
        if (addresses.empty()) return nullptr;
        const size_t mask = addresses.size() - 1;
        for (size_t slot = AddressSlot(key) & mask;; slot = (slot + 1) & mask) {
            const AddressEntry& e = addresses[slot];
            if (e.key == key) return &e;
            if (e.key == 0) return nullptr;
        }
    }

    const AddressEntry& AddAddress(uint64_t key, const std::string& text) {
        if (addressCount >= kMostAddresses) ForgetAddresses();
        if (addresses.empty() || 2 * (addressCount + 1) > addresses.size()) {
            std::vector<AddressEntry> old(std::max(kFirstAddressSlots, 2 * addresses.size()));
            old.swap(addresses);
            addressCount = 0;
            for (const AddressEntry& e : old) {
                if (e.key) Insert(e);
            }
        }
        AddressEntry entry;
        entry.key = key;
        entry.length = static_cast<uint8_t>(std::min(text.size(), sizeof entry.mask));
        std::memcpy(entry.mask, text.data(), entry.length);
        return Insert(entry);
    }

    template <class Lookup>
    const std::string& Host(std::u16string_view key, Lookup lookup) {
        HostEntry& e = hosts[HostSlot(key)];
        if (!e.used || e.key != key) {
            e.mask = lookup();
            e.key.assign(key);
            e.used = true;
        }
        return e.mask;
    }

private:
    static size_t AddressSlot(uint64_t key) {
        key *= 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(key >> 40);
    }

    static size_t HostSlot(std::u16string_view key) {
        uint32_t h = 2166136261u;
        for (char16_t c : key) h = (h ^ c) * 16777619u;
        return (h ^ (h >> 15)) % kHostSlots;
    }

    const AddressEntry& Insert(const AddressEntry& entry) {
        const size_t mask = addresses.size() - 1;
        size_t slot = AddressSlot(entry.key) & mask;
        while (addresses[slot].key != 0) slot = (slot + 1) & mask;
        addresses[slot] = entry;
        ++addressCount;
        return addresses[slot];
    }

    void ForgetAddresses() {
        addresses.clear();
        addressCount = 0;
    }
};

// One scan over one buffer.
template <class C>
class Pass {
public:
    Pass(const Profile<C>& profile, SanitizeTables& tables, MaskCache& cache, std::u16string& key, C* text, size_t length,
         size_t floor, std::vector<std::pair<size_t, size_t>>* spans)
        : m_p(profile), m_tables(tables), m_cache(cache), m_key(key), m_t(text), m_n(length), m_floor(floor),
          m_spans(spans) {
        m_cache.Sync(m_tables);
        m_result.maskedEnd = floor;
    }

    ScanResult Run(size_t from, size_t stop) {
        // A match can only start at a stop character or at a hexadecimal digit up to
        // kSeparatorReach characters before a separator (which may lie past `stop`). The text
        // between stop characters is skipped in a tight loop; each stop character and the few
        // positions before it are looked at one by one.
        const uint8_t* const table = FlagTable();
        const C* const text = m_t;
        const size_t reach = std::min(m_n, stop + kSeparatorReach);
        size_t i = from;
        while (i < stop) {
            size_t mark = i;
            while (mark < reach && !(table[text[mark]] & kStopFlags)) ++mark;
            if (mark == reach) break;
            const size_t last = std::min(mark + 1, stop);
            i = std::max(i, mark >= kSeparatorReach ? mark - kSeparatorReach : 0);
            while (i < last) i = Step(i);
        }
        m_result.resume = std::max(i, stop);
        if (m_result.dirtyEnd == 0) m_result.dirtyBegin = 0;
        return m_result;
    }

private:
    const uint8_t* FlagTable() const {
        if constexpr (sizeof(C) == 1) {
            return m_p.flags.data();
        } else {
            return m_p.wideFlags.data();
        }
    }

    // Tries the matchers at i; returns where the scan goes on.
    size_t Step(size_t i) {
        const unsigned flags = FlagTable()[m_t[i]] & ~kSeparator;
        if (flags == 0) return i + 1;
        // Most hexadecimal digits start neither an address nor a MAC address: a separator in reach
        // says whether one can.
        if (!(flags & (kUser | kComputer | kDot)) && !MacSeparatorAt(i) && !((flags & kDigit) && DotSoon(i))) {
            return i + 1;
        }
        const size_t end = TryAt(i, flags);
        return end ? end : i + 1;
    }

    bool MacSeparatorAt(size_t i) const {
        if (m_n - i > 2 && (m_t[i + 2] == C('-') || m_t[i + 2] == C(':'))) return true;
        return m_n - i > 4 && m_t[i + 4] == C('.');
    }

    bool DotSoon(size_t i) const {
        for (size_t k = 1; k <= 3 && k < m_n - i; ++k) {
            if (m_t[i + k] == C('.')) return true;
        }
        return false;
    }

    size_t TryAt(size_t i, unsigned flags) {
        if (flags & kUser) {
            for (const auto& name : m_p.users) {
                if (EqualsFolded(i, name)) {
                    Rewrite(i, i + name.size(), {}, '$');
                    return i + name.size();
                }
            }
        }
        if (flags & kDigit) {
            if (const size_t end = ParseAddress(i)) {
                // A version number is kept, and the scan goes on behind it.
                if (!IsVersionValue(i)) MaskAddress(i, end);
                return end;
            }
        }
        if (flags & kDot) {
            if (const size_t end = MatchHost(i)) return end;
        }
        if ((flags & kComputer) && !m_p.computer.empty() && EqualsFolded(i, m_p.computer)) {
            Rewrite(i, i + m_p.computer.size(), {}, '#');
            return i + m_p.computer.size();
        }
        if (flags & kHex) {
            if (const size_t end = MatchMac(i)) {
                Rewrite(i, end, {}, '^');
                return end;
            }
        }
        return 0;
    }

    bool EqualsFolded(size_t i, const std::basic_string<C>& folded) const {
        if (m_n - i < folded.size()) return false;
        for (size_t k = 0; k < folded.size(); ++k) {
            if (m_p.Fold(m_t[i + k]) != folded[k]) return false;
        }
        return true;
    }

    // End of an IPv4 address starting at i, or 0.
    size_t ParseAddress(size_t i) const {
        size_t p = i;
        for (int group = 0; group < 4; ++group) {
            if (group > 0) {
                if (p >= m_n || m_t[p] != C('.')) return 0;
                ++p;
            }
            size_t digits = 0;
            while (digits < 3 && p + digits < m_n && IsDigit(m_t[p + digits])) ++digits;
            if (digits == 0) return 0;
            if (digits == 3 && m_t[p] > C('2')) digits = 2;
            p += digits;
        }
        return p;
    }

    // Whether the address at i is a version word's own value. Only the text behind the last mask
    // counts: a mask is no version word, and the characters a mask covers are counted differently
    // once it is written into UTF-8 (a masked 2-byte character reads as two characters in the next
    // window), so looking into one would make the result depend on where the windows fall.
    bool IsVersionValue(size_t i) const {
        size_t wordEnd = i;
        while (wordEnd > m_floor && i - wordEnd < kMostVersionSeparators && IsVersionSeparator(m_t[wordEnd - 1])) {
            --wordEnd;
        }
        for (const std::string_view word : kVersionWords) {
            if (wordEnd - m_floor < word.size()) continue;
            const C* at = m_t + (wordEnd - word.size());
            size_t k = 0;
            while (k < word.size() && at[k] == C(static_cast<unsigned char>(word[k]))) ++k;
            if (k == word.size()) return true;
        }
        return false;
    }

    void MaskAddress(size_t i, size_t end) {
        // An address is 7 to 15 characters of "0" to "9" and "."; "." packs as 11.
        uint64_t packed = 0;
        for (size_t k = i; k < end; ++k) {
            const uint64_t code = m_t[k] == C('.') ? 11 : static_cast<uint64_t>(m_t[k] - C('0')) + 1;
            packed |= code << (4 * (k - i));
        }
        const MaskCache::AddressEntry* entry = m_cache.FindAddress(packed);
        if (!entry) {
            m_key.clear();
            for (size_t k = i; k < end; ++k) m_key.push_back(static_cast<char16_t>(m_t[k]));
            entry = &m_cache.AddAddress(packed, m_tables.AddressMask(m_key));
        }
        Rewrite(i, end, std::basic_string<C>(entry->mask, entry->mask + entry->length), ' ');
    }

    size_t MatchHost(size_t dot) {
        for (size_t e = 0; e < m_p.endings.size(); ++e) {
            const auto& ending = m_p.endings[e];
            if (!EqualsFolded(dot, ending)) continue;
            const size_t end = dot + ending.size();
            if (end < m_n && !EndsHost(m_t[end])) continue;
            // The host name runs back from the ending over letters, digits, "." and "-", not into
            // text already masked, and not further than a window's context reaches.
            const size_t lowest = std::max(m_floor, dot > kHostReach ? dot - kHostReach : 0);
            size_t start = dot;
            while (start > lowest && IsHostChar(m_t[start - 1])) --start;
            while (start < dot && (m_t[start] == C('.') || m_t[start] == C('-'))) ++start;
            if (start == dot) continue;
            m_key.clear();
            for (size_t k = start; k < end; ++k) m_key.push_back(static_cast<char16_t>(m_p.Fold(m_t[k])));
            const std::string& number =
                m_cache.Host(m_key, [&] { return std::to_string(m_tables.HostNumber(m_key)); });
            std::basic_string<C> mask(number.begin(), number.end());
            mask += m_p.endingMasks[e];
            Rewrite(start, end, mask, ' ');
            return end;
        }
        return 0;
    }

    size_t MatchMac(size_t i) const {
        for (const MacPattern& pattern : kMacPatterns) {
            if (m_n - i < pattern.length) continue;
            if (m_t[i + pattern.firstSeparator] != C(pattern.separator)) continue;
            size_t k = 0;
            for (; k < pattern.length; ++k) {
                const C c = m_t[i + k];
                if ((pattern.separators >> k) & 1) {
                    if (c != C(pattern.separator)) break;
                } else if (!IsHex(c)) {
                    break;
                }
            }
            if (k == pattern.length) return i + pattern.length;
        }
        return 0;
    }

    // Characters [begin, end) become the mask, then `pad`; a longer mask is cut.
    void Rewrite(size_t begin, size_t end, const std::basic_string<C>& mask, char pad) {
        for (size_t k = begin; k < end; ++k) {
            m_t[k] = k - begin < mask.size() ? mask[k - begin] : C(pad);
        }
        if (m_result.masks == 0 || begin < m_result.dirtyBegin) m_result.dirtyBegin = begin;
        m_result.dirtyEnd = std::max(m_result.dirtyEnd, end);
        ++m_result.masks;
        m_result.maskedEnd = end;
        m_floor = end;
        if (m_spans) m_spans->emplace_back(begin, end);
    }

    const Profile<C>& m_p;
    SanitizeTables& m_tables;
    MaskCache& m_cache;
    std::u16string& m_key;  // reused for every lookup
    C* m_t;
    size_t m_n;
    size_t m_floor;
    std::vector<std::pair<size_t, size_t>>* m_spans;
    ScanResult m_result;
};

bool AllAscii(const unsigned char* bytes, size_t length) {
    size_t k = 0;
    for (; k + 8 <= length; k += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + k, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; k < length; ++k) {
        if (bytes[k] & 0x80) return false;
    }
    return true;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// UTF-8 text decoded to UTF-16 units, with the byte each unit begins at. An invalid byte becomes
// U+FFFD standing for that byte; a supplementary character's two units stand for 2 bytes each.
// Plain ASCII takes one byte a unit, so only the characters of more bytes are recorded: from
// steps[k].unit on (up to the next step), unit u begins at byte u + steps[k].shift. The buffers
// only grow.
class Utf8Units {
public:
    void Decode(const unsigned char* bytes, size_t length);

    char16_t* Data() { return m_units.data(); }
    size_t Count() const { return m_count; }

    // The byte unit u begins at (u <= Count(); Count() gives the length). Fastest when asked in
    // increasing order.
    size_t ByteOf(size_t u) const {
        if (m_steps[m_hint].unit > u) m_hint = 0;
        if (m_hint + 1 < m_steps.size() && m_steps[m_hint + 1].unit <= u) {
            // Far ahead: search; near: walk.
            if (m_hint + 8 < m_steps.size() && m_steps[m_hint + 8].unit <= u) {
                m_hint = static_cast<size_t>(std::upper_bound(m_steps.begin() + static_cast<std::ptrdiff_t>(m_hint),
                                                              m_steps.end(), u,
                                                              [](size_t unit, const Step& s) { return unit < s.unit; }) -
                                             m_steps.begin()) - 1;
            } else {
                while (m_hint + 1 < m_steps.size() && m_steps[m_hint + 1].unit <= u) ++m_hint;
            }
        }
        return u + m_steps[m_hint].shift;
    }

    // The first unit that begins at or after `byte`; Count() + 1 past the end.
    size_t UnitAt(size_t byte) const {
        // The last step whose first unit begins at or before the byte.
        const auto next = std::upper_bound(m_steps.begin(), m_steps.end(), byte,
                                           [](size_t b, const Step& s) { return b < s.unit + s.shift; });
        const Step& step = *(next - 1);
        const size_t u = byte - step.shift;
        if (next != m_steps.end() && u >= next->unit) return next->unit;  // inside a character
        return u > m_count ? m_count + 1 : u;
    }

private:
    struct Step {
        uint32_t unit;
        uint32_t shift;
    };

    std::vector<char16_t> m_units;
    std::vector<Step> m_steps;  // begins with {0, 0}
    size_t m_count = 0;
    mutable size_t m_hint = 0;
};

void Utf8Units::Decode(const unsigned char* bytes, size_t length) {
    if (m_units.size() < length) m_units.resize(length);
    m_steps.clear();
    m_steps.push_back({0, 0});
    m_hint = 0;
    char16_t* units = m_units.data();
    size_t n = 0;
    size_t p = 0;
    while (p < length) {
        // Runs of ASCII, 8 bytes at a time.
        while (length - p >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes + p, 8);
            if (word & 0x8080808080808080ull) break;
            for (size_t k = 0; k < 8; ++k) units[n + k] = bytes[p + k];
            n += 8;
            p += 8;
        }
        if (p == length) break;
        const unsigned char b = bytes[p];
        if (b < 0x80) {
            units[n++] = b;
            ++p;
            continue;
        }
        size_t count = 0;
        uint32_t cp = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            count = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            count = 3;
            cp = b & 0x0F;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            count = 4;
            cp = b & 0x07;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        bool valid = count != 0 && p + count <= length;
        for (size_t k = 1; valid && k < count; ++k) {
            const unsigned char c = bytes[p + k];
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) valid = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!valid) {
            units[n++] = 0xFFFD;  // one byte, one unit: no step
            ++p;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units[n] = static_cast<char16_t>(0xD800 + (cp >> 10));
            units[n + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            // The low surrogate begins 2 bytes into the character.
            m_steps.push_back({static_cast<uint32_t>(n + 1), static_cast<uint32_t>(p + 2 - (n + 1))});
            n += 2;
        } else {
            units[n++] = static_cast<char16_t>(cp);
        }
        p += count;
        m_steps.push_back({static_cast<uint32_t>(n), static_cast<uint32_t>(p - n)});
    }
    m_count = n;
}

size_t EncodeUtf8(const char16_t* units, size_t count, size_t* used, unsigned char out[4]) {
    const uint32_t c = units[0];
    *used = 1;
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c >= 0xD800 && c <= 0xDBFF && count > 1 && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
        const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (units[1] - 0xDC00);
        *used = 2;
        out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 4;
    }
    const uint32_t cp = (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
}

std::string AsciiOnly(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c >= 0x80) return {};
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::basic_string<unsigned char> Bytes(const std::string& text) {
    return std::basic_string<unsigned char>(text.begin(), text.end());
}

}  // namespace

// ---- scanner ------------------------------------------------------------------------------------

struct SanitizeScanner::Impl {
    SanitizeTables& tables;
    Profile<char16_t> wide;
    Profile<unsigned char> ansi;
    Profile<unsigned char> utf8Ascii;  // for UTF-8 windows that are plain ASCII
    Utf8Units decoded;
    std::vector<std::pair<size_t, size_t>> spans;
    std::u16string key;
    MaskCache cache;

    explicit Impl(SanitizeTables& t) : tables(t) {}
};

SanitizeScanner::SanitizeScanner(const SanitizeRules& rules, SanitizeTables& tables) : m_impl(new Impl(tables)) {
    m_impl->wide.Build(rules.userNames, rules.computerName, rules.domainEndings);

    // 8-bit names: the code page's forms, or the plain-ASCII UTF-16 names.
    std::vector<std::basic_string<unsigned char>> users, asciiUsers, endings, asciiEndings;
    for (const auto& name : rules.userNames) {
        const std::string ascii = AsciiOnly(name);
        if (!ascii.empty()) asciiUsers.push_back(Bytes(ascii));
    }
    for (const auto& ending : rules.domainEndings) {
        const std::string ascii = AsciiOnly(ending);
        if (!ascii.empty()) asciiEndings.push_back(Bytes(ascii));
    }
    const auto asciiComputer = Bytes(AsciiOnly(rules.computerName));
    if (rules.ansiUserNames.empty()) {
        users = asciiUsers;
    } else {
        for (const auto& name : rules.ansiUserNames) users.push_back(Bytes(name));
    }
    if (rules.ansiDomainEndings.empty()) {
        endings = asciiEndings;
    } else {
        for (const auto& ending : rules.ansiDomainEndings) endings.push_back(Bytes(ending));
    }
    const auto computer = rules.ansiComputerName.empty() ? asciiComputer : Bytes(rules.ansiComputerName);

    m_impl->ansi.lower = rules.ansiLower;
    m_impl->ansi.Build(users, computer, endings);
    m_impl->utf8Ascii.lower = SanitizeRules::AsciiLowerTable();
    m_impl->utf8Ascii.Build(asciiUsers, asciiComputer, asciiEndings);
}

SanitizeScanner::~SanitizeScanner() { delete m_impl; }

size_t SanitizeScanner::LookaheadChars() const {
    return std::max({m_impl->wide.longest, m_impl->ansi.longest, m_impl->utf8Ascii.longest}) + 2;
}

ScanResult SanitizeScanner::Scan(char16_t* text, size_t length, size_t from, size_t stop, size_t floor) {
    stop = std::min(stop, length);
    return Pass<char16_t>(m_impl->wide, m_impl->tables, m_impl->cache, m_impl->key, text, length, floor, nullptr).Run(from, stop);
}

ScanResult SanitizeScanner::ScanAnsi(unsigned char* text, size_t length, size_t from, size_t stop, size_t floor) {
    stop = std::min(stop, length);
    return Pass<unsigned char>(m_impl->ansi, m_impl->tables, m_impl->cache, m_impl->key, text, length, floor, nullptr).Run(from, stop);
}

ScanResult SanitizeScanner::ScanUtf8(unsigned char* bytes, size_t length, size_t from, size_t stop, size_t floor) {
    stop = std::min(stop, length);
    if (AllAscii(bytes, length)) {
        return Pass<unsigned char>(m_impl->utf8Ascii, m_impl->tables, m_impl->cache, m_impl->key, bytes, length, floor, nullptr).Run(from, stop);
    }
    auto& spans = m_impl->spans;
    Utf8Units& decoded = m_impl->decoded;
    decoded.Decode(bytes, length);
    char16_t* units = decoded.Data();
    const size_t count = decoded.Count();
    spans.clear();
    const size_t floorUnit = decoded.UnitAt(floor), fromUnit = decoded.UnitAt(from), stopUnit = decoded.UnitAt(stop);
    ScanResult r = Pass<char16_t>(m_impl->wide, m_impl->tables, m_impl->cache, m_impl->key, units, count, floorUnit, &spans)
                       .Run(fromUnit, stopUnit);

    // Each mask goes back into the bytes its characters took; what is left over repeats the mask
    // character ("$", "#", "^") or becomes spaces.
    for (const auto& [begin, end] : spans) {
        size_t out = decoded.ByteOf(begin);
        const size_t limit = decoded.ByteOf(end);
        char pad = ' ';
        for (size_t u = begin; u < end;) {
            unsigned char encoded[4];
            size_t used = 0;
            const size_t n = EncodeUtf8(&units[u], end - u, &used, encoded);
            if (out + n > limit) break;
            std::memcpy(bytes + out, encoded, n);
            out += n;
            const char16_t c = units[u];
            pad = (c == '$' || c == '#' || c == '^') ? static_cast<char>(c) : ' ';
            u += used;
        }
        std::memset(bytes + out, pad, limit - out);
    }
    ScanResult bytesResult;
    bytesResult.resume = decoded.ByteOf(std::min(r.resume, count));
    bytesResult.maskedEnd = decoded.ByteOf(std::min(r.maskedEnd, count));
    bytesResult.masks = r.masks;
    if (r.masks) {
        bytesResult.dirtyBegin = decoded.ByteOf(r.dirtyBegin);
        bytesResult.dirtyEnd = decoded.ByteOf(r.dirtyEnd);
    }
    return bytesResult;
}

void SanitizeScanner::MaskText(std::u16string& text) { Scan(text.data(), text.size(), 0, text.size()); }

void SanitizeScanner::MaskAnsiText(std::string& text) {
    ScanAnsi(reinterpret_cast<unsigned char*>(text.data()), text.size(), 0, text.size());
}

void SanitizeScanner::MaskUtf8Text(std::string& text) {
    ScanUtf8(reinterpret_cast<unsigned char*>(text.data()), text.size(), 0, text.size());
}

// ---- files --------------------------------------------------------------------------------------

TextEncoding DetectTextEncoding(const unsigned char* head, size_t bytes, size_t* bomBytes) {
    if (bytes >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
        *bomBytes = 2;
        return TextEncoding::Utf16;
    }
    if (bytes >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        *bomBytes = 3;
        return TextEncoding::Utf8;
    }
    *bomBytes = 0;
    return TextEncoding::Ansi;
}

namespace {

// Characters before a window that its scan sees (the version rule and the start of a host name):
// enough for the longest host name, so that a window sees what a scan in one piece sees.
constexpr size_t kContextChars = kHostReach;

bool ReadFully(RandomAccessText& file, uint64_t offset, void* data, size_t bytes) {
    size_t read = 0;
    return file.ReadAt(offset, data, bytes, &read) && read == bytes;
}

}  // namespace

bool SanitizeInPlace(RandomAccessText& file, uint64_t size, SanitizeScanner& scanner, size_t windowBytes,
                     InPlaceStats* stats) {
    unsigned char head[3] = {};
    const size_t headBytes = static_cast<size_t>(std::min<uint64_t>(size, 3));
    if (!ReadFully(file, 0, head, headBytes)) return false;
    size_t bom = 0;
    const TextEncoding encoding = DetectTextEncoding(head, headBytes, &bom);
    InPlaceStats local;
    local.encoding = encoding;

    const size_t unit = encoding == TextEncoding::Utf16 ? 2 : 1;
    const size_t window = std::max<size_t>(windowBytes / unit * unit, 4 * unit);
    const size_t lookBytes = scanner.LookaheadChars() * (encoding == TextEncoding::Utf8 ? 4 : unit);
    // A UTF-8 character of 3 bytes is one UTF-16 unit (and one of 4 bytes two); up to 3 bytes of
    // a character cut at the context's start are skipped.
    const size_t contextBytes = encoding == TextEncoding::Utf8 ? 3 * kContextChars + 3 : kContextChars * unit;

    std::vector<char16_t> wideBuffer;
    std::vector<unsigned char> byteBuffer;
    uint64_t pos = bom;
    uint64_t floor = bom;
    bool ok = true;
    while (size - pos >= unit) {
        const uint64_t bufStart = pos - std::min<uint64_t>(contextBytes, pos - bom);
        uint64_t stopAt = std::min<uint64_t>(size, pos + window);
        uint64_t bufEnd = std::min<uint64_t>(size, stopAt + lookBytes);
        if (encoding == TextEncoding::Utf16) {
            bufEnd -= (bufEnd - bom) % 2;
            stopAt = std::min(stopAt, bufEnd);
        }
        const size_t bufBytes = static_cast<size_t>(bufEnd - bufStart);
        const size_t from = static_cast<size_t>(pos - bufStart);
        size_t stop = static_cast<size_t>(stopAt - bufStart);
        const size_t floorIn = floor > bufStart ? static_cast<size_t>(floor - bufStart) : 0;

        ScanResult r;
        if (encoding == TextEncoding::Utf16) {
            wideBuffer.resize(bufBytes / 2);
            if (!ReadFully(file, bufStart, wideBuffer.data(), bufBytes)) {
                ok = false;
                break;
            }
            r = scanner.Scan(wideBuffer.data(), wideBuffer.size(), from / 2, stop / 2, floorIn / 2);
            r.resume *= 2;
            r.maskedEnd *= 2;
            r.dirtyBegin *= 2;
            r.dirtyEnd *= 2;
            if (r.masks && !file.WriteAt(bufStart + r.dirtyBegin,
                                         reinterpret_cast<const unsigned char*>(wideBuffer.data()) + r.dirtyBegin,
                                         r.dirtyEnd - r.dirtyBegin)) {
                ok = false;
                break;
            }
        } else {
            byteBuffer.resize(bufBytes);
            if (!ReadFully(file, bufStart, byteBuffer.data(), bufBytes)) {
                ok = false;
                break;
            }
            unsigned char* bytes = byteBuffer.data();
            size_t skip = 0;
            if (encoding == TextEncoding::Utf8) {
                // Windows begin and end at character starts.
                while (skip < from && IsContinuation(bytes[skip])) ++skip;
                if (stopAt < size) {
                    while (stop > from && IsContinuation(bytes[stop])) --stop;
                    if (stop == from) {
                        stop = from + 1;
                        while (stop < bufBytes && IsContinuation(bytes[stop])) ++stop;
                    }
                }
                r = scanner.ScanUtf8(bytes + skip, bufBytes - skip, from - skip, stop - skip,
                                     floorIn > skip ? floorIn - skip : 0);
            } else {
                r = scanner.ScanAnsi(bytes, bufBytes, from, stop, floorIn);
            }
            r.resume += skip;
            r.maskedEnd += skip;
            r.dirtyBegin += skip;
            r.dirtyEnd += skip;
            if (r.masks && !file.WriteAt(bufStart + r.dirtyBegin, bytes + r.dirtyBegin, r.dirtyEnd - r.dirtyBegin)) {
                ok = false;
                break;
            }
        }
        ++local.windows;
        local.masks += r.masks;
        if (r.masks) floor = bufStart + r.maskedEnd;
        pos = bufStart + r.resume;
    }
    if (stats) *stats = local;
    return ok;
}

}  // namespace kyr::core
