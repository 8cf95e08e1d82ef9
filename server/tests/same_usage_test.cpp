#include "state/same_usage.hpp"

#include <gtest/gtest.h>

#include "state/store.hpp"

using namespace veloxa::state;
using veloxa::model::UsageRecord;

TEST(SameUsage, MatchesAgentTimeSessionAndCountsWhateverModelAndProject)
{
    auto opened = open_store(":memory:");
    ASSERT_TRUE(opened.store) << opened.error;
    const UsageRecord stored{2, "claude", 1000, 10, 20, 30, "abc", "proj-dir-name"};
    ASSERT_EQ(insert_record(*opened.store, stored), InsertResult::added);

    struct Case {
        UsageRecord record;
        bool same;
    };
    const Case cases[] = {
        {{2, "claude", 1000, 10, 20, 30, "abc", "~/src/proj"}, true}, // project learned since
        {{2, "other", 1000, 10, 20, 30, "abc", "proj-dir-name"}, true},
        {{1, "claude", 1000, 10, 20, 30, "abc", "proj-dir-name"}, false},
        {{2, "claude", 1001, 10, 20, 30, "abc", "proj-dir-name"}, false},
        {{2, "claude", 1000, 10, 20, 30, "abd", "proj-dir-name"}, false},
        {{2, "claude", 1000, 11, 20, 30, "abc", "proj-dir-name"}, false},
        {{2, "claude", 1000, 10, 21, 30, "abc", "proj-dir-name"}, false},
        {{2, "claude", 1000, 10, 20, 31, "abc", "proj-dir-name"}, false},
    };
    auto session = opened.store->session();
    for (const Case& c : cases)
        EXPECT_EQ(store_holds_same_usage(session, c.record), c.same) << c.record.model << c.record.t;
}
