#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custom/custom_sources.hpp"
#include "discover/registry_entry.hpp"

namespace veloxa::custom {

// Why a strict decode failed. Only the kind matters to callers; the detail names the key or says where.
enum class DecodeErrorKind { syntax, type, duplicate_field, missing_field, length };

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::syntax;
    std::string detail;
};

template <typename T>
struct Decoded {
    std::optional<T> value;
    DecodeError error;

    bool ok() const { return value.has_value(); }
};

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

// Reads exactly one JSON value: white space (blank, tab, line feed, carriage return) around it is allowed;
// a byte-order mark, anything after the value, invalid UTF-8, comments and nesting deeper than 128 are not.
Decoded<JsonNode> parse_strict_json(std::string_view text);

// The member readers of the two files, for their top-level members too. Null is a type error, never absent.
Decoded<std::string> decode_text(const JsonNode& value, std::string_view what);
Decoded<std::uint32_t> decode_u32(const JsonNode& value, std::string_view what);
Decoded<std::vector<std::string>> decode_text_list(const JsonNode& value, std::string_view what);

// The value of a `sources` member: an array whose elements are entries in keyed form (an object) or
// positional form (an array, members in declaration order). A known key given twice, a wrong type, a
// missing required member or a wrong positional length fails the whole list.
Decoded<std::vector<CustomSource>> deserialize_custom_source(const JsonNode& sources);
Decoded<std::vector<discover::RegEntry>> deserialize_reg_entry(const JsonNode& sources);

// The two-space indented form of the files the server writes: an opening brace or bracket ends its line,
// every member or element starts a new line indented two spaces a level, a comma ends all but the last, the
// closing one stands on its own line; empty ones are `{}` and `[]`; no final line break. Texts escape only
// the quotation mark, the backslash and control characters; invalid UTF-8 becomes U+FFFD.
class IndentedJsonWriter {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name); // inside an object, before each member's value
    void text_value(std::string_view value);
    void bool_value(bool value);
    void unsigned_value(std::uint64_t value);

    const std::string& text() const { return out_; }

private:
    struct Frame {
        bool is_object = false;
        bool has_members = false;
    };

    void before_value();
    void new_line(std::size_t depth);
    void close(char bracket);

    std::string out_;
    std::vector<Frame> frames_;
    bool after_key_ = false;
};

// Writes the member `version` into the object the writer is in: the quoted key, ": " and the decimal number.
void serialize_registry_version(IndentedJsonWriter& writer, std::uint32_t version);

} // namespace veloxa::custom
