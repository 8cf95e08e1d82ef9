#pragma once

#include "model/shared_text.hpp"
#include "model/usage_record.hpp"
#include "state/record_list.hpp"
#include "state/same_usage.hpp"
#include "state/store.hpp"

#include <cstddef>
#include <memory>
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
    std::string_view response_key; // Claude Code: the response's message and request ids; empty otherwise
    bool file_timed = false;       // its time is the file's modification time, not one of its own
    bool reread = false;           // its file was read again from its start: stored under the re-read rule
};

// Stores the records of one pass one at a time, inside the caller's transaction, so that each usage counts
// once:
// - an exact duplicate of a stored row is refused (the store's own rule);
// - a Claude Code response that the store already counts (by its key, table `response_keys`) is stored
//   again only when it shows more, and then its new record replaces the stored one;
// - in a re-read (of every transcript, or of the record's own file), a record whose usage the store holds
//   is skipped even when its model or project differs, and for a file-timed record even when its time
//   differs.
// A failed store leaves the transaction for the caller to roll back; `rewind` then forgets what the
// rolled-back statements added.
class RecordWriter {
public:
    explicit RecordWriter(StoreRule rule) : rule_(rule) {}

    // A re-read first looks for each record's usage among `held` (the in-memory list, sorted by time: every
    // record in it is stored), and asks the store only about what is not found there.
    void look_first_in(RecordSnapshot held) { held_ = std::move(held); }

    // Stores `record` with its counts clamped; false when the store failed.
    bool store(StoreSession& session, const model::UsageRecord& record, const RecordOrigin& origin = {});

    // The records stored, in their stored form, in order.
    const std::vector<model::UsageRecord>& added() const { return added_; }
    // The stored records that larger figures of the same response replaced, as they were stored.
    const std::vector<model::UsageRecord>& replaced() const { return replaced_; }

    struct Mark {
        std::size_t added = 0;
        std::size_t replaced = 0;
    };
    // Where the lists stand now (take it at a commit), and the way back to it (after a rollback).
    Mark mark() const { return {added_.size(), replaced_.size()}; }
    void rewind(Mark mark);

private:
    bool store_response(StoreSession& session, model::UsageRecord stored, std::string_view key, bool reread);
    // Whether the store holds this usage as the re-read rule sees it; nothing when the lookup failed.
    std::optional<bool> holds_same_usage(StoreSession& session, const model::UsageRecord& stored,
                                         const RecordOrigin& origin);

    bool held_in_memory(const model::UsageRecord& stored) const;

    StoreRule rule_;
    RecordSnapshot held_;
    TimelessUsage timeless_;
    model::RecentTexts recent_;
    std::vector<model::UsageRecord> added_;
    std::vector<model::UsageRecord> replaced_;
};

} // namespace veloxa::state
