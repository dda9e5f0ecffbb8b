#include "core/utf_text.h"

#include <gtest/gtest.h>

namespace kyr::core {
namespace {

TEST(UtfText, Utf8ToUtf16AcceptsEveryLengthOfCharacter) {
    // "A", e-acute, the euro sign, and U+1F600 as a surrogate pair.
    EXPECT_EQ(Utf8ToUtf16("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::u16string(u"A\u00E9\u20AC\U0001F600"));
    EXPECT_EQ(Utf8ToUtf16(""), std::u16string());
}

TEST(UtfText, Utf8ToUtf16RefusesMalformedText) {
    const char* const bad[] = {
        "\x80",              // a continuation byte first
        "\xC3",              // cut off at the end
        "\xE2\x82",          // cut off at the end
        "\xC3\x41",          // a lead byte without its continuation
        "\xC0\x80",          // overlong form of U+0000
        "\xE0\x80\xAF",      // overlong form of "/"
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xF8\x88\x80\x80\x80",
    };
    for (const char* text : bad) EXPECT_FALSE(Utf8ToUtf16(text).has_value()) << testing::PrintToString(text);
}

TEST(UtfText, Utf16ToUtf8WritesPairsAndReplacesLoneSurrogates) {
    EXPECT_EQ(Utf16ToUtf8(u"A\u00E9\u20AC\U0001F600"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00, 0};
    EXPECT_EQ(Utf16ToUtf8(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kyr::core
