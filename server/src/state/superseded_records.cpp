// Claude Code streams one API response over several transcript lines whose output count grows, and a
// resumed session copies earlier responses into its new transcript. The store counts each response once:
// table `response_keys` names, per response key, the row of the record counted for it, so a later line of
// the response (in this run or after a restart) replaces that row when it shows more, and a copy is known.
#include "state/superseded_records.hpp"

#include <algorithm>
#include <cassert>
#include <string>

namespace veloxa::state {
namespace {

constexpr std::string_view response_sql = "SELECT r.a,r.m,r.t,r.i,r.o,r.c,r.s,r.p,r.id FROM response_keys k\n"
                                          "  JOIN records r ON r.id=k.rec WHERE k.k=?1";
constexpr std::string_view any_key_sql = "SELECT 1 FROM response_keys LIMIT 1";
constexpr std::string_view remember_sql =
    "INSERT INTO response_keys(k, rec) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET rec=?2";
// `insert` + " INTO response_keys(k, rec) VALUES(?,?),(?,?)..." + `conflict`, with `responses_per_upsert` rows.
std::string many_keys_sql(std::string_view insert, std::string_view conflict)
{
    std::string sql = std::string(insert) + " INTO response_keys(k, rec) VALUES";
    for (std::size_t row = 0; row < responses_per_upsert; ++row)
        sql += row == 0 ? "(?,?)" : ",(?,?)";
    return sql + std::string(conflict);
}
constexpr std::string_view upsert_conflict = " ON CONFLICT(k) DO UPDATE SET rec=excluded.rec";
constexpr std::string_view row_sql =
    "SELECT id FROM records WHERE a=?1 AND m=?2 AND t=?3 AND i=?4 AND o=?5 AND c=?6 AND s=?7 AND p=?8";
constexpr std::string_view delete_row_sql = "DELETE FROM records WHERE id=?1";


StoreStatus failure(StoreSession& session)
{
    return StoreStatus{sqlite3_errcode(session.connection()), sqlite3_errmsg(session.connection())};
}

// The key is bound as bytes: it joins the message and request ids with a NUL.
int bind_key(sqlite3_stmt* statement, std::string_view key, int index = 1)
{
    return sqlite3_bind_blob64(statement, index, key.data(), key.size(), SQLITE_STATIC);
}

StoreStatus run(StoreSession& session, sqlite3_stmt* statement)
{
    const int code = sqlite3_step(statement);
    return code == SQLITE_DONE || code == SQLITE_ROW ? StoreStatus{} : failure(session);
}

// Runs `sql`, a statement of `responses_per_upsert` keys and rows, for `responses`.
StoreStatus run_for_responses(StoreSession& session, const std::string& sql,
                              std::span<const RememberedResponse> responses)
{
    assert(responses.size() == responses_per_upsert);
    sqlite3_stmt* statement = session.prepared(sql);
    if (statement == nullptr)
        return failure(session);
    StatementUse use(statement, BindingsLeft::until_bound_again);
    for (std::size_t row = 0; row < responses.size(); ++row) {
        const int first = static_cast<int>(2 * row);
        bind_key(statement, responses[row].key, first + 1);
        sqlite3_bind_int64(statement, first + 2, responses[row].id);
    }
    return run(session, statement);
}

} // namespace

model::UsageRecord stored_form(const model::UsageRecord& record)
{
    model::UsageRecord stored = record;
    for (std::int64_t* count : {&stored.input, &stored.output, &stored.cached})
        *count = std::clamp<std::int64_t>(*count, 0, max_token_count);
    make_texts_storable(stored);
    return stored;
}

ResponseLookup stored_response(StoreSession& session, std::string_view key, model::RecentTexts& recent)
{
    sqlite3_stmt* statement = session.prepared(response_sql);
    if (statement == nullptr)
        return {std::nullopt, true};
    StatementUse use(statement);
    bind_key(statement, key);
    switch (sqlite3_step(statement)) {
    case SQLITE_ROW: break;
    case SQLITE_DONE: return {};
    default: return {std::nullopt, true};
    }
    std::optional<model::UsageRecord> record = map_record_row(statement, recent);
    if (!record)
        return {}; // a row this version cannot read: the response counts as unknown
    return {StoredRecord{sqlite3_column_int64(statement, 8), std::move(*record)}, false};
}

std::optional<bool> holds_response_keys(StoreSession& session)
{
    sqlite3_stmt* statement = session.prepared(any_key_sql);
    if (statement == nullptr)
        return std::nullopt;
    StatementUse use(statement);
    switch (sqlite3_step(statement)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return std::nullopt;
    }
}

StoreStatus remember_response(StoreSession& session, std::string_view key, std::int64_t id)
{
    sqlite3_stmt* statement = session.prepared(remember_sql);
    if (statement == nullptr)
        return failure(session);
    StatementUse use(statement);
    bind_key(statement, key);
    sqlite3_bind_int64(statement, 2, id);
    return run(session, statement);
}

StoreStatus remember_responses(StoreSession& session, std::span<const RememberedResponse> responses)
{
    static const std::string sql = many_keys_sql("INSERT", upsert_conflict);
    return run_for_responses(session, sql, responses);
}

StoreStatus remember_new_responses(StoreSession& session, std::span<const RememberedResponse> responses)
{
    // Added only: a statement of many rows that cannot end halfway keeps no copy of the pages it changes (no
    // statement journal).
    static const std::string sql = many_keys_sql("INSERT OR IGNORE", "");
    if (StoreStatus status = run_for_responses(session, sql, responses); !status.ok())
        return status;
    if (static_cast<std::size_t>(sqlite3_changes64(session.connection())) == responses.size())
        return {};
    return remember_responses(session, responses);
}

RowLookup stored_row(StoreSession& session, const model::UsageRecord& stored)
{
    sqlite3_stmt* statement = session.prepared(row_sql);
    if (statement == nullptr)
        return {std::nullopt, true};
    StatementUse use(statement);
    bind_record_columns(statement, stored);
    switch (sqlite3_step(statement)) {
    case SQLITE_ROW: return {sqlite3_column_int64(statement, 0), false};
    case SQLITE_DONE: return {};
    default: return {std::nullopt, true};
    }
}

StoreStatus delete_record_row(StoreSession& session, std::int64_t id)
{
    sqlite3_stmt* statement = session.prepared(delete_row_sql);
    if (statement == nullptr)
        return failure(session);
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, id);
    return run(session, statement);
}

std::size_t remove_superseded(std::vector<model::UsageRecord>& records,
                              std::span<const model::UsageRecord> superseded)
{
    if (superseded.empty())
        return 0;
    // Each superseded record marks one equal record of the list, found by its time; then one sweep closes
    // the gaps, so a pass that replaces many records moves the list once.
    std::vector<bool> goes(records.size());
    std::size_t removed = 0;
    auto by_time = [](const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; };
    for (const model::UsageRecord& stored : superseded) {
        auto [from, to] = std::equal_range(records.begin(), records.end(), stored, by_time);
        for (auto found = from; found != to; ++found) {
            const auto at = static_cast<std::size_t>(found - records.begin());
            if (!goes[at] && *found == stored) {
                goes[at] = true;
                ++removed;
                break;
            }
        }
    }
    if (removed == 0)
        return 0;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < records.size(); ++at) {
        if (goes[at])
            continue;
        if (kept != at)
            records[kept] = std::move(records[at]);
        ++kept;
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
    return removed;
}

} // namespace veloxa::state
