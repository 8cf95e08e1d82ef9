// The record list's changes. Snapshots share the list's storage: a change that would move or overwrite a
// record a snapshot shows works on a copy, which keeps room for the records that passes add later; records
// that come after all the others are written past the end, where no snapshot looks, and copy nothing.
#include "state/record_list.hpp"

#include "model/huge_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace veloxa::state {

namespace {

// Room a new list keeps for the records added after it, beyond the records it holds.
constexpr std::size_t copy_room_divisor = 4;
constexpr std::size_t copy_room_min = 64;

bool earlier(const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; }

// Sorts `records` by time, records of equal time in their order. What is sorted is each record's time and
// position, a quarter of the records' bytes (a stable sort of the records themselves takes room for half of
// them); the records are then moved to their places along the cycles of that order.
void sort_by_time(RecordList::List& records)
{
    if (std::is_sorted(records.begin(), records.end(), earlier))
        return;
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(records.size());
    for (std::size_t k = 0; k < records.size(); ++k)
        order.emplace_back(records[k].t, k);
    std::sort(order.begin(), order.end());
    // Place k takes the record at order[k].second; a place filled points at itself.
    for (std::size_t start = 0; start < records.size(); ++start) {
        if (order[start].second == start)
            continue;
        model::UsageRecord first = std::move(records[start]);
        std::size_t place = start;
        for (std::size_t from = order[place].second; from != start; from = order[place].second) {
            records[place] = std::move(records[from]);
            order[place].second = place;
            place = from;
        }
        records[place] = std::move(first);
        order[place].second = place;
    }
}

} // namespace

void reserve_with_room(std::vector<model::UsageRecord>& records, std::size_t count)
{
    records.reserve(count + count / copy_room_divisor + copy_room_min);
    model::advise_huge_pages(records.data(), records.capacity() * sizeof(model::UsageRecord));
}

void RecordList::add(std::span<const model::UsageRecord> batch)
{
    if (!batch.empty())
        add(List(batch.begin(), batch.end()));
}

void RecordList::add(List&& batch)
{
    if (batch.empty())
        return;
    List sorted = std::move(batch);
    sort_by_time(sorted);
    // A snapshot of the empty list shows nothing of the new one.
    if (list_->empty() && list_->capacity() < sorted.size()) {
        list_ = std::make_shared<List>(std::move(sorted));
        return;
    }
    const bool after_all = list_->empty() || sorted.front().t >= list_->back().t;
    const bool fits = list_->capacity() - list_->size() >= sorted.size();
    List& records = after_all && fits ? *list_ : edit();
    const auto old_size = static_cast<std::ptrdiff_t>(records.size());
    records.insert(records.end(), std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
    if (!after_all)
        std::inplace_merge(records.begin(), records.begin() + old_size, records.end(), earlier);
}

RecordList::List& RecordList::edit()
{
    // A snapshot is made only under the mutex, so when none is held now none can appear while the caller
    // edits. The fence orders the last reads of a snapshot just dropped before the edits.
    if (list_.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return *list_;
    }
    auto copy = std::make_shared<List>();
    reserve_with_room(*copy, list_->size());
    copy->assign(list_->begin(), list_->end());
    list_ = std::move(copy);
    return *list_;
}

} // namespace veloxa::state
