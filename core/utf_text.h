#pragma once
// UTF-8 / UTF-16 conversions for code that cannot ask the platform (the tools, the server).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyr::core {

// Strict: fails on malformed UTF-8, overlong forms and encoded surrogates.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace kyr::core
