#pragma once

// The SQLite calls that the store's own files share (store*.cpp): a session's connection and kept
// statements, running a statement into a status, binding a record and reading a column of a checked type.
// Nothing outside the store includes it: everyone else asks the store in its own words (store.hpp).
#include "model/utf8.hpp"
#include "state/store/store.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veloxa::state::store_detail {

// What the store's own files reach of a session.
struct SessionAccess {
    static sqlite3* connection(const StoreSession& session) { return session.connection(); }
    static sqlite3_stmt* prepared(StoreSession& session, std::string_view sql) { return session.prepared(sql); }
};

// The session's connection.
inline sqlite3* connection_of(const StoreSession& session)
{
    return SessionAccess::connection(session);
}

// Makes `connection`, another connection to the store's file (a reader of the load) or its own, stop with the
// store (`Store::stop_for_exit`).
void stop_with_store(const Store& store, sqlite3* connection);

// The kept statement for `sql` (reset after each use), or null when it cannot be prepared; the connection
// then holds the error.
inline sqlite3_stmt* prepared(StoreSession& session, std::string_view sql)
{
    return SessionAccess::prepared(session, sql);
}

// What a kept statement holds bound once a use of it ends. A statement of many rows whose every parameter
// each use binds anew keeps its last texts bound (clearing thousands of parameters costs a tenth of binding
// them); nothing reads them before they are bound again.
enum class BindingsLeft { none, until_bound_again };

// Resets a kept statement when the operation that used it ends, so it holds no lock and (unless told
// otherwise) no bound text.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement, BindingsLeft left = BindingsLeft::none)
        : statement_(statement), left_(left)
    {
    }
    ~StatementUse()
    {
        if (statement_) {
            sqlite3_reset(statement_);
            if (left_ == BindingsLeft::none)
                sqlite3_clear_bindings(statement_);
        }
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* statement_;
    BindingsLeft left_;
};

// Binds `text` to the parameter `index` of `statement` without a copy: the text must outlive the step.
int bind_text(sqlite3_stmt* statement, int index, std::string_view text);

// Binds the record's columns a, m, t, i, o, c, s, p to the parameters `first` + 1 to `first` + 8 of
// `statement`, in that order. The texts are bound without a copy: `record` must outlive the statement's step.
void bind_record_columns(sqlite3_stmt* statement, const model::UsageRecord& record, int first = 0);

// One row of "SELECT a,m,t,i,o,c,s,p ..." as a record (counts clamped, `warning` given), or nothing when a
// column does not hold the wanted type (texts must be valid UTF-8). Texts met in earlier rows come from
// `recent`.
std::optional<model::UsageRecord> map_record_row(sqlite3_stmt* row, model::RecentTexts& recent,
                                                 ClampWarning& warning);

// The status of a call on `connection` that gave `code`, with the connection's error text.
model::Result<> failure(sqlite3* connection, int code);

// Runs a script of one or more statements; rows are ignored.
model::Result<> exec(sqlite3* connection, const char* sql);

// Runs one prepared statement that returns no rows to the caller.
model::Result<> step_done(sqlite3* connection, sqlite3_stmt* statement);

// A read-write connection to the store at `path` (write-ahead journal, the pragmas, the schema), ready for use
// but for the hooks that need its Store, or the error; a read-only connection when the store can be read but
// not written and its folder cannot take the log's index (a read-only folder).
model::Result<sqlite3*> open_connection(const std::string& path);

// Takes the store steps the store has not taken, with its new version, in one transaction (nothing for a
// store opened read-only, or one of a later release that has taken more), and writes a "migration applied: "
// line per repair taken once it is committed; the failing step's error names it.
model::Result<> take_missing_steps(sqlite3* connection);

// For a new store, built in a transaction the caller holds: every step's script, and then (once the rows
// it takes over are in) every repair's marker, where it has none, and the version of a store that took them
// all.
model::Result<> take_every_step(sqlite3* connection);
model::Result<> mark_every_step_taken(sqlite3* connection);

// The query of every `file_state` row: path, agent, off, dev, ino, tail_from, tail_to, end_hash, with NULL
// in place of the columns that a store opened read-only before it took their steps lacks.
model::Result<std::string> select_file_state_sql(sqlite3* connection);

// A column's value is read once and then looked at through the value calls, which cost a fraction of the
// column calls (each of those finds the column again). Every connection here is used by one thread at a
// time, so the value needs no lock of its own; it is valid until the next step.
inline std::optional<std::int64_t> integer_column(sqlite3_stmt* row, int column)
{
    sqlite3_value* value = sqlite3_column_value(row, column);
    if (sqlite3_value_type(value) != SQLITE_INTEGER)
        return std::nullopt;
    return sqlite3_value_int64(value);
}

inline std::optional<std::string_view> raw_text_column(sqlite3_stmt* row, int column)
{
    sqlite3_value* value = sqlite3_column_value(row, column);
    if (sqlite3_value_type(value) != SQLITE_TEXT)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

inline std::optional<std::string> text_column(sqlite3_stmt* row, int column)
{
    auto text = raw_text_column(row, column);
    if (!text || !model::is_valid_utf8(*text))
        return std::nullopt;
    return std::string(*text);
}

} // namespace veloxa::state::store_detail
