/*
 * Tests the codec that writes reader state maps as JSON text and reads them back: carried metadata
 * per source key, project roots, and an OpenCode state of integer lists per session. Writing is
 * checked byte for byte and by round trip. Reading is checked to accept extra whitespace, unknown
 * members and a repeated entry key. It must refuse the whole text, returning nullopt, on a wrong
 * type, a repeated member inside an entry, a badly formed id, trailing text, invalid UTF-8 or
 * empty input. Each table of cases runs under SCOPED_TRACE, so a failure names its text.
 */
#include "state/store/reader_state_codec.hpp"

#include <gtest/gtest.h>

namespace veloxa::state {
namespace {

using model::CarriedMeta;
using model::CarriedMetaMap;

TEST(ReaderStateCodec, CarriedMetaWritesFixedMemberOrderAndReadsBack)
{
    // Four entries cover only text members, only lists (ids at zero and at the top of the 64-bit
    // range), a key with a quote, backslash, slash, control characters and non-ASCII, and only
    // counted_until set.
    CarriedMetaMap meta{
        {"1|rollout-a.jsonl", CarriedMeta{"~/src/a", "gpt-5", std::nullopt, std::nullopt, {}, {}, {}, std::nullopt}},
        {"1|rollout-b.jsonl", CarriedMeta{std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"p\"1", "p2"},
                                        {0x0123456789abcdefULL, 0, 0xffffffffffffffffULL}, {0xa, 0xb}, std::nullopt}},
        {"5|s\"\\/\x01\t\n\x1f é.jsonl", CarriedMeta{std::nullopt, std::nullopt, "openai", R"({"input":5})", {}, {}, {}, std::nullopt}},
        {"3|/h/.qwen/tmp/x/chats/session-a.json",
         CarriedMeta{std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {}, {}, 1748772005250}},
    };
    std::string text = write_carried_meta(meta);
    EXPECT_EQ(text, "{\"1|rollout-a.jsonl\":{\"cwd\":\"~/src/a\",\"model\":\"gpt-5\",\"provider\":null},"
                    "\"1|rollout-b.jsonl\":{\"cwd\":null,\"model\":null,\"provider\":null,"
                    "\"parents\":[\"p\\\"1\",\"p2\"],"
                    "\"copies\":[\"0123456789abcdef\",\"0000000000000000\",\"ffffffffffffffff\"],"
                    "\"replayed\":[\"000000000000000a\",\"000000000000000b\"]},"
                    "\"3|/h/.qwen/tmp/x/chats/session-a.json\":{\"cwd\":null,\"model\":null,\"provider\":null,"
                    "\"counted_until\":1748772005250},"
                    "\"5|s\\\"\\\\/\\u0001\\t\\n\\u001f é.jsonl\":{\"cwd\":null,\"model\":null,"
                    "\"provider\":\"openai\",\"last_total\":\"{\\\"input\\\":5}\"}}");
    // A round trip must give back an equal map, including the escaped key.
    EXPECT_EQ(read_carried_meta(text), meta);
    // The empty map is written as "{}" and read back as an empty map.
    EXPECT_EQ(write_carried_meta({}), "{}");
    EXPECT_EQ(read_carried_meta("{}"), CarriedMetaMap{});
}

TEST(ReaderStateCodec, CarriedMetaReadsLeniently)
{
    // A member-less entry reads as a default CarriedMeta, and a null or empty list reads as
    // absent. Unknown members of any shape are skipped, even when they hold repeated keys. A
    // repeated entry key keeps the later value ("b"), and counted_until may be negative.
    const std::vector<std::pair<std::string, CarriedMetaMap>> cases = {
        {" \n\t{}\r\n ", {}},
        {R"({"k":{}})", {{"k", {}}}},
        {R"({"k":{"model":"m"}})", {{"k", {std::nullopt, "m", std::nullopt, std::nullopt, {}, {}, {}, std::nullopt}}}},
        {R"({"k":{"parents":null}})", {{"k", {}}}},
        {R"({"k":{"parents":[]}})", {{"k", {}}}},
        {R"({"k":{"parents":["a","b"],"cwd":"c"}})", {{"k", {"c", std::nullopt, std::nullopt, std::nullopt, {"a", "b"}, {}, {}, std::nullopt}}}},
        {R"({"k":{"copies":null}})", {{"k", {}}}},
        {R"({"k":{"copies":["00000000000000ff"]}})", {{"k", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {255}, {}, std::nullopt}}}},
        {R"({"k":{"replayed":null}})", {{"k", {}}}},
        {R"({"k":{"replayed":["00000000000000ff"],"copies":["0000000000000001"]}})",
         {{"k", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {1}, {255}, std::nullopt}}}},
        {R"({"k":{"cwd":null,"extra":[1,{"cwd":2,"cwd":3}],"more":{"a":[[]]},"n":1.5,"b":true}})", {{"k", {}}}},
        {R"({"k":{"cwd":"a"},"k":{"cwd":"b"}})", {{"k", {"b", std::nullopt, std::nullopt, std::nullopt, {}, {}, {}, std::nullopt}}}},
        {R"({"k":{"counted_until":null}})", {{"k", {}}}},
        {R"({"k":{"counted_until":-5}})", {{"k", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {}, {}, -5}}}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_carried_meta(text), expected);
    }
}

