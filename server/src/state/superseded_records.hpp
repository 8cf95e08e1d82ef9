#pragma once

#include "model/shared_text.hpp"
#include "model/usage_record.hpp"
#include "state/same_usage.hpp"
#include "state/store.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veloxa::state {

// The form in which the store keeps `record`: counts within 0..max_token_count, texts that are not valid
// UTF-8 with U+FFFD (as `insert_record` writes them).
model::UsageRecord stored_form(const model::UsageRecord& record);

// A stored record and the id of its row.
struct StoredRecord {
    std::int64_t id = 0;
    model::UsageRecord record;
};

// What the store holds for a response key: the record counted for it, or none; `failed` when the lookup
// could not run.
struct ResponseLookup {
    std::optional<StoredRecord> stored;
    bool failed = false;
};

// The record the store counts for the Claude Code response `key` (table `response_keys`). A key whose row
// is gone counts as unknown.
ResponseLookup stored_response(StoreSession& session, std::string_view key, model::RecentTexts& recent);

// Whether `response_keys` holds any key; nothing when the question could not run.
std::optional<bool> holds_response_keys(StoreSession& session);

// Makes the row `id` the record counted for the response `key`.
StoreStatus remember_response(StoreSession& session, std::string_view key, std::int64_t id);

// Response keys are written this many to a statement.
inline constexpr std::size_t responses_per_upsert = 512;

// A response key and the row to count for it.
struct RememberedResponse {
    std::string_view key;
    std::int64_t id = 0;
};

// `remember_response` for `responses_per_upsert` distinct keys, in one statement.
StoreStatus remember_responses(StoreSession& session, std::span<const RememberedResponse> responses);

// `remember_responses` for keys that the store holds none of (it held no key before they were given): they
// are only added, which spares the upsert's statement journal. Should the store hold some of them after
// all, the same keys are upserted once more, so that every key names its row either way.
StoreStatus remember_new_responses(StoreSession& session, std::span<const RememberedResponse> responses);

// The id of the row equal to `stored` (a record in its stored form) in every column.
RowLookup stored_row(StoreSession& session, const model::UsageRecord& stored);

// Deletes the row `id` from `records`.
StoreStatus delete_record_row(StoreSession& session, std::int64_t id);

// Removes, from the time-sorted in-memory list, one record equal to each superseded record (as stored); the
// list stays sorted. Returns how many were removed.
std::size_t remove_superseded(std::vector<model::UsageRecord>& records,
                              std::span<const model::UsageRecord> superseded);

} // namespace veloxa::state
