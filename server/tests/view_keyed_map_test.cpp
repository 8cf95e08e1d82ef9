#include "model/view_keyed_map.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

using veloxa::model::ViewKeyedMap;

// Insertions, erasures one by one and by a test, and keys moved to other copies of their texts, in a random
// order over a few thousand keys: the map always holds what a std::unordered_map would, each key viewing the
// copy last given to it.
TEST(ViewKeyedMap, HoldsWhatAnUnorderedMapHoldsThroughInsertionsErasuresAndNewCopiesOfKeys)
{
    std::deque<std::string> copies; // the texts the keys view; never moved
    std::vector<std::string_view> texts;
    for (int k = 0; k < 3000; ++k)
        texts.push_back(copies.emplace_back("/h/.claude/projects/p" + std::to_string(k % 40) + "/s" + std::to_string(k)));
    ViewKeyedMap<int> map;
    std::unordered_map<std::string, int> expected;
    std::mt19937 random(48);
    auto check = [&](int step) {
        ASSERT_EQ(map.size(), expected.size()) << step;
        for (std::string_view text : texts) {
            const auto* entry = map.find(std::string(text)); // found from another copy of the text
            const auto known = expected.find(std::string(text));
            ASSERT_EQ(entry != nullptr, known != expected.end()) << step << " " << text;
            if (entry != nullptr) {
                EXPECT_EQ(entry->value, known->second) << step << " " << text;
                EXPECT_EQ(entry->key, text) << step;
            }
        }
    };
    for (int step = 0; step < 40000; ++step) {
        const std::string_view text = texts[random() % texts.size()];
        switch (random() % 8) {
        case 0:
        case 1:
            EXPECT_EQ(map.erase(text), expected.erase(std::string(text)) == 1) << step;
            break;
        case 2:
            if (auto* entry = map.find(text)) {
                entry->key = copies.emplace_back(text); // the same text, held elsewhere now
                EXPECT_EQ(map.find(text)->key.data(), copies.back().data());
            }
            break;
        default:
            map[text] = step;
            expected[std::string(text)] = step;
        }
        if (step % 5000 == 4999) {
            check(step);
            map.erase_if([&](const auto& entry) { return entry.value % 3 == 0; });
            std::erase_if(expected, [](const auto& entry) { return entry.second % 3 == 0; });
            check(step);
        }
    }
    map.reserve(10000);
    check(-1);
}
