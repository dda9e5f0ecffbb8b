/*
 * Checks the standard CRC-32 value of "123456789", zero for empty input, and that passing an
 * earlier result continues the checksum across pieces.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/crc32.h"

TEST(Crc32, KnownValuesAndContinuation) {
    const std::string text = "123456789";
    EXPECT_EQ(kyr::core::Crc32(text.data(), text.size()), 0xCBF43926u);
    EXPECT_EQ(kyr::core::Crc32(nullptr, 0), 0u);
    uint32_t first = kyr::core::Crc32(text.data(), 4);
    EXPECT_EQ(kyr::core::Crc32(text.data() + 4, text.size() - 4, first), 0xCBF43926u);
}
