/*
 * Checks the names LogLevelName returns for a named and an unnamed level.
 */
#include <gtest/gtest.h>

#include "app/log.h"
#include "win/fs.h"

using namespace kyr;

TEST(Log, LevelNames) {
    EXPECT_STREQ(LogLevelName(8), L"ErrorLog");
    EXPECT_STREQ(LogLevelName(3), L"");
}
