#pragma once

#include "model/usage_record.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veloxa::state {

// The records the store accepted in one ingest pass, in insertion order.
using RecordBatch = std::vector<model::UsageRecord>;

class RecordBroadcast;

// One subscriber's read position in the broadcast. It starts at the end of what was sent before it was made,
// so it sees only later batches. Dropping it unsubscribes.
class BroadcastReceiver {
public:
    enum class Status {
        batch,  // `batch` holds the next batch
        empty,  // nothing new yet
        lagged, // batches were lost for this receiver (`missed` of them); it goes on with the oldest kept
    };
    struct Result {
        Status status = Status::empty;
        std::shared_ptr<const RecordBatch> batch;
        std::uint64_t missed = 0;
    };

    ~BroadcastReceiver();
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    // Never waits.
    Result try_receive();

    // `wake` is called, from the sending thread and outside every lock, after each batch sent.
    void set_waker(std::function<void()> wake);

private:
    friend class RecordBroadcast;
    explicit BroadcastReceiver(std::shared_ptr<RecordBroadcast> channel, std::uint64_t next);

    std::shared_ptr<RecordBroadcast> channel_;
    std::uint64_t next_; // sequence number of the next batch to hand out; guarded by the channel's mutex
    std::mutex waker_mutex_;
    std::function<void()> wake_;
};

// A broadcast channel of record batches with room for the last `capacity` batches. Sending never waits for a
// receiver: a receiver that falls more than `capacity` batches behind loses the oldest for itself only.
class RecordBroadcast : public std::enable_shared_from_this<RecordBroadcast> {
public:
    static constexpr std::size_t default_capacity = 64;

    static std::shared_ptr<RecordBroadcast> create(std::size_t capacity = default_capacity);

    // Sends `batch` to every receiver. With no receiver the batch is dropped and false comes back.
    bool send(RecordBatch batch);

    std::shared_ptr<BroadcastReceiver> subscribe();

    std::size_t receiver_count() const;

private:
    friend class BroadcastReceiver;
    explicit RecordBroadcast(std::size_t capacity);
    BroadcastReceiver::Result receive(BroadcastReceiver& receiver);
    void unsubscribe(const BroadcastReceiver* receiver);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<const RecordBatch>> kept_; // the newest batches, oldest first
    std::uint64_t next_sequence_ = 0;                     // sequence number of the next batch sent
    std::vector<std::weak_ptr<BroadcastReceiver>> receivers_;
    std::vector<const BroadcastReceiver*> receiver_ids_;
};

} // namespace veloxa::state
