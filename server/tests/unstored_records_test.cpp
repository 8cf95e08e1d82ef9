// The records shown while the store refuses passes: shown once however often they are read again, a grown
// response in place of its earlier record, no more than the bound allows, and out of the list once the store
// takes a pass that it does not hold them in.
#include "state/pass/unstored_records.hpp"

#include "ingest/response_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veloxa {
namespace {

using model::AgentId;
using model::UsageRecord;

UsageRecord at(std::int64_t t, std::int64_t output) { return {AgentId{1}, "m", t, 1, output, 3, "s", "p"}; }

std::vector<state::ReadRecord> read_of(const std::vector<UsageRecord>& records)
{
    std::vector<state::ReadRecord> read;
    for (const UsageRecord& record : records)
        read.push_back({record, {}});
    return read;
}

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

std::vector<std::int64_t> shown(state::AppState& state, const std::vector<UsageRecord>& read)
{
    return outputs(state::show_unstored(state, read_of(read)).added);
}

TEST(UnstoredRecords, ReadAgainTheyAreShownOnceAndTheStoreDecidesWhatStays)
{
    state::AppState state;
    state.records.add(std::vector<UsageRecord>{at(100, 1)});

    // Two refused passes: the second reads the first one's records again, and one more. Counts are shown
    // as the store keeps them; a record the list holds as stored is not shown.
    EXPECT_EQ(shown(state, {at(200, 2), at(150, 3), at(100, 1)}), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(shown(state, {at(200, 2), at(150, 3), at(300, -7), at(300, -7)}), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(listed(state), (std::vector<std::int64_t>{1, 3, 2, 0}));

    // The pass that is stored: the store took 2 and 0 (shown already) and 4 (new), not 3 (with no store to
    // ask, a shown record the pass did not add is not held).
    std::vector<UsageRecord> added{at(200, 2), at(400, 4), at(300, 0)};
    std::vector<UsageRecord> replaced;
    state::SettledRecords settled = state::settle_unstored(state, added, replaced);
    EXPECT_EQ(outputs(added), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(outputs(settled.unshown), (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(settled.restored.empty());
    EXPECT_TRUE(state.unstored.empty());

    // Nothing shown: a stored pass leaves its records as they are.
    std::vector<UsageRecord> later{at(500, 5)};
    EXPECT_TRUE(state::settle_unstored(state, later, replaced).unshown.empty());
    EXPECT_EQ(later.size(), 1u);
}

// A Claude Code response read again with larger figures while the store refuses: its grown record takes the
// place of the shown one, as the store would replace it; a copy or an earlier line adds nothing.
TEST(UnstoredRecords, AGrownResponseReplacesItsShownRecord)
{
    state::AppState state;
    std::string key;
    ingest::append_packed_key(key, std::string("msg_1\0req_1", 11));
    auto response = [&](std::int64_t t, std::int64_t output) {
        return std::vector<state::ReadRecord>{{at(t, output), key}};
    };
    EXPECT_EQ(outputs(state::show_unstored(state, response(10, 20)).added), (std::vector<std::int64_t>{20}));
    state::RecordChange grown = state::show_unstored(state, response(11, 30));
    EXPECT_EQ(outputs(grown.added), (std::vector<std::int64_t>{30}));
    EXPECT_EQ(outputs(grown.replaced), (std::vector<std::int64_t>{20}));
    EXPECT_TRUE(state::show_unstored(state, response(10, 20)).added.empty());
    EXPECT_TRUE(state::show_unstored(state, response(12, 30)).added.empty()) << "a copy shows no more";
    EXPECT_EQ(listed(state), (std::vector<std::int64_t>{30}));
    EXPECT_EQ(outputs(state.unstored.shown), (std::vector<std::int64_t>{30}));

    // One pass that reads the response twice (a pass's reader merges them, another caller may not).
    state::AppState twice;
    std::vector<state::ReadRecord> both = response(10, 20);
    both.push_back(response(11, 30).front());
    state::RecordChange once = state::show_unstored(twice, both);
    EXPECT_EQ(outputs(once.added), (std::vector<std::int64_t>{30}));
    EXPECT_TRUE(once.replaced.empty());
    EXPECT_EQ(listed(twice), (std::vector<std::int64_t>{30}));
}

// No more than the bound are shown, however many passes read: the first ones read, then nothing more, and
// a pass after a stored one copies nothing unless all of its records fit.
TEST(UnstoredRecords, NoMoreThanTheBoundAreShown)
{
    constexpr std::size_t most = 3;
    state::AppState state;
    ingest::ScanOutput scan;
    for (std::int64_t output = 1; output <= 5; ++output)
        scan.records.push_back(at(output * 10, output));

    struct Case {
        const char* what;
        bool refused_before;
        std::vector<std::int64_t> copied;
    };
    for (const Case& c : {Case{"after a stored pass, five do not fit", false, {}},
                          Case{"after a refused pass, the first that fit", true, {1, 2, 3}}}) {
        SCOPED_TRACE(c.what);
        std::vector<UsageRecord> copied;
        for (const state::ReadRecord& read :
             state::copy_to_show(state.unstored, {}, scan, {}, state::ShowRule::exact, c.refused_before, most))
            copied.push_back(read.record);
        EXPECT_EQ(outputs(copied), c.copied);
    }

    EXPECT_EQ(outputs(state::show_unstored(state, read_of(scan.records), state::ShowRule::exact, most).added),
              (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(state::show_unstored(state, read_of({at(60, 6)}), state::ShowRule::exact, most).added.empty());
    EXPECT_EQ(listed(state), (std::vector<std::int64_t>{1, 2, 3}));
    // Full: the next pass copies nothing (listed or not), and the log says how many wait.
    std::lock_guard lock(state.records_mutex);
    EXPECT_TRUE(state::copy_to_show(state.unstored, state.records.list(), scan, std::vector<UsageRecord>{at(60, 6)},
                                    state::ShowRule::exact, true, most)
                    .empty());
    EXPECT_EQ(state::refused_pass_line(6, state.unstored.shown.size(), "begin: database is locked"),
              "ingest pass not stored, will retry every pass (6 records wait, 3 of them shown): begin: database is "
              "locked");
}

// A re-read of every transcript while the store refuses: what the list holds by its usage (read again with a
// model learned since) is not shown again, and lines timed by their file are left to the store.
TEST(UnstoredRecords, AReReadShowsOnlyUsageTheListLacks)
{
    state::AppState state;
    state.records.add(std::vector<UsageRecord>{at(100, 1), at(200, 2)});
    ingest::ScanOutput scan;
    for (UsageRecord record : {at(100, 1), at(200, 2), at(300, 3), at(400, 4)}) {
        record.model = "learned";
        scan.records.push_back(record);
    }
    scan.file_timed.push_back(3);
    std::lock_guard lock(state.records_mutex);
    std::vector<state::ReadRecord> read =
        state::copy_to_show(state.unstored, state.records.list(), scan, {}, state::ShowRule::reread, true);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].record.output, 3);
    std::vector<state::ReadRecord> exact =
        state::copy_to_show(state.unstored, state.records.list(), scan, {}, state::ShowRule::exact, true);
    EXPECT_EQ(exact.size(), 4u) << "another model is another record by the exact rule";
}

} // namespace
} // namespace veloxa
