#include "ingest/response_keys.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// hexadecimal), their usual lengths in other forms and lengths one off them, odd lengths, known leading texts alone or nearly, other texts, NULs anywhere, bytes beyond
// ASCII, and rests long enough for lengths of two and three bytes.
const std::vector<std::string> keys_of_every_shape{
    "msg_01XFDUDYJgAACzvnptvVoYEL\0req_011CRjF7tUqtcHTxV6Kx3GBJ"s,
    "msg_01" + std::string(22, 'a') + "\0req_011C"s + std::string(18, 'f'),
    "msg_01" + std::string(21, 'A') + "\0req_011C"s + std::string(20, 'f'), "msg_01" + std::string(23, 'A'),
    "msg_01" + std::string(22, 'A') + "\0req_011C"s + std::string(19, 'B'), "req_011C" + std::string(21, 'B'),
    "msg_01abcdefghij klmnopqrstu", "msg_" + std::string(22, 'A'), "req_" + std::string(20, 'B'),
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

// A real key of 57 characters takes 34 bytes; a generated hexadecimal one of 55 takes 23.
TEST(PackedResponseKey, usual_keys_take_at_most_two_thirds_of_their_bytes)
{
    EXPECT_EQ(packed_form("msg_01XFDUDYJgAACzvnptvVoYEL\0req_011CRjF7tUqtcHTxV6Kx3GBJ"s).size(), 34u);
    EXPECT_EQ(packed_form("msg_01" + std::string(22, 'a') + "\0req_011C"s + std::string(18, 'f')).size(), 23u);
}

// A real-shaped id: `chars` characters of base62 (and '-', '_' when `with_signs`), from `seed`.
std::string random_word(std::uint64_t& seed, std::size_t chars, bool with_signs = false)
{
    constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
    std::string word;
    for (std::size_t k = 0; k < chars; ++k) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        word += alphabet[(seed >> 33) % (with_signs ? 64 : 62)];
    }
    return word;
}

// Keys of one shape each (the same leading texts, forms and lengths): their packed forms sort as their texts.
TEST(PackedResponseKey, keys_of_one_shape_sort_as_their_texts)
{
    std::uint64_t seed = 1;
    const std::string msg = "msg_01" + std::string(21, 'K');
    const std::string req = "\0req_011C"s + std::string(19, 'm');
    std::vector<std::vector<std::string>> shapes;
    std::vector<std::string> real;
    for (char c : std::string_view("-0189AZ_az")) {
        real.push_back(msg + c + req + 'q');
        real.push_back(msg + 'q' + req + c);
        real.push_back("msg_01" + std::string(1, c) + std::string(20, 'K') + 'q' + req + 'q');
    }
    for (int k = 0; k < 50; ++k)
        real.push_back("msg_01" + random_word(seed, 22, true) + "\0req_011C"s + random_word(seed, 20, true));
    shapes.push_back(real);
    std::vector<std::string> hex;
    for (std::string_view rest : {"0000000000000000000000", "09afafafafafafafafafaf", "0a00000000000000000000",
                                  "f000000000000000000000", "9fffffffffffffffffffff", "a000000000000000000000"})
        for (std::string_view request : {"00", "0f", "f0", "a9"})
            hex.push_back("msg_01" + std::string(rest) + "\0req_011C"s + std::string(16, '1') + std::string(request));
    shapes.push_back(hex);
    std::vector<std::string> odd;
    std::vector<std::string> no_request;
    std::vector<std::string> empty_request;
    std::vector<std::string> other_chars;
    for (int k = 0; k < 30; ++k) {
        odd.push_back("msg_01" + random_word(seed, 23) + "\0req_011C"s + random_word(seed, 7));
        no_request.push_back("msg_01" + random_word(seed, 22));
        empty_request.push_back("msg_01" + random_word(seed, 22) + "\0"s);
        other_chars.push_back("msg_01" + random_word(seed, 5) + std::string(1, "+/= ."[k % 5]) + random_word(seed, 4));
    }
    for (const auto& shape : {odd, no_request, empty_request, other_chars})
        shapes.push_back(shape);
    for (const std::vector<std::string>& keys : shapes)
        for (const std::string& a : keys)
            for (const std::string& b : keys)
                EXPECT_EQ(packed_form(a) < packed_form(b), a < b)
                    << testing::PrintToString(a) << " and " << testing::PrintToString(b);
}

