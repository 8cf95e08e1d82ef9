/*
 * Tests the store's lookup for an already stored usage record. A fixture opens an in-memory store,
 * keeps the one SQLite connection it opened, and inserts one record. The tests then check which
 * fields decide a match in stored_same_usage, which index the lookup's SELECT is planned on, and
 * how TimelessUsage matches while ignoring the time.
 */
#include "state/store/same_usage.hpp"

#include <gtest/gtest.h>

#include "state/store/store.hpp"
#include "test_support.hpp"

#include <sqlite3.h>

#include <string>

using veloxa::model::AgentId;

using namespace veloxa::state;
using veloxa::model::UsageRecord;

namespace {

class SameUsage : public ::testing::Test {
protected:
    // The watch records connections opened during open_store, so the test gets the raw sqlite3
    // handle the store itself uses. The count is asserted to be exactly one before front() is
    // taken, so a store that opens more than one connection fails here instead of being inspected
    // through the wrong handle.
    void SetUp() override
    {
        veloxa::test::ConnectionsOpened watch;
        auto opened = open_store(":memory:");
        ASSERT_EQ(watch.connections().size(), 1u);
        connection = watch.connections().front();
        ASSERT_TRUE(opened) << opened.error();
        store = *opened;
        // Every test in this file compares against this one record, so it must be newly added to
        // the empty store.
        ASSERT_EQ(insert_record(*store, stored).value(), Insertion::added);
    }

    const UsageRecord stored{AgentId{2}, "claude", 1000, 10, 20, 30, "abc", "proj-dir-name"};
    std::shared_ptr<Store> store;
    sqlite3* connection = nullptr; // the store's own
};

TEST_F(SameUsage, MatchesAgentTimeSessionAndCountsWhateverModelAndProject)
{
    struct Case {
        UsageRecord record;
        bool same;
    };
    // Each case changes one field of the stored record. Only the cases that change the second
    // field (the model) or the last field (the project) still match.
    const Case cases[] = {
        {{AgentId{2}, "claude", 1000, 10, 20, 30, "abc", "~/src/proj"}, true}, // project learned since
        {{AgentId{2}, "other", 1000, 10, 20, 30, "abc", "proj-dir-name"}, true},
        {{AgentId{1}, "claude", 1000, 10, 20, 30, "abc", "proj-dir-name"}, false},
        {{AgentId{2}, "claude", 1001, 10, 20, 30, "abc", "proj-dir-name"}, false},
        {{AgentId{2}, "claude", 1000, 10, 20, 30, "abd", "proj-dir-name"}, false},
        {{AgentId{2}, "claude", 1000, 11, 20, 30, "abc", "proj-dir-name"}, false},
        {{AgentId{2}, "claude", 1000, 10, 21, 30, "abc", "proj-dir-name"}, false},
        {{AgentId{2}, "claude", 1000, 10, 20, 31, "abc", "proj-dir-name"}, false},
    };
    auto session = store->session();
    for (const Case& c : cases) {
        // The outer value() requires the lookup itself to succeed. has_value() on the inner
        // optional tells whether a matching row was found.
        EXPECT_EQ(stored_same_usage(session, c.record).value().has_value(), c.same) << c.record.model << c.record.t;
    }
}

TEST_F(SameUsage, LookupIsPlannedOnTheTimeIndex)
{
    // The unique index starts with the agent: planned on it, each lookup walks every record of the agent.
    auto session = store->session();
    ASSERT_TRUE(stored_same_usage(session, stored).has_value());
    std::string lookup;
    // Walks every statement still prepared on the connection to find the lookup's SQL text. If the
    // statement were not kept alive after the call, lookup would stay empty and the assertion
    // below would fail.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(connection, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(connection, statement)) {
        if (std::string sql = sqlite3_sql(statement); sql.starts_with("SELECT id FROM records"))
            lookup = sql;
    }
    ASSERT_FALSE(lookup.empty());
    sqlite3_stmt* plan = nullptr;
    // Prefixing EXPLAIN QUERY PLAN yields one row per plan step, and column 3 holds that step's
    // detail text.
    ASSERT_EQ(sqlite3_prepare_v2(connection, ("EXPLAIN QUERY PLAN " + lookup).c_str(), -1, &plan, nullptr),
              SQLITE_OK);
    std::string detail;
    while (sqlite3_step(plan) == SQLITE_ROW)
        detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    sqlite3_finalize(plan);
    // The concatenated details must be a single SEARCH step on idx_records_t keyed by t. Any SCAN
    // or extra step changes the string.
    EXPECT_EQ(detail, "SEARCH records USING INDEX idx_records_t (t=?)");
}

TEST_F(SameUsage, FileTimedUsageMatchesWhateverTime)
{
    ASSERT_EQ(insert_record(*store, {AgentId{6}, "kimi", 5000, 1, 2, 0, "sess", "projA"}).value(), Insertion::added);
    TimelessUsage timeless;
    auto session = store->session();
    // The same record at another time matches. Changing the second count, the session or the agent
    // does not.
    EXPECT_EQ(timeless.holds(session, {AgentId{6}, "kimi", 9000, 1, 2, 0, "sess", "projA"}), true);
    EXPECT_EQ(timeless.holds(session, {AgentId{6}, "kimi", 9000, 1, 3, 0, "sess", "projA"}), false);
    EXPECT_EQ(timeless.holds(session, {AgentId{6}, "kimi", 9000, 1, 2, 0, "other", "projA"}), false);
    EXPECT_EQ(timeless.holds(session, {AgentId{7}, "kimi", 9000, 1, 2, 0, "sess", "projA"}), false);
    // The fixture's record also matches here, even though its time, model and project all differ,
    // so the timeless match ignores those three fields.
    EXPECT_EQ(timeless.holds(session, {AgentId{2}, "x", 1, 10, 20, 30, "abc", "p"}), true);
}

} // namespace
