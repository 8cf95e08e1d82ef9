/*
 * Checks the Unicode text helpers against fixed cases: full lower and upper case mapping of UTF-8
 * strings, trimming by the White_Space property, and which code points count as alphanumeric.
 */
#include "model/unicode_text.hpp"

#include <gtest/gtest.h>

using namespace veloxa::model;

TEST(UnicodeText, FullCaseMapping)
{
    EXPECT_EQ(unicode_lower("Claude CODE"), "claude code");
    // Full mapping can lengthen a string: the single ß becomes the two letters SS, so the result
    // has one more character than the input.
    EXPECT_EQ(unicode_upper("straße"), "STRASSE");
    EXPECT_EQ(unicode_lower("ÄÖÜ"), "äöü");
    // Han characters have no case, so the string comes back byte for byte.
    EXPECT_EQ(unicode_upper("通义灵码"), "通义灵码");
    EXPECT_EQ(unicode_lower("a\xFF" "B"), "a\xEF\xBF\xBD" "b"); // invalid bytes become U+FFFD
}

TEST(UnicodeText, TrimsWhiteSpacePropertyOnly)
{
    EXPECT_EQ(trim_unicode_white_space("  x y \t\n"), "x y");
    EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80name\xC2\xA0"), "name"); // ideographic space, NBSP
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
    EXPECT_EQ(trim_unicode_white_space("   "), "");
    EXPECT_EQ(trim_unicode_white_space(""), "");
}

TEST(UnicodeText, AlphanumericClasses)
{
    EXPECT_TRUE(is_unicode_alphanumeric(U'a'));
    EXPECT_TRUE(is_unicode_alphanumeric(U'7'));
    EXPECT_TRUE(is_unicode_alphanumeric(U'通'));
    EXPECT_TRUE(is_unicode_alphanumeric(U'Ⅻ')); // letter number
    EXPECT_TRUE(is_unicode_alphanumeric(U'½')); // other number
    EXPECT_FALSE(is_unicode_alphanumeric(U' '));
    EXPECT_FALSE(is_unicode_alphanumeric(U'-'));
    EXPECT_FALSE(is_unicode_alphanumeric(U'/'));
}