// Sorting entries by their packed keys in place gives the order of comparing the packed texts, and keeps each
// key's number with it: keys of every shape among thousands of real-shaped and hexadecimal ones, keys that share
// hundreds of first bytes, keys that differ in their last byte alone, runs too short to spread; equal keys end
// side by side.
TEST(PackedResponseKey, sorting_by_packed_key_gives_the_order_of_the_packed_texts)
{
    std::uint64_t seed = 7;
    std::vector<std::string> keys = keys_of_every_shape;
    // Enough keys that the whole list is sorted on several threads.
    for (int k = 0; k < 36000; ++k) {
        keys.push_back("msg_01" + random_word(seed, 22) + "\0req_011C"s + random_word(seed, 20));
        std::string hex = std::to_string(seed % 1000003);
        keys.push_back("msg_01" + std::string(22 - hex.size(), 'e') + hex + "\0req_011C"s + std::string(20, 'a'));
    }
    for (int k = 0; k < 300; ++k) {
        keys.push_back(std::string(400, 'x') + std::to_string(k));
        keys.push_back("msg_01" + std::string(22, 'A') + "\0req_011C"s + std::string(19, 'B') + random_word(seed, 1));
    }
    const std::vector<std::string> distinct = [&] {
        std::vector<std::string> packed;
        for (const std::string& key : keys)
            packed.push_back(packed_form(key));
        std::sort(packed.begin(), packed.end());
        packed.erase(std::unique(packed.begin(), packed.end()), packed.end());
        return packed;
    }();
    const std::vector<std::string> with_copies = [&] {
        std::vector<std::string> packed = distinct;
        packed.insert(packed.end(), 40, distinct[distinct.size() / 2]);
        return packed;
    }();
    for (const std::vector<std::string>* packed : {&distinct, &with_copies}) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{31}, std::size_t{33},
                                  packed->size()}) {
            std::vector<std::size_t> shuffled(count);
            for (std::size_t k = 0; k < count; ++k)
                shuffled[k] = (k * 7919 + 13) % packed->size();
            std::vector<PackedKeyAndNumber> entries;
            std::vector<std::string> expected;
            for (std::size_t at : shuffled) {
                entries.push_back({(*packed)[at].data(), static_cast<std::int64_t>(at)});
                expected.push_back((*packed)[at]);
            }
            std::sort(expected.begin(), expected.end());
            sort_by_packed_key(entries);
            ASSERT_EQ(entries.size(), expected.size());
            for (std::size_t k = 0; k < entries.size(); ++k) {
                ASSERT_EQ(packed_key_at(entries[k].packed_key), expected[k]) << count << " entries, at " << k;
                ASSERT_EQ(entries[k].packed_key, (*packed)[static_cast<std::size_t>(entries[k].number)].data());
            }
        }
    }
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
    // Grown as responses come, or with room for them all beforehand and their fingerprints taken by the caller.
    for (ResponseIndex::Fingerprint fingerprint : {&same_fingerprint, &same_place, &ResponseIndex::fingerprint_of}) {
        for (const bool room_beforehand : {false, true}) {
            ResponseList responses;
            ResponseIndex index(responses, fingerprint);
            if (room_beforehand)
                index.reserve(keys.size());
            for (std::size_t k = 0; k < keys.size(); ++k) {
                const std::string packed = packed_form(keys[k]);
                ASSERT_FALSE(index.find(packed)) << testing::PrintToString(keys[k]);
                ASSERT_FALSE(index.find(packed, fingerprint(packed))) << testing::PrintToString(keys[k]);
                responses.add(k * 2, packed);
                if (room_beforehand)
                    index.add_next(fingerprint(packed));
                else
                    index.add_next();
            }
            std::string text;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                const std::string packed = packed_form(keys[k]);
                EXPECT_EQ(index.find(packed), k) << testing::PrintToString(keys[k]);
                EXPECT_EQ(index.find(packed, fingerprint(packed)), k) << testing::PrintToString(keys[k]);
                EXPECT_EQ(responses.record(k), k * 2);
                EXPECT_EQ(responses.key(k, text), keys[k]);
            }
            for (const std::string& absent :
                 {"msg_01abc300\0req_011C6"s, "msg_01abc1\0req_011C2"s, "msg_1\0req_3"s, "ab\0"s})
                EXPECT_FALSE(index.find(packed_form(absent))) << testing::PrintToString(absent);
        }
    }
}

// The message id of a key is its text before the first NUL: keys of every shape have the same message as
// exactly those whose first parts are the same text, and the same message fingerprint then.
TEST(PackedResponseKey, keys_of_one_message_are_those_whose_first_parts_match)
{
    std::vector<std::string> keys = keys_of_every_shape;
    for (const std::string& key : keys_of_every_shape)
        keys.push_back(key + "\0req_011C9\0side"s);
    std::vector<std::string> packed;
    for (const std::string& key : keys)
        packed.push_back(packed_form(key));
    for (std::size_t a = 0; a < keys.size(); ++a) {
        for (std::size_t b = 0; b < keys.size(); ++b) {
            const bool same = std::string_view(keys[a]).substr(0, keys[a].find('\0')) ==
                              std::string_view(keys[b]).substr(0, keys[b].find('\0'));
            ASSERT_EQ(same_message(packed[a], packed[b]), same) << testing::PrintToString(keys[a]) << " and "
                                                                << testing::PrintToString(keys[b]);
            if (same) {
                EXPECT_EQ(message_fingerprint_of(packed[a]), message_fingerprint_of(packed[b]));
            }
        }
    }
}

