#include "ingest/response_keys.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::ingest {
namespace {

using namespace std::string_literals;

std::string packed_form(std::string_view key)
{
    std::string packed;
    append_packed_key(packed, key);
    return packed;
}

// Keys of every shape the packing knows and of none: the usual ids (real ones are base62, generated ones
// hexadecimal), odd lengths, known leading texts alone or nearly, other texts, NULs anywhere, bytes beyond
// ASCII, and rests long enough for lengths of two and three bytes.
const std::vector<std::string> keys_of_every_shape{
    "msg_01XFDUDYJgAACzvnptvVoYEL\0req_011CRjF7tUqtcHTxV6Kx3GBJ"s,
    "msg_01" + std::string(22, 'a') + "\0req_011C"s + std::string(18, 'f'),
    "msg_019c0d2e8f7a6b5c4d3e2f1a0b\0req_011C9f8e7d6c5b4a3f2e1d0c"s,
    "msg_01XFDUDYJgAACzvnptvVoYEL",
    "msg_bdrk_01XFDUDYJgAACzvnptvVoYEL",
    "msg_1", "msg_1\0req_1"s, "msg_1\0req_2"s, "msg_1\0"s, "msg_1\0\0"s, "\0msg_1"s, "\0"s, "\0\0"s, ""s,
    "a", "ab", "abc", "abcde", "Z", "Zy", "Zyx", "Zyxwv", "0", "01", "012",
    "msg_01", "msg_0", "msg_", "msg", "req_011C", "req_011", "req_", "msg_01msg_01", "req_011Creq_",
    "msg_01ABC", "msg_01abc", "msg_01AB-_", "msg_01ab c", "msg_01ABC+/=",
    "5f2c1b9e-3a4d-4e8f-9b7a-1c2d3e4f5a6b", "text with spaces", "{\"id\":1}",
    "msg_\xc3\xa9t\xc3\xa9", "\xff\xfe", "msg_01\x80", "a\0\xff\0b"s,
    std::string(127, 'x'), std::string(128, 'x'), std::string(200, 'y') + " ", std::string(20000, 'z'),
    std::string(20000, 'Z') + "\0"s + std::string(16384, 'f'),
};

TEST(PackedResponseKey, every_shape_comes_back_as_written_and_apart_from_every_other)
{
    std::vector<std::string> packed;
    for (const std::string& key : keys_of_every_shape) {
        packed.push_back(packed_form(key));
        std::string back = "left over";
        unpack_key(packed.back(), back);
        EXPECT_EQ(back, key) << testing::PrintToString(key);
        // A packed key ends by itself, also where other bytes follow it.
        const std::string followed = packed.back() + packed_form("msg_1");
        EXPECT_EQ(packed_key_at(followed.data()), packed.back()) << testing::PrintToString(key);
    }
    for (std::size_t a = 0; a < packed.size(); ++a)
        for (std::size_t b = a + 1; b < packed.size(); ++b)
            EXPECT_NE(packed[a], packed[b]) << testing::PrintToString(keys_of_every_shape[a]) << " and "
                                            << testing::PrintToString(keys_of_every_shape[b]);
}

TEST(PackedResponseKey, usual_keys_take_at_most_two_thirds_of_their_bytes)
{
    for (const std::string& key : {"msg_01XFDUDYJgAACzvnptvVoYEL\0req_011CRjF7tUqtcHTxV6Kx3GBJ"s,
                                   "msg_01" + std::string(22, 'a') + "\0req_011C"s + std::string(18, 'f')})
        EXPECT_LE(packed_form(key).size() * 3, key.size() * 2) << testing::PrintToString(key);
}

std::uint32_t same_fingerprint(std::string_view) { return 7; }

// One place in the table for every key, told apart first by the fingerprint's high bits.
std::uint32_t same_place(std::string_view packed)
{
    return (ResponseIndex::fingerprint_of(packed) & 0xfff00000U) | 7U;
}

// Keys share a fingerprint, or the place it gives in the table: only the keys themselves tell the responses
// apart, through the index's growth and with keys that differ in one byte, in their request id alone or in a
// NUL.
TEST(ResponseIndex, keys_that_share_a_fingerprint_are_told_apart_by_their_text)
{
    std::vector<std::string> keys = keys_of_every_shape;
    for (int k = 0; k < 300; ++k)
        keys.push_back("msg_01abc" + std::to_string(k) + "\0req_011C"s + std::to_string(k % 7));
    for (ResponseIndex::Fingerprint fingerprint : {&same_fingerprint, &same_place, &ResponseIndex::fingerprint_of}) {
        ResponseList responses;
        ResponseIndex index(responses, fingerprint);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::string packed = packed_form(keys[k]);
            ASSERT_FALSE(index.find(packed)) << testing::PrintToString(keys[k]);
            responses.add(k * 2, packed);
            index.add_next();
        }
        std::string text;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            EXPECT_EQ(index.find(packed_form(keys[k])), k) << testing::PrintToString(keys[k]);
            EXPECT_EQ(responses.record(k), k * 2);
            EXPECT_EQ(responses.key(k, text), keys[k]);
        }
        for (const std::string& absent :
             {"msg_01abc300\0req_011C6"s, "msg_01abc1\0req_011C2"s, "msg_1\0req_3"s, "ab\0"s})
            EXPECT_FALSE(index.find(packed_form(absent))) << testing::PrintToString(absent);
    }
}

TEST(ResponseList, lists_are_equal_with_the_same_records_and_key_texts)
{
    auto list_of = [](std::vector<std::pair<std::size_t, std::string>> entries) {
        ResponseList list;
        for (const auto& [record, key] : entries)
            list.add(record, packed_form(key));
        return list;
    };
    EXPECT_EQ(list_of({{0, "msg_1"}, {3, "msg_2\0req_1"s}}), list_of({{0, "msg_1"}, {3, "msg_2\0req_1"s}}));
    EXPECT_NE(list_of({{0, "msg_1"}, {3, "msg_2\0req_1"s}}), list_of({{0, "msg_1"}, {3, "msg_2\0req_2"s}}));
    EXPECT_NE(list_of({{0, "msg_1"}}), list_of({{1, "msg_1"}}));
    EXPECT_NE(list_of({{0, "msg_1"}}), list_of({{0, "msg_1"}, {1, "msg_1"}}));
}

} // namespace
} // namespace veloxa::ingest
