#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veloxa::parsers {

// Readers of single top-level fields of protobuf-encoded bytes. Malformed or truncated input reads as not
// found; no input makes them read outside the given bytes.

struct VarintRead {
    bool ok = false;
    std::uint64_t value = 0;
};

// Reads one varint at `pos` and advances `pos` past the bytes read (at most 10).
VarintRead proto_read_varint(std::string_view bytes, std::size_t& pos);

// Value of the first field `number` with wire type 0.
std::optional<std::uint64_t> proto_varint_field(std::string_view bytes, std::int32_t number);

// Contents of the first field `number` with wire type 2, cut short when the input ends inside it.
std::optional<std::string> proto_bytes_field(std::string_view bytes, std::int32_t number);

} // namespace veloxa::parsers
