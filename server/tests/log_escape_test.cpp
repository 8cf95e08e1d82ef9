/*
 * Checks that escape_for_log keeps printable text and UTF-8, writes control bytes, DEL and NUL as
 * \xNN, and replaces invalid bytes with U+FFFD.
 */
#include "model/log.hpp"

#include <gtest/gtest.h>

TEST(LogEscape, ControlCharactersCannotForgeLines)
{
    using veloxa::model::escape_for_log;
    EXPECT_EQ(escape_for_log("plain ~/.config/通义灵码"), "plain ~/.config/通义灵码");
    EXPECT_EQ(escape_for_log("a\nserving on http://x\r\t\x1b[2J\x7f"), "a\\x0aserving on http://x\\x0d\\x09\\x1b[2J\\x7f");
    EXPECT_EQ(escape_for_log(std::string("nul\0end", 7)), "nul\\x00end");
    EXPECT_EQ(escape_for_log("bad\xFFutf8"), "bad\xEF\xBF\xBDutf8");
}
