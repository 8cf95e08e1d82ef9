#include "state/record_broadcast.hpp"

#include <gtest/gtest.h>

using veloxa::state::BroadcastReceiver;
using veloxa::state::RecordBatch;
using veloxa::state::RecordBroadcast;

namespace {

RecordBatch batch_at(std::int64_t t)
{
    veloxa::model::UsageRecord record;
    record.t = t;
    return {record};
}

TEST(RecordBroadcast, WithoutReceiversBatchesAreDropped)
{
    auto channel = RecordBroadcast::create();
    EXPECT_FALSE(channel->send(batch_at(1)));
    auto receiver = channel->subscribe();
    EXPECT_EQ(receiver->try_receive().status, BroadcastReceiver::Status::empty);
    EXPECT_TRUE(channel->send(batch_at(2)));
    auto got = receiver->try_receive();
    ASSERT_EQ(got.status, BroadcastReceiver::Status::batch);
    EXPECT_EQ(got.batch->front().t, 2);
    receiver.reset();
    EXPECT_EQ(channel->receiver_count(), 0u);
    EXPECT_FALSE(channel->send(batch_at(3)));
}

TEST(RecordBroadcast, NewReceiverSeesOnlyLaterBatches)
{
    auto channel = RecordBroadcast::create();
    auto early = channel->subscribe();
    channel->send(batch_at(1));
    auto late = channel->subscribe();
    channel->send(batch_at(2));
    EXPECT_EQ(early->try_receive().batch->front().t, 1);
    EXPECT_EQ(early->try_receive().batch->front().t, 2);
    EXPECT_EQ(late->try_receive().batch->front().t, 2);
    EXPECT_EQ(late->try_receive().status, BroadcastReceiver::Status::empty);
}

TEST(RecordBroadcast, SlowReceiverLosesTheOldestForItselfOnly)
{
    auto channel = RecordBroadcast::create(64);
    auto slow = channel->subscribe();
    auto fast = channel->subscribe();
    for (int i = 0; i < 100; ++i) {
        channel->send(batch_at(i));
        auto got = fast->try_receive();
        ASSERT_EQ(got.status, BroadcastReceiver::Status::batch);
        EXPECT_EQ(got.batch->front().t, i);
    }
    auto lagged = slow->try_receive();
    EXPECT_EQ(lagged.status, BroadcastReceiver::Status::lagged);
    EXPECT_EQ(lagged.missed, 36u);
    for (int i = 36; i < 100; ++i)
        EXPECT_EQ(slow->try_receive().batch->front().t, i);
    EXPECT_EQ(slow->try_receive().status, BroadcastReceiver::Status::empty);
}

TEST(RecordBroadcast, SendWakesEveryReceiver)
{
    auto channel = RecordBroadcast::create();
    auto a = channel->subscribe();
    auto b = channel->subscribe();
    int woken = 0;
    a->set_waker([&]() { ++woken; });
    b->set_waker([&]() { ++woken; });
    channel->send(batch_at(5));
    EXPECT_EQ(woken, 2);
}

} // namespace