// An index by message finds the first response of a message it holds, whatever key it was listed under.
TEST(ResponseIndex, an_index_by_message_finds_the_first_response_of_the_message)
{
    const std::vector<std::string> keys{"msg_1\0req_1"s, "msg_2"s, "msg_1\0req_2\0side"s, "msg_01abc\0req_1"s,
                                        "msg_01abcd\0req_1"s};
    ResponseList responses;
    ResponseIndex index(responses, &message_fingerprint_of, &same_message);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        responses.add(k, packed_form(keys[k]));
        index.add_next();
    }
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
        {"msg_1"s, 0}, {"msg_1\0req_9\0side"s, 0}, {"msg_2\0req_2"s, 1}, {"msg_01abc"s, 3},
        {"msg_01abcd\0x"s, 4}, {"msg_01ab"s, std::nullopt}, {"msg_3\0req_1"s, std::nullopt},
    };
    for (const auto& [key, first] : cases)
        EXPECT_EQ(index.find(packed_form(key)), first) << testing::PrintToString(key);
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

// Tens of thousands of responses over several blocks: records far apart and close, a block filled to its last
// byte, a key longer than a block, a key of every shape. Each is found by its position, in order and by key,
// and stays where it is when the list moves.
TEST(ResponseList, responses_over_many_blocks_keep_their_records_and_keys)
{
    const std::size_t block = 256 * 1024;
    std::vector<std::string> keys;
    // The first response's entry (its packed key and one byte for its record) leaves 40 bytes of its block,
    // which the second fills.
    keys.push_back(std::string(block - 45 - 4, 'x') + " end");
    keys.push_back(std::string(33, 'y') + " end");
    for (int k = 0; k < 30000; ++k) {
        std::string id = std::to_string(k * 7919);
        keys.push_back("msg_01" + std::string(22 - id.size(), 'Q') + id + "\0req_011C"s +
                       std::string(20 - id.size(), 'r') + id);
        if (k == 12000)
            keys.push_back(std::string(3 * block, 'z') + " long");
        if (k % 1000 == 0)
            keys.insert(keys.end(), keys_of_every_shape.begin(), keys_of_every_shape.end());
    }
    ResponseList responses;
    ResponseIndex index(responses);
    std::vector<std::size_t> records;
    std::vector<std::string> listed;
    std::size_t record = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::string packed = packed_form(keys[k]);
        if (!index.find(packed)) {
            responses.add(record, packed);
            index.add_next();
            records.push_back(record);
            listed.push_back(keys[k]);
        }
        record += 1 + (k % 5 == 0 ? 0 : k % 5 == 1 ? 127 : k % 97 == 3 ? 200000 : k % 3);
    }
    ASSERT_EQ(responses.size(), 30002u + keys_of_every_shape.size() + 1);
    const std::string_view first_key = responses.packed_key(0);
    const ResponseList moved = std::move(responses);
    EXPECT_EQ(moved.packed_key(0).data(), first_key.data());
    std::string text;
    std::size_t visited = 0;
    moved.for_each([&](std::size_t response, std::size_t listed_record, std::string_view packed) {
        ASSERT_EQ(response, visited++);
        EXPECT_EQ(listed_record, records[response]) << response;
        EXPECT_EQ(moved.record(response), records[response]) << response;
        EXPECT_EQ(moved.packed_key(response), packed) << response;
        EXPECT_EQ(moved.key(response, text), listed[response]) << response;
    });
    EXPECT_EQ(visited, moved.size());
    // Walked in parts that begin anywhere, as threads that share the walk take them.
    visited = 0;
    const std::size_t third = moved.size() / 3 + 5;
    for (const auto& [first, end] : {std::pair<std::size_t, std::size_t>{0, third}, {third, third},
                                     {third, 2 * third + 3}, {2 * third + 3, moved.size()}}) {
        moved.for_each_key_place(first, end, [&](std::size_t listed_record, ResponseList::KeyPlace place) {
            ASSERT_LT(visited, end);
            EXPECT_EQ(listed_record, records[visited]) << visited;
            EXPECT_NE(place, std::numeric_limits<ResponseList::KeyPlace>::max()) << visited;
            EXPECT_EQ(moved.packed_key_at_place(place), moved.packed_key(visited)) << visited;
            ++visited;
        });
        EXPECT_EQ(visited, end);
    }
    ResponseIndex again(moved);
    for (std::size_t k = 0; k < moved.size(); ++k)
        again.add_next();
    for (std::size_t k = 0; k < keys.size(); k += 7) {
        const std::optional<std::size_t> found = again.find(packed_form(keys[k]));
        ASSERT_TRUE(found) << k;
        EXPECT_EQ(moved.key(*found, text), keys[k]) << k;
    }
}

} // namespace
} // namespace veloxa::ingest
