#include "parsers/parse_helpers.hpp"

#include "env_guard.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

using namespace veloxa::parsers;
using nlohmann::json;
using veloxa::test::EnvGuard;

namespace {

TEST(ParseJsonLine, AcceptsOneValueWithTrailingWhiteSpaceOnly)
{
    struct Case {
        std::string line;
        bool parses;
    };
    const Case cases[] = {
        {R"({"a":1})", true},
        {"{\"a\":1} \t\r\n", true},
        {R"({"a":1} x)", false},
        {R"({"a":1}{"b":2})", false},
        {"", false},
        {"{\"a\":", false},
        {"\xEF\xBB\xBF{\"a\":1}", false},
        {"{\"a\":\"\xC3\x28\"}", false}, // invalid UTF-8 inside a text
        {"42", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_json_line(c.line).has_value(), c.parses) << c.line;
}

TEST(ParseJsonLine, NestingLimitIs128AndBracketsInTextsDoNotCount)
{
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_line(nested(128)));
    EXPECT_FALSE(parse_json_line(nested(129)));
    EXPECT_FALSE(parse_json_line(std::string(100000, '['))); // never a crash, however deep
    const std::string brackets_in_text = "[\"" + std::string(200, '[') + "\\\"\"]";
    EXPECT_TRUE(parse_json_line(brackets_in_text));
}

// 20,000 texts made by one to three random single-byte edits of `seeds`, from bytes that matter to the JSON
// grammar, the same ones for the same `seed`; each goes to `check`, until it returns false.
void for_random_edits(std::span<const std::string> seeds, std::uint64_t seed,
                      const std::function<bool(const std::string&)>& check)
{
    constexpr int rounds = 20000;
    const std::string alphabet = "{}[]:,\"\\/-+.eE0123456789 \tubfnrtalsx\x01\x80\xC3\xE4\xED\xFF";
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    for (int round = 0; round < rounds; ++round) {
        std::string text = seeds[next() % seeds.size()];
        for (std::uint64_t edits = 1 + next() % 3; edits > 0; --edits) {
            const std::size_t at = next() % (text.size() + 1);
            const char byte = alphabet[next() % alphabet.size()];
            switch (next() % 3) {
            case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
            case 1: if (at < text.size()) text.erase(at, 1); break;
            default: if (at < text.size()) text[at] = byte; break;
            }
        }
        if (!check(text))
            return;
    }
}

// The JSON library's own parser, with the nesting limit and without its leniency for a leading BOM.
std::optional<json> library_parse(const std::string& text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    std::size_t too_deep = 0;
    json value = json::parse(
        text,
        [&](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth > 128)
                ++too_deep;
            return true;
        },
        false);
    if (value.is_discarded() || too_deep > 0)
        return std::nullopt;
    return value;
}

// Same acceptance and the same value, number kinds included (1 and 1.0 differ).
void expect_same_as_library(const std::string& text)
{
    const auto ours = parse_json_line(text);
    const auto theirs = library_parse(text);
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << text;
    if (ours) {
        EXPECT_EQ(ours->dump(), theirs->dump()) << text;
        std::vector<const json*> a{&*ours}, b{&*theirs};
        while (!a.empty()) {
            const json* x = a.back();
            const json* y = b.back();
            a.pop_back();
            b.pop_back();
            ASSERT_EQ(x->type(), y->type()) << text;
            if (x->is_structured())
                for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
                    a.push_back(&*i);
                    b.push_back(&*j);
                }
        }
    }
}

TEST(ParseJsonLine, AgreesWithTheJsonLibraryOnTrickyAndMutatedInput)
{
    const std::string seeds[] = {
        R"({"a":[1,-1,0,-0,1.5,-2.5e-3,1E5,1e+2,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
        R"({"s":"plain \"quoted\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u4e2d","t":true,"f":false,"n":null})",
        "{\"k\":\"\xE4\xB8\xAD\xE6\x96\x87 text long enough to take the eight-byte steps\",\"k\":2}",
        R"([[],{},[{}],"",0.0,1e-400,5e-324,1e308])",
        R"(  {"message":{"usage":{"input_tokens":10}},"timestamp":"2025-01-02T03:04:05Z"}  )",
    };
    const std::string invalid[] = {
        "01", "1.", ".5", "+1", "1e", "1e+", "-", "--1", "1e400", "-1e400", "tru", "nul", "truex", "[1,]", "{\"a\":1,}",
        "{\"a\"}", "{a:1}", "[1 2]", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
        "\"a\tb\"", "\"\xC3\x28\"", "\"\xED\xA0\x80\"", "\"abc", "'a'", "[", "]", "{}}", "\"\\u0000\"", "\x7F",
    };
    for (const std::string& text : seeds)
        expect_same_as_library(text);
    for (const std::string& text : invalid)
        expect_same_as_library(text);

    // Random single-byte edits of the seeds.
    for_random_edits(seeds, 12345, [&](const std::string& text) {
        expect_same_as_library(text);
        return !HasFatalFailure();
    });
}

