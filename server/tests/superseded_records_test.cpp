/*
 * Checks that records named as superseded leave both the store and an in-memory list of records,
 * while a record in another project and a later record stay. It also checks that naming a record
 * that was never stored does not make the deletion fail.
 */
#include "state/superseded_records.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace veloxa::state {
namespace {

using model::UsageRecord;

// Builds a response record that varies only in time, output count and project, so two calls with
// equal arguments give equal records.
UsageRecord response(std::int64_t t, std::int64_t output, std::string project = "~/p")
{
    return UsageRecord{2, "claude-x", t, 110, output, 100, "444455556666", std::move(project)};
}

TEST(SupersededRecordsTest, earlier_figures_leave_the_store_and_the_list)
{
    test::TempDir dir;
    OpenedStore opened = open_store((dir / "veloxa.db").string());
    ASSERT_TRUE(opened.store);
    // The stored form: a count above the limit is kept clamped, a text that is not UTF-8 with U+FFFD.
    const UsageRecord streamed = response(1000, 5);
    const UsageRecord odd{2, "claude-x", 1000, 200000000000, 1, 0, "s", "~/caf\xe9"};
    const UsageRecord neighbour = response(1000, 7, "~/other");
    const UsageRecord later = response(2000, 5);
    for (const UsageRecord& record : {streamed, odd, neighbour, later})
        ASSERT_EQ(insert_record(*opened.store, record), InsertResult::added);
    std::vector<UsageRecord> memory = load_records(*opened.store);

    const UsageRecord gone[] = {streamed, odd, response(3000, 1)}; // the last was never stored
    {
        // The session is destroyed at the end of this block, before load_records reads the store
        // again below.
        StoreSession session = opened.store->session();
        EXPECT_TRUE(delete_superseded(session, gone).ok());
    }
    // The list was read back from the store, so it holds the odd record in its stored form;
    // removal must still match it from the figures as first given. The never-stored record adds
    // nothing, so the count is 2.
    EXPECT_EQ(remove_superseded(memory, gone), 2u);
    std::vector<UsageRecord> expected{neighbour, later};
    EXPECT_EQ(memory, expected);
    EXPECT_EQ(load_records(*opened.store), expected);
}

} // namespace
} // namespace veloxa::state
