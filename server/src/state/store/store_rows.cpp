// Single rows of the store as a pass's writer and a change of the custom sources ask for them: the row of a
// record, the usage stored for an agent, the record each Claude Code response is counted by (table
// `response_keys`), and the records and read positions of custom sources whose agent ids move.
#include "state/store/store_rows.hpp"

#include "state/store/store_sqlite.hpp"

#include <cassert>
#include <string>

namespace veloxa::state {

using store_detail::bind_record_columns;
using store_detail::bind_text;
using store_detail::BindingsLeft;
using store_detail::connection_of;
using store_detail::map_record_row;
using store_detail::prepared;
using store_detail::StatementUse;

namespace {

constexpr std::string_view response_sql = "SELECT r.a,r.m,r.t,r.i,r.o,r.c,r.s,r.p,r.id FROM response_keys k\n"
                                          "  JOIN records r ON r.id=k.rec WHERE k.k=?1";
// The keys from the message id alone up to before the id followed by 0x01: the id, and the id followed by a
// NUL and anything (keys are compared as bytes).
constexpr std::string_view message_sql = "SELECT r.a,r.m,r.t,r.i,r.o,r.c,r.s,r.p,r.id,k.k FROM response_keys k\n"
                                         "  JOIN records r ON r.id=k.rec WHERE k.k>=?1 AND k.k<?2";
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
constexpr std::string_view record_at_sql = "SELECT a,m,t,i,o,c,s,p FROM records WHERE id=?1";
constexpr std::string_view delete_row_sql = "DELETE FROM records WHERE id=?1";
// "+" keeps the other columns from choosing an index: only idx_records_t narrows the search.
constexpr std::string_view same_usage_sql =
    "SELECT id FROM records WHERE t=?1 AND +a=?2 AND +s=?3 AND +i=?4 AND +o=?5 AND +c=?6 LIMIT 1";
// Served by the unique index alone (its leading column, every column read from the index).
constexpr std::string_view agent_usage_sql = "SELECT s,i,o,c FROM records WHERE a=?1";

// Renumbered rows pass through ids above every 8-bit agent id, so that no row ever meets another source's
// row under the same id on the way (the records' uniqueness covers the agent id).
constexpr std::int64_t parked_agent_offset = 256;

constexpr std::string_view delete_records_sql = "DELETE FROM records WHERE a=?1";
constexpr std::string_view delete_offsets_sql = "DELETE FROM file_state WHERE agent=?1";
constexpr std::string_view move_records_sql = "UPDATE records SET a=?2 WHERE a=?1";
constexpr std::string_view move_offsets_sql = "UPDATE file_state SET agent=?2 WHERE agent=?1";

model::Result<> failure(StoreSession& session)
{
    return model::Error{sqlite3_errcode(connection_of(session)), sqlite3_errmsg(connection_of(session))};
}

// The id in the first column of the statement's one row, or none when it gives no row.
model::Result<std::optional<std::int64_t>> row_id(StoreSession& session, sqlite3_stmt* statement)
{
    switch (const int code = sqlite3_step(statement)) {
    case SQLITE_ROW: return std::optional<std::int64_t>(sqlite3_column_int64(statement, 0));
    case SQLITE_DONE: return std::optional<std::int64_t>();
    default: return model::Error{code, sqlite3_errmsg(connection_of(session))};
    }
}

// The key is bound as bytes: it joins the message and request ids with a NUL.
int bind_key(sqlite3_stmt* statement, std::string_view key, int index = 1)
{
    return sqlite3_bind_blob64(statement, index, key.data(), key.size(), SQLITE_STATIC);
}

model::Result<> run(StoreSession& session, sqlite3_stmt* statement)
{
    const int code = sqlite3_step(statement);
    return code == SQLITE_DONE || code == SQLITE_ROW ? model::Result<>{} : failure(session);
}

// Runs `sql`, a statement of `responses_per_upsert` keys and rows, for `responses`.
model::Result<> run_for_responses(StoreSession& session, const std::string& sql,
                              std::span<const RememberedResponse> responses)
{
    assert(responses.size() == responses_per_upsert);
    sqlite3_stmt* statement = prepared(session, sql);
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

// Runs one of the agent statements above with its one or two agent ids.
model::Result<> run_for_agent(StoreSession& session, std::string_view sql, std::int64_t from,
                          std::optional<std::int64_t> to = {})
{
    sqlite3* connection = connection_of(session);
    sqlite3_stmt* statement = prepared(session, sql);
    if (!statement)
        return model::Error{sqlite3_errcode(connection), sqlite3_errmsg(connection)};
    sqlite3_bind_int64(statement, 1, from);
    if (to)
        sqlite3_bind_int64(statement, 2, *to);
    const int code = sqlite3_step(statement);
    model::Result<> status;
    if (code != SQLITE_DONE)
        status = model::Error{code, sqlite3_errmsg(connection)};
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return status;
}

} // namespace

std::int64_t last_added_row(StoreSession& session)
{
    return sqlite3_last_insert_rowid(connection_of(session));
}

model::Result<std::optional<std::int64_t>> stored_row(StoreSession& session, const model::UsageRecord& stored)
{
    sqlite3_stmt* statement = prepared(session, row_sql);
    if (statement == nullptr)
        return failure(session).error();
    StatementUse use(statement);
    bind_record_columns(statement, stored);
    return row_id(session, statement);
}

model::Result<std::optional<model::UsageRecord>> stored_record_at(StoreSession& session, std::int64_t id,
                                                                  model::RecentTexts& recent)
{
    sqlite3_stmt* statement = prepared(session, record_at_sql);
    if (statement == nullptr)
        return failure(session).error();
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, id);
    switch (const int code = sqlite3_step(statement)) {
    case SQLITE_ROW: return map_record_row(statement, recent, session.clamp_warning());
    case SQLITE_DONE: return std::optional<model::UsageRecord>();
    default: return model::Error{code, sqlite3_errmsg(connection_of(session))};
    }
}

model::Result<> delete_record_row(StoreSession& session, std::int64_t id)
{
    sqlite3_stmt* statement = prepared(session, delete_row_sql);
    if (statement == nullptr)
        return failure(session);
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, id);
    return run(session, statement);
}