// The whole line's value with only the members `filter` names, as a filtered reading must build it: the
// filter of an array applies to each of its elements.
json only_named_members(const json& value, std::span<const MemberFilter> filter)
{
    if (filter.empty())
        return value;
    if (value.is_array()) {
        json kept = json::array();
        for (const json& element : value)
            kept.push_back(only_named_members(element, filter));
        return kept;
    }
    if (!value.is_object())
        return value;
    json kept = json::object();
    for (const MemberFilter& member : filter)
        if (auto found = value.find(member.name); found != value.end())
            kept[std::string(member.name)] = only_named_members(*found, member.members);
    return kept;
}

constexpr MemberFilter usage_counts[] = {{"input_tokens", {}}, {"output_tokens", {}}};
constexpr MemberFilter message_parts[] = {{"id", {}}, {"usage", usage_counts}};
constexpr MemberFilter line_parts[] = {{"message", message_parts}, {"timestamp", {}}, {"k", {}}};

// A reading that builds no value refuses what the whole reading refuses, and notes for each named member
// what the whole value holds there: kind, decoded text, number and its kind.
void expect_members_like_whole(const std::string& text, const std::optional<json>& whole)
{
    std::vector<MemberValue> read(member_value_count(line_parts));
    ASSERT_EQ(read_json_members(text, line_parts, read), whole.has_value()) << text;
    if (!whole)
        return;
    std::vector<MemberValue> taken(read.size());
    take_json_members(*whole, line_parts, taken);
    for (std::size_t k = 0; k < read.size(); ++k) {
        ASSERT_EQ(read[k].kind, taken[k].kind) << text << "\nmember " << k;
        if (read[k].kind == MemberValue::Kind::text) {
            EXPECT_EQ(read[k].text, taken[k].text) << text;
        }
        if (read[k].kind == MemberValue::Kind::boolean) {
            EXPECT_EQ(read[k].truth, taken[k].truth) << text;
        }
        if (read[k].kind == MemberValue::Kind::number) {
            EXPECT_EQ(read[k].number.dump(), taken[k].number.dump()) << text;
            EXPECT_EQ(read[k].number.type(), taken[k].number.type()) << text;
        }
    }
}

// A filtered reading refuses exactly what the whole reading refuses and keeps the named members equal,
// number kinds included; so does the reading that builds nothing.
void expect_filtered_like_whole(const std::string& text)
{
    const auto whole = parse_json_line(text);
    const auto filtered = parse_json_line(text, line_parts);
    ASSERT_EQ(whole.has_value(), filtered.has_value()) << text;
    if (whole) {
        const json expected = only_named_members(*whole, line_parts);
        EXPECT_EQ(filtered->dump(), expected.dump()) << text;
        EXPECT_EQ(filtered->type(), expected.type()) << text;
    }
    expect_members_like_whole(text, whole);
}

