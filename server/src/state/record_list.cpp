// The record list's changes. Snapshots share the list's storage: a change that would move or overwrite a
// record a snapshot shows works on a copy, which keeps room for the records that passes add later; records
// that come after all the others are written past the end, where no snapshot looks, and copy nothing.
#include "state/record_list.hpp"

#include "model/huge_pages.hpp"
#include "model/parallel.hpp"

#include <algorithm>
#include <array>
#include <barrier>
#include <bit>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace veloxa::state {

namespace {

// Room a new list keeps for the records added after it, beyond the records it holds.
constexpr std::size_t copy_room_divisor = 4;
constexpr std::size_t copy_room_min = 64;

bool earlier(const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; }

// The radix sort's digits: 2^11 counts of 8 bytes each stay in the fastest cache.
constexpr unsigned radix_digit_bits = 11;
constexpr std::size_t radix_digit_values = std::size_t{1} << radix_digit_bits;
constexpr std::uint64_t radix_digit_mask = radix_digit_values - 1;
using DigitCounts = std::array<std::size_t, radix_digit_values>;
// A time order of this many records or more is worked out by up to this many threads, each taking a slice of
// the records and, at each digit, of the numbers sorted.
constexpr std::size_t fewest_to_share = 65536;
constexpr unsigned most_sharing_threads = 4;
// How many places ahead the records and places that a move will touch are asked from memory.
constexpr std::size_t moves_ahead = 16;
// How many places the moves fill between telling how many are filled.
constexpr std::size_t places_told_together = 512;

unsigned slices_for(std::size_t count)
{
    if (count < fewest_to_share)
        return 1;
    return model::thread_count(most_sharing_threads);
}

// `count` numbers in fresh memory, which is faulted in 2 MiB at a time where the system allows it, by the
// threads that first write them.
TimeOrder numbers_on_huge_pages(std::size_t count)
{
    TimeOrder numbers;
    numbers.reserve(count);
    model::advise_huge_pages(numbers.data(), count * sizeof(std::uint64_t));
    numbers.resize(count);
    return numbers;
}

// The earliest and latest time of the records (not empty), each slice's found side by side.
std::pair<std::int64_t, std::int64_t> time_range(const RecordList::List& records, unsigned slices)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges(slices);
    model::in_slices(slices, records.size(), [&](unsigned slice, std::size_t from, std::size_t to) {
        const auto [earliest, latest] =
            std::minmax_element(records.begin() + static_cast<std::ptrdiff_t>(from),
                                records.begin() + static_cast<std::ptrdiff_t>(to), earlier);
        ranges[slice] = {earliest->t, latest->t};
    });
    std::pair<std::int64_t, std::int64_t> range = ranges.front();
    for (const auto& [earliest, latest] : ranges) {
        range.first = std::min(range.first, earliest);
        range.second = std::max(range.second, latest);
    }
    return range;
}

// Sorts each record's time since `earliest` above its position, as numbers below 2^`bits`, into `order`, a
// digit at a time from the lowest (each digit's pass keeps the order of the one before), through `spare`;
// both have the records' size. Each of `slices` threads makes the numbers of its slice of the records and
// counts all their digits, which tells which digits all numbers share: those are skipped. At each other digit,
// every thread counts the digit's values in its slice of the numbers as they lie now, then moves them to
// their places, which follow those of lower values and those of the same value in the slices before. The
// positions are then taken out of the numbers.
void radix_sort_times(const RecordList::List& records, std::int64_t earliest, unsigned position_bits,
                      unsigned bits, TimeOrder& order, TimeOrder& spare, unsigned slices)
{
    const std::size_t count = records.size();
    const unsigned digits = (bits + radix_digit_bits - 1) / radix_digit_bits;
    std::vector<std::vector<DigitCounts>> counts(slices, std::vector<DigitCounts>(digits));
    std::barrier all_slices(slices);
    bool sorted_into_spare = false; // written by the first slice, which runs on this thread
    model::in_slices(slices, count, [&](unsigned slice, std::size_t from, std::size_t to) {
        std::vector<DigitCounts>& mine = counts[slice];
        std::uint64_t* numbers = order.data();
        std::uint64_t* into = spare.data();
        for (std::size_t k = from; k < to; ++k) {
            const std::uint64_t since_earliest =
                static_cast<std::uint64_t>(records[k].t) - static_cast<std::uint64_t>(earliest);
            const std::uint64_t number = since_earliest << position_bits | k;
            numbers[k] = number;
            for (unsigned digit = 0; digit < digits; ++digit)
                ++mine[digit][(number >> (digit * radix_digit_bits)) & radix_digit_mask];
        }
        all_slices.arrive_and_wait();
        // Every thread finds the same digits to skip, before any count changes.
        std::vector<bool> moves(digits, true);
        for (unsigned digit = 0; digit < digits; ++digit) {
            for (std::size_t value = 0; value < radix_digit_values && moves[digit]; ++value) {
                std::size_t all = 0;
                for (unsigned other = 0; other < slices; ++other)
                    all += counts[other][digit][value];
                moves[digit] = all != count;
            }
        }
        bool moved = false;
        for (unsigned digit = 0; digit < digits; ++digit) {
            if (!moves[digit])
                continue;
            const unsigned shift = digit * radix_digit_bits;
            // Once numbers have moved, the slice holds others than those counted first.
            if (moved) {
                mine[digit].fill(0);
                for (std::size_t k = from; k < to; ++k)
                    ++mine[digit][(numbers[k] >> shift) & radix_digit_mask];
                all_slices.arrive_and_wait();
            }
            DigitCounts next;
            for (std::size_t value = 0, at = 0; value < radix_digit_values; ++value) {
                for (unsigned other = 0; other < slices; ++other) {
                    if (other == slice)
                        next[value] = at;
                    at += counts[other][digit][value];
                }
            }
            for (std::size_t k = from; k < to; ++k) {
                const std::uint64_t number = numbers[k];
                into[next[(number >> shift) & radix_digit_mask]++] = number;
            }
            all_slices.arrive_and_wait();
            std::swap(numbers, into);
            moved = true;
        }
        const std::uint64_t position_mask = (std::uint64_t{1} << position_bits) - 1;
        for (std::size_t k = from; k < to; ++k)
            numbers[k] &= position_mask;
        if (slice == 0)
            sorted_into_spare = numbers == spare.data();
    });
    if (sorted_into_spare)
        order.swap(spare);
}

} // namespace

