#include "state/record_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <span>
#include <vector>

using veloxa::model::AgentId;
using veloxa::model::UsageRecord;
using veloxa::state::RecordList;

namespace {

UsageRecord at(std::int64_t t, std::int64_t output = 2) { return {AgentId{1}, "m", t, 1, output, 3, "s", "p"}; }

std::vector<std::int64_t> times(const auto& records)
{
    std::vector<std::int64_t> out;
    for (const UsageRecord& record : records)
        out.push_back(record.t);
    return out;
}

// A list of `ts` with room for `room` more records.
RecordList with_room(std::vector<std::int64_t> ts, std::size_t room)
{
    RecordList::List list;
    list.reserve(ts.size() + room);
    for (std::int64_t t : ts)
        list.push_back(at(t));
    return RecordList(std::move(list));
}

} // namespace

TEST(RecordList, ASnapshotKeepsWhatItSawWhileTheListChanges)
{
    RecordList records(RecordList::List{at(1), at(2)});
    auto snapshot = records.snapshot();
    records.edit().push_back(at(3));
    records.edit().erase(records.edit().begin());

    EXPECT_EQ(times(snapshot), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(times(records), (std::vector<std::int64_t>{2, 3}));
}

TEST(RecordList, WithNoSnapshotHeldTheListIsChangedInPlace)
{
    RecordList records(RecordList::List{at(1)});
    const UsageRecord* first = &records.list()[0];
    records.edit()[0].output = 9;
    EXPECT_EQ(&records.list()[0], first);

    // Once the last snapshot is dropped, edits no longer copy.
    records.snapshot().reset();
    auto snapshot = records.snapshot();
    records.edit();
    snapshot.reset();
    const UsageRecord* copied = &records.list()[0];
    records.edit()[0].output = 10;
    EXPECT_EQ(&records.list()[0], copied);
    EXPECT_EQ(records[0].output, 10);
}

// A batch merges in time order: records of a time already there follow it, and a batch keeps its own order
// among records of one time.
TEST(RecordList, AddMergesByTimeAfterRecordsOfTheSameTime)
{
    for (const bool snapshot_held : {false, true}) {
        SCOPED_TRACE(snapshot_held ? "a snapshot held" : "no snapshot");
        RecordList records(RecordList::List{at(10, 1), at(20, 1), at(30, 1)});
        auto snapshot = snapshot_held ? records.snapshot() : RecordList::Snapshot();
        records.add(std::vector<UsageRecord>{at(20, 2), at(5), at(20, 3), at(40)});
        EXPECT_EQ(times(records), (std::vector<std::int64_t>{5, 10, 20, 20, 20, 30, 40}));
        EXPECT_EQ(records[2].output, 1);
        EXPECT_EQ(records[3].output, 2);
        EXPECT_EQ(records[4].output, 3);
        if (snapshot_held) {
            EXPECT_EQ(times(snapshot), (std::vector<std::int64_t>{10, 20, 30}));
        }
    }
}

// Sorting by time keeps records of one time in their order and moves each value beside a record with it,
// over times of a few days as over times as far apart as they can be.
TEST(RecordList, SortByTimeKeepsTiesInOrderAndCarriesValuesAlong)
{
    constexpr std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
    for (const std::int64_t far : {std::int64_t{400'000'000}, latest}) {
        SCOPED_TRACE(far);
        std::vector<UsageRecord> records{at(far, 1), at(7, 2), at(far == latest ? earliest : -far, 3), at(7, 4),
                                         at(-3, 5), at(far, 6), at(7, 7)};
        std::vector<std::uint32_t> beside{1, 2, 3, 4, 5, 6, 7};
        veloxa::state::sort_by_time(records, beside);
        std::vector<std::uint32_t> outputs;
        for (const UsageRecord& record : records)
            outputs.push_back(static_cast<std::uint32_t>(record.output));
        EXPECT_EQ(outputs, (std::vector<std::uint32_t>{3, 5, 2, 4, 7, 1, 6}));
        EXPECT_EQ(beside, outputs);
    }
}

// A first pass's records come file by file, each file's in time order, with many of one time: sorted, they
// are in the order a stable sort by time gives, whether their order is worked out beforehand or not, and
// each value beside a record stays with it. There are enough of them for threads to share the sort, and
// the times of the second list share a run of bits in the middle, which the sort passes over.
TEST(RecordList, SortByTimeOfManyRecordsIsAStableSort)
{
    for (const bool far_apart : {false, true}) {
        SCOPED_TRACE(far_apart);
        std::mt19937_64 random(23);
        std::vector<UsageRecord> records;
        for (std::int64_t file = 0; records.size() < 70000; ++file) {
            std::int64_t t = 1'700'000'000'000 + static_cast<std::int64_t>(random() % 86'400'000);
            for (std::uint64_t k = random() % 300; k > 0; --k) {
                t += static_cast<std::int64_t>(random() % 4) * 500;
                const std::int64_t at_time = far_apart ? static_cast<std::int64_t>(random() % 16) << 36 : t;
                records.push_back(at(at_time, static_cast<std::int64_t>(records.size())));
            }
        }
        std::vector<UsageRecord> expected = records;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; });
        for (const bool beforehand : {false, true}) {
            SCOPED_TRACE(beforehand);
            std::vector<UsageRecord> sorted = records;
            std::vector<std::uint32_t> beside(sorted.size());
            for (std::size_t k = 0; k < beside.size(); ++k)
                beside[k] = static_cast<std::uint32_t>(k * 3);
            if (beforehand)
                veloxa::state::move_into_order(sorted, beside, veloxa::state::time_order(sorted));
            else
                veloxa::state::sort_by_time(sorted, beside);
            ASSERT_EQ(sorted, expected);
            for (std::size_t k = 0; k < sorted.size(); ++k)
                ASSERT_EQ(beside[k], static_cast<std::uint32_t>(sorted[k].output) * 3) << k;
        }
        EXPECT_TRUE(veloxa::state::time_order(expected).empty());
    }
}