TEST(ParseJsonLine, FilteredReadingRefusesWhatWholeReadingRefuses)
{
    const std::string seeds[] = {
        R"({"message":{"id":"m1","content":[{"text":"long \"quoted\" \\ text \u00e9 \ud83d\ude00"}],"usage":{"input_tokens":10,"output_tokens":2.5,"cache":{"x":[1,2]}}},"timestamp":"2025-01-02T03:04:05Z","tool":{"out":[null,true,false,-0,1e5,18446744073709551616]}})",
        "{\"k\":\"\xE4\xB8\xAD\xE6\x96\x87 text long enough to take the sixteen-byte steps of the reader\",\"skip\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 and more\",\"k\":2}",
        R"({"message":"text","message":{"id":"twice","usage":{"input_tokens":1,"input_tokens":7}},"timestamp":1})",
        R"({"message":{"usage":{"output_tokens":3}},"message":null,"\u006dessage":{"id":"escaped name"},"t\u0069mestamp":"x"})",
        R"([{"message":{"id":"not at the top"}},{"k":[]}])",
        R"(  {"skip":[[[[{"deep":[1,2,{"a":"b"}]}]]]],"k":{"kept":"whole"},"timestamp":null}  )",
        R"({"message":{"id":"a\"b\u00e9\ud83d\ude00","usage":{"input_tokens":18446744073709551615,"output_tokens":-9223372036854775809}},"timestamp":"2025\u002d01","k":-0})",
        R"({"message":{"usage":{"input_tokens":9223372036854775807,"output_tokens":-1.5e300}},"message":{"id":7},"k":[{"x":1}],"k":true})",
        R"({"k":true,"timestamp":false,"message":{"id":true,"usage":{"input_tokens":false}},"k":false})",
    };
    const std::string invalid[] = {
        R"({"skip":"a\tb","k":1})", R"({"skip":"\x","k":1})", R"({"skip":"\ud800","k":1})", R"({"skip":1e400,"k":1})",
        R"({"skip":01,"k":1})", R"({"skip":[1,],"k":1})", R"({"skip":{"a"},"k":1})", R"({"skip":tru,"k":1})",
        "{\"skip\":\"\xC3\x28 in a skipped text\",\"k\":1}", "{\"sk\xFFip\":1,\"k\":1}", R"({"skip":"open)",
        R"({"k":1} x)", "\xEF\xBB\xBF{\"k\":1}",
    };
    for (const std::string& text : seeds)
        expect_filtered_like_whole(text);
    for (const std::string& text : invalid)
        expect_filtered_like_whole(text);

    // Nesting in a skipped member counts as in a built one.
    auto nested = [](std::size_t depth) {
        return R"({"skip":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + R"(,"k":1})";
    };
    EXPECT_TRUE(parse_json_line(nested(128), line_parts));
    EXPECT_FALSE(parse_json_line(nested(129), line_parts));
    expect_filtered_like_whole(nested(129));

    // Every truncation of the first seed, and random edits of all of them.
    for (std::size_t cut = 0; cut < seeds[0].size(); ++cut)
        expect_filtered_like_whole(seeds[0].substr(0, cut));
    for_random_edits(seeds, 54321, [&](const std::string& text) {
        expect_filtered_like_whole(text);
        return !HasFatalFailure();
    });
}

TEST(JsonTimeToMs, Numbers)
{
    struct Case {
        json value;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {5, 5000},
        {100000000001LL, 100000000001LL},
        {100000000000LL, 100000000000000LL},
        {1.9, 1900},
        {-5, -5000},
        {0, 0},
        {1e300, INT64_MAX},
        {-1e300, INT64_MIN},
        {18446744073709551615ULL, INT64_MAX},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {json::array(), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json_time_to_ms(c.value), c.ms) << c.value.dump();
}

TEST(JsonTimeToMs, TextsNeedDateTimeAndOffset)
{
    const std::int64_t base = 1735787045000; // 2025-01-02T03:04:05Z
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"2025-01-02T03:04:05Z", base},
        {"2025-01-02T03:04:05.678Z", base + 678},
        {"2025-01-02T11:04:05.678+08:00", base + 678},
        {"2025-01-02T11:04:05.678+0800", base + 678},
        {"2025-01-01T22:04:05-05:00", base},
        {"2025-01-02T03:04:05.6789999Z", base + 678},
        {"2025-01-02T03:04:05.1234567891234Z", base + 123},
        {"2025-01-02T03:04:05+08:00", base - 8 * 3600 * 1000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"1969-12-31T23:59:59Z", -1000},
        {"2025-01-02T03:04:05", std::nullopt},
        {"2025-01-02 03:04:05Z", std::nullopt},
        {"2025-01-02t03:04:05Z", std::nullopt},
        {"2025-01-02T03:04:05z", std::nullopt},
        {"", std::nullopt},
        {"1735787045", std::nullopt},
        {"2025-01-02T03:04:05.Z", std::nullopt},
        {"2025-01-02T03:04:05Z ", std::nullopt},
        {"2025-1-2T3:4:5Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-01-02T24:00:00Z", std::nullopt},
        {"2025-01-02T03:04:05+08", std::nullopt},
        {"2025-01-02T03:04:05+24:00", std::nullopt},
        {"2025-01-02T03:04:05ZZ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_time_to_ms(json(c.text)), c.ms) << c.text;
        EXPECT_EQ(text_time_to_ms(c.text), c.ms) << c.text;
    }
    // Longer than the rewriting's room on the stack.
    EXPECT_EQ(text_time_to_ms("2025-01-02T03:04:05Z" + std::string(60, 'Z')), std::nullopt);
    EXPECT_EQ(text_time_to_ms("2025-01-02T03:04:05.678" + std::string(60, '9') + "Z"), base + 678);
}

