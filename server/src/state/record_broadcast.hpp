#pragma once

#include "model/usage_record.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veloxa::state {

// The records the store accepted in one ingest pass, in insertion order.
using RecordBatch = std::vector<model::UsageRecord>;

// One change of the in-memory record list as the event-stream clients learn it. A client that applies every
// change in order to the list it fetched keeps it equal to the server's.
struct RecordChange {
    RecordBatch added;                        // accepted by the store, in insertion order
    std::vector<model::UsageRecord> replaced; // left the list: a record of `added` is their grown form
    std::optional<std::int64_t> dropped_before; // every record older than this (ms) left the list
    bool reload = false;                      // the list changed otherwise (custom sources): fetch it again

    static RecordChange reload_all();
};

// A change as the channel holds it: one copy for every receiver, with room for its wire text, which the
// first client that sends it writes once (`wire_text`) for all.
struct SentChange {
    explicit SentChange(RecordChange sent) : change(std::move(sent)) {}

    const RecordChange change;
    std::once_flag wire_written;
    std::shared_ptr<const std::string> wire_text;
};

class RecordBroadcast;

// One subscriber's read position in the broadcast. It starts at the end of what was sent before it was made,
// so it sees only later changes. Dropping it unsubscribes.
class BroadcastReceiver {
public:
    enum class Status {
        change,  // `change` holds the next change
        empty,   // nothing new yet
        dropped, // it fell further behind than the channel holds: nothing more comes, ever
    };
    struct Result {
        Status status = Status::empty;
        std::shared_ptr<SentChange> change;
    };

    ~BroadcastReceiver();
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    // Never waits.
    Result try_receive();

    // Whether it was dropped for falling behind.
    bool dropped() const;

    // `wake` is called, from the sending thread and outside every lock, after each change sent (also the one
    // that dropped this receiver).
    void set_waker(std::function<void()> wake);

private:
    friend class RecordBroadcast;
    explicit BroadcastReceiver(std::shared_ptr<RecordBroadcast> channel, std::uint64_t next);

    std::shared_ptr<RecordBroadcast> channel_;
    // Guarded by the channel's mutex.
    std::uint64_t next_; // sequence number of the next change to hand out
    bool dropped_ = false;
    std::mutex waker_mutex_;
    std::function<void()> wake_;
};

// A broadcast channel of record-list changes. Sending never waits for a receiver. The channel keeps each
// change until every receiver has taken it, but never more than `capacity` changes or, beyond the newest
// change, `room_records` records: a receiver that falls further behind is dropped (its client reconnects and
// fetches the list again), so a client that does not read holds no more than its place in the channel.
class RecordBroadcast : public std::enable_shared_from_this<RecordBroadcast> {
public:
    static constexpr std::size_t default_capacity = 64;
    static constexpr std::size_t default_room_records = 100'000;

    static std::shared_ptr<RecordBroadcast> create(std::size_t capacity = default_capacity,
                                                   std::size_t room_records = default_room_records);

    // Sends `change` to every receiver. With no receiver the change is dropped and false comes back.
    bool send(RecordChange change);

    std::shared_ptr<BroadcastReceiver> subscribe();

    std::size_t receiver_count() const;
    // Changes held for receivers that have not taken them yet.
    std::size_t kept_count() const;

private:
    friend class BroadcastReceiver;
    RecordBroadcast(std::size_t capacity, std::size_t room_records);
    BroadcastReceiver::Result receive(BroadcastReceiver& receiver);
    void unsubscribe(const BroadcastReceiver* receiver);
    static std::size_t weight_of(const RecordChange& change);

    const std::size_t capacity_;
    const std::size_t room_records_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<SentChange>> kept_; // oldest first
    std::size_t kept_records_ = 0;                 // the weight of `kept_`
    std::uint64_t next_sequence_ = 0;              // sequence number of the next change sent
    std::vector<std::weak_ptr<BroadcastReceiver>> receivers_;
    std::vector<const BroadcastReceiver*> receiver_ids_;
};

} // namespace veloxa::state