// The usual pass adds the latest usage: with room in the list it goes in place, copying nothing, even while
// snapshots of every earlier length are held; each still shows what it saw.
TEST(RecordList, NewerRecordsAreAddedInPlaceWhileSnapshotsAreHeld)
{
    RecordList records = with_room({1, 2}, 4);
    const UsageRecord* storage = records.list().data();
    auto first = records.snapshot();
    records.add(std::vector<UsageRecord>{at(3), at(2, 7)});
    auto second = records.snapshot();
    records.add(std::vector<UsageRecord>{at(4)});

    EXPECT_EQ(records.list().data(), storage);
    EXPECT_EQ(times(records), (std::vector<std::int64_t>{1, 2, 2, 3, 4}));
    EXPECT_EQ(records[2].output, 7);
    EXPECT_EQ(times(first), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(times(second), (std::vector<std::int64_t>{1, 2, 2, 3}));
}

// A batch that reaches before the last record, or finds no room, goes to a copy while a snapshot is held;
// the copy keeps room, so the next newer batch goes in place again.
TEST(RecordList, OlderRecordsOrNoRoomWhileASnapshotIsHeldGoToACopy)
{
    struct Case {
        const char* name;
        std::size_t room;
        std::vector<UsageRecord> batch;
        std::vector<std::int64_t> after;
    };
    const std::vector<Case> cases = {
        {"older", 4, {at(3), at(1)}, {1, 1, 2, 3, 3}},
        {"no room", 0, {at(4)}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordList records = with_room({1, 2, 3}, c.room);
        const UsageRecord* storage = records.list().data();
        auto snapshot = records.snapshot();
        records.add(c.batch);
        EXPECT_NE(records.list().data(), storage);
        EXPECT_EQ(times(records), c.after);
        EXPECT_EQ(times(snapshot), (std::vector<std::int64_t>{1, 2, 3}));

        const UsageRecord* copy = records.list().data();
        auto later = records.snapshot();
        records.add(std::vector<UsageRecord>{at(9)});
        EXPECT_EQ(records.list().data(), copy);
        EXPECT_EQ(later.size(), c.after.size());
    }
}

// A batch moved in gives the list that a copy of it gives, the held records and the batch's in a stable sort: sorted by time, records of one time in their
// order (cycles of every length, ties, a sorted batch). An empty list without room takes the batch over.
TEST(RecordList, MovedBatchMergesAsACopiedOne)
{
    std::vector<UsageRecord> shuffled;
    for (std::int64_t k = 0; k < 1000; ++k)
        shuffled.push_back(at(k * 7919 % 61, k));
    const std::vector<std::vector<UsageRecord>> batches = {
        shuffled, {at(3), at(1), at(2), at(1, 9)}, {at(1), at(2, 5), at(2, 6)}, {at(4)}};
    for (const std::vector<std::int64_t>& held : {std::vector<std::int64_t>{}, {2, 30}}) {
        for (const std::size_t room : {std::size_t{0}, std::size_t{2000}}) {
            for (const std::vector<UsageRecord>& batch : batches) {
                SCOPED_TRACE(testing::Message() << held.size() << " held, room " << room << ", batch of "
                                                << batch.size());
                RecordList copied = with_room(held, room);
                RecordList moved = with_room(held, room);
                std::vector<UsageRecord> expected(copied.begin(), copied.end());
                expected.insert(expected.end(), batch.begin(), batch.end());
                std::stable_sort(expected.begin(), expected.end(),
                                 [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; });

                copied.add(std::span<const UsageRecord>(batch));
                std::vector<UsageRecord> given = batch;
                const UsageRecord* storage = given.data();
                moved.add(std::move(given));
                EXPECT_EQ(copied.list(), expected);
                EXPECT_EQ(moved.list(), expected);
                EXPECT_EQ(moved.list().data() == storage, held.empty() && room < batch.size());
            }
        }
    }
}
