/*
 * Tests the strict JSON reader and the decoders built on it. parse_strict_json builds a JsonNode
 * tree that keeps member order and number kinds. deserialize_custom_source and
 * deserialize_reg_entry turn a list in object or array form into CustomSource or RegEntry values,
 * decode_u32 reads a version, and serialize_registry_version writes one first. The failure tables
 * check that each message starts with the words for its kind and names the field at fault.
 */
#include "model/entry_decoding.hpp"

#include "model/json_text.hpp"

#include <gtest/gtest.h>

using namespace veloxa::model;
using veloxa::model::RegEntry;

namespace {

// A parse error is returned unchanged, so decoding never sees malformed text.
Result<std::vector<CustomSource>> decode_sources(std::string_view text)
{
    Result<JsonNode> node = parse_strict_json(text);
    if (!node)
        return node.error();
    return deserialize_custom_source(*node);
}

Result<std::vector<RegEntry>> decode_entries(std::string_view text)
{
    Result<JsonNode> node = parse_strict_json(text);
    if (!node)
        return node.error();
    return deserialize_reg_entry(*node);
}

// The words that open the message of each kind of failure.
constexpr const char* type = "invalid type for ";
constexpr const char* missing_field = "missing field ";
constexpr const char* duplicate_field = "duplicate field ";
constexpr const char* length = "invalid length ";

struct FailureCase {
    const char* text;
    const char* kind; // the words the message opens with
    // An empty string always matches, because find("") returns 0.
    const char* names; // text the message must contain ("" for any)
};

TEST(EntryDecoding, CustomSourceFailuresNameTheirKind)
{
    // Each case fails differently. enabled must be a boolean. Keys match case-sensitively, so
    // "Path" leaves path missing. Repeating a member is an error. fields must be an object of
    // strings. The array form rejects 3 or 7 elements. A top-level value that is not a list is
    // reported against "sources".
    const FailureCase cases[] = {
        {R"([{"id":"a","name":"A","path":"/p","enabled":null}])", type, "enabled"},
        {R"([{"id":"a","name":"A","path":"/p","enabled":1}])", type, "enabled"},
        {R"([{"id":"a","name":"A","path":"/p","enabled":"true"}])", type, "enabled"},
        {R"([{"id":"a","name":null,"path":"/p"}])", type, "name"},
        {R"([{"id":"a","name":"A"}])", missing_field, "`path`"},
        {R"([{"path":"/p"}])", missing_field, "`id`"},
        {R"([{"id":"a","name":"A","Path":"/p"}])", missing_field, "`path`"},
        {R"([{"id":"a","name":"A","path":"/p","fields":{},"fields":{}}])", duplicate_field,
         "`fields`"},
        {R"([{"id":"a","name":"A","path":"/p","fields":{"input":1}}])", type, "fields"},
        {R"([{"id":"a","name":"A","path":"/p","fields":[]}])", type, "fields"},
        {R"([["a","A",true]])", length, ""},
        {R"([["a","A",true,"/p","",{},"extra"]])", length, ""},
        {R"([["a","A","yes","/p"]])", type, "enabled"},
        {R"([5])", type, ""},
        {R"({})", type, "sources"},
        {R"(null)", type, "sources"},
        // One faulty entry fails the list, good ones around it included.
        {R"([{"id":"a","name":"A","path":"/p"},{"id":"b"}])", missing_field, "`name`"},
    };
    for (const FailureCase& c : cases) {
        auto decoded = decode_sources(c.text);
        ASSERT_FALSE(decoded) << c.text;
        const std::string& message = decoded.error().message;
        EXPECT_TRUE(message.starts_with(c.kind)) << c.text << ": " << message;
        EXPECT_NE(message.find(c.names), std::string::npos) << c.text << ": " << message;
    }
}

TEST(EntryDecoding, CustomSourceDefaultsAndLenientMembers)
{
    // Unknown members such as "Id", "tier" and "extra" are skipped however deep they go. Inside
    // fields, a repeated key keeps its last value. Array form is positional: id, name, enabled,
    // path, then optional format and fields.
    auto decoded = decode_sources(R"([
        {"id":"a","name":"A","path":"~/x/*.jsonl"},
        {"Id":"ignored","id":"b","name":"B","path":"/p","tier":{"deep":[1,{"x":null}]},"extra":[true],
         "enabled":false,"format":"custom","fields":{"input":"u.in","input":"u.prompt","output":"u.out"}},
        ["c","C",true,"/c"],
        ["d","D",false,"/d","jsonl-usage",{"model":"m"}]
    ])");
    ASSERT_TRUE(decoded) << decoded.error();
    // Left out, enabled defaults to true, format to an empty string, and fields to empty.
    const std::vector<CustomSource> expected = {
        {"a", "A", true, "~/x/*.jsonl", "", {}},
        {"b", "B", false, "/p", "custom", {{"input", "u.prompt"}, {"output", "u.out"}}},
        {"c", "C", true, "/c", "", {}},
        {"d", "D", false, "/d", "jsonl-usage", {{"model", "m"}}},
    };
    EXPECT_EQ(*decoded, expected);

