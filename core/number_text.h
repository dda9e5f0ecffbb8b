#pragma once
// Numbers in text, read the way the C library's strtol family reads them, for the places that
// have always accepted such text (configuration values, attributes, query results).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace kyr::core {

// The number at the start of a text: blanks skipped, an optional sign, for base 16 an optional
// "0x", then the digits; whatever follows is left. consumed is 0 when there were no digits. Blanks
// and digits are the ASCII ones.
struct NumberPrefix {
    bool negative = false;
    uint64_t magnitude = 0;
    bool overflow = false;  // more than 64 bits of digits
    size_t consumed = 0;    // characters read, blanks and sign included
};
NumberPrefix ReadNumberPrefix(std::wstring_view text, int base = 10);

// The number at the start of a text as a T: 0 without digits; a value beyond T's range gives T's
// limit; for an unsigned T a negative number wraps around as strtoul's does. consumed, when given,
// receives the characters read (0 without digits).
template <typename T>
T LeadingNumber(std::wstring_view text, size_t* consumed = nullptr, int base = 10) {
    static_assert(std::is_integral_v<T>);
    const NumberPrefix number = ReadNumberPrefix(text, base);
    if (consumed) *consumed = number.consumed;
    using Limits = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<T>) {
        const uint64_t maxUp = static_cast<uint64_t>(Limits::max());
        const uint64_t maxDown = maxUp + 1;
        if (number.negative) {
            if (number.overflow || number.magnitude > maxDown) return Limits::min();
            return static_cast<T>(0 - static_cast<T>(number.magnitude - 1) - 1);
        }
        if (number.overflow || number.magnitude > maxUp) return Limits::max();
        return static_cast<T>(number.magnitude);
    } else {
        if (number.overflow || number.magnitude > static_cast<uint64_t>(Limits::max())) return Limits::max();
        const T value = static_cast<T>(number.magnitude);
        return number.negative ? static_cast<T>(0 - value) : value;
    }
}

}  // namespace kyr::core
