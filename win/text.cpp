/*
 * Wraps Win32 calls for text work. MultiToWide and WideToMulti each call the conversion API twice:
 * first with no buffer to learn the length, then to fill a string of exactly that size. The UTF-8
 * and ANSI wrappers only choose the code page. FormatV retries with a larger buffer until the
 * output fits, and Format and Win32ErrorText build on it.
 */
#include "win/text.h"

#include <cwchar>
#include <stdio.h>
#include <vector>

namespace kyr {

namespace {

std::wstring MultiToWide(std::string_view text, UINT codePage) {
    // The API fails on a zero length, so empty input returns empty here.
    if (text.empty()) return {};
    int chars = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // A failed length query gives an empty result, which cannot be told apart from empty input.
    if (chars <= 0) return {};
    std::wstring result(static_cast<size_t>(chars), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), result.data(), chars);
    return result;
}

std::string WideToMulti(std::wstring_view text, UINT codePage) {
    if (text.empty()) return {};
    int bytes = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string result(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), result.data(), bytes, nullptr, nullptr);
    return result;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) { return MultiToWide(text, CP_UTF8); }
std::string WideToUtf8(std::wstring_view text) { return WideToMulti(text, CP_UTF8); }
std::wstring AnsiToWide(std::string_view text, UINT codePage) { return MultiToWide(text, codePage); }
std::string WideToAnsi(std::wstring_view text, UINT codePage) { return WideToMulti(text, codePage); }

std::wstring FormatV(const wchar_t* format, va_list args) {
    std::vector<wchar_t> buffer(512);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        // The runtime's own formatter: "%s" takes UTF-16 text here, as everywhere in the client.
        int written = ::_vsnwprintf(buffer.data(), buffer.size() - 1, format, copy);
        va_end(copy);
        // Success needs one character of room to spare. With 512 slots, 511 is passed as the limit
        // and at most 510 written characters are accepted; a result of exactly 511 makes the
        // buffer grow.
        if (written >= 0 && static_cast<size_t>(written) < buffer.size() - 1) return std::wstring(buffer.data(), written);
        // Sizes go 512, 2048, 8192 and so on. Once a size reaches 1 << 24, which here first
        // happens at 33554432 characters, the truncated text is returned instead of growing
        // further.
        if (buffer.size() >= (1u << 24)) return std::wstring(buffer.data(), buffer.size() - 1);
        buffer.resize(buffer.size() * 4);
    }
}

std::wstring Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring result = FormatV(format, args);
    va_end(args);
    return result;
}

void AppendDecimal(std::wstring& out, uint64_t value) {
    wchar_t digits[20];
    int count = 0;
    // A do-while is used so that 0 still gives one digit. Digits come out lowest first: 305 stores
    // 5, 0, 3 and the loop below appends 3, 0, 5. Twenty slots hold the largest 64-bit value,
    // 18446744073709551615.
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value);
    while (count) out += digits[--count];
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
    // Ordinal comparison with case ignored, so no locale rules apply; strings of different lengths
    // return false before the call.
    if (a.size() != b.size()) return false;
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring Trim(std::wstring_view text) {
    const wchar_t* space = L" \t\r\n\v\f";
    size_t first = text.find_first_not_of(space);
    // Empty text or text made only of whitespace yields an empty string.
    if (first == std::wstring_view::npos) return {};
    size_t last = text.find_last_not_of(space);
    return std::wstring(text.substr(first, last - first + 1));
}

std::wstring ToLower(std::wstring_view text) {
    std::wstring result(text);
    if (!result.empty()) ::CharLowerBuffW(result.data(), static_cast<DWORD>(result.size()));
    return result;
}

std::wstring Win32ErrorText(DWORD error) {
    wchar_t* message = nullptr;
    DWORD chars = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text = Format(L"Error %lu", error);
    // A code the system has no message for keeps just the "Error N" prefix.
    if (chars && message) {
        text += L": ";
        // Trim removes the line break that FormatMessage ends its text with.
        text += Trim(std::wstring_view(message, chars));
    }
    if (message) ::LocalFree(message);
    return text;
}

}  // namespace kyr
