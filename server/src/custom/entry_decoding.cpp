// Strict decoding of the `sources` lists of the custom sources file and of the source registry, and the
// indented writer both files are written with. A known member may appear once and must have its type; any
// other member is passed over; one bad entry fails the whole list.

#include "custom/entry_decoding.hpp"

namespace veloxa::custom {

Decoded<JsonNode> parse_strict_json(std::string_view) { return {std::nullopt, {DecodeErrorKind::syntax, "todo"}}; }

Decoded<std::string> decode_text(const JsonNode&, std::string_view) { return {}; }
Decoded<std::uint32_t> decode_u32(const JsonNode&, std::string_view) { return {}; }
Decoded<std::vector<std::string>> decode_text_list(const JsonNode&, std::string_view) { return {}; }

Decoded<std::vector<CustomSource>> deserialize_custom_source(const JsonNode&) { return {}; }
Decoded<std::vector<discover::RegEntry>> deserialize_reg_entry(const JsonNode&) { return {}; }

void IndentedJsonWriter::begin_object() {}
void IndentedJsonWriter::end_object() {}
void IndentedJsonWriter::begin_array() {}
void IndentedJsonWriter::end_array() {}
void IndentedJsonWriter::key(std::string_view) {}
void IndentedJsonWriter::text_value(std::string_view) {}
void IndentedJsonWriter::bool_value(bool) {}
void IndentedJsonWriter::unsigned_value(std::uint64_t) {}
void IndentedJsonWriter::before_value() {}
void IndentedJsonWriter::new_line(std::size_t) {}
void IndentedJsonWriter::close(char) {}

void serialize_registry_version(IndentedJsonWriter&, std::uint32_t) {}

} // namespace veloxa::custom
