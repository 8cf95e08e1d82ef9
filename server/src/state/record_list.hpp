#pragma once

#include "model/usage_record.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace veloxa::state {

// The in-memory records, sorted by `t` ascending, records of equal time in the order they were added. It is
// guarded by AppState::records_mutex: every member below needs that mutex held.
//
// A reader that works on the records for long (the dashboard's array, the records query) takes a snapshot
// and lets go of the mutex: the snapshot never changes, so ingest is not held up meanwhile. A change edits
// the list in place, or a copy of it when a snapshot is still held somewhere.
class RecordList {
public:
    using List = std::vector<model::UsageRecord>;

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
    std::shared_ptr<const List> snapshot() const noexcept { return list_; }

    // The list to change in place.
    List& edit()
    {
        // A snapshot is made only under the mutex, so when none is held now none can appear while the
        // caller edits. The fence orders the last reads of a snapshot just dropped before the edits.
        if (list_.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return *list_;
        }
        auto copy = std::make_shared<List>();
        copy->reserve(list_->size() + list_->size() / 4 + 64); // room for the batch the caller adds
        copy->assign(list_->begin(), list_->end());
        list_ = std::move(copy);
        return *list_;
    }

private:
    std::shared_ptr<List> list_ = std::make_shared<List>();
};

} // namespace veloxa::state
