#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_types.hpp"
#include "model/usage_record.hpp"
#include "state/record_list.hpp"

namespace veloxa::api {

// The assistant names by agent id: the ten built-in names, then `custom_names` in file order.
std::vector<std::string> agent_names(const std::vector<std::string>& custom_names);

// The `/api/data` body up to its records array, in its fixed order: `generated_at` (`now_ms` at UTC+08:00,
// no fraction, no zone), `agents`, then the key `records`. The body is this head, the records array and "}".
std::string write_data_head(std::int64_t now_ms, const std::vector<std::string>& names);

// The `/api/data` body in pieces of about `piece_bytes`: `head`, the records array of `records` (every
// record in list order, each object's members in the fixed order a, m, t, i, o, c, s, p; text that is not
// valid UTF-8 written with U+FFFD) and "}". The snapshot is held until the body is let go.
std::shared_ptr<BodyPieces> data_body(std::string head, state::RecordSnapshot records);
std::shared_ptr<BodyPieces> data_body(std::string head, state::RecordSnapshot records, std::size_t piece_bytes);

} // namespace veloxa::api