model::Result<std::optional<std::int64_t>> stored_same_usage(StoreSession& session, const model::UsageRecord& record)
{
    sqlite3_stmt* statement = prepared(session, same_usage_sql);
    if (statement == nullptr)
        return failure(session).error();
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, record.t);
    sqlite3_bind_int(statement, 2, model::agent_number(record.agent));
    bind_text(statement, 3, record.session);
    sqlite3_bind_int64(statement, 4, record.input);
    sqlite3_bind_int64(statement, 5, record.output);
    sqlite3_bind_int64(statement, 6, record.cached);
    return row_id(session, statement);
}

model::Result<> read_agent_usage(StoreSession& session, model::AgentId agent,
                             const std::function<void(const StoredUsage&)>& each)
{
    sqlite3_stmt* statement = prepared(session, agent_usage_sql);
    if (statement == nullptr)
        return failure(session);
    StatementUse use(statement);
    sqlite3_bind_int(statement, 1, model::agent_number(agent));
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        if (sqlite3_column_type(statement, 0) != SQLITE_TEXT)
            continue;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
        each({std::string_view(text ? text : "", size), sqlite3_column_int64(statement, 1),
              sqlite3_column_int64(statement, 2), sqlite3_column_int64(statement, 3)});
    }
    return code == SQLITE_DONE ? model::Result<>{} : failure(session);
}

model::Result<std::optional<StoredRecord>> stored_response(StoreSession& session, std::string_view key,
                                                           model::RecentTexts& recent)
{
    sqlite3_stmt* statement = prepared(session, response_sql);
    if (statement == nullptr)
        return failure(session).error();
    StatementUse use(statement);
    bind_key(statement, key);
    switch (const int code = sqlite3_step(statement)) {
    case SQLITE_ROW: break;
    case SQLITE_DONE: return std::optional<StoredRecord>();
    default: return model::Error{code, sqlite3_errmsg(connection_of(session))};
    }
    std::optional<model::UsageRecord> record = map_record_row(statement, recent, session.clamp_warning());
    if (!record)
        return std::optional<StoredRecord>(); // a row this version cannot read: the response counts as unknown
    return std::optional<StoredRecord>(StoredRecord{sqlite3_column_int64(statement, 8), std::move(*record)});
}