// Each record's time and position are sorted as one number of 8 bytes where the times' range leaves room
// beside it for the position (any history of this side of the year 2500 does), a stable sort of the positions
// by their records' times otherwise.
TimeOrder time_order(const RecordList::List& records)
{
    if (std::is_sorted(records.begin(), records.end(), earlier))
        return {};
    // Places and positions are kept in halves of 32 bits by `move_into_order`: a list of 4 billion records
    // would be 192 GiB.
    if (records.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many records to sort by time: " + std::to_string(records.size()));
    const unsigned slices = slices_for(records.size());
    TimeOrder order = numbers_on_huge_pages(records.size());
    const auto [earliest, latest] = time_range(records, slices);
    const auto span = static_cast<std::uint64_t>(latest) - static_cast<std::uint64_t>(earliest);
    const auto position_bits = static_cast<unsigned>(std::bit_width(records.size() - 1));
    const auto bits = static_cast<unsigned>(std::bit_width(span)) + position_bits;
    if (bits <= 64) {
        TimeOrder spare = numbers_on_huge_pages(records.size());
        radix_sort_times(records, earliest, position_bits, bits, order, spare, slices);
        return order;
    }
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return records[a].t < records[b].t; });
    return order;
}

// Place by place from the first: every place before k holds its record, so the one for place k lies at k or
// after it, and it changes places with the record there. Each entry of `order` keeps, for place k, where its
// record lies now (low half) and, for the record at k, the place it goes to (high half). Walked in place
// order, the records and entries each move touches are known moves ahead and asked from memory first, where
// following the order's cycles from record to record would wait for each.
void move_into_order(RecordList::List& records, std::span<std::uint32_t> beside, TimeOrder order,
                     std::atomic<std::size_t>* placed)
{
    assert(beside.empty() || beside.size() == records.size());
    const auto tell_placed = [placed](std::size_t count) {
        if (placed) {
            placed->store(count, std::memory_order_release);
            placed->notify_all();
        }
    };
    if (order.empty()) {
        tell_placed(records.size());
        return;
    }
    assert(order.size() == records.size());
    constexpr std::uint64_t low_half = 0xffffffffU;
    const std::size_t count = records.size();
    for (std::size_t place = 0; place < count; ++place) {
        if (place + moves_ahead < count)
            __builtin_prefetch(&order[order[place + moves_ahead] & low_half], 1);
        const std::uint64_t from = order[place] & low_half;
        order[from] = (order[from] & low_half) | static_cast<std::uint64_t>(place) << 32;
    }
    for (std::size_t place = 0; place < count; ++place) {
        if (place + moves_ahead < count) {
            const std::uint64_t ahead = order[place + moves_ahead];
            const std::size_t lies_at = ahead & low_half;
            __builtin_prefetch(&records[lies_at], 1);
            __builtin_prefetch(reinterpret_cast<const char*>(&records[lies_at]) + sizeof(model::UsageRecord) - 1, 1);
            __builtin_prefetch(&order[lies_at], 1);
            __builtin_prefetch(&order[ahead >> 32], 1);
            if (!beside.empty())
                __builtin_prefetch(&beside[lies_at], 1);
        }
        if (place % places_told_together == 0)
            tell_placed(place);
        const std::size_t lies_at = order[place] & low_half;
        if (lies_at == place)
            continue;
        // The record at `place` goes to `goes_to` (a later place), and from now on lies at `lies_at`.
        const std::size_t goes_to = order[place] >> 32;
        std::swap(records[place], records[lies_at]);
        if (!beside.empty())
            std::swap(beside[place], beside[lies_at]);
        order[goes_to] = (order[goes_to] & ~low_half) | lies_at;
        order[lies_at] = (order[lies_at] & low_half) | static_cast<std::uint64_t>(goes_to) << 32;
    }
    tell_placed(count);
}

bool holds_record(std::span<const model::UsageRecord> records, const model::UsageRecord& record)
{
    auto [first, last] = std::equal_range(records.begin(), records.end(), record, earlier);
    return std::find(first, last, record) != last;
}

void sort_by_time(RecordList::List& records, std::span<std::uint32_t> beside)
{
    move_into_order(records, beside, time_order(records));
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
