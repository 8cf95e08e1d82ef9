// Fan-out of accepted record batches to the event-stream clients. A ring of the newest batches with sequence
// numbers: each receiver reads at its own pace, and the ingest loop only appends and wakes, never waits.
#include "state/record_broadcast.hpp"

#include <algorithm>

namespace veloxa::state {

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<RecordBroadcast> channel, std::uint64_t next)
    : channel_(std::move(channel))
    , next_(next)
{
}

BroadcastReceiver::~BroadcastReceiver() { channel_->unsubscribe(this); }

BroadcastReceiver::Result BroadcastReceiver::try_receive() { return channel_->receive(*this); }

void BroadcastReceiver::set_waker(std::function<void()> wake)
{
    std::lock_guard lock(waker_mutex_);
    wake_ = std::move(wake);
}

RecordBroadcast::RecordBroadcast(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1))
{
}

std::shared_ptr<RecordBroadcast> RecordBroadcast::create(std::size_t capacity)
{
    return std::shared_ptr<RecordBroadcast>(new RecordBroadcast(capacity));
}

bool RecordBroadcast::send(RecordBatch batch)
{
    std::vector<std::shared_ptr<BroadcastReceiver>> to_wake;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : receivers_)
            if (auto receiver = weak.lock())
                to_wake.push_back(std::move(receiver));
        if (to_wake.empty())
            return false;
        kept_.push_back(std::make_shared<const RecordBatch>(std::move(batch)));
        ++next_sequence_;
        while (kept_.size() > capacity_)
            kept_.pop_front();
    }
    for (const auto& receiver : to_wake) {
        std::function<void()> wake;
        {
            std::lock_guard lock(receiver->waker_mutex_);
            wake = receiver->wake_;
        }
        if (wake)
            wake();
    }
    return true;
}

std::shared_ptr<BroadcastReceiver> RecordBroadcast::subscribe()
{
    std::lock_guard lock(mutex_);
    std::shared_ptr<BroadcastReceiver> receiver(new BroadcastReceiver(shared_from_this(), next_sequence_));
    receivers_.push_back(receiver);
    receiver_ids_.push_back(receiver.get());
    return receiver;
}

std::size_t RecordBroadcast::receiver_count() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(receivers_.begin(), receivers_.end(), [](const auto& weak) { return !weak.expired(); }));
}

BroadcastReceiver::Result RecordBroadcast::receive(BroadcastReceiver& receiver)
{
    std::lock_guard lock(mutex_);
    const std::uint64_t oldest = next_sequence_ - kept_.size();
    BroadcastReceiver::Result result;
    if (receiver.next_ < oldest) {
        result.status = BroadcastReceiver::Status::lagged;
        result.missed = oldest - receiver.next_;
        receiver.next_ = oldest;
        return result;
    }
    if (receiver.next_ >= next_sequence_)
        return result;
    result.status = BroadcastReceiver::Status::batch;
    result.batch = kept_[static_cast<std::size_t>(receiver.next_ - oldest)];
    ++receiver.next_;
    return result;
}

void RecordBroadcast::unsubscribe(const BroadcastReceiver* receiver)
{
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < receiver_ids_.size(); ++i) {
        if (receiver_ids_[i] == receiver) {
            receiver_ids_.erase(receiver_ids_.begin() + static_cast<std::ptrdiff_t>(i));
            receivers_.erase(receivers_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

} // namespace veloxa::state
