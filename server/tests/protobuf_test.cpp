#include "parsers/protobuf.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

using namespace veloxa::parsers;

namespace {

std::string bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

TEST(Protobuf, ReadVarint)
{
    struct Case {
        std::string input;
        bool ok;
        std::uint64_t value;
        std::size_t end; // position afterwards
    };
    const Case cases[] = {
        {bytes({0x96, 0x01}), true, 150, 2},
        {bytes({0x00}), true, 0, 1},
        {bytes({0x80}), false, 0, 1},          // cut off: position at the end
        {"", false, 0, 0},                      // nothing to read: position unchanged
        // Ten bytes: the last contributes only bit 63.
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), true, 1ull << 63, 10},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), true, 0, 10},
        {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), true, ~0ull, 10},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}), false, 0, 10},
    };
    for (const Case& c : cases) {
        std::size_t pos = 0;
        VarintRead read = proto_read_varint(c.input, pos);
        EXPECT_EQ(read.ok, c.ok) << c.input.size();
        if (c.ok) {
            EXPECT_EQ(read.value, c.value) << c.input.size();
        }
        EXPECT_EQ(pos, c.end) << c.input.size();
    }
    std::string input = bytes({0x01, 0x05});
    std::size_t pos = 1;
    EXPECT_EQ(proto_read_varint(input, pos).value, 5u);
    EXPECT_EQ(proto_read_varint(input, pos).ok, false);
    EXPECT_EQ(pos, 2u);
}

TEST(Protobuf, FieldWalk)
{
    const std::string abc = bytes({0x12, 0x03, 0x61, 0x62, 0x63});
    struct Case {
        std::string input;
        std::int32_t number;
        std::optional<std::uint64_t> varint;
        std::optional<std::string> contents;
    };
    const Case cases[] = {
        {bytes({0x08, 0x96, 0x01}), 1, 150, std::nullopt},
        {bytes({0x08, 0x96, 0x01}), 2, std::nullopt, std::nullopt},
        {abc, 2, std::nullopt, "abc"},
        {bytes({0x12, 0x05, 0x61, 0x62}), 2, std::nullopt, "ab"},          // cut at the end of the input
        {bytes({0x12, 0x00}), 2, std::nullopt, ""},
        {bytes({0x0d, 0x01, 0x02, 0x03, 0x04, 0x10, 0x07}), 2, 7, std::nullopt}, // 32-bit field skipped
        {bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x09}), 2, 9, std::nullopt}, // 64-bit field skipped
        {bytes({0x09, 1, 2, 3}), 2, std::nullopt, std::nullopt},           // 64-bit skip past the end
        {bytes({0x10, 0x80}), 2, std::nullopt, std::nullopt},              // value cut off
        {bytes({0x1b, 0x10, 0x01}), 2, std::nullopt, std::nullopt},        // wire type 3 stops the walk
        {bytes({0x0f, 0x10, 0x01}), 2, std::nullopt, std::nullopt},        // wire type 7 too
        {bytes({0x00, 0x2a}), 0, 42, std::nullopt},                        // field number 0 matches
        {bytes({0x10, 0x01, 0x10, 0x02}), 2, 1, std::nullopt},             // the first one wins
        // The wanted number with the other wire type is skipped like any field.
        {bytes({0x12, 0x01, 0x61, 0x10, 0x05, 0x12, 0x01, 0x62}), 2, 5, "a"},
        // Field numbers compare on their low 32 bits.
        {bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x03}), 1, 3, std::nullopt},
        {"", 1, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proto_varint_field(c.input, c.number), c.varint) << testing::PrintToString(c.input);
        EXPECT_EQ(proto_bytes_field(c.input, c.number), c.contents) << testing::PrintToString(c.input);
    }
}

TEST(Protobuf, HugeLengthsNeverReachPastTheInput)
{
    // Length 2^63: the end lies far beyond the input and is cut there.
    std::string big = bytes({0x0a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x61, 0x62});
    EXPECT_EQ(proto_bytes_field(big, 1), "ab");
    EXPECT_EQ(proto_varint_field(big + bytes({0x10, 0x01}), 2), std::nullopt); // swallowed by the cut field

    // Length 2^64 - 1 after eleven bytes: position plus length overflows, so nothing is found.
    std::string wrap = bytes({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x61});
    EXPECT_EQ(proto_bytes_field(wrap, 1), std::nullopt);
    EXPECT_EQ(proto_varint_field(bytes({0x08, 0x01}) + wrap, 2), std::nullopt);
    EXPECT_EQ(proto_varint_field(bytes({0x12, 0x7f}) + bytes({0x10, 0x01}), 2), std::nullopt);
}

} // namespace
