// The record list's changes. Snapshots share the list's storage: a change that would move or overwrite a
// record a snapshot shows works on a copy, which keeps room for the records that passes add later; records
// that come after all the others are written past the end, where no snapshot looks, and copy nothing.
#include "state/record_list.hpp"

#include "model/huge_pages.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <utility>

namespace veloxa::state {

namespace {

// Room a new list keeps for the records added after it, beyond the records it holds.
constexpr std::size_t copy_room_divisor = 4;
constexpr std::size_t copy_room_min = 64;

bool earlier(const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; }

// For each place of `records` in time order (records of equal time in their order), the position of the
// record that comes there. Each record's time and position are sorted as one number of 8 bytes where the
// times' range leaves room beside it for the position (any history of this side of the year 2500 does), a
// stable sort of the positions by their records' times otherwise.
std::vector<std::uint64_t> time_order(const RecordList::List& records)
{
    assert(!records.empty());
    std::vector<std::uint64_t> order(records.size());
    const auto [earliest, latest] = std::minmax_element(records.begin(), records.end(), earlier);
    const auto time_range = static_cast<std::uint64_t>(latest->t) - static_cast<std::uint64_t>(earliest->t);
    const auto position_bits = static_cast<unsigned>(std::bit_width(records.size() - 1));
    if (std::bit_width(time_range) + position_bits <= 64) {
        const auto since_earliest = [&](const model::UsageRecord& record) {
            return static_cast<std::uint64_t>(record.t) - static_cast<std::uint64_t>(earliest->t);
        };
        for (std::size_t k = 0; k < records.size(); ++k)
            order[k] = since_earliest(records[k]) << position_bits | k;
        std::sort(order.begin(), order.end());
        const std::uint64_t position_mask = (std::uint64_t{1} << position_bits) - 1;
        for (std::uint64_t& position : order)
            position &= position_mask;
        return order;
    }
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return records[a].t < records[b].t; });
    return order;
}

} // namespace

void sort_by_time(RecordList::List& records, std::span<std::uint32_t> beside)
{
    assert(beside.empty() || beside.size() == records.size());
    if (std::is_sorted(records.begin(), records.end(), earlier))
        return;
    std::vector<std::uint64_t> order = time_order(records);
    // Place k takes the record at order[k]; a place filled points at itself.
    for (std::size_t start = 0; start < records.size(); ++start) {
        if (order[start] == start)
            continue;
        model::UsageRecord first = std::move(records[start]);
        const std::uint32_t first_beside = beside.empty() ? 0 : beside[start];
        std::size_t place = start;
        for (std::size_t from = order[place]; from != start; from = order[place]) {
            records[place] = std::move(records[from]);
            if (!beside.empty())
                beside[place] = beside[from];
            order[place] = place;
            place = from;
        }
        records[place] = std::move(first);
        if (!beside.empty())
            beside[place] = first_beside;
        order[place] = place;
    }
}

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
