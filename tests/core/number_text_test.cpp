#include "core/number_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cwchar>
#include <string>

namespace kyr::core {
namespace {

// The C library is the reference: every text reads as its wcstol family reads it, on each platform.
// (Only ASCII blanks and digits are compared: a platform's library may take other Unicode ones too.)
const wchar_t* const kTexts[] = {
    L"0", L"42", L"  42", L"\t\n 7x", L"+13", L"-13", L"-0", L"12abc", L"abc", L"", L" ", L"-", L"+ 1", L"--1",
    L"2147483647", L"2147483648", L"-2147483648", L"-2147483649", L"4294967295", L"4294967296", L"-1",
    L"-4294967295", L"-4294967296", L"9223372036854775807", L"9223372036854775808", L"-9223372036854775808",
    L"-9223372036854775809", L"18446744073709551615", L"18446744073709551616", L"99999999999999999999999",
    L"-99999999999999999999999", L"00017", L"1 2",
};

TEST(NumberText, ReadsDecimalTextAsTheCLibraryDoes) {
    for (const wchar_t* text : kTexts) {
        SCOPED_TRACE(testing::Message() << "text \"" << std::string(text, text + std::wcslen(text)) << "\"");
        wchar_t* end = nullptr;
        size_t consumed = 99;
        EXPECT_EQ(LeadingNumber<long>(text, &consumed), std::wcstol(text, &end, 10));
        EXPECT_EQ(consumed, static_cast<size_t>(end - text));
        EXPECT_EQ(LeadingNumber<long long>(text), std::wcstoll(text, nullptr, 10));
        // Below minus the unsigned range the libraries differ (Wine's gives 1); see the next test.
        const long long value = LeadingNumber<long long>(text);
        if (value < -4294967295LL || (value == LLONG_MIN && text[0] == L'-')) continue;
        EXPECT_EQ(LeadingNumber<unsigned long>(text, &consumed), std::wcstoul(text, &end, 10));
        EXPECT_EQ(consumed, static_cast<size_t>(end - text));
    }
}

TEST(NumberText, ReadsHexadecimalTextAsTheCLibraryDoes) {
    for (const wchar_t* text : {L"0x1F", L"0X1f", L"1f", L" -0x10", L"0xFFFFFFFF", L"0x100000000", L"ff."}) {
        SCOPED_TRACE(testing::Message() << "text \"" << std::string(text, text + std::wcslen(text)) << "\"");
        wchar_t* end = nullptr;
        size_t consumed = 99;
        EXPECT_EQ(LeadingNumber<unsigned long>(text, &consumed, 16), std::wcstoul(text, &end, 16));
        EXPECT_EQ(consumed, static_cast<size_t>(end - text));
    }
}

TEST(NumberText, ClampsToTheTypeAsAnIntCast) {
    EXPECT_EQ(LeadingNumber<int>(L"2147483648"), 2147483647);
    EXPECT_EQ(LeadingNumber<int>(L"-2147483649"), -2147483647 - 1);
    EXPECT_EQ(LeadingNumber<uint32_t>(L"-1"), 4294967295u);
    EXPECT_EQ(LeadingNumber<uint32_t>(L"4294967296"), 4294967295u);
    // As the C standard has it, where the platforms' libraries differ: a negative number beyond the
    // unsigned range is the largest value, and "0x" without a digit after it is the number 0.
    EXPECT_EQ(LeadingNumber<uint32_t>(L"-4294967296"), 4294967295u);
    EXPECT_EQ(LeadingNumber<uint64_t>(L"-99999999999999999999999"), UINT64_MAX);
    size_t consumed = 0;
    EXPECT_EQ(LeadingNumber<uint32_t>(L"0xg", &consumed, 16), 0u);
    EXPECT_EQ(consumed, 1u);
}

}  // namespace
}  // namespace kyr::core