    auto empty = decode_sources("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(EntryDecoding, RegEntryForms)
{
    // A RegEntry object ignores "tier". The array form takes a name, then optional paths and note,
    // and an empty name is accepted.
    auto decoded = decode_entries(R"([
        {"name":"Tool","paths":["~/.tool","/opt/tool/**/*.jsonl"],"note":"n","tier":2},
        ["Solo"],
        ["Pair",["/p"]],
        {"note":"first","name":""}
    ])");
    ASSERT_TRUE(decoded) << decoded.error();
    const std::vector<RegEntry> expected = {
        {"Tool", {"~/.tool", "/opt/tool/**/*.jsonl"}, "n"},
        {"Solo", {}, ""},
        {"Pair", {"/p"}, ""},
        {"", {}, "first"},
    };
    EXPECT_EQ(*decoded, expected);

    // Each of these is rejected: a repeated name, no name, four elements or none, a non-string
    // path, null paths or note, and a top-level string.
    const FailureCase failures[] = {
        {R"([{"name":"a","name":"b"}])", duplicate_field, "`name`"},
        {R"([{"paths":[]}])", missing_field, "`name`"},
        {R"([["a",[],"n","extra"]])", length, ""},
        {R"([[]])", length, ""},
        {R"([{"name":"a","paths":[1]}])", type, "paths"},
        {R"([{"name":"a","paths":null}])", type, "paths"},
        {R"([{"name":"a","note":null}])", type, "note"},
        {R"("sources")", type, "sources"},
    };
    for (const FailureCase& c : failures) {
        auto failed = decode_entries(c.text);
        ASSERT_FALSE(failed) << c.text;
        const std::string& message = failed.error().message;
        EXPECT_TRUE(message.starts_with(c.kind)) << c.text << ": " << message;
        EXPECT_NE(message.find(c.names), std::string::npos) << c.text << ": " << message;
    }
}

TEST(EntryDecoding, StrictTextRules)
{
    struct Case {
        std::string text;
        bool ok;
    };
    // Only space, tab, CR and LF count as white space. A BOM, trailing text, empty input, trailing
    // commas, comments, bad UTF-8 and lone surrogate escapes are all rejected. Nesting 128 levels
    // deep is allowed; 129 is not.
    const Case cases[] = {
        {" \t\r\n[] \n", true},
        {"\xEF\xBB\xBF[]", false},      // byte-order mark
        {"[] x", false},                // trailing text
        {"[][]", false},
        {"", false},
        {"  ", false},
        {"[1,]", false},
        {"/* c */ []", false},          // no comments
        {"[\"\xC3\"]", false},          // invalid UTF-8 inside a string
        {"[\"\\ud800\"]", false},       // lone surrogate escape
        {"\f[]", false},                // form feed is not white space here
        {std::string(128, '[') + std::string(128, ']'), true},
        {std::string(129, '[') + std::string(129, ']'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_strict_json(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

TEST(EntryDecoding, TreeKeepsMemberOrderDuplicatesAndNumberKinds)
{
    // Duplicate keys both stay, in order. 1 reads as unsigned, -2 as negative, and 1.0 as
    // floating, even though 1 and 1.0 are equal numbers. The largest 64-bit unsigned value still
    // fits.
    auto node = parse_strict_json(R"({"b":1,"a":-2,"b":1.0,"c":18446744073709551615})");
    ASSERT_TRUE(node);
    const auto& members = node->members;
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[0].value.kind, JsonNode::Kind::unsigned_integer);
    EXPECT_EQ(members[1].value.kind, JsonNode::Kind::negative_integer);
    EXPECT_EQ(members[1].value.negative_value, -2);
    EXPECT_EQ(members[2].key, "b");
    EXPECT_EQ(members[2].value.kind, JsonNode::Kind::floating);
    EXPECT_EQ(members[3].value.unsigned_value, 18446744073709551615u);
}

TEST(EntryDecoding, U32Range)
{
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // Only integer tokens from 0 to 4294967295 decode. 1.0 and 1e2 fail even though their values
    // are whole numbers, and null and strings fail too.
    const Case cases[] = {
        {"0", 0u},          {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
        {"1.0", std::nullopt}, {"1e2", std::nullopt},     {"null", std::nullopt},       {"\"1\"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto node = parse_strict_json(c.text);
        ASSERT_TRUE(node) << c.text;
        const Result<std::uint32_t> version = decode_u32(*node, "version");
        EXPECT_EQ(version ? std::optional<std::uint32_t>(*version) : std::nullopt, c.value) << c.text;
    }
}

TEST(EntryDecoding, VersionIsWrittenFirstAsPlainDigits)
{
    nlohmann::ordered_json zero = nlohmann::ordered_json::object();
    serialize_registry_version(zero, 0);
    EXPECT_EQ(veloxa::model::to_json_pretty(zero), "{\n  \"version\": 0\n}");

    nlohmann::ordered_json later = nlohmann::ordered_json::object();
    later["updated"] = "2026-01-01";
    later["version"] = 3;
    later["sources"] = nlohmann::ordered_json::array();
    // The existing "version" member is replaced and moved to the front, while the other members
    // keep their order.
    serialize_registry_version(later, 4294967295u);
    EXPECT_EQ(veloxa::model::to_json_pretty(later),
              "{\n  \"version\": 4294967295,\n  \"updated\": \"2026-01-01\",\n  \"sources\": []\n}");
}

} // namespace
