#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/custom_sources.hpp"
#include "model/error.hpp"
#include "model/registry_entry.hpp"

namespace veloxa::model {

// A JSON value as the text wrote it: object members keep their order and their duplicates, numbers keep
// whether they were unsigned, negative or written with a fraction or exponent.
struct JsonMember;

struct JsonNode {
    enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0;
    std::string text;
    std::vector<JsonNode> items;      // array elements
    std::vector<JsonMember> members;  // object members in text order
};

struct JsonMember {
    std::string key;
    JsonNode value;
};

// Most nested arrays and objects a strict read accepts.
inline constexpr std::size_t strict_json_max_depth = 128;

// Every decoder below fails with an Error whose message says what was wrong and where: "malformed JSON near
// byte 12", "invalid type for `enabled`: expected a boolean", "duplicate field `name`", "missing field
// `path`", "invalid length 3 for CustomSource with 4 to 6 elements".

// Reads exactly one JSON value: white space (blank, tab, line feed, carriage return) around it is allowed;
// a byte-order mark, anything after the value, invalid UTF-8, comments and nesting deeper than 128 are not.
Result<JsonNode> parse_strict_json(std::string_view text);

// The member readers of the two files, for their top-level members too. Null is a type error, never absent.
Result<std::string> decode_text(const JsonNode& value, std::string_view what);
Result<std::uint32_t> decode_u32(const JsonNode& value, std::string_view what);
Result<std::vector<std::string>> decode_text_list(const JsonNode& value, std::string_view what);

// The value of a `sources` member: an array whose elements are entries in keyed form (an object) or
// positional form (an array, members in declaration order). A known key given twice, a wrong type, a
// missing required member or a wrong positional length fails the whole list.
Result<std::vector<CustomSource>> deserialize_custom_source(const JsonNode& sources);
Result<std::vector<model::RegEntry>> deserialize_reg_entry(const JsonNode& sources);

// Makes `version` the first member of `object` (replacing any earlier one), the way both files begin; the
// shared indented writer then writes the quoted key, ": " and the number as plain unsigned decimal digits.
void serialize_registry_version(nlohmann::ordered_json& object, std::uint32_t version);

} // namespace veloxa::model
