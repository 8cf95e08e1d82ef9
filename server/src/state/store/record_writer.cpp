// Storing what one ingest pass read so that every usage counts once: the store refuses exact duplicates,
// Claude Code responses are counted by their key across passes and restarts, and a re-read of every
// transcript skips the usage that the store already holds. A first pass stores a whole history at once, so
// the store is asked only what it can answer: a store that holds no response key yet is not asked about
// each response, and the keys are written together, in key order, before the commit.
#include "state/store/record_writer.hpp"

#include "ingest/response_keys.hpp"
#include "model/parallel.hpp"
#include "parsers/line_parsers.hpp"

#include <algorithm>
#include <cassert>

namespace veloxa::state {

void warn_of_clamped_counts(std::span<const model::UsageRecord> records, ClampWarning& warning)
{
    const auto clamped = std::find_if(records.begin(), records.end(), token_counts_clamped);
    if (clamped != records.end())
        warning.give(*clamped);
}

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
    met_.resize(std::min(met_.size(), mark.met));
    unwritten_keys_.clear();
    held_back_keys_.clear();
}

void RecordWriter::reserve(std::size_t records, std::size_t responses)
{
    if (!kept_in_)
        added_.reserve(records);
    unwritten_keys_.reserve(responses);
}

namespace {

// The texts of this many statements' keys are written out at a time: on another core, while SQLite writes
// the keys of the group before, whenever there is more than one group.
constexpr std::size_t keys_per_unpacked_group = 16 * responses_per_upsert;
// How many keys ahead of their unpacking the packed keys are asked from memory (sorted, they lie all over
// the pass's response list).
constexpr std::size_t keys_read_ahead = 16;

// The texts of some keys, one after the other, and each key's text with its row.
struct UnpackedKeys {
    std::string texts;
    std::vector<RememberedResponse> responses;
};

UnpackedKeys unpack_keys(std::span<const ingest::PackedKeyAndNumber> keys)
{
    UnpackedKeys unpacked;
    std::vector<std::size_t> ends;
    ends.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k + keys_read_ahead < keys.size())
            __builtin_prefetch(keys[k + keys_read_ahead].packed_key);
        ingest::append_unpacked_key(ingest::packed_key_at(keys[k].packed_key), unpacked.texts);
        ends.push_back(unpacked.texts.size());
    }
    unpacked.responses.reserve(keys.size());
    for (std::size_t k = 0, from = 0; k < keys.size(); from = ends[k], ++k)
        unpacked.responses.push_back({std::string_view(unpacked.texts).substr(from, ends[k] - from), keys[k].number});
    return unpacked;
}

} // namespace

model::Result<> RecordWriter::flush(StoreSession& session)
{
    VELOXA_TRY(write_held_back(session));
    if (unwritten_keys_.empty())
        return {};
    // A store that held no key before (a first start) holds none of these: they are only added.
    const bool keys_new = store_has_keys_ == false;
    store_has_keys_ = true;
    // The packed keys of one shape sort as their texts do, in the table's order: a pass's usual keys then go
    // in at the end of the tree, one after the other.
    ingest::sort_by_packed_key(unwritten_keys_);
    assert(std::adjacent_find(unwritten_keys_.begin(), unwritten_keys_.end(),
                              [](const UnwrittenKey& a, const UnwrittenKey& b) {
                                  return ingest::packed_key_at(a.packed_key) == ingest::packed_key_at(b.packed_key);
                              }) == unwritten_keys_.end());
    std::span<const UnwrittenKey> left = unwritten_keys_;
    auto next_group = [&left]() {
        const std::span<const UnwrittenKey> group = left.first(std::min(left.size(), keys_per_unpacked_group));
        left = left.subspan(group.size());
        return group;
    };
    // Each group is written while the next one is unpacked beside it.
    auto write_group = [&](const UnpackedKeys& unpacked) -> model::Result<> {
        std::span<const RememberedResponse> responses = unpacked.responses;
        for (; responses.size() >= responses_per_upsert; responses = responses.subspan(responses_per_upsert))
            VELOXA_TRY(keys_new ? remember_new_responses(session, responses.first(responses_per_upsert))
                                : remember_responses(session, responses.first(responses_per_upsert)));
        for (const RememberedResponse& response : responses)
            VELOXA_TRY(remember_response(session, response.key, response.id));
        return {};
    };
    UnpackedKeys group = unpack_keys(next_group());
    while (!left.empty()) {
        const std::span<const UnwrittenKey> next = next_group();
        UnpackedKeys after;
        model::Result<> written;
        model::run_side_by_side([&] { written = write_group(group); }, [&] { after = unpack_keys(next); });
        VELOXA_TRY(std::move(written));
        group = std::move(after);
    }
    VELOXA_TRY(write_group(group));
    unwritten_keys_.clear();
    return {};
}

