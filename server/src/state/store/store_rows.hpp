#pragma once

#include "model/agent_id.hpp"
#include "model/shared_text.hpp"
#include "model/usage_record.hpp"
#include "state/store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::state {

// A stored record and the id of its row.
struct StoredRecord {
    std::int64_t id = 0;
    model::UsageRecord record;
};

// The record stored in row `id` (counts clamped); none when there is no such row or this version cannot read
// it.
model::Result<std::optional<model::UsageRecord>> stored_record_at(StoreSession& session, std::int64_t id,
                                                                  model::RecentTexts& recent);

// The id of the row the session's last `insert_storable_record` added.
std::int64_t last_added_row(StoreSession& session);

// The id of the row equal to `stored` (a record in its stored form) in every column, or none.
model::Result<std::optional<std::int64_t>> stored_row(StoreSession& session, const model::UsageRecord& stored);

// Deletes the row `id` from `records`.
model::Result<> delete_record_row(StoreSession& session, std::int64_t id);

// The row id of a stored record of the same agent, time and session with the same three counts, whatever its
// model and project. A re-read transcript can give a stored line another project
// or model than it got the first time (project roots and Codex metadata learned since), which the store's
// exact-duplicate rule would not catch. Planned on the time index: one short lookup per record. None when
// the store holds no such record.
model::Result<std::optional<std::int64_t>> stored_same_usage(StoreSession& session, const model::UsageRecord& record);

// The session and the three counts of a stored record.
struct StoredUsage {
    std::string_view session;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cached = 0;
};

// Gives `each` the usage of every stored record of `agent` whose session is a text; the texts are valid
// until `each` returns. A failing read gives the error after the rows read before it.
model::Result<> read_agent_usage(StoreSession& session, model::AgentId agent,
                             const std::function<void(const StoredUsage&)>& each);

// The record the store counts for the Claude Code response `key` (table `response_keys`), or none. A key
// whose row is gone counts as unknown.
model::Result<std::optional<StoredRecord>> stored_response(StoreSession& session, std::string_view key,
                                                           model::RecentTexts& recent);

// A response the store counts, by its key.
struct CountedResponse {
    std::string key;
    StoredRecord stored;
};

// The responses the store counts for the Claude Code message `message_id` (the text of a response key before
// its first NUL): every key that begins with its id, in key order, with the record it names (keys whose row
// is gone are left out).
model::Result<std::vector<CountedResponse>> stored_message_responses(StoreSession& session, std::string_view message_id,
                                       model::RecentTexts& recent);

// Whether `response_keys` holds any key.
model::Result<bool> holds_response_keys(StoreSession& session);

// Makes the row `id` the record counted for the response `key`.
model::Result<> remember_response(StoreSession& session, std::string_view key, std::int64_t id);

// Response keys are written this many to a statement.
inline constexpr std::size_t responses_per_upsert = 512;

// A response key and the row to count for it.
struct RememberedResponse {
    std::string_view key;
    std::int64_t id = 0;
};

// `remember_response` for `responses_per_upsert` distinct keys, in one statement.
model::Result<> remember_responses(StoreSession& session, std::span<const RememberedResponse> responses);

// `remember_responses` for keys that the store holds none of (it held no key before they were given): they
// are only added, which spares the upsert's statement journal. Should the store hold some of them after
// all, the same keys are upserted once more, so that every key names its row either way.
model::Result<> remember_new_responses(StoreSession& session, std::span<const RememberedResponse> responses);

// For each agent id whose data moves, its new id, or none when its data goes.
using AgentMoves = std::map<model::AgentId, std::optional<model::AgentId>>;

// Deletes the records and read positions of the agents that go and gives the others' their new ids, in one
// transaction: a failure changes nothing.
model::Result<> move_agent_rows(Store& store, const AgentMoves& moves);

} // namespace veloxa::state
