/*
 * Tests a broadcast channel of record changes, where one send hands the same shared change to
 * every subscribed receiver. Receivers poll with try_receive, which reports empty, change or
 * dropped. The tests cover sends with no receivers, a late subscriber, release of changes every
 * receiver took, and the limits on held changes and records. They also cover the newest change
 * being kept at any size, and wakers running on send.
 */
#include "state/record_broadcast.hpp"

#include <gtest/gtest.h>

using veloxa::state::BroadcastReceiver;
using veloxa::state::RecordBroadcast;
using veloxa::state::RecordChange;

namespace {

// A change adding `count` records at time `t`.
RecordChange added_at(std::int64_t t, std::size_t count = 1)
{
    // Only the time is set; time_of reads it back from the first added record.
    veloxa::model::UsageRecord record;
    record.t = t;
    RecordChange change;
    change.added.assign(count, record);
    return change;
}

std::int64_t time_of(const BroadcastReceiver::Result& got)
{
    // -1 marks a result that carries no change.
    return got.change ? got.change->change.added.at(0).t : -1;
}

TEST(RecordBroadcast, WithoutReceiversChangesAreDropped)
{
    auto channel = RecordBroadcast::create();
    // send reports false when nobody is subscribed, and the change is not kept, so a receiver
    // subscribed afterwards finds nothing.
    EXPECT_FALSE(channel->send(added_at(1)));
    auto receiver = channel->subscribe();
    EXPECT_EQ(receiver->try_receive().status, BroadcastReceiver::Status::empty);
    EXPECT_TRUE(channel->send(added_at(2)));
    auto got = receiver->try_receive();
    ASSERT_EQ(got.status, BroadcastReceiver::Status::change);
    EXPECT_EQ(time_of(got), 2);
    // Releasing the last receiver unsubscribes it, so the count falls to zero and sends are
    // dropped again.
    receiver.reset();
    EXPECT_EQ(channel->receiver_count(), 0u);
    EXPECT_FALSE(channel->send(added_at(3)));
}

TEST(RecordBroadcast, NewReceiverSeesOnlyLaterChangesEachHeldOnceForAll)
{
    auto channel = RecordBroadcast::create();
    auto early = channel->subscribe();
    channel->send(added_at(1));
    auto late = channel->subscribe();
    channel->send(added_at(2));
    EXPECT_EQ(time_of(early->try_receive()), 1);
    auto early_second = early->try_receive();
    auto late_first = late->try_receive();
    EXPECT_EQ(time_of(early_second), 2);
    // Pointer equality: both receivers get the same shared object, not copies.
    EXPECT_EQ(late_first.change, early_second.change) << "one copy of a change for every receiver";
    EXPECT_EQ(late->try_receive().status, BroadcastReceiver::Status::empty);
}

TEST(RecordBroadcast, ChangesEveryReceiverTookAreReleased)
{
    auto channel = RecordBroadcast::create();
    auto a = channel->subscribe();
    auto b = channel->subscribe();
    for (int k = 0; k < 10; ++k) {
        channel->send(added_at(k));
        a->try_receive();
        b->try_receive();
    }
    // After ten sends, each taken by both receivers, one change is still kept.
    EXPECT_EQ(channel->kept_count(), 1u) << "only the newest stays until the next send";
    channel->send(added_at(10));
    EXPECT_EQ(channel->kept_count(), 1u);
}

TEST(RecordBroadcast, AReceiverFurtherBehindThanTheRoomIsDroppedAloneForGood)
{
    struct Case {
        const char* what;
        std::size_t capacity;
        std::size_t room_records;
        std::size_t records_per_change;
        int sends_until_dropped; // the first send after which the slow receiver is dropped
    };
    // With capacity 64 the slow receiver, which never reads, is dropped on send 65. With room for
    // 10 records and 3 records per change it is dropped on send 3. The fast receiver reads after
    // every send and is never dropped.
    for (const Case& c : {Case{"more changes than the capacity", 64, 100'000, 1, 65},
                          Case{"more records than the room", 64, 10, 3, 3}}) {
        SCOPED_TRACE(c.what);
        auto channel = RecordBroadcast::create(c.capacity, c.room_records);
        auto slow = channel->subscribe();
        auto fast = channel->subscribe();
        for (int k = 0; k < 100; ++k) {
            channel->send(added_at(k, c.records_per_change));
            auto got = fast->try_receive();
            ASSERT_EQ(got.status, BroadcastReceiver::Status::change);
            EXPECT_EQ(time_of(got), k);
            // dropped() turns true at that send and stays true, while the kept count never exceeds
            // the capacity.
            EXPECT_EQ(slow->dropped(), k + 1 >= c.sends_until_dropped) << "after send " << k + 1;
            EXPECT_LE(channel->kept_count(), c.capacity);
        }
        EXPECT_EQ(slow->try_receive().status, BroadcastReceiver::Status::dropped);
        channel->send(added_at(100));
        EXPECT_EQ(slow->try_receive().status, BroadcastReceiver::Status::dropped) << "nothing comes after a drop";
        // Once the slow receiver is dropped, only the newest change is held.
        EXPECT_EQ(channel->kept_count(), 1u) << "a dropped receiver holds nothing";
        EXPECT_EQ(time_of(fast->try_receive()), 100);
    }
}

TEST(RecordBroadcast, TheNewestChangeIsKeptWhateverItsSize)
{
    // The room is 10 records, yet a single 50-record change is kept and delivered whole, and the
    // receiver is not dropped.
    auto channel = RecordBroadcast::create(64, 10);
    auto receiver = channel->subscribe();
    channel->send(added_at(1, 50));
    EXPECT_FALSE(receiver->dropped());
    auto got = receiver->try_receive();
    ASSERT_EQ(got.status, BroadcastReceiver::Status::change);
    EXPECT_EQ(got.change->change.added.size(), 50u);
}

TEST(RecordBroadcast, SendWakesEveryReceiver)
{
    auto channel = RecordBroadcast::create();
    auto a = channel->subscribe();
    auto b = channel->subscribe();
    int woken = 0;
    a->set_waker([&]() { ++woken; });
    b->set_waker([&]() { ++woken; });
    channel->send(added_at(5));
    EXPECT_EQ(woken, 2);
}

} // namespace
