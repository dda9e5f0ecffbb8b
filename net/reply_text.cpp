/*
 * Two text helpers. ResText falls back to a bracketed code marker when no resource string exists,
 * and FormatNumbers scans a pattern and replaces each integer conversion with the next value, in
 * order.
 */
#include "net/reply_text.h"

#include "base/client_resources.h"
#include "win/text.h"

namespace kyr {

std::wstring ResText(uint32_t code) {
    std::wstring text = GetResourceString(code);
    return text.empty() ? Format(L"[%u]", code) : text;
}

std::wstring FormatNumbers(const std::wstring& pattern, const std::vector<int64_t>& values) {
    size_t next = 0;
    std::wstring out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != L'%') {
            out += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == L'%') {
            out += L'%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        // The length letters I, 6, 4, l and h are skipped, so "%I64u of %I64u" with {2, 5} gives
        // "2 of 5"; a conversion with no value left is copied unchanged as text.
        while (j < pattern.size() && (pattern[j] == L'I' || pattern[j] == L'6' || pattern[j] == L'4' ||
                                      pattern[j] == L'l' || pattern[j] == L'h')) {
            ++j;
        }
        if (j < pattern.size() && (pattern[j] == L'd' || pattern[j] == L'u' || pattern[j] == L'i') &&
            next < values.size()) {
            out += std::to_wstring(values[next++]);
            i = j;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace kyr
