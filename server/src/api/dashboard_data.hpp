#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_types.hpp"
#include "model/error.hpp"
#include "model/usage_record.hpp"
#include "state/record_list.hpp"

namespace veloxa::api {

// The assistant names by agent id: the built-in names, then `custom_names` in file order.
std::vector<std::string> agent_names(const std::vector<std::string>& custom_names);

// The times that `/api/data` may be asked to hold its records to: since <= t < before, an end that is absent
// being open.
struct DataRange {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> before;
};

// The range asked for by the query string `raw_query` (without the leading `?`): `since` and `before` are
// integers, milliseconds since the epoch; other keys are ignored. A key given twice or a value that is not
// such an integer is refused the way the records query refuses its own (query_rejection: the plain text of
// the 400 reply).
model::Result<DataRange> parse_data_range(std::string_view raw_query);

// Whether `range` holds any time: a range whose `since` comes after its `before` is an error, whose message is
// that of the JSON 400 reply.
model::Result<> check_data_range(const DataRange& range);

// The records of the time-sorted `records` inside `range`, found by halving and kept by the same hold.
state::RecordSnapshot records_in(const state::RecordSnapshot& records, const DataRange& range);

// The `/api/data` body up to its records array, in its fixed order: `generated_at` (`now_ms` in local time,
// no fraction, no zone), `agents`, then the key `records`. The body is this head, the records array and "}".
std::string write_data_head(std::int64_t now_ms, const std::vector<std::string>& names);

// The `/api/data` body in pieces of about `piece_bytes`: `head`, the records array of `records` (every
// record in list order, each object's members in the fixed order a, m, t, i, o, c, s, p; text that is not
// valid UTF-8 written with U+FFFD) and "}". The snapshot is held until the body is let go.
std::shared_ptr<BodyPieces> data_body(std::string head, state::RecordSnapshot records);
std::shared_ptr<BodyPieces> data_body(std::string head, state::RecordSnapshot records, std::size_t piece_bytes);

} // namespace veloxa::api
