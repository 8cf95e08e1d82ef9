#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/usage_record.hpp"

namespace veloxa::api {

// A record as a JSON value; written from it, its members come out in key order a, c, i, m, o, p, s, t.
nlohmann::json record_to_json(const model::UsageRecord& record);

// The records array of `/api/data`: every record in list order, each object's members in the fixed order
// a, m, t, i, o, c, s, p. Text that is not valid UTF-8 is written with U+FFFD.
std::string write_records_array(const std::vector<model::UsageRecord>& records);

// The assistant names by agent id: the ten built-in names, then `custom_names` in file order.
std::vector<std::string> agent_names(const std::vector<std::string>& custom_names);

// The `/api/data` body up to its records array, in its fixed order: `generated_at` (`now_ms` at UTC+08:00,
// no fraction, no zone), `agents`, then the key `records`. The body is this head, the records array and "}".
std::string write_data_head(std::int64_t now_ms, const std::vector<std::string>& names);

} // namespace veloxa::api
