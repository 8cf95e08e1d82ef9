// Claude Code streams one API response over several transcript lines whose output count grows. When a later
// pass sees a response grow, the record an earlier pass stored for it is replaced: its row leaves the store
// and its copy leaves the in-memory list, and the pass inserts the record with the final figures.
#include "state/superseded_records.hpp"

#include <algorithm>

namespace veloxa::state {
namespace {

constexpr std::string_view delete_record_sql =
    "DELETE FROM records WHERE a=?1 AND m=?2 AND t=?3 AND i=?4 AND o=?5 AND c=?6 AND s=?7 AND p=?8";

} // namespace

model::UsageRecord stored_form(const model::UsageRecord& record)
{
    model::UsageRecord stored = record;
    for (std::int64_t* count : {&stored.input, &stored.output, &stored.cached})
        *count = std::clamp<std::int64_t>(*count, 0, max_token_count);
    make_texts_storable(stored);
    return stored;
}

StoreStatus delete_superseded(StoreSession& session, std::span<const model::UsageRecord> superseded)
{
    StoreStatus first_failure;
    for (const model::UsageRecord& record : superseded) {
        sqlite3_stmt* statement = session.prepared(delete_record_sql);
        if (statement == nullptr)
            return StoreStatus{sqlite3_errcode(session.connection()), sqlite3_errmsg(session.connection())};
        model::UsageRecord stored = stored_form(record);
        bind_record_columns(statement, stored);
        int rc = sqlite3_step(statement);
        if (rc != SQLITE_DONE && first_failure.ok())
            first_failure = StoreStatus{rc, sqlite3_errmsg(session.connection())};
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    return first_failure;
}

std::size_t remove_superseded(std::vector<model::UsageRecord>& records,
                              std::span<const model::UsageRecord> superseded)
{
    std::size_t removed = 0;
    auto by_time = [](const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; };
    for (const model::UsageRecord& record : superseded) {
        model::UsageRecord stored = stored_form(record);
        auto [from, to] = std::equal_range(records.begin(), records.end(), stored, by_time);
        auto found = std::find(from, to, stored);
        if (found == to)
            continue;
        records.erase(found);
        ++removed;
    }
    return removed;
}

} // namespace veloxa::state
