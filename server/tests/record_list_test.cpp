#include "state/record_list.hpp"

#include <gtest/gtest.h>

using veloxa::model::UsageRecord;
using veloxa::state::RecordList;

namespace {

UsageRecord at(std::int64_t t) { return {1, "m", t, 1, 2, 3, "s", "p"}; }

} // namespace

TEST(RecordList, ASnapshotKeepsWhatItSawWhileTheListChanges)
{
    RecordList records(RecordList::List{at(1), at(2)});
    auto snapshot = records.snapshot();
    records.edit().push_back(at(3));
    records.edit().erase(records.edit().begin());

    ASSERT_EQ(snapshot->size(), 2u);
    EXPECT_EQ((*snapshot)[0].t, 1);
    EXPECT_EQ((*snapshot)[1].t, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].t, 2);
    EXPECT_EQ(records[1].t, 3);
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
