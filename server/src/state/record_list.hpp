#pragma once

#include "model/uninitialized_allocator.hpp"
#include "model/usage_record.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace veloxa::state {

// Reserves in the empty list `records` room for `count` records and for those that later passes add, so
// that a pass does not move them all to a larger list; backed by huge pages where the system has them.
void reserve_with_room(std::vector<model::UsageRecord>& records, std::size_t count);

// Sorts `records` by time, records of equal time in their order. `beside`, when given, holds one value for
// each record, which moves along with its record. What is sorted is each record's time and position, 8 bytes a
// record (`time_order`); the records are then moved to their places (`move_into_order`).
void sort_by_time(std::vector<model::UsageRecord>& records, std::span<std::uint32_t> beside = {});

// The time order of `records` (records of equal time in their order): entry k is the position of the record
// that comes k-th, none when they are in that order already. Only the records' times are read; a large list's
// work is shared among a few threads.
using TimeOrder = std::vector<std::uint64_t, model::UninitializedAllocator<std::uint64_t>>;
TimeOrder time_order(const std::vector<model::UsageRecord>& records);

// Moves `records`, and `beside` along with them when given, into `order`, the `time_order` of these records.
// The places are filled from the first: when `placed` is given, it tells how many places from the first hold
// their records (released, and notified, as they are filled), so that another thread may take those records
// while the rest are moved; the moves touch none of them again.
void move_into_order(std::vector<model::UsageRecord>& records, std::span<std::uint32_t> beside, TimeOrder order,
                     std::atomic<std::size_t>* placed = nullptr);

// Whether the time-sorted `records` hold one equal to `record` in every column.
bool holds_record(std::span<const model::UsageRecord> records, const model::UsageRecord& record);

// The records as they were when it was taken: they stay unchanged for as long as it is held.
class RecordSnapshot {
public:
    RecordSnapshot() = default;

    std::span<const model::UsageRecord> records() const noexcept { return records_; }
    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    auto begin() const noexcept { return records_.begin(); }
    auto end() const noexcept { return records_.end(); }
    const model::UsageRecord& operator[](std::size_t k) const noexcept { return records_[k]; }

    // The records [first, last) of this one, kept by the same hold.
    RecordSnapshot part(std::size_t first, std::size_t last) const
    {
        RecordSnapshot part = *this;
        part.records_ = records_.subspan(first, last - first);
        return part;
    }

    // Whether a snapshot is held here.
    explicit operator bool() const noexcept { return owner_ != nullptr; }
    void reset() noexcept { *this = {}; }

private:
    friend class RecordList;
    explicit RecordSnapshot(std::shared_ptr<const std::vector<model::UsageRecord>> owner)
        : owner_(std::move(owner))
        , records_(owner_->data(), owner_->size())
    {
    }

    std::shared_ptr<const std::vector<model::UsageRecord>> owner_;
    std::span<const model::UsageRecord> records_;
};

// The in-memory records, sorted by `t` ascending, records of equal time in the order they were added. It is
// guarded by AppState::records_mutex: every member below needs that mutex held.
//
// A reader that works on the records for long (the dashboard's array, the records query) takes a snapshot
// and lets go of the mutex: the snapshot never changes, so ingest is not held up meanwhile. A change edits
// the list in place, or a copy of it when a snapshot is still held somewhere. New records that all come
// after the last one are added in place even then, as long as the list has room for them: a snapshot shows
// only the records that were there when it was taken, and appending moves none of them.
class RecordList {
public:
    using List = std::vector<model::UsageRecord>;
    using Snapshot = RecordSnapshot;

    RecordList() = default;
    RecordList(List records)
        : list_(std::make_shared<List>(std::move(records)))
    {
    }

    // Replaces every record (start-up's load, tests).
    RecordList& operator=(List records)
    {
        list_ = std::make_shared<List>(std::move(records));
        return *this;
    }

    // The records as they are now; the reference is valid while the mutex is held.
    const List& list() const noexcept { return *list_; }
    std::size_t size() const noexcept { return list_->size(); }
    bool empty() const noexcept { return list_->empty(); }
    List::const_iterator begin() const noexcept { return list_->begin(); }
    List::const_iterator end() const noexcept { return list_->end(); }
    const model::UsageRecord& operator[](std::size_t k) const noexcept { return (*list_)[k]; }
    const model::UsageRecord& front() const noexcept { return list_->front(); }

    // The records as they are now, kept unchanged for as long as the holder keeps them.
    Snapshot snapshot() const { return Snapshot(list_); }

    // Merges `batch` in, in time order: its records follow those of the same time already there, and keep
    // their own order among themselves.
    void add(std::span<const model::UsageRecord> batch);
    // The same, moving the records of `batch`; an empty list without room for them takes `batch` over.
    void add(List&& batch);

    // The list to change in place.
    List& edit();

private:
    std::shared_ptr<List> list_ = std::make_shared<List>();
};

} // namespace veloxa::state
