#include "parsers/json_line_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

using namespace veloxa::parsers;
using nlohmann::json;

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

    // Objects and arrays in turn, past the first 64 levels of a skipped member.
    auto mixed = [](std::size_t depth) {
        std::string open;
        std::string close;
        for (std::size_t level = 1; level < depth; ++level) {
            open += level % 2 != 0 ? R"({"a":)" : "[";
            close.insert(0, level % 2 != 0 ? "}" : "]");
        }
        return R"({"skip":)" + open + "1" + close + R"(,"k":1})";
    };
    EXPECT_TRUE(parse_json_line(mixed(128), line_parts));
    EXPECT_FALSE(parse_json_line(mixed(129), line_parts));
    expect_filtered_like_whole(mixed(128));
    expect_filtered_like_whole(mixed(129));

    // Every truncation of the first seed, and random edits of all of them.
    for (std::size_t cut = 0; cut < seeds[0].size(); ++cut)
        expect_filtered_like_whole(seeds[0].substr(0, cut));
    for_random_edits(seeds, 54321, [&](const std::string& text) {
        expect_filtered_like_whole(text);
        return !HasFatalFailure();
    });
}

// Long texts are checked 32 bytes at a time: an escape, a high byte or a fault at any place of a block, or a
// line cut there, is refused or taken as the whole reading does, in a skipped member and in a kept one.
TEST(ParseJsonLine, TextsAreCheckedAlikeWhereverTheirEscapesFallInTheBlocks)
{
    const std::string pieces[] = {
        "\\\"", "\\\\", "\\/", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xE4\xB8\xAD", "\\\\\\\"",
        "\\x", "\\u00", "\\ud83d", "\\udc00", "\x01", "\x1F", "\xC3", "\xE4\xB8", "\xED\xA0\x80", "\xFF", "\\",
    };
    // A text's end is met in whole blocks when a long member follows it, and in the line's last bytes when not.
    const std::string tail = R"(,"tail":")" + std::string(64, 't') + "\"";
    for (const std::string& piece : pieces) {
        for (std::size_t at = 0; at < 70; ++at) {
            for (const std::size_t after : {std::size_t{0}, std::size_t{40}}) {
                const std::string text = std::string(at, 'a') + piece + std::string(after, 'b');
                expect_filtered_like_whole(R"({"skip":")" + text + R"(","k":1})");
                expect_filtered_like_whole(R"({"skip":")" + text + R"(","k":1)" + tail + "}");
                expect_filtered_like_whole(R"({"skip":[{"x":")" + text + R"(","y":[")" + text + R"("]}],"k":1})");
                expect_filtered_like_whole(R"({"k":")" + text + R"(")" + tail + "}");
                expect_filtered_like_whole(R"({"skip":")" + text); // the line ends inside the text
                ASSERT_FALSE(HasFatalFailure()) << piece << " at " << at;
            }
        }
    }
}

// The UTF-8 rule of skipped texts, checked 32 bytes at a time with each byte's three before, takes what the
// reading that builds the text takes: every pair of bytes, and sequences of three and four made of the bytes
// at the edges of each range, across a block's edge and after an escape that ends past one.
TEST(ReadJsonMembers, SkippedTextsKeepTheUtf8RuleAcrossBlocks)
{
    auto agrees = [](const std::string& text) {
        const std::string line = R"({"skip":")" + text + R"(","k":1,"tail":")" + std::string(64, 't') + "\"}";
        std::vector<MemberValue> values(member_value_count(line_parts));
        return read_json_members(line, line_parts, values) == parse_json_line(line).has_value();
    };
    auto around = [](std::size_t lead, const std::string& bytes) {
        return std::string(lead, 'a') + bytes + std::string(40, 'b');
    };
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            if (first < 0x80 && second < 0x80)
                continue;
            const std::string pair{static_cast<char>(first), static_cast<char>(second)};
            for (const std::size_t lead : {std::size_t{30}, std::size_t{31}})
                ASSERT_TRUE(agrees(around(lead, pair))) << std::hex << first << " " << second << " at " << lead;
            ASSERT_TRUE(agrees(std::string(28, 'a') + "\\u00e9" + pair + std::string(40, 'b'))) << first;
        }
        if (first < 0xC0)
            continue;
        for (const unsigned char second : edges) {
            for (const unsigned char third : edges) {
                const std::string three{static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)};
                for (const std::size_t lead : {std::size_t{29}, std::size_t{30}, std::size_t{31}})
                    ASSERT_TRUE(agrees(around(lead, three))) << std::hex << first << " " << +second << " " << +third;
                if (first < 0xF0 || first > 0xF7)
                    continue;
                for (const unsigned char fourth : edges) {
                    const std::string four = three + static_cast<char>(fourth);
                    for (const std::size_t lead : {std::size_t{29}, std::size_t{31}})
                        ASSERT_TRUE(agrees(around(lead, four))) << std::hex << first << " " << +second << " "
                                                                << +third << " " << +fourth;
                }
            }
        }
    }
}

// A filter's names that share their length, first and last byte are told apart, and a line's name that shares
// them with a named one is not taken for it.
TEST(ReadJsonMembers, NamesAlikeInLengthAndEndsAreToldApart)
{
    constexpr MemberFilter alike[] = {{"slot", {}}, {"seat", {}}};
    const std::string line = R"({"seat":1,"sXXt":2,"slot":3,"sXXt":{"seat":4}})";
    std::vector<MemberValue> values(member_value_count(alike));
    ASSERT_TRUE(read_json_members(line, alike, values));
    ASSERT_EQ(values[0].kind, MemberValue::Kind::number);
    EXPECT_EQ(values[0].number, 3);
    ASSERT_EQ(values[1].kind, MemberValue::Kind::number);
    EXPECT_EQ(values[1].number, 1);
    EXPECT_EQ(parse_json_line(line, alike)->dump(), R"({"seat":1,"slot":3})");
}

} // namespace
