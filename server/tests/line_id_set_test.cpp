#include "model/line_id_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace veloxa::model {
namespace {

// Random additions, lookups and rewinds against a set of strings: the same answers at every step, and a
// rewind leaves exactly the ids held at its mark. Ids of every length class: empty, short, past one length
// byte, with NUL and non-ASCII bytes.
TEST(LineIdSet, AnswersAsASetOfStringsThroughGrowthAndRewinds)
{
    std::mt19937_64 random(7);
    std::vector<std::string> pool;
    for (int k = 0; k < 3000; ++k) {
        std::string id = std::to_string(random()) + "-" + std::to_string(k);
        switch (k % 5) {
        case 0: id = "0199a213-81c0-7800-8aa1-" + id; break;
        case 1: id.resize(k % 3); break;
        case 2: id = std::string(130 + k % 200, 'x') + id; break;
        case 3: id += std::string("\0\xc3\xa9", 3); break;
        default: break;
        }
        pool.push_back(id);
    }

    LineIdSet set;
    std::unordered_set<std::string> model;
    for (int round = 0; round < 6; ++round) {
        const std::size_t mark = set.mark();
        const std::unordered_set<std::string> at_mark = model;
        for (int step = 0; step < 2500; ++step) {
            const std::string& id = pool[random() % pool.size()];
            if (random() % 3 == 0) {
                ASSERT_EQ(set.contains(id), model.contains(id)) << round << " " << step;
            } else {
                ASSERT_EQ(set.insert(id), model.insert(id).second) << round << " " << step;
            }
        }
        ASSERT_EQ(set.size(), model.size());
        if (round % 2 == 1) {
            set.rewind(mark);
            model = at_mark;
            ASSERT_EQ(set.size(), model.size());
            for (const std::string& id : pool)
                ASSERT_EQ(set.contains(id), model.contains(id)) << round;
        }
    }

    // The same ids added in another order make an equal set; one id more or less does not.
    LineIdSet other;
    for (auto id = pool.rbegin(); id != pool.rend(); ++id)
        if (model.contains(*id))
            other.insert(*id);
    EXPECT_EQ(other, set);
    other.insert("not-in-the-pool");
    EXPECT_NE(other, set);
    EXPECT_EQ(LineIdSet({"a", "b"}), LineIdSet({"b", "a"}));
    EXPECT_NE(LineIdSet({"a", "b"}), LineIdSet({"a"}));
}

} // namespace
} // namespace veloxa::model
