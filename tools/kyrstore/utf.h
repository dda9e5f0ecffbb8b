#pragma once
// UTF-8 / UTF-16 conversions for the kyrstore tool, and the reading of an XML file's text in
// whatever Unicode form it was saved.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf_text.h"

namespace kyrstore {

using kyr::core::Utf16ToUtf8;
using kyr::core::Utf8ToUtf16;

// The text of a file saved as UTF-8 (with or without EF BB BF) or UTF-16 (LE or BE, with a
// byte-order mark, or without one when the first character is ASCII). The byte-order mark is
// not part of the result. Fails, with a reason, on anything else.
std::optional<std::u16string> DecodeTextFile(const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace kyrstore