model::Result<> RecordWriter::hold_back(StoreSession& session, model::UsageRecord stored,
                                        std::string_view packed_key)
{
    add(std::move(stored));
    held_back_keys_.push_back(packed_key);
    if (held_back_keys_.size() < records_per_insert)
        return {};
    return write_held_back(session);
}

model::Result<> RecordWriter::write_held_back(StoreSession& session)
{
    const std::size_t count = held_back_keys_.size();
    if (count == 0)
        return {};
    const std::size_t first = added_count() - count;
    model::UsageRecord* added = kept_in_ ? kept_in_->data() : added_.data();
    const std::span<const model::UsageRecord> held(added + first, count);
    outcomes_.clear();
    if (count == records_per_insert) {
        const RecordsInserted inserted = VELOXA_TRY(insert_storable_records(session, held));
        if (inserted.added == count) {
            // Nothing refused: the rows took the ids up to the last one, one after the other.
            const std::int64_t first_row = inserted.last_row - static_cast<std::int64_t>(count) + 1;
            for (std::size_t k = 0; k < count; ++k)
                outcomes_.push_back({true, first_row + static_cast<std::int64_t>(k)});
        } else {
            VELOXA_TRY(sort_out_refused(session, held, inserted));
        }
    } else {
        for (std::size_t k = 0; k < count; ++k) {
            if (VELOXA_TRY(insert_storable_record(session, held[k])) == Insertion::added) {
                outcomes_.push_back({true, last_added_row(session)});
            } else if (held_back_keys_[k].empty()) {
                // Only a response needs the row that holds it.
                note_met(held[k]);
                outcomes_.push_back({false, std::nullopt});
            } else {
                note_met(held[k]);
                outcomes_.push_back({false, VELOXA_TRY(stored_row(session, held[k]))});
            }
        }
    }
    std::size_t kept = first;
    for (std::size_t k = 0; k < count; ++k) {
        const HeldBackOutcome& outcome = outcomes_[k];
        if (outcome.row && !held_back_keys_[k].empty())
            unwritten_keys_.push_back({held_back_keys_[k].data(), *outcome.row});
        if (outcome.added) {
            if (kept != first + k)
                added[kept] = std::move(added[first + k]);
            ++kept;
        }
    }
    if (kept_in_)
        kept_ = kept;
    else
        added_.erase(added_.begin() + static_cast<std::ptrdiff_t>(kept), added_.end());
    held_back_keys_.clear();
    return {};
}

model::Result<> RecordWriter::sort_out_refused(StoreSession& session, std::span<const model::UsageRecord> held,
                                               const RecordsInserted& inserted)
{
    // The rows the statement added have ids above every row before it, ascending in list order (a refused
    // record may still use up an id); a refused record's equal row has an earlier id, that of a row stored
    // before or of an earlier record of the list. A record without one was refused for another reason.
    std::int64_t last_added = inserted.last_row_before;
    for (const model::UsageRecord& stored : held) {
        const std::optional<std::int64_t> equal = VELOXA_TRY(stored_row(session, stored));
        if (!equal) {
            // Stored alone, the record is refused again, now with the store's own reason for the failure.
            VELOXA_TRY(insert_storable_record(session, stored));
            return model::Error{0, "a refused record was stored alone"};
        }
        const bool added = *equal > last_added;
        if (added)
            last_added = *equal;
        else
            note_met(stored);
        outcomes_.push_back({added, equal});
    }
    return {};
}

bool RecordWriter::takes_time_order(StoreSession& session, bool any_response)
{
    if (rule_ != StoreRule::exact)
        return false;
    if (!any_response)
        return true;
    const model::Result<bool> has_keys = store_has_keys(session);
    return has_keys && !*has_keys;
}

model::Result<bool> RecordWriter::store_has_keys(StoreSession& session)
{
    if (!store_has_keys_)
        store_has_keys_ = VELOXA_TRY(holds_response_keys(session));
    return *store_has_keys_;
}

model::Result<std::optional<StoredRecord>> RecordWriter::counted_response(StoreSession& session,
                                                                          std::string_view packed_key)
{
    if (!VELOXA_TRY(store_has_keys(session)))
        return std::optional<StoredRecord>();
    ingest::unpack_key(packed_key, key_text_);
    return stored_response(session, key_text_, recent_);
}

model::Result<bool> RecordWriter::admit_message(StoreSession& session)
{
    if (!VELOXA_TRY(store_has_keys(session)))
        return true;
    // `key_text_` holds the response's key, unpacked by `counted_response`.
    const bool side = parsers::is_side_key(key_text_);
    std::vector<CountedResponse> counted =
        VELOXA_TRY(stored_message_responses(session, parsers::message_id_of_key(key_text_), recent_));
    if (side) {
        for (const CountedResponse& response : counted)
            note_met(response.stored.record);
        return counted.empty();
    }
    for (CountedResponse& response : counted) {
        if (!parsers::is_side_key(response.key))
            continue;
        VELOXA_TRY(write_held_back(session));
        VELOXA_TRY(delete_record_row(session, response.stored.id));
        replaced_.push_back(std::move(response.stored.record));
    }
    return true;
}

