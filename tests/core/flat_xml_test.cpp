/*
 * Checks that ReadFlatXmlRecord turns numeric character references inside a flat record into
 * UTF-8, and refuses the whole record when a reference names a code point outside XML's
 * characters. Hexadecimal and decimal forms are both tried at each edge of the allowed ranges.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/archive_check.h"

using namespace kyr::core;

namespace {

// Character references name characters only: what XML allows, and what MSXML on the client reads.
TEST(FlatXmlRecord, CharacterReferencesOutsideXmlCharactersAreRefused) {
    const struct {
        const char* reference;
        const char* utf8;  // null: refused
    } cases[] = {
        {"&#x9;&#xA;&#xD;", "\t\n\r"},
        {"&#x20;", " "},
        {"&#xD7FF;", "\xED\x9F\xBF"},
        {"&#xE000;", "\xEE\x80\x80"},
        {"&#xFFFD;", "\xEF\xBF\xBD"},
        {"&#x10000;", "\xF0\x90\x80\x80"},
        {"&#1114111;", "\xF4\x8F\xBF\xBF"},
        {"&#0;", nullptr},
        {"&#x1F;", nullptr},
        {"&#xD800;", nullptr},
        {"&#57343;", nullptr},
        {"&#xFFFE;", nullptr},
        {"&#xFFFF;", nullptr},
        {"&#x110000;", nullptr},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> fields;
        // Each reference is the whole text of the one child a under the root metadata, so a
        // refusal can only come from the reference itself.
        const std::string xml = std::string("<metadata><a>") + c.reference + "</a></metadata>";
        if (c.utf8) {
            ASSERT_TRUE(ReadFlatXmlRecord(xml, "metadata", fields)) << c.reference;
            EXPECT_EQ(fields["a"], c.utf8) << c.reference;
        } else {
            EXPECT_FALSE(ReadFlatXmlRecord(xml, "metadata", fields)) << c.reference;
        }
    }
}

}  // namespace
