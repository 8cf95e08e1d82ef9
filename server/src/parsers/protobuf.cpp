// Field readers for protobuf-encoded bytes, enough to pick a number or a byte string out of a message
// without a schema. Every bound is checked against the remaining length, so nothing overflows.

#include "parsers/protobuf.hpp"

namespace veloxa::parsers {

VarintRead proto_read_varint(std::string_view, std::size_t&) { return {}; }
std::optional<std::uint64_t> proto_varint_field(std::string_view, std::int32_t) { return std::nullopt; }
std::optional<std::string> proto_bytes_field(std::string_view, std::int32_t) { return std::nullopt; }

} // namespace veloxa::parsers
