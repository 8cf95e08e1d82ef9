#pragma once

#include "ingest/response_keys.hpp"
#include "model/shared_text.hpp"
#include "model/usage_record.hpp"
#include "state/record_list.hpp"
#include "state/store/same_usage.hpp"
#include "state/store/store.hpp"
#include "state/superseded_records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::state {

// How the records of a pass are held against what the store already has.
enum class StoreRule {
    exact,  // only an exact duplicate of a stored row is refused
    reread, // every transcript is read again from its start: usage the store holds is not stored again
};

// Where a record of a transcript came from, as far as counting it once needs.
struct RecordOrigin {
    // Claude Code: the response's key (message and request ids) packed as `ingest::append_packed_key` writes
    // it; empty otherwise.
    std::string_view packed_response_key;
    bool file_timed = false;       // its time is the file's modification time, not one of its own
    bool reread = false;           // its file was read again from its start: stored under the re-read rule
};

// Gives the store's one clamp warning (`clamp_token_counts`) for the first of `records` whose counts the
// writer clamps, if any: a pass whose records go to the store in time order names the record that it names
// when they are stored in the pass's order. The records are left as they are (the writer clamps each).
void warn_of_clamped_counts(std::span<const model::UsageRecord> records, ClampWarning& warning);

// Stores the records of one pass inside the caller's transaction, so that each usage counts once, exactly
// as if each record were stored alone in turn:
// - an exact duplicate of a stored row is refused (the store's own rule);
// - a Claude Code response that the store already counts (by its key, table `response_keys`) is stored
//   again only when it shows more, and then its new record replaces the stored one;
// - a Claude Code response is one message: a side line's response whose message the store counts under
//   another key adds nothing, and a main line's response replaces the side lines' records of its message;
// - in a re-read (of every transcript, or of the record's own file), a record whose usage the store holds
//   is skipped even when its model or project differs, and for a file-timed record even when its time
//   differs.
// A stored row that refuses a record by these rules is kept (`met`) when the list lacks it: another process
// stored it.
// The records go to the store `records_per_insert` to a statement: `store` holds a record back until a
// statement's worth is there, or until a question to the store must see it. One writer is given each
// response key at most once (a pass's reader merges the lines of a response into one record). Which row
// counts a response is written to `response_keys` by `flush`, which first writes the records still held
// back, then every key of the writer at once and in key order: one sweep over the key table in place of a
// random seek for each. The caller flushes before each commit; until then the packed keys given to `store`
// must stay valid. While the store holds no key at all, a response is not looked for there.
// A failed store leaves the transaction for the caller to roll back; `rewind` then forgets what the
// rolled-back statements added.
class RecordWriter {
public:
    explicit RecordWriter(StoreRule rule) : rule_(rule) {}

    // `held` is the in-memory list, sorted by time: every record in it counts as stored, but those of
    // `unstored` (shown while the store refused, sorted by time too). A re-read first looks for each
    // record's usage there, and asks the store only about what is not found; a stored row that refuses a
    // record and that `held` lacks is met (`met`).
    void look_first_in(RecordSnapshot held, std::span<const model::UsageRecord> unstored = {})
    {
        held_ = std::move(held);
        unstored_ = unstored;
    }

    // Whether a pass's records may be given to `store` in time order, records of one time in the pass's order,
    // and leave the rows and keys that the pass's own order leaves, with every row at the same place in time
    // order: under the exact rule, when no response of the pass can meet a key of the store (the pass has
    // none, or the store holds none). The store then refuses only exact duplicates, which share their time,
    // so of equal records the pass's first is stored either way, and each key names the row of its record.
    // None of the records may be one read again from its file's start (`RecordOrigin::reread`).
    bool takes_time_order(StoreSession& session, bool any_response);

    // Makes room for a pass of this many records, of which this many are responses.
    void reserve(std::size_t records, std::size_t responses);

    // Stores `record` with its counts clamped (perhaps held back, see above); the store's error when it failed.
    model::Result<> store(StoreSession& session, const model::UsageRecord& record, const RecordOrigin& origin = {});
    model::Result<> store(StoreSession& session, model::UsageRecord&& record, const RecordOrigin& origin = {});

    // Keeps the records stored from now on at the front of `records` instead of a list of the writer's own:
    // `records` is the list whose records are then moved into `store`, one after the other from its start.
    // Each accepted record takes the place of the first one not kept yet, which `store` is done with, so a
    // pass's records and the accepted ones never lie in memory side by side. `take_added` then gives up
    // `records` itself, cut to the accepted ones; `added()` is not used.
    void keep_in(std::vector<model::UsageRecord>& records) { kept_in_ = &records; }

    // Writes the records held back, then the response keys of the records stored since the last call (see
    // above); the store's error when it failed.
    model::Result<> flush(StoreSession& session);

    // The records stored, in their stored form, in order (once flushed).
    const std::vector<model::UsageRecord>& added() const { return added_; }
    // The stored records that larger figures of the same response replaced, as they were stored.
    const std::vector<model::UsageRecord>& replaced() const { return replaced_; }