model::Result<std::vector<CountedResponse>> stored_message_responses(StoreSession& session, std::string_view message_id,
                                                                     model::RecentTexts& recent)
{
    const std::string after = std::string(message_id) + '\x01';
    sqlite3_stmt* statement = prepared(session, message_sql);
    if (statement == nullptr)
        return failure(session).error();
    StatementUse use(statement);
    bind_key(statement, message_id, 1);
    bind_key(statement, after, 2);
    std::vector<CountedResponse> found;
    for (;;) {
        switch (const int code = sqlite3_step(statement)) {
        case SQLITE_ROW: break;
        case SQLITE_DONE: return found;
        default: return model::Error{code, sqlite3_errmsg(connection_of(session))};
        }
        std::optional<model::UsageRecord> record = map_record_row(statement, recent, session.clamp_warning());
        if (!record)
            continue; // a row this version cannot read: as if it were gone
        const auto* key = static_cast<const char*>(sqlite3_column_blob(statement, 9));
        found.push_back(
            {std::string(key, static_cast<std::size_t>(sqlite3_column_bytes(statement, 9))),
             StoredRecord{sqlite3_column_int64(statement, 8), std::move(*record)}});
    }
}

model::Result<bool> holds_response_keys(StoreSession& session)
{
    sqlite3_stmt* statement = prepared(session, any_key_sql);
    if (statement == nullptr)
        return failure(session).error();
    StatementUse use(statement);
    switch (const int code = sqlite3_step(statement)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return model::Error{code, sqlite3_errmsg(connection_of(session))};
    }
}

model::Result<> remember_response(StoreSession& session, std::string_view key, std::int64_t id)
{
    sqlite3_stmt* statement = prepared(session, remember_sql);
    if (statement == nullptr)
        return failure(session);
    StatementUse use(statement);
    bind_key(statement, key);
    sqlite3_bind_int64(statement, 2, id);
    return run(session, statement);
}

model::Result<> remember_responses(StoreSession& session, std::span<const RememberedResponse> responses)
{
    static const std::string sql = many_keys_sql("INSERT", upsert_conflict);
    return run_for_responses(session, sql, responses);
}

model::Result<> remember_new_responses(StoreSession& session, std::span<const RememberedResponse> responses)
{
    // Added only: a statement of many rows that cannot end halfway keeps no copy of the pages it changes (no
    // statement journal).
    static const std::string sql = many_keys_sql("INSERT OR IGNORE", "");
    VELOXA_TRY(run_for_responses(session, sql, responses));
    if (static_cast<std::size_t>(sqlite3_changes64(connection_of(session))) == responses.size())
        return {};
    return remember_responses(session, responses);
}

model::Result<> move_agent_rows(Store& store, const AgentMoves& moves)
{
    StoreSession session = store.session();
    model::Result<> status = begin_immediate(session);
    // 1. The agents that go lose their rows.
    for (const auto& [from, to] : moves) {
        for (std::string_view sql : {delete_records_sql, delete_offsets_sql})
            if (status.has_value() && !to)
                status = run_for_agent(session, sql, model::agent_number(from));
    }
    // 2. The others' rows go to their new ids, each by way of a parked id.
    for (const auto& [from, to] : moves) {
        for (std::string_view sql : {move_records_sql, move_offsets_sql})
            if (status.has_value() && to)
                status = run_for_agent(session, sql, model::agent_number(from),
                                       model::agent_number(*to) + parked_agent_offset);
    }
    for (const auto& [from, to] : moves) {
        for (std::string_view sql : {move_records_sql, move_offsets_sql})
            if (status.has_value() && to)
                status = run_for_agent(session, sql, model::agent_number(*to) + parked_agent_offset,
                                       model::agent_number(*to));
    }
    if (status.has_value())
        status = commit(session);
    if (!status.has_value())
        rollback(session);
    return status;
}

} // namespace veloxa::state