TEST(CountRule, NumbersSaturateAndOtherKindsFallThrough)
{
    struct Case {
        json value;
        std::optional<std::int64_t> count;
        std::optional<std::int64_t> strict;
    };
    const Case cases[] = {
        {12, 12, 12},
        {-3, -3, -3},
        {12.0, 12, std::nullopt},
        {12.9, 12, std::nullopt},
        {-12.9, -12, std::nullopt},
        {json::parse("1e3"), 1000, std::nullopt},
        {9223372036854775807ULL, INT64_MAX, INT64_MAX},
        {9223372036854775808ULL, INT64_MAX, std::nullopt}, // 2^63
        {18446744073709551615ULL, INT64_MAX, std::nullopt},
        {json::parse("1e19"), INT64_MAX, std::nullopt},
        {json::parse("-1e19"), INT64_MIN, std::nullopt},
        {json::parse("99999999999999999999999"), INT64_MAX, std::nullopt},
        {"12", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        {true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count_of(c.value), c.count) << c.value.dump();
        EXPECT_EQ(strict_count_of(c.value), c.strict) << c.value.dump();
    }
}

TEST(CountRule, AliasChainSkipsMembersThatAreNotNumbers)
{
    const json object = json::parse(R"({"a":"12","b":null,"c":7.5,"d":3})");
    EXPECT_EQ(alias_count(object, {"a", "b", "c", "d"}), 7);
    EXPECT_EQ(alias_count(object, {"a", "x", "d"}), 3);
    EXPECT_EQ(alias_count(object, {"a", "b"}), 0);
    EXPECT_EQ(alias_count(json::array({1}), {"a"}), 0);
    EXPECT_EQ(number_member(object, "d"), 3);
    EXPECT_EQ(number_member(object, "a"), 0);
}

TEST(ShortSessionKey, DashedHexGivesLastTwelveElseFirstTwelve)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0199a213-81c0-7800-8aa1-bc0a1e3d7f3c", "bc0a1e3d7f3c"},
        {"0199a213-81c0-7800-8aa1-bc0a1e3d7f3c.jsonl", "bc0a1e3d7f3c"},
        {"0199a21381c078008aa1bc0a1e3d7f3c", "0199a21381c0"},
        {"session-2025-01-02", "session-2025"},
        {"ab-cd", "ab-cd"},
        {"cc", "cc"},
        {"", ""},
        {"a.jsonl.jsonl", "a"},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"
         "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD",
         "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"
         "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"}, // twelve characters, not bytes
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(short_session_key(text), key) << text;
}

TEST(HomePaths, DisplayPathNeedsABoundaryHomeToTildeDoesNot)
{
    {
        EnvGuard home("HOME", "/Users/bob");
        EXPECT_EQ(display_path("/Users/bob"), "~");
        EXPECT_EQ(display_path("/Users/bob/src/x"), "~/src/x");
        EXPECT_EQ(display_path("/Users/bob/"), "~/");
        EXPECT_EQ(display_path("/Users/bobby/x"), "/Users/bobby/x");
        EXPECT_EQ(home_to_tilde("/Users/bob/x"), "~/x");
        EXPECT_EQ(home_to_tilde("/Users/bobby"), "~by");
        EXPECT_EQ(home_to_tilde("/opt/x"), "/opt/x");
    }
    {
        EnvGuard home("HOME", std::nullopt);
        EXPECT_EQ(display_path("/Users/bob/x"), "/Users/bob/x");
        EXPECT_EQ(home_to_tilde("/opt/x"), "~/opt/x");
    }
    {
        EnvGuard home("HOME", "/Users/b\xFF");
        EXPECT_EQ(display_path("/Users/b\xFF/x"), "/Users/b\xFF/x");
    }
}

TEST(PathTexts, SchemeSuffixAndMarker)
{
    EXPECT_EQ(strip_file_scheme("file:///Users/bob/p"), "/Users/bob/p");
    EXPECT_EQ(strip_file_scheme("file://"), "");
    EXPECT_EQ(strip_file_scheme("FILE:///x"), "FILE:///x");
    EXPECT_EQ(strip_file_scheme("file:/x"), "file:/x");
    EXPECT_EQ(strip_file_scheme("file://file:///x"), "file:///x");
    EXPECT_EQ(trim_jsonl_suffix("a.jsonl.jsonl"), "a");
    EXPECT_EQ(trim_jsonl_suffix(".jsonl"), "");
    EXPECT_EQ(trim_jsonl_suffix("a.json"), "a.json");
    EXPECT_EQ(find_workbuddy_marker("Users-bob-WorkBuddy-p"), 9u);
    EXPECT_EQ(find_workbuddy_marker("Users-bob-workbuddy-p"), std::nullopt);
}

} // namespace
