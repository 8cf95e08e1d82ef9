/*
 * Checks the discover text helpers. trim_dashes strips runs of '-' from both ends only, leaving
 * inner dashes, blanks and other bytes alone. tilde_prefixed puts '~' before a path and passes an
 * absent one through.
 */
#include "discover/text_helpers.hpp"

#include <gtest/gtest.h>

using namespace veloxa::discover;

namespace {

TEST(TextHelpers, TrimDashes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"--my--tool--", "my--tool"},
        {"tool", "tool"},
        {"---", ""},
        {"", ""},
        {" -a-", " -a"},                                      // blanks are not trimmed and stop the run
        {"\xE2\x80\x94x\xE2\x80\x94", "\xE2\x80\x94x\xE2\x80\x94"}, // an em dash is not "-"
        {"-\xC3\xA9-", "\xC3\xA9"},
    };
    // The input is streamed with each failure so the failing case can be told apart.
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(trim_dashes(text), trimmed) << text;
}

TEST(TextHelpers, TildePrefixed)
{
    EXPECT_EQ(tilde_prefixed(std::nullopt), std::nullopt);
    EXPECT_EQ(tilde_prefixed(""), "~");
    EXPECT_EQ(tilde_prefixed("/.tool/logs"), "~/.tool/logs");
}

} // namespace
