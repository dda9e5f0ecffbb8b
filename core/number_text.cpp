/*
 * Reads the number at the start of wide text: leading blanks, an optional sign, for base 16 an
 * optional 0x, then the longest run of digits valid in the base. It reports the magnitude, the
 * sign, overflow and how many characters were used.
 */
#include "core/number_text.h"

#include <charconv>
#include <string>

namespace kyr::core {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

bool IsDigit(wchar_t c, int base) {
    if (c >= L'0' && c <= L'9') return c - L'0' < base;
    if (base <= 10) return false;
    return (c >= L'a' && c < L'a' + base - 10) || (c >= L'A' && c < L'A' + base - 10);
}

}  // namespace

NumberPrefix ReadNumberPrefix(std::wstring_view text, int base) {
    NumberPrefix number;
    size_t at = 0;
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) number.negative = text[at++] == L'-';
    // The 0x is skipped only when a hex digit follows it, so "0x" alone reads as 0 and uses one
    // character.
    if (base == 16 && text.size() - at >= 3 && text[at] == L'0' && (text[at + 1] == L'x' || text[at + 1] == L'X') &&
        IsDigit(text[at + 2], 16)) {
        at += 2;
    }
    // The digits are plain ASCII: narrowed for std::from_chars.
    std::string digits;
    size_t end = at;
    while (end < text.size() && IsDigit(text[end], base)) digits.push_back(static_cast<char>(text[end++]));
    // With no digits the sign is cleared, so a lone "-" never reads as negative.
    if (digits.empty()) {
        number.negative = false;
        return number;
    }
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number.magnitude, base);
    // On overflow, from_chars leaves the magnitude unchanged; consumed still covers every digit.
    number.overflow = result.ec == std::errc::result_out_of_range;
    number.consumed = end;
    return number;
}

}  // namespace kyr::core