TEST(ReaderStateCodec, CarriedMetaRefusesWholeValue)
{
    // One bad entry fails the whole read: the first case fails on entry b although a is fine. The
    // cases cover repeated members, unknown ones included, and the wrong JSON type for each
    // member. counted_until must be an integer in the signed 64-bit range. Ids must be exactly 16
    // lowercase hex digits in an array. An entry or the top level must be an object. Trailing
    // text, a second value, a byte order mark, an unclosed object, a 0xff byte in a string and
    // empty text all fail.
    const std::vector<std::string> cases = {
        R"({"a":{"cwd":"x"},"b":{"cwd":5}})",
        R"({"k":{"cwd":"x","cwd":"y"}})",
        R"({"k":{"extra":1,"extra":2}})",
        R"({"k":{"model":["m"]}})",
        R"({"k":{"provider":{}}})",
        R"({"k":{"last_total":3}})",
        R"({"k":{"counted_until":"5"}})",
        R"({"k":{"counted_until":1.5}})",
        R"({"k":{"counted_until":[5]}})",
        R"({"k":{"counted_until":18446744073709551615}})",
        R"({"k":{"counted_until":1,"counted_until":2}})",
        R"({"k":{"parents":"a"}})",
        R"({"k":{"parents":[1]}})",
        R"({"k":{"parents":[null]}})",
        R"({"k":{"parents":[["a"]]}})",
        R"({"k":{"parents":[{}]}})",
        R"({"k":{"parents":{}}})",
        R"({"k":{"parents":["a"],"parents":["b"]}})",
        R"({"k":{"copies":"00000000000000ff"}})",
        R"({"k":{"copies":[255]}})",
        R"({"k":{"copies":["ff"]}})",
        R"({"k":{"copies":["00000000000000FF"]}})",
        R"({"k":{"copies":["000000000000000ff"]}})",
        R"({"k":{"copies":["-0000000000000ff"]}})",
        R"({"k":{"copies":[["00000000000000ff"]]}})",
        R"({"k":{"replayed":"00000000000000ff"}})",
        R"({"k":{"replayed":["ff"]}})",
        R"({"k":{"replayed":[255]}})",
        R"({"k":{"replayed":[],"replayed":[]}})",
        R"({"k":"not an object"})",
        R"({"k":null})",
        R"([])",
        R"("text")",
        R"({"k":{}} x)",
        R"({"k":{}}{})",
        "\xEF\xBB\xBF{}",
        R"({"k":{})",
        "{\"k\":{\"cwd\":\"\xff\"}}",
        "",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_carried_meta(text), std::nullopt);
    }
}

// Project roots are a flat object of string values, with quotes escaped on write. Read refuses a
// non-string value, a non-object top level and a trailing comma.
TEST(ReaderStateCodec, ProjectRoots)
{
    model::ProjectRoots roots{{"-Users-me-src-a", "~/src/a"}, {"x", "~/\"q\""}};
    std::string text = write_proj_roots(roots);
    EXPECT_EQ(text, R"({"-Users-me-src-a":"~/src/a","x":"~/\"q\""})");
    EXPECT_EQ(read_proj_roots(text), roots);
    EXPECT_EQ(read_proj_roots(" {} "), model::ProjectRoots{});
    for (const char* bad : {R"({"a":1})", R"({"a":null})", R"({"a":["x"]})", R"("x")", R"([])", R"({"a":"x"},)"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(read_proj_roots(bad), std::nullopt);
    }
}

TEST(ReaderStateCodec, OpenCodeState)
{
    // The minimum is spelled -9223372036854775807 - 1 because the literal 9223372036854775808 does
    // not fit a signed 64-bit integer. An empty list must round-trip too.
    model::OpenCodeState state{{"ses_a", {1, 2, 3}}, {"ses_b", {-9223372036854775807 - 1, 9223372036854775807}},
                               {"ses_c", {}}};
    EXPECT_EQ(read_oc_state(write_oc_state(state)), state);
    // Spaces inside the array are allowed, and -0 reads as 0.
    EXPECT_EQ(read_oc_state(R"({"s":[ 0 , -0 ]})"), (model::OpenCodeState{{"s", {0, 0}}}));
    // Refused: fractional and exponent forms even when their value is whole, one past each end of
    // the 64-bit range, nested arrays, strings, a non-array value, an array at top level and
    // trailing text.
    for (const char* bad : {R"({"s":[1.0]})", R"({"s":[1e2]})", R"({"s":[9223372036854775808]})",
                            R"({"s":[-9223372036854775809]})", R"({"s":[[1]]})", R"({"s":["1"]})", R"({"s":1})",
                            R"({"s":{}})", R"([1,2])", R"({"s":[1]} 1)"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(read_oc_state(bad), std::nullopt);
    }
}

TEST(ReaderStateCodec, InvalidUtf8IsWrittenAsReplacement)
{
    model::ProjectRoots roots{{"dir\xff", "~/a\xc0"}};
    // Each invalid byte, a lone 0xff and a trailing 0xc0 lead byte, is written as U+FFFD (EF BF
    // BD), in keys and values alike.
    EXPECT_EQ(write_proj_roots(roots), "{\"dir\xEF\xBF\xBD\":\"~/a\xEF\xBF\xBD\"}");
}

} // namespace
} // namespace veloxa::state
