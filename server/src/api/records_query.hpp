#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"
#include "model/usage_record.hpp"

namespace veloxa::api {

// The query-string parameters of `/api/records`; every one is optional.
struct RecordsQuery {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> agents;
    std::optional<std::string> models;
    std::optional<std::string> proj;
};

// The decoded pairs of a form-encoded query string (`+` is a blank, `%XX` an octet, text lossy UTF-8), in
// their order; empty pieces between `&` are skipped.
std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view raw_query);

// The error of a query string that the decoder refuses: `reason` after the decoder's own words, as the plain
// text of the 400 reply.
model::Error query_rejection(std::string_view reason);

// Extracts the known keys of `raw_query` (without the leading `?`). A known key given twice, or an
// `offset` or `limit` that is not an unsigned decimal integer, is rejected; unknown keys are ignored. The
// error's message is the plain text of the 400 reply.
model::Result<RecordsQuery> parse_records_query(std::string_view raw_query);

// The local calendar day `value` names ("YYYY-MM-DD"), as days since 1970-01-01; nothing when it is absent or
// blank; an error with the message of the 400 reply when it is no such day.
model::Result<std::optional<std::int64_t>> parse_local_day(const std::optional<std::string>& value,
                                                             std::string_view name);

enum class SortKey { time, input, output, cached };
enum class SortDirection { ascending, descending };

// Everything derived from the query before the record list is locked.
struct RecordsFilter {
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;
    std::string sort_text = "t";
    SortKey key = SortKey::time;
    SortDirection direction = SortDirection::descending;
    std::optional<std::int64_t> lower_ms;  // t >= lower
    std::optional<std::int64_t> upper_ms;  // t < upper
    std::optional<std::set<unsigned>> agents;
    std::set<std::string, std::less<>> models; // empty: every model
    std::optional<std::string> project;
};

// The filter of `query`, or the error of a bad day.
model::Result<RecordsFilter> make_records_filter(const RecordsQuery& query);

// The next index from `from` whose record passes every filter, or nothing at the end of the list.
std::optional<std::size_t> filter_records_next(std::span<const model::UsageRecord> records, std::size_t from,
                                               const RecordsFilter& filter);

// Whether `x` sorts before `y`: the key in the filter's direction, then `t`, `a`, `s`, `p`, `m`, `i`, `o`,
// `c` ascending whatever the direction.
bool compare_records(const model::UsageRecord& x, const model::UsageRecord& y, SortKey key,
                     SortDirection direction);

// The reply text of a successful query over the time-sorted `records`.
std::string select_records(std::span<const model::UsageRecord> records, const RecordsFilter& filter);

} // namespace veloxa::api
