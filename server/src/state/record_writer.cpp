// Storing what one ingest pass read so that every usage counts once: the store refuses exact duplicates,
// Claude Code responses are counted by their key across passes and restarts, and a re-read of every
// transcript skips the usage that the store already holds. A first pass stores a whole history at once, so
// the store is asked only what it can answer: a store that holds no response key yet is not asked about
// each response, and the keys are written together, in key order, before the commit.
#include "state/record_writer.hpp"

#include "ingest/response_keys.hpp"

#include <algorithm>
#include <cassert>

namespace veloxa::state {

void RecordWriter::add(model::UsageRecord&& stored)
{
    if (!kept_in_) {
        added_.push_back(std::move(stored));
        return;
    }
    assert(kept_ < kept_in_->size());
    (*kept_in_)[kept_++] = std::move(stored);
}

std::vector<model::UsageRecord> RecordWriter::take_added()
{
    if (!kept_in_)
        return std::move(added_);
    kept_in_->resize(kept_);
    return std::move(*kept_in_);
}

void RecordWriter::rewind(Mark mark)
{
    added_.resize(std::min(added_.size(), mark.added));
    kept_ = std::min(kept_, mark.added);
    replaced_.resize(std::min(replaced_.size(), mark.replaced));
    unwritten_keys_.clear();
}

void RecordWriter::reserve(std::size_t records, std::size_t responses)
{
    if (!kept_in_)
        added_.reserve(records);
    unwritten_keys_.reserve(responses);
}

bool RecordWriter::write_response_keys(StoreSession& session)
{
    if (unwritten_keys_.empty())
        return true;
    store_has_keys_ = true;
    // The packed forms of the usual keys sort nearly as their texts do, which is the table's order.
    std::sort(unwritten_keys_.begin(), unwritten_keys_.end(),
              [](const UnwrittenKey& a, const UnwrittenKey& b) { return a.packed_key < b.packed_key; });
    assert(std::adjacent_find(unwritten_keys_.begin(), unwritten_keys_.end(),
                              [](const UnwrittenKey& a, const UnwrittenKey& b) {
                                  return a.packed_key == b.packed_key;
                              }) == unwritten_keys_.end());
    for (const UnwrittenKey& unwritten : unwritten_keys_) {
        ingest::unpack_key(unwritten.packed_key, key_text_);
        if (!remember_response(session, key_text_, unwritten.row).ok())
            return false;
    }
    unwritten_keys_.clear();
    return true;
}

ResponseLookup RecordWriter::counted_response(StoreSession& session, std::string_view packed_key)
{
    if (!store_has_keys_) {
        std::optional<bool> any = holds_response_keys(session);
        if (!any)
            return {std::nullopt, true};
        store_has_keys_ = *any;
    }
    if (!*store_has_keys_)
        return {};
    ingest::unpack_key(packed_key, key_text_);
    return stored_response(session, key_text_, recent_);
}

std::optional<bool> RecordWriter::holds_same_usage(StoreSession& session, const model::UsageRecord& stored,
                                                   const RecordOrigin& origin)
{
    if (origin.file_timed)
        return timeless_.holds(session, stored);
    RowLookup same = stored_same_usage(session, stored);
    if (same.failed)
        return std::nullopt;
    return same.id.has_value();
}

bool RecordWriter::held_in_memory(const model::UsageRecord& stored) const
{
    if (!held_)
        return false;
    auto earlier = [](const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; };
    auto [from, to] = std::equal_range(held_.begin(), held_.end(), stored, earlier);
    return std::any_of(from, to, [&](const model::UsageRecord& held) {
        return held.agent == stored.agent && held.session == stored.session && held.input == stored.input &&
               held.output == stored.output && held.cached == stored.cached;
    });
}

bool RecordWriter::store(StoreSession& session, const model::UsageRecord& record, const RecordOrigin& origin)
{
    return store_stored(session, record, origin);
}

bool RecordWriter::store(StoreSession& session, model::UsageRecord&& record, const RecordOrigin& origin)
{
    return store_stored(session, std::move(record), origin);
}

bool RecordWriter::store_stored(StoreSession& session, model::UsageRecord stored, const RecordOrigin& origin)
{
    clamp_token_counts(stored);
    make_texts_storable(stored);
    const bool reread = rule_ == StoreRule::reread || origin.reread;
    // Most of a re-read is usage held in memory: found there, the store is not asked. A response still is:
    // its row may lack its key.
    if (reread && origin.packed_response_key.empty() && held_in_memory(stored))
        return true;
    if (!origin.packed_response_key.empty())
        return store_response(session, std::move(stored), origin.packed_response_key, reread);
    if (reread) {
        std::optional<bool> held = holds_same_usage(session, stored, origin);
        if (!held)
            return false;
        if (*held)
            return true;
    }
    switch (insert_storable_record(session, stored)) {
    case InsertResult::added: add(std::move(stored)); return true;
    case InsertResult::duplicate: return true;
    case InsertResult::failed: return false;
    }
    return false;
}

bool RecordWriter::store_response(StoreSession& session, model::UsageRecord stored, std::string_view packed_key,
                                  bool reread)
{
    ResponseLookup held = counted_response(session, packed_key);
    if (held.failed)
        return false;
    if (held.stored) {
        // Counted already: a copy (a resumed session) or an earlier line gives nothing; more figures of the
        // same response take the place of the stored record.
        if (!model::shows_more_than(stored, held.stored->record))
            return true;
        if (!delete_record_row(session, held.stored->id).ok())
            return false;
        replaced_.push_back(std::move(held.stored->record));
    } else if (reread) {
        // Stored before its key was kept: the key now names that row.
        RowLookup same = stored_same_usage(session, stored);
        if (same.failed)
            return false;
        if (same.id) {
            unwritten_keys_.push_back({packed_key, *same.id});
            return true;
        }
    }
    std::int64_t row = 0;
    switch (insert_storable_record(session, stored)) {
    case InsertResult::added:
        row = sqlite3_last_insert_rowid(session.connection());
        add(std::move(stored));
        break;
    case InsertResult::duplicate: {
        RowLookup equal = stored_row(session, stored);
        if (equal.failed)
            return false;
        if (!equal.id)
            return true;
        row = *equal.id;
        break;
    }
    case InsertResult::failed: return false;
    }
    unwritten_keys_.push_back({packed_key, row});
    return true;
}

} // namespace veloxa::state
