#include "model/offset_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

using veloxa::model::AgentId;
using veloxa::model::FileIdentity;
using veloxa::model::FileState;
using veloxa::model::OffsetMap;
using veloxa::model::OverlongTail;

namespace {

// The map's entries as a standard map, each path once.
std::unordered_map<std::string, FileState> entries_of(const OffsetMap& map)
{
    std::unordered_map<std::string, FileState> entries;
    for (const auto& [path, state] : map)
        EXPECT_TRUE(entries.emplace(std::string(path), state).second) << "visited twice: " << path;
    return entries;
}

std::string path_of(std::uint32_t k)
{
    return "/home/u/.claude/projects/-home-u-src/" + std::to_string(k * 2654435761u) + ".jsonl";
}

} // namespace

// A path is added once, set again in place, found by its bytes (replacement characters, other scripts and a
// NUL among them), and a path the map lacks is none of its entries. Each optional part of a position comes
// back as it was set, a zero as a value too.
TEST(OffsetMap, InsertsOverwritesAndFinds)
{
    OffsetMap map;
    const std::string replaced = "/t/\xEF\xBF\xBD\xEF\xBF\xBD/\xE4\xBC\x9A\xE8\xAF\x9D.jsonl";
    const std::string with_nul = std::string("/t/a\0b.jsonl", 12);
    const FileState full{9, AgentId{2}, FileIdentity{1, 2}, OverlongTail{9, 90}, 44};
    EXPECT_TRUE(map.insert_or_assign(replaced, {5, AgentId{2}}).second);
    EXPECT_TRUE(map.insert_or_assign(with_nul, {7, AgentId{3}}).second);
    const auto [again, added] = map.insert_or_assign(replaced, full);
    EXPECT_FALSE(added);
    EXPECT_EQ(again->first, replaced);

    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(replaced), full);
    EXPECT_EQ(map.at(with_nul), (FileState{7, AgentId{3}}));
    EXPECT_EQ(map.count("/t/a"), 0u) << "a path is all its bytes";
    EXPECT_FALSE(map.contains(replaced + "x"));
    EXPECT_EQ(map.find("/elsewhere"), map.end());
    EXPECT_THROW(static_cast<void>(map.at("/elsewhere")), std::out_of_range);

    for (const FileState& state : {FileState{0, AgentId{4}, FileIdentity{0, 0}, std::nullopt, 0},
                                   FileState{3, AgentId{4}, std::nullopt, OverlongTail{3, 4}}, FileState{0, AgentId{4}},
                                   full}) {
        map.insert_or_assign(with_nul, state);
        EXPECT_EQ(map.at(with_nul), state);
    }
    map.update_each([&](std::string_view path, FileState& state) {
        if (path == replaced)
            state.tail.reset();
        state.off = 70;
    });
    EXPECT_EQ(map.find(with_nul)->second, (FileState{70, AgentId{2}, FileIdentity{1, 2}, OverlongTail{9, 90}, 44}));
    EXPECT_EQ(map, (OffsetMap{{with_nul, {70, AgentId{2}, FileIdentity{1, 2}, OverlongTail{9, 90}, 44}},
                              {replaced, {70, AgentId{2}, FileIdentity{1, 2}, std::nullopt, 44}}}))
        << "equal whatever the order";
    EXPECT_NE(map, (OffsetMap{{with_nul, {70, AgentId{2}}}, {replaced, {70, AgentId{2}}}}));

    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_TRUE(map.insert_or_assign(replaced, {1, AgentId{2}}).second);
    EXPECT_EQ(map.size(), 1u);
}

// Many thousands of paths over several blocks, a long one among them, with erasing and adding mixed in: the
// map holds what a standard map holds after the same steps, visits each entry once, and the text of a path
// it gave stays while others are added.
TEST(OffsetMap, GrowsErasesAndAddsAgainLikeAStandardMap)
{
    OffsetMap map;
    std::unordered_map<std::string, FileState> expected;
    map.insert_or_assign("/first", {1, AgentId{2}});
    expected.emplace("/first", FileState{1, AgentId{2}});
    const std::string_view first = map.find("/first")->first;
    for (std::uint32_t k = 20000; k < 30000; ++k) {
        map.insert_or_assign(path_of(k), {k, AgentId{3}});
        expected.insert_or_assign(path_of(k), FileState{k, AgentId{3}});
    }
    EXPECT_EQ(first, "/first");
    const std::string long_path = "/" + std::string(300 * 1024, 'p');

    std::mt19937 random(48);
    for (std::uint32_t step = 0; step < 60000; ++step) {
        const std::uint32_t k = random() % 20000;
        const std::string path = k == 7 ? long_path : path_of(k);
        FileState state{static_cast<std::int64_t>(step), AgentId{static_cast<std::uint8_t>(k % 5)}};
        if (step % 3 != 0)
            state.identity = FileIdentity{k, step};
        if (step % 7 == 0)
            state.tail = OverlongTail{step, step + k};
        if (step % 2 == 0)
            state.end_hash = step;
        switch (random() % 4) {
        case 0:
            EXPECT_EQ(map.erase(path), expected.erase(path)) << step;
            break;
        case 1:
            ASSERT_EQ(map.find(path) == map.end(), !expected.contains(path)) << step;
            break;
        default:
            EXPECT_EQ(map.insert_or_assign(path, state).second, expected.insert_or_assign(path, state).second)
                << step;
        }
    }
    EXPECT_EQ(map.size(), expected.size());
    EXPECT_EQ(entries_of(map), expected);
    for (const auto& [path, state] : expected)
        ASSERT_EQ(map.at(path), state) << path;

    const std::size_t erased =
        erase_if(map, [](const OffsetMap::Entry& entry) { return entry.second.agent != AgentId{1}; });
    const std::size_t expected_erased =
        std::erase_if(expected, [](const auto& entry) { return entry.second.agent != AgentId{1}; });
    EXPECT_EQ(erased, expected_erased);
    EXPECT_EQ(entries_of(map), expected);
    for (std::uint32_t k = 0; k < 20000; k += 3) {
        map.insert_or_assign(path_of(k), {-1, AgentId{4}});
        expected.insert_or_assign(path_of(k), FileState{-1, AgentId{4}});
    }
    EXPECT_EQ(entries_of(map), expected);
    for (const auto& [path, state] : expected)
        ASSERT_EQ(map.at(path), state) << path;
}

// A copy holds its own paths and positions; a moved-from map is empty and can be filled again.
TEST(OffsetMap, CopiesAreTheirOwnAndMovedFromMapsStartEmpty)
{
    OffsetMap map;
    for (std::uint32_t k = 0; k < 5000; ++k)
        map.insert_or_assign(path_of(k), {k, AgentId{2}});
    OffsetMap copy = map;
    copy.insert_or_assign(path_of(3), {-3, AgentId{2}});
    copy.erase(path_of(4));
    EXPECT_EQ(map.at(path_of(3)).off, 3);
    EXPECT_TRUE(map.contains(path_of(4)));

    OffsetMap moved = std::move(map);
    EXPECT_TRUE(map.empty()); // NOLINT(bugprone-use-after-move): a moved-from map is empty
    map.insert_or_assign("/again", {1, AgentId{2}});
    EXPECT_EQ(map, (OffsetMap{{"/again", {1, AgentId{2}}}}));
    copy = moved;
    moved = OffsetMap{};
    EXPECT_EQ(copy.size(), 5000u);
    EXPECT_EQ(copy.at(path_of(4999)).off, 4999);
}