    // The stored rows, as stored, that refused a record as its duplicate (an exact copy, a response that the
    // store counts with as much, a side line of a message it counts, usage a re-read finds) and that `held`
    // does not hold: rows another process stored, or rows stored before the list was last pruned. A row
    // later replaced in the pass may be among them.
    const std::vector<model::UsageRecord>& met() const { return met_; }

    struct Mark {
        std::size_t added = 0;
        std::size_t replaced = 0;
        std::size_t met = 0;
    };
    // Where the lists stand now (take it at a commit), and the way back to it (after a rollback, which also
    // takes back the keys not written yet).
    Mark mark() const { return {added_count(), replaced_.size(), met_.size()}; }
    void rewind(Mark mark);

    // Gives up the lists (the writer is done).
    std::vector<model::UsageRecord> take_added();
    std::vector<model::UsageRecord> take_replaced() { return std::move(replaced_); }
    std::vector<model::UsageRecord> take_met() { return std::move(met_); }

private:
    // Keeps `stored` (with its packed response key, or none) for the next statement, and runs it once it is
    // full.
    model::Result<> hold_back(StoreSession& session, model::UsageRecord stored, std::string_view packed_key);
    // Stores the records held back: a full statement's worth in one statement, fewer one at a time. The
    // refused ones leave the added records; each response's key goes with the row that counts it.
    model::Result<> write_held_back(StoreSession& session);
    // Which records of a full statement the store added, when it refused some: each is looked up.
    model::Result<> sort_out_refused(StoreSession& session, std::span<const model::UsageRecord> held,
                                     const RecordsInserted& inserted);
    model::Result<> store_record(StoreSession& session, model::UsageRecord stored, const RecordOrigin& origin);
    model::Result<> store_response(StoreSession& session, model::UsageRecord stored, std::string_view packed_key,
                                   bool reread);
    // The record the store counts for the response, asking the store only when it can hold one.
    model::Result<std::optional<StoredRecord>> counted_response(StoreSession& session, std::string_view packed_key);
    // For a response that the store does not count by its key (unpacked in `key_text_`): whether it counts
    // as to its message. A side line's does not when the store counts its message under any key; a main
    // line's does, and the side lines' records of its message are replaced.
    model::Result<bool> admit_message(StoreSession& session);
    // Whether `response_keys` may hold a key, asked of the store the first time only (a failed question is
    // asked again next time).
    model::Result<bool> store_has_keys(StoreSession& session);
    // Whether the store holds this usage as the re-read rule sees it.
    model::Result<bool> holds_same_usage(StoreSession& session, const model::UsageRecord& stored,
                                         const RecordOrigin& origin);

    bool held_in_memory(const model::UsageRecord& stored) const;
    // Notes `stored`, a stored row that refused a record, as met unless `held` holds it.
    void note_met(const model::UsageRecord& stored);
    // Notes the stored row `id` as met, unless `held` holds its usage.
    model::Result<> note_met_row(StoreSession& session, const model::UsageRecord& stored, std::int64_t id);
    // `make_texts_storable`, which validates each text only the first time the writer meets it lately.
    void make_storable(model::UsageRecord& stored);

    std::size_t added_count() const { return kept_in_ ? kept_ : added_.size(); }
    void add(model::UsageRecord&& stored);

    StoreRule rule_;
    RecordSnapshot held_;
    std::span<const model::UsageRecord> unstored_;
    TimelessUsage timeless_;
    model::RecentTexts recent_;
    // Texts met lately that are valid UTF-8, by their one copy's number (a slot holds its text, so no other
    // text takes that number meanwhile): most records repeat the model, session and project of those just
    // before them.
    static constexpr std::size_t storable_slots = 1024;
    std::array<model::SharedText, storable_slots> storable_;
    std::vector<model::UsageRecord> added_;
    std::vector<model::UsageRecord>* kept_in_ = nullptr; // where the accepted records go instead (`keep_in`)
    std::size_t kept_ = 0;                                // how many lie at its front
    std::vector<model::UsageRecord> replaced_;
    std::vector<model::UsageRecord> met_;
    // Whether `response_keys` may hold a key: asked once, at the first response; true once keys are written.
    std::optional<bool> store_has_keys_;
    // A response's packed key and the row that counts it, 16 bytes, for each key not written yet.
    using UnwrittenKey = ingest::PackedKeyAndNumber;
    std::vector<UnwrittenKey> unwritten_keys_;
    // The records held back are the last of the added records, one packed key (or none) each here.
    std::vector<std::string_view> held_back_keys_;
    // What storing each held-back record did: whether its row was added, and the row that holds it.
    struct HeldBackOutcome {
        bool added = false;
        std::optional<std::int64_t> row;
    };
    std::vector<HeldBackOutcome> outcomes_;
    std::string key_text_; // the text of the key last unpacked
};

} // namespace veloxa::state
