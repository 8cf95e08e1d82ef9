/*
 * Checks the JSON text writers against exact strings. Doubles come out in their shortest form that
 * reads back to the same value, always with a fraction or an exponent. Non-finite values become
 * null, integers stay plain, strings are escaped with invalid UTF-8 replaced, compact output has
 * no spaces, and the pretty form indents by two spaces.
 */
#include "model/json_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

using nlohmann::json;
using veloxa::model::to_json_pretty;
using veloxa::model::to_json_text;

namespace {

// Integral doubles get ".0". Plain digits last up to 1e15, and from 1e16 an exponent with no plus
// sign or padding is used. Small values stay plain down to 0.00001, while 0.000001 becomes "1e-6".
// The 9007199254740993.0 literal is not representable and rounds to 2^53, hence its ...992 text.
TEST(JsonText, DoublesCarryAFractionOrAnExponent)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.5, "12.5"},
        {999.0, "999.0"},
        {-3.0, "-3.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.125, "123456789.125"},
        {9007199254740993.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1.2345e300, "1.2345e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {0.000001, "1e-6"},
        {9.9e-6, "9.9e-6"},
        {5e-324, "5e-324"},
        {-2.5e-7, "-2.5e-7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json_text(json(c.value)), c.text) << c.text;
}

TEST(JsonText, ShortestDoubleFormReadsBackTheSameValue)
{
    // A spread of awkward values: every written text must parse back to the identical double.
    const double samples[] = {0.1 + 0.2, 1e22, 4.35, 2.0 / 3.0e10, 123e-20, 1.7976931348623157e308 / 3.0, 6.02214076e23};
    for (double value : samples) {
        std::string text = to_json_text(json(value));
        double back = 0.0;
        // An ec equal to errc() means from_chars found a number at the start of the text.
        auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(result.ec, std::errc()) << text;
        EXPECT_EQ(back, value) << text;
    }
}

// JSON has no literal for NaN or infinity, so both are written as null.
TEST(JsonText, NonFiniteDoublesAreNull)
{
    EXPECT_EQ(to_json_text(json(std::nan(""))), "null");
    EXPECT_EQ(to_json_text(json(std::numeric_limits<double>::infinity())), "null");
}

// Integers never get ".0", and the int64 minimum and uint64 maximum come out digit for digit.
TEST(JsonText, IntegersArePlain)
{
    EXPECT_EQ(to_json_text(json(0)), "0");
    EXPECT_EQ(to_json_text(json(-42)), "-42");
    EXPECT_EQ(to_json_text(json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(to_json_text(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonText, StringEscapes)
{
    struct Case {
        std::string text;
        std::string written;
    };
    // DEL, slash and valid multibyte UTF-8 are written raw. The adjacent literals in the last case
    // keep \xff from taking the following b, itself a hex digit, into its escape.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/é中", "\"\x7f/é中\""},
        // Invalid UTF-8: one replacement character for each maximal invalid subpart.
        {"a\xff" "b\xe4\xb8", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json_text(json(c.text)), c.written);
}

// json keeps its keys sorted, so "f" precedes "files_reset" whatever order they were set in. Empty
// nested containers come out as {} and [].
TEST(JsonText, CompactObjectsInSortedKeyOrder)
{
    json value = json::object();
    value["ok"] = true;
    value["files_reset"] = 3;
    value["f"] = nullptr;
    value["list"] = json::array({1, 2.5, "x", json::object(), json::array()});
    EXPECT_EQ(to_json_text(value), R"({"f":null,"files_reset":3,"list":[1,2.5,"x",{},[]],"ok":true})");

    json bad_key = json::object();
    bad_key["k\xff"] = false;
    EXPECT_EQ(to_json_text(bad_key), "{\"k\xEF\xBF\xBD\":false}");
}

// ordered_json goes through the same call and keeps insertion order instead of sorting.
TEST(JsonText, OrderedObjectsKeepInsertionOrder)
{
    nlohmann::ordered_json value;
    value["version"] = 1;
    value["sources"] = nlohmann::ordered_json::array();
    value["a"] = 1.0;
    EXPECT_EQ(to_json_text(value), R"({"version":1,"sources":[],"a":1.0})");
}

// Each key is followed by ": ", empty containers stay on one line, and the text has no trailing
// newline.
TEST(JsonText, PrettyFormLayout)
{
    nlohmann::ordered_json value;
    value["version"] = 2;
    value["sources"] = nlohmann::ordered_json::array();
    value["sources"].push_back({{"id", "x"}, {"fields", nlohmann::ordered_json::object()}, {"n", 0.5}});
    value["removed"] = {"a", "b"};
    value["empty"] = nlohmann::ordered_json::array();
    EXPECT_EQ(to_json_pretty(value),
              "{\n"
              "  \"version\": 2,\n"
              "  \"sources\": [\n"
              "    {\n"
              "      \"id\": \"x\",\n"
              "      \"fields\": {},\n"
              "      \"n\": 0.5\n"
              "    }\n"
              "  ],\n"
              "  \"removed\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"empty\": []\n"
              "}");
    EXPECT_EQ(to_json_pretty(json::object()), "{}");
    EXPECT_EQ(to_json_pretty(json("中")), "\"中\"");
}

} // namespace
