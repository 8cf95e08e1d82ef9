// Fan-out of the record list's changes to the event-stream clients. A queue of the changes not yet taken by
// every receiver, with sequence numbers: each receiver reads at its own pace, and the ingest loop only
// appends and wakes, never waits. Its room is bounded, so a client that stops reading is dropped rather than
// holding the changes that every other client has long sent.
#include "state/record_broadcast.hpp"

#include <algorithm>

namespace veloxa::state {

RecordChange RecordChange::reload_all()
{
    RecordChange change;
    change.reload = true;
    return change;
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<RecordBroadcast> channel, std::uint64_t next)
    : channel_(std::move(channel))
    , next_(next)
{
}

BroadcastReceiver::~BroadcastReceiver() { channel_->unsubscribe(this); }

BroadcastReceiver::Result BroadcastReceiver::try_receive() { return channel_->receive(*this); }

bool BroadcastReceiver::dropped() const
{
    std::lock_guard lock(channel_->mutex_);
    return dropped_;
}

void BroadcastReceiver::set_waker(std::function<void()> wake)
{
    std::lock_guard lock(waker_mutex_);
    wake_ = std::move(wake);
}

RecordBroadcast::RecordBroadcast(std::size_t capacity, std::size_t room_records)
    : capacity_(std::max<std::size_t>(capacity, 1))
    , room_records_(room_records)
{
}

std::shared_ptr<RecordBroadcast> RecordBroadcast::create(std::size_t capacity, std::size_t room_records)
{
    return std::shared_ptr<RecordBroadcast>(new RecordBroadcast(capacity, room_records));
}

std::size_t RecordBroadcast::weight_of(const RecordChange& change)
{
    return change.added.size() + change.replaced.size() + 1;
}

bool RecordBroadcast::send(RecordChange change)
{
    std::vector<std::shared_ptr<BroadcastReceiver>> to_wake;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : receivers_)
            if (auto receiver = weak.lock())
                to_wake.push_back(std::move(receiver));
        if (to_wake.empty())
            return false;
        kept_records_ += weight_of(change);
        kept_.push_back(std::make_shared<SentChange>(std::move(change)));
        ++next_sequence_;

        auto drop_oldest = [this]() {
            kept_records_ -= weight_of(kept_.front()->change);
            kept_.pop_front();
        };
        // 1. What every receiver has taken is not needed any more.
        std::uint64_t first_needed = next_sequence_ - 1;
        for (const auto& receiver : to_wake)
            if (!receiver->dropped_)
                first_needed = std::min(first_needed, receiver->next_);
        while (next_sequence_ - kept_.size() < first_needed)
            drop_oldest();
        // 2. The room: the newest change always fits; older ones go while there are too many.
        while (kept_.size() > capacity_ || (kept_.size() > 1 && kept_records_ > room_records_))
            drop_oldest();
        // 3. A receiver that has not taken what went is dropped.
        const std::uint64_t oldest = next_sequence_ - kept_.size();
        for (const auto& receiver : to_wake)
            if (receiver->next_ < oldest)
                receiver->dropped_ = true;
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

std::size_t RecordBroadcast::kept_count() const
{
    std::lock_guard lock(mutex_);
    return kept_.size();
}

BroadcastReceiver::Result RecordBroadcast::receive(BroadcastReceiver& receiver)
{
    std::lock_guard lock(mutex_);
    BroadcastReceiver::Result result;
    if (receiver.dropped_) {
        result.status = BroadcastReceiver::Status::dropped;
        return result;
    }
    if (receiver.next_ >= next_sequence_)
        return result;
    const std::uint64_t oldest = next_sequence_ - kept_.size();
    result.status = BroadcastReceiver::Status::change;
    result.change = kept_[static_cast<std::size_t>(receiver.next_ - oldest)];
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
