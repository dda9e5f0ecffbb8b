#pragma once
// Text conversions at the edges the client talks 8-bit text (archive names, CSV files,
// HTTP headers), printf-style formatting of UTF-16 text, and case-insensitive comparison.
#include <windows.h>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyr {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// The process's ANSI code page (CP_ACP); the thread's (CP_THREAD_ACP) for archive names.
std::wstring AnsiToWide(std::string_view text, UINT codePage = CP_ACP);
std::string WideToAnsi(std::wstring_view text, UINT codePage = CP_ACP);

std::wstring FormatV(const wchar_t* format, va_list args);
std::wstring Format(const wchar_t* format, ...);

// Appends the decimal digits of a 64-bit value (no formatting call per number).
void AppendDecimal(std::wstring& out, uint64_t value);

bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
std::wstring Trim(std::wstring_view text);
std::wstring ToLower(std::wstring_view text);

// "Error 5: Access is denied." style text for log lines.
std::wstring Win32ErrorText(DWORD error);

}  // namespace kyr
