// The records shown while the store refuses passes: shown once however often they are read again, kept as
// they are once the store takes them, and out of the list when it does not.
#include "state/unstored_records.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veloxa {
namespace {

using model::AgentId;
using model::UsageRecord;

UsageRecord at(std::int64_t t, std::int64_t output) { return {AgentId{1}, "m", t, 1, output, 3, "s", "p"}; }

std::vector<std::int64_t> outputs(const auto& records)
{
    std::vector<std::int64_t> out;
    for (const UsageRecord& record : records)
        out.push_back(record.output);
    return out;
}

std::vector<std::int64_t> listed(state::AppState& state)
{
    std::lock_guard lock(state.records_mutex);
    return outputs(state.records);
}

TEST(UnstoredRecords, ReadAgainTheyAreShownOnceAndTheStoreDecidesWhatStays)
{
    state::AppState state;
    state.records.add(std::vector<UsageRecord>{at(100, 1)});

    // Two refused passes: the second reads the first one's records again, and one more. Counts are shown
    // as the store keeps them.
    state::RecordChange first = state::show_unstored(state, std::vector<UsageRecord>{at(200, 2), at(150, 3)});
    EXPECT_EQ(outputs(first.added), (std::vector<std::int64_t>{2, 3}));
    state::RecordChange second = state::show_unstored(
        state, std::vector<UsageRecord>{at(200, 2), at(150, 3), at(300, -7), at(300, -7)});
    EXPECT_EQ(outputs(second.added), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(listed(state), (std::vector<std::int64_t>{1, 3, 2, 0}));

    // The pass that is stored: the store took 2 and 0 (shown already) and 4 (new), not 3.
    std::vector<UsageRecord> added{at(200, 2), at(400, 4), at(300, 0)};
    std::vector<UsageRecord> refused = state::settle_unstored(state, added);
    EXPECT_EQ(outputs(added), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(outputs(refused), (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(state.unstored.empty());

    // Nothing shown: a stored pass leaves its records as they are.
    std::vector<UsageRecord> later{at(500, 5)};
    EXPECT_TRUE(state::settle_unstored(state, later).empty());
    EXPECT_EQ(later.size(), 1u);
}

TEST(UnstoredRecords, WithdrawnBeforeAReReadTheyLeaveTheList)
{
    state::AppState state;
    state.records.add(std::vector<UsageRecord>{at(100, 1), at(200, 2)});
    // A record the list holds as stored is not shown again.
    EXPECT_EQ(outputs(state::show_unstored(state, std::vector<UsageRecord>{at(200, 2), at(150, 3)}).added),
              (std::vector<std::int64_t>{3}));
    EXPECT_EQ(listed(state), (std::vector<std::int64_t>{1, 3, 2}));
    EXPECT_EQ(outputs(state::withdraw_unstored(state)), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(listed(state), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(state::withdraw_unstored(state).empty());
}

} // namespace
} // namespace veloxa
