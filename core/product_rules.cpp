/*
 * Pure text and number rules for product detection. Version texts are split, cut to their major
 * part and compared through a small C-style reader. Registry results are cut down by markers. An
 * item's osbit and the system's version numbers become a view and an operating-system name. No
 * state is shared, so the functions can be called in any order.
 */
#include "core/product_rules.h"

#include <cwchar>

namespace kyr::core {

void SplitDetectedVersion(const std::wstring& text, std::wstring& version, std::wstring& build) {
    size_t first = text.find(L'.');
    // With no first dot both searches give npos, so "10" and "10.7" are kept whole with an empty
    // build.
    size_t second = first == std::wstring::npos ? std::wstring::npos : text.find(L'.', first + 1);
    if (second == std::wstring::npos) {
        version = text;
        build.clear();
        return;
    }
    version = text.substr(0, second);
    build = text.substr(second + 1);
}

std::wstring MajorVersionOf(const std::wstring& version) {
    size_t dot = version.find(L'.');
    return dot == std::wstring::npos ? version : version.substr(0, dot);
}

namespace {

struct Parts {
    // -1 marks a part that did not read, so a shorter version compares lower: 8.5 against 8.5.0
    // gives 4.
    int n[4] = {-1, -1, -1, -1};
};

// Reads "%d.%d.%d.%d" as the C library does: leading blanks, an optional sign, digits; the
// first part that does not read ends the reading.
Parts ReadVersion(const std::wstring& text) {
    Parts parts;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != L'.') break;
            ++pos;
        }
        while (pos < text.size() && (text[pos] == L' ' || text[pos] == L'\t' || text[pos] == L'\n' || text[pos] == L'\r'))
            ++pos;
        bool negative = false;
        if (pos < text.size() && (text[pos] == L'-' || text[pos] == L'+')) negative = text[pos++] == L'-';
        if (pos >= text.size() || text[pos] < L'0' || text[pos] > L'9') break;
        long long value = 0;
        while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
            // Once the value reaches 0x7FFFFFFF, further digits are read but not added, so long
            // runs cannot overflow; the clamp below trims any overshoot.
            if (value < 0x7FFFFFFF) value = value * 10 + (text[pos] - L'0');
            ++pos;
        }
        if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
        parts.n[i] = static_cast<int>(negative ? -value : value);
    }
    return parts;
}

}  // namespace

int CompareVersionTexts(const std::wstring& a, const std::wstring& b) {
    Parts x = ReadVersion(a), y = ReadVersion(b);
    if (x.n[3] == -1 && y.n[3] == -1) {
        x.n[3] = x.n[2];
        x.n[2] = 0;
        y.n[3] = y.n[2];
        y.n[2] = 0;
    }
    if (x.n[0] != y.n[0]) return x.n[0] > y.n[0] ? 0 : 2;
    for (int i = 1; i < 4; ++i) {
        if (x.n[i] != y.n[i]) return x.n[i] > y.n[i] ? 8 : 4;
    }
    return 8;
}

bool CutBetweenMarkers(const std::wstring& text, const std::wstring& start, const std::wstring& end, std::wstring& out) {
    size_t at = text.find(start);
    if (at == std::wstring::npos) return false;
    size_t from = at + start.size();
    size_t to = end.empty() ? std::wstring::npos : text.find(end, from);
    // An end marker directly after the start counts as missing: start "[" and end "]" give "]b"
    // for "a[]b".
    if (to == from) to = std::wstring::npos;
    out = text.substr(from, to == std::wstring::npos ? std::wstring::npos : to - from);
    return true;
}

std::wstring NamesAfterMarker(const std::vector<std::wstring>& names, const std::wstring& marker) {
    std::wstring list;
    for (const auto& name : names) {
        size_t at = name.find(marker);
        if (at == std::wstring::npos) continue;
        if (!list.empty()) list += L',';
        list += name.substr(at + marker.size());
    }
    return list;
}

std::wstring VersionAfterMarker(const std::wstring& value, const std::wstring& marker) {
    size_t at = value.find(marker);
    if (at == std::wstring::npos) return L"";
    size_t from = at + marker.size();
    size_t to = value.find(L',', from);
    std::wstring version = value.substr(from, to == std::wstring::npos ? std::wstring::npos : to - from);
    // Example: marker "engine=" in "engine= 5.4.1 ,dat=6000" takes the text up to the comma and
    // trims it to "5.4.1".
    size_t first = version.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return L"";
    return version.substr(first, version.find_last_not_of(L" \t") - first + 1);
}

ItemView ViewForOsBit(unsigned osbit, bool windows64) {
    if (windows64) {
        // On a 64-bit system bits 2 and 4 are checked before bit 8, so osbit 12 gives Native64.
        if (osbit & (2 | 4)) return ItemView::Native64;
        if (osbit & 8) return ItemView::Redirected32;
        return ItemView::Skip;
    }
    // On a 32-bit system bit 2 wins: osbit 6 is skipped, while osbit 5 uses the default view.
    if (osbit & 2) return ItemView::Skip;
    if (osbit & (1 | 4)) return ItemView::Default;
    return ItemView::Skip;
}

std::wstring OsNameFor(unsigned platformId, unsigned major, unsigned minor, unsigned productType, unsigned servicePack) {
    const wchar_t* name = L"Unknown";
    if (platformId == 1 && major == 4) {
        if (minor == 0) name = L"95";
        else if (minor == 10) name = L"98";
        else if (minor == 90) name = L"ME";
    } else if (platformId == 2) {
        if (major == 3) {
            name = L"NT351";
        } else if (major == 4 && minor == 0) {
            name = L"NT40";
        } else if (major == 5) {
            if (minor == 0) name = (productType == 2 || productType == 3) ? L"2KServer" : L"2K";
            else if (minor == 1) name = L"XP";
            else if (minor == 2) name = L"2K3Server";
        } else if (major == 6) {
            if (minor == 0) name = productType == 1 ? L"Vista" : L"2K8Server";
            else if (minor == 1) name = productType == 1 ? L"Windows7" : L"Win7Server";
        }
    }
    // Example: platformId 2, major 5, minor 1 and service pack 3 give "XP_SP3"; combinations not
    // listed give "Unknown_SP" and the number.
    return std::wstring(name) + L"_SP" + std::to_wstring(servicePack);
}

}  // namespace kyr::core
