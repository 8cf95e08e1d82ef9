/*
 * Checks the UTF-8 helpers against edge encodings: validity at the overlong, surrogate and
 * U+10FFFF limits, lossy repair with one U+FFFD per maximal ill-formed subpart, counting and
 * cutting by scalar value, and encoding of every byte length. The last test feeds append_utf8's
 * output back into is_valid_utf8.
 */
#include "model/utf8.hpp"

#include <gtest/gtest.h>

using namespace veloxa::model;

namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityOfTheEdgeForms)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text long enough for the word loop", true},
        {"\xC2\x80", true},
        {"\xC1\xBF", false},             // overlong
        {"\xE0\x9F\xBF", false},         // overlong three-byte
        {"\xED\x9F\xBF", true},          // U+D7FF
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"abc\xE4\xB8", false},          // truncated at the end
        {"\xE4\xB8\xAD\xE6\x96\x87", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce)
{
    // The Unicode standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64 gives
    // a FFFD FFFD FFFD b FFFD c FFFD FFFD d.
    EXPECT_EQ(utf8_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
              "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d");
    // ED only takes 80–9F next, so ED alone is one subpart, and A0 and 80 are each a stray
    // continuation: three replacements.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), fffd + fffd + fffd);
    // A truncated but well-begun sequence is a single maximal subpart, so it becomes one
    // replacement.
    EXPECT_EQ(utf8_lossy("\xE4\xB8"), fffd);
    EXPECT_EQ(utf8_lossy("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
}

TEST(Utf8, CountsAndCutsScalarValues)
{
    const std::string text = "a\xE4\xB8\xAD\xF0\x9F\x98\x80z"; // a, 中, 😀, z
    EXPECT_EQ(utf8_char_count(text), 4u);
    EXPECT_EQ(utf8_prefix(text, 0), "");
    // The cut counts scalar values, so two keeps "a" and the whole three-byte character.
    EXPECT_EQ(utf8_prefix(text, 2), "a\xE4\xB8\xAD");
    EXPECT_EQ(utf8_prefix(text, 3), "a\xE4\xB8\xAD\xF0\x9F\x98\x80");
    // Asking for more values than the four present returns the whole text.
    EXPECT_EQ(utf8_prefix(text, 10), text);
}

TEST(Utf8, AppendsEveryLength)
{
    std::string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\u4E2D', U'\U0001F600'})
        append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_TRUE(is_valid_utf8(out));
}

} // namespace
