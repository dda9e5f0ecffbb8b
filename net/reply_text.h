#pragma once
// Small text helpers shared by the server exchanges: client texts by code, numbers put into
// resource texts, and strict decimal numbers from server replies and history files.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kyr {

// A client text; when the resources carry none (they were not loaded), a marker naming the code
// keeps log lines and error texts meaningful.
std::wstring ResText(uint32_t code);

// Fills the numeric conversions of a resource text with the given values, in order. Only numbers
// are substituted; any other conversion is copied as it is, so that a text from the store can
// never make the formatter read arguments that are not there.
std::wstring FormatNumbers(const std::wstring& pattern, const std::vector<int64_t>& values);

// A decimal number that fits T: an optional sign, then digits and nothing else.
template <typename T>
bool ParseDecimal(const std::wstring& text, T& value) {
    if (text.empty() || text.size() > 24) return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == L'-' || text[0] == L'+') {
        negative = text[0] == L'-';
        i = 1;
    }
    if (i >= text.size()) return false;
    // Accumulate as a negative number so that the smallest value fits too.
    long long acc = 0;
    const long long lowest = static_cast<long long>(std::numeric_limits<T>::min());
    const long long highest = static_cast<long long>(std::numeric_limits<T>::max());
    for (; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9') return false;
        int digit = text[i] - L'0';
        if (acc < (std::numeric_limits<long long>::min() + digit) / 10) return false;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        if (acc < -highest) return false;
        acc = -acc;
    } else if (acc < lowest) {
        return false;
    }
    value = static_cast<T>(acc);
    return true;
}

}  // namespace kyr
