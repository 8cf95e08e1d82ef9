#include "ingest/byte_search.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veloxa::ingest {
namespace {

// The needle at every position of texts of many lengths, around the 16-, 32- and 64-byte steps and the tail.
TEST(ByteSearchTest, finds_the_needle_wherever_it_lies)
{
    for (std::string needle : {std::string("\"usage\""), std::string("\"thread_settings_applied\""),
                               std::string("ab"), std::string("x")}) {
        for (std::size_t size = needle.size(); size < 140; ++size) {
            for (std::size_t at = 0; at + needle.size() <= size; ++at) {
                std::string text(size, '"'); // full of the needle's first and last byte, never the needle
                text.replace(at, needle.size(), needle);
                ASSERT_TRUE(contains_bytes(text, needle)) << needle << " at " << at << " of " << size;
                const std::string_view one[] = {needle};
                ASSERT_EQ(find_any(text, one), at) << needle << " of " << size;
            }
        }
    }
}

TEST(ByteSearchTest, any_of_several_needles)
{
    const std::string_view codex[] = {"\"token_count\"", "\"session_meta\"", "\"turn_context\"",
                                      "\"world_state\"", "\"thread_settings_applied\""};
    const std::string pad(37, 't');
    for (std::string_view needle : codex) {
        for (std::size_t at : {0, 5, 16, 17, 31}) {
            std::string text = std::string(at, '"') + std::string(needle) + pad;
            EXPECT_TRUE(contains_any(text, codex)) << needle << " at " << at;
        }
    }
    EXPECT_FALSE(contains_any(pad + "\"token_coun\"" + pad + "\"turn\"" + pad, codex));
    EXPECT_FALSE(contains_any(pad + "\"thread_settings_applie\"\"world_stat" + pad, codex));
    // Needles that share no first byte are searched one by one.
    const std::string_view mixed[] = {"abc", "xyz"};
    EXPECT_TRUE(contains_any(pad + "xyz" + pad, mixed));
    EXPECT_FALSE(contains_any(pad + "xy" + pad, mixed));
    EXPECT_FALSE(contains_any("anything", std::span<const std::string_view>()));

    // The first occurrence of any needle, whichever needle it is, in blocks and in the tail.
    for (std::size_t lead : {0, 3, 15, 16, 40}) {
        const std::string text = std::string(lead, '"') + "\"turn_context\"\"token_count\"" + pad;
        EXPECT_EQ(find_any(text, codex), lead);
        EXPECT_EQ(find_any(text.substr(lead + 1), codex), 13u);
        EXPECT_EQ(find_any(std::string(lead, 'b') + "abxyzabc", mixed), lead + 2);
    }
    EXPECT_EQ(find_any(pad, codex), std::string_view::npos);
}

TEST(ByteSearchTest, near_misses_are_not_matches)
{
    struct Case {
        std::string haystack;
        const char* needle;
        bool found;
    };
    const std::string pad(40, 'u');
    const Case cases[] = {
        {pad + "\"_usage\"" + pad, "\"usage\"", false},
        {pad + "\\\"usage\\\"" + pad, "\"usage\"", false}, // an escaped quote is followed by a backslash
        {pad + "\"usagе\"" + pad, "\"usage\"", false},     // Cyrillic е
        {pad + "\"usage" , "\"usage\"", false},            // cut at the end
        {pad + "\"usag\"\"usagex" + pad, "\"usage\"", false}, // the first four bytes alike, then not
        {pad + "\"user\"\"uuid\"\"usage\"" + pad, "\"usage\"", true},
        {"\"usage\"" + pad, "\"usage\"", true},
        {"", "\"usage\"", false},
        {"anything", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contains_bytes(c.haystack, c.needle), c.found) << c.haystack;
}

} // namespace
} // namespace veloxa::ingest
