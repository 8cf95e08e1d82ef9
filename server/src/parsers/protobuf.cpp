// Field readers for protobuf-encoded bytes, enough to pick a number or a byte string out of a message
// without a schema. Every bound is checked against the bytes that remain (`len > size - pos`), so no length
// from the input can overflow an index or reach past the end.

#include "parsers/protobuf.hpp"

#include <limits>

namespace veloxa::parsers {

namespace {

constexpr std::size_t max_varint_bytes = 10;
constexpr std::uint8_t continuation_bit = 0x80;

enum WireType : std::uint64_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

// What a walk found for the wanted field: its varint value or its (possibly cut) contents.
struct FieldHit {
    std::uint64_t value = 0;
    std::string_view contents;
};

// Walks the top-level fields and returns the first field `number` of wire type `wanted`.
std::optional<FieldHit> find_field(std::string_view bytes, std::int32_t number, std::uint64_t wanted)
{
    const auto wanted_number = static_cast<std::uint32_t>(number);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        VarintRead key = proto_read_varint(bytes, pos);
        if (!key.ok)
            return std::nullopt;
        const std::uint64_t wire_type = key.value & 0x7;
        const bool matches = static_cast<std::uint32_t>(key.value >> 3) == wanted_number && wire_type == wanted;
        switch (wire_type) {
        case varint: {
            VarintRead value = proto_read_varint(bytes, pos);
            if (!value.ok)
                return std::nullopt;
            if (matches)
                return FieldHit{value.value, {}};
            break;
        }
        case fixed64:
            pos = bytes.size() - pos < 8 ? bytes.size() : pos + 8;
            break;
        case length_delimited: {
            VarintRead length = proto_read_varint(bytes, pos);
            if (!length.ok)
                return std::nullopt;
            if (length.value > std::numeric_limits<std::uint64_t>::max() - pos)
                return std::nullopt; // the end would not even be a 64-bit position
            // Contents that run past the end of the input are cut at the end.
            const std::size_t left = bytes.size() - pos;
            const std::size_t size = length.value > left ? left : static_cast<std::size_t>(length.value);
            if (matches)
                return FieldHit{0, bytes.substr(pos, size)};
            pos += size;
            break;
        }
        case fixed32:
            pos = bytes.size() - pos < 4 ? bytes.size() : pos + 4;
            break;
        default: // groups and invalid types end the walk
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

VarintRead proto_read_varint(std::string_view bytes, std::size_t& pos)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < max_varint_bytes; ++i) {
        if (pos >= bytes.size())
            return {};
        const auto byte = static_cast<std::uint8_t>(bytes[pos]);
        ++pos;
        if (i == max_varint_bytes - 1) {
            // The tenth byte holds only bit 63; with its continuation bit set the varint is too long.
            if (byte & continuation_bit)
                return {};
            value |= static_cast<std::uint64_t>(byte & 0x1) << 63;
            return {true, value};
        }
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & continuation_bit))
            return {true, value};
    }
    return {};
}

std::optional<std::uint64_t> proto_varint_field(std::string_view bytes, std::int32_t number)
{
    std::optional<FieldHit> hit = find_field(bytes, number, varint);
    if (!hit)
        return std::nullopt;
    return hit->value;
}

std::optional<std::string> proto_bytes_field(std::string_view bytes, std::int32_t number)
{
    std::optional<FieldHit> hit = find_field(bytes, number, length_delimited);
    if (!hit)
        return std::nullopt;
    return std::string(hit->contents);
}

} // namespace veloxa::parsers
