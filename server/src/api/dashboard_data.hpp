#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/usage_record.hpp"

#include <memory>

namespace veloxa::state {
struct AppState;
}

namespace veloxa::api {

// A record as a JSON value; written from it, its members come out in key order a, c, i, m, o, p, s, t.
nlohmann::json record_to_json(const model::UsageRecord& record);

// The records array of `/api/data`: every record in list order, each object's members in the fixed order
// a, m, t, i, o, c, s, p. Text that is not valid UTF-8 is written with U+FFFD.
std::string write_records_array(std::span<const model::UsageRecord> records);

// The records array for the change counter as it reads now (or a later value): the cached text, or a new one
// written from a snapshot of the list. One array is written at a time and shared: a request that misses
// while another writes waits for that array. It may wait that long, so call it from the blocking pool.
std::shared_ptr<const std::string> current_records_array(state::AppState& state);

// The assistant names by agent id: the ten built-in names, then `custom_names` in file order.
std::vector<std::string> agent_names(const std::vector<std::string>& custom_names);

// The `/api/data` body up to its records array, in its fixed order: `generated_at` (`now_ms` at UTC+08:00,
// no fraction, no zone), `agents`, then the key `records`. The body is this head, the records array and "}".
std::string write_data_head(std::int64_t now_ms, const std::vector<std::string>& names);

} // namespace veloxa::api