model::Result<bool> RecordWriter::holds_same_usage(StoreSession& session, const model::UsageRecord& stored,
                                                   const RecordOrigin& origin)
{
    // A file-timed record's usage is known without its row: that row, if the list lacks it, is not met.
    if (origin.file_timed)
        return timeless_.holds(session, stored);
    const std::optional<std::int64_t> same = VELOXA_TRY(stored_same_usage(session, stored));
    if (same)
        VELOXA_TRY(note_met_row(session, stored, *same));
    return same.has_value();
}

bool RecordWriter::held_in_memory(const model::UsageRecord& stored) const
{
    if (!held_)
        return false;
    auto earlier = [](const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; };
    auto [from, to] = std::equal_range(held_.begin(), held_.end(), stored, earlier);
    return std::any_of(from, to, [&](const model::UsageRecord& held) {
        return held.agent == stored.agent && held.session == stored.session && held.input == stored.input &&
               held.output == stored.output && held.cached == stored.cached && !holds_record(unstored_, held);
    });
}

void RecordWriter::note_met(const model::UsageRecord& stored)
{
    if (!held_ || !holds_record(held_.records(), stored))
        met_.push_back(stored);
}

model::Result<> RecordWriter::note_met_row(StoreSession& session, const model::UsageRecord& stored, std::int64_t id)
{
    if (held_in_memory(stored))
        return {};
    if (const std::optional<model::UsageRecord> row = VELOXA_TRY(stored_record_at(session, id, recent_)))
        note_met(*row);
    return {};
}

void RecordWriter::make_storable(model::UsageRecord& stored)
{
    for (model::SharedText* text : {&stored.model, &stored.session, &stored.project}) {
        model::SharedText& known = storable_[text->identity() % storable_slots];
        if (text->empty() || known == *text)
            continue;
        if (make_text_storable(*text))
            known = *text;
    }
}

model::Result<> RecordWriter::store(StoreSession& session, const model::UsageRecord& record, const RecordOrigin& origin)
{
    return store_record(session, record, origin);
}

model::Result<> RecordWriter::store(StoreSession& session, model::UsageRecord&& record, const RecordOrigin& origin)
{
    return store_record(session, std::move(record), origin);
}

model::Result<> RecordWriter::store_record(StoreSession& session, model::UsageRecord stored,
                                           const RecordOrigin& origin)
{
    clamp_token_counts(stored, session.clamp_warning());
    make_storable(stored);
    const bool reread = rule_ == StoreRule::reread || origin.reread;
    // Most of a re-read is usage held in memory: found there, the store is not asked. A response still is:
    // its row may lack its key.
    if (reread && origin.packed_response_key.empty() && held_in_memory(stored))
        return {};
    if (!origin.packed_response_key.empty())
        return store_response(session, std::move(stored), origin.packed_response_key, reread);
    if (reread) {
        // The store is asked about usage: it must hold every record before this one.
        VELOXA_TRY(write_held_back(session));
        if (VELOXA_TRY(holds_same_usage(session, stored, origin)))
            return {};
    }
    return hold_back(session, std::move(stored), {});
}

model::Result<> RecordWriter::store_response(StoreSession& session, model::UsageRecord stored,
                                             std::string_view packed_key, bool reread)
{
    // Asked by key alone, which no record held back changes: their keys are not written yet.
    std::optional<StoredRecord> counted = VELOXA_TRY(counted_response(session, packed_key));
    // A response of a message the store counts under another key: a side line's copy adds nothing, and a
    // main line takes the place of the side lines that counted its message so far.
    if (!counted && !VELOXA_TRY(admit_message(session)))
        return {};
    if (counted) {
        // Counted already: a copy (a resumed session) or an earlier line gives nothing; more figures of the
        // same response take the place of the stored record.
        if (!model::shows_more_than(stored, counted->record)) {
            note_met(counted->record);
            return {};
        }
        VELOXA_TRY(write_held_back(session));
        VELOXA_TRY(delete_record_row(session, counted->id));
        replaced_.push_back(std::move(counted->record));
    } else if (reread) {
        // Stored before its key was kept: the key now names that row.
        VELOXA_TRY(write_held_back(session));
        if (const std::optional<std::int64_t> same = VELOXA_TRY(stored_same_usage(session, stored))) {
            unwritten_keys_.push_back({packed_key.data(), *same});
            return note_met_row(session, stored, *same);
        }
    }
    return hold_back(session, std::move(stored), packed_key);
}

} // namespace veloxa::state
