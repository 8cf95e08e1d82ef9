#pragma once

// The records that passes read while the store refused them. A refused pass takes back what its readers
// learned, so the next pass reads the same bytes again and stores them once the store takes them; meanwhile
// its records are shown: they go into the record list and to the stream at once, so the live figures keep
// counting. They are shown by the store's own rules: a record the list holds is not shown again, and a
// Claude Code response whose record grew replaces the record that counted it so far, shown or stored (the
// stored one is then hidden). Once a pass is stored, the store decides: a shown record stays in the list when
// the store holds it (it is not added or sent again) and leaves it otherwise, and a hidden record comes back
// when the store still holds it. At most `most_unstored_records` are shown; the others wait for the store
// unseen. The shown records are `AppState::unstored`, used by passes only (under the pass mutex).
#include "ingest/transcript_reader.hpp"
#include "model/usage_record.hpp"
#include "state/app_state.hpp"
#include "state/record_broadcast.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace veloxa::state {

inline constexpr std::size_t most_unstored_records = 200000;

// A record that a pass read, as read, and the packed key of the Claude Code response it counts (empty for
// none; valid as long as the pass's scan).
struct ReadRecord {
    model::UsageRecord record;
    std::string_view packed_response_key;
};

// How the records of a pass are held against the list when they are shown.
enum class ShowRule {
    exact,  // a record equal to a listed one in every column is listed
    reread, // every transcript is read again: a record whose usage is listed is listed
};

// What a pass keeps of its records before the store takes them, to show them should it refuse the pass: the
// transcripts' and then OpenCode's records that `listed` (the list as the pass began, shown records
// included) does not hold, in reading order, no more than leave `most` shown. A pass after one the store took
// copies only when all of its records fit, and a re-read not at all: a first start over a large home, and a
// rescan, would copy or look up their records for nothing (a refused one shows them from the next pass on).
// Under the re-read rule, and for files read again from their start, records are held against the list by
// their usage, and those timed by their file are not shown (their time is not the listed one's).
std::vector<ReadRecord> copy_to_show(const UnstoredRecords& unstored, std::span<const model::UsageRecord> listed,
                                     const ingest::ScanOutput& scan, std::span<const model::UsageRecord> opencode,
                                     ShowRule rule, bool refused_before, std::size_t most = most_unstored_records);

// After a pass the store refused: the records of `read` that the list does not hold yet are shown (put into
// it, in their stored form), up to `most` shown records. A response read with larger figures than the record
// that counts it in the list (found among the shown ones by its key, or asked of the store) takes that
// record's place. The change that shows them, to be sent to the stream.
RecordChange show_unstored(AppState& state, std::span<const ReadRecord> read, ShowRule rule = ShowRule::exact,
                           std::size_t most = most_unstored_records);

// What the store's decision on the shown records changes in the list.
struct SettledRecords {
    std::vector<model::UsageRecord> unshown;  // shown records that the store does not hold: they leave the list
    std::vector<model::UsageRecord> restored; // hidden records that the store still holds: they come back
};

// After a pass the store took, before its records go into the list: the records of `added` that were shown
// leave it (the list holds them already), and so do the hidden records of `replaced` (the list lacks them
// already). Of the other shown and hidden records, the store tells which it holds. Nothing is shown
// afterwards.
SettledRecords settle_unstored(AppState& state, std::vector<model::UsageRecord>& added,
                               std::vector<model::UsageRecord>& replaced);

// The log line of the first pass of a run that the store refused.
std::string refused_pass_line(std::size_t waiting, std::size_t shown, std::string_view error);

} // namespace veloxa::state
