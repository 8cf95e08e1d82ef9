// Where each record of a pass came from, for the record writer: its packed response key, whether its time is
// its file's and whether its file was read again from its start. For a first start, whose records may go to
// the store in time order, the order and the keys' places are worked out on other cores while the pass reads
// OpenCode's database and the store takes the reader state, and the records are moved into that order just
// ahead of the writer.
#include "state/pass/record_origins.hpp"

#include "model/parallel.hpp"

#include <algorithm>
#include <cassert>

namespace veloxa::state {
namespace {

// The key places of this many responses or more are found by this many threads.
constexpr std::size_t fewest_key_places_to_share = 65536;
constexpr unsigned key_place_threads = 2;

// Whether the ascending `positions` hold `record`; `cursor` moves past the positions before it.
bool listed(const std::vector<std::size_t>& positions, std::size_t& cursor, std::size_t record)
{
    while (cursor < positions.size() && positions[cursor] < record)
        ++cursor;
    return cursor < positions.size() && positions[cursor] == record;
}

} // namespace

void RecordOrigins::start_time_order(ClampWarning& warning)
{
    assert(scan_.reread.empty());
    time_order_started_ = true;
    order_ = model::BackgroundCall<TimeOrder>([&records = scan_.records]() { return time_order(records); });
    key_places_ = model::BackgroundCall<void>([this, &warning]() {
        find_key_places();
        warn_of_clamped_counts(scan_.records, warning);
    });
}

void RecordOrigins::start_moving_into_time_order(ingest::ScanOutput& scan)
{
    assert(&scan == &scan_ && order_.pending());
    key_places_.get();
    by_place_ = true;
    placed_.store(0, std::memory_order_relaxed);
    moving_ = model::BackgroundCall<void>([this, &records = scan.records, order = order_.get()]() mutable {
        move_into_order(records, responses_by_place_, std::move(order), &placed_);
    });
}

void RecordOrigins::wait_until_placed(std::size_t record)
{
    for (std::size_t placed = placed_.load(std::memory_order_acquire); placed <= record;
         placed = placed_.load(std::memory_order_acquire))
        placed_.wait(placed, std::memory_order_acquire);
}

void RecordOrigins::finish()
{
    order_.wait();
    key_places_.wait();
    if (moving_.pending())
        moving_.get();
}

RecordOrigin RecordOrigins::of(std::size_t record)
{
    RecordOrigin origin;
    if (by_place_) {
        if (const std::uint32_t key = responses_by_place_[record])
            origin.packed_response_key = scan_.responses.packed_key_at_place(key - 1);
        return origin;
    }
    while (response_ < scan_.responses.size() && scan_.responses.record(response_) < record)
        ++response_;
    if (response_ < scan_.responses.size() && scan_.responses.record(response_) == record)
        origin.packed_response_key = scan_.responses.packed_key(response_);
    origin.file_timed = listed(scan_.file_timed, file_timed_, record);
    origin.reread = listed(scan_.reread, reread_, record);
    return origin;
}

// Where the key of each record lies (`responses_by_place_`), a few threads each taking a share of the
// responses and of the records from the first of them to before the next share's first.
void RecordOrigins::find_key_places()
{
    const ingest::ResponseList& responses = scan_.responses;
    const std::size_t records = scan_.records.size();
    responses_by_place_.resize(records);
    const unsigned shares = responses.size() < fewest_key_places_to_share ? 1 : key_place_threads;
    model::in_slices(shares, responses.size(), [&](unsigned share, std::size_t first, std::size_t end) {
        const std::size_t from = share == 0 ? 0 : responses.record(first);
        const std::size_t to = end == responses.size() ? records : responses.record(end);
        std::fill(responses_by_place_.begin() + static_cast<std::ptrdiff_t>(from),
                  responses_by_place_.begin() + static_cast<std::ptrdiff_t>(to), 0);
        responses.for_each_key_place(first, end, [&](std::size_t record, ingest::ResponseList::KeyPlace key) {
            responses_by_place_[record] = key + 1;
        });
    });
}

} // namespace veloxa::state
