#pragma once

#include "ingest/transcript_reader.hpp"
#include "model/parallel.hpp"
#include "model/uninitialized_allocator.hpp"
#include "state/record_list.hpp"
#include "state/store/record_writer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace veloxa::state {

// How each transcript record of a pass came about, walked in record order. An origin's packed response key
// lies in the scan's own list, valid as long as the scan.
//
// A first start's records may go to the store in time order (`RecordWriter::takes_time_order`), which puts
// each row at the end of a run of both of the store's indexes instead of at a random place; they are not
// sent anywhere, and the record list takes them in time order anyway. Their time order is then worked out
// here, on other cores, while the pass goes on.
class RecordOrigins {
public:
    explicit RecordOrigins(const ingest::ScanOutput& scan) : scan_(scan) {}

    // Starts working out, on other cores, the scan's time order and where the response key of each of its
    // records lies, for a writer that may take them in time order: meanwhile the scan must not change. The
    // clamp warning that storing them gives is given meanwhile too (`warning`, which must outlive the work),
    // for the record that the pass's order names.
    void start_time_order(ClampWarning& warning);

    // Once `start_time_order` has its results, starts moving the scan's records into time order on another
    // core, from the first place on: a record may be taken once `wait_until_placed` says it is in place. From
    // then on `of` gives each record's response key by its new place, and nothing else (the exact rule asks
    // nothing else, and none of them is read again from its start).
    void start_moving_into_time_order(ingest::ScanOutput& scan);

    // Returns once the record at `record` lies in its place: at once when no records are being moved.
    void wait_until_placed(std::size_t record);

    // Waits for the work started on other cores, if any: the scan's records may then change (a failed pass
    // may give up before it takes the time order).
    void finish();

    bool time_order_started() const { return time_order_started_; }

    // Where the record at `record` came from; asked in ascending order.
    RecordOrigin of(std::size_t record);

private:
    void find_key_places();

    const ingest::ScanOutput& scan_;
    // One past where the packed key of the record at each place lies in the scan's response list, 0 for
    // none; only once the records are sorted by time.
    std::vector<std::uint32_t, model::UninitializedAllocator<std::uint32_t>> responses_by_place_;
    model::BackgroundCall<TimeOrder> order_;
    model::BackgroundCall<void> key_places_;
    model::BackgroundCall<void> moving_;
    // How many places from the first hold their records while they are moved, all of them otherwise.
    std::atomic<std::size_t> placed_{std::numeric_limits<std::size_t>::max()};
    bool time_order_started_ = false;
    bool by_place_ = false; // the records are taken in time order
    std::size_t response_ = 0;
    std::size_t file_timed_ = 0;
    std::size_t reread_ = 0;
};

} // namespace veloxa::state
