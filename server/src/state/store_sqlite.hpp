#pragma once

// The SQLite calls that the store's own files share (store.cpp, store_schema.cpp, store_load.cpp): running a
// statement into a status and reading a column of a checked type. Nothing outside the store includes it.
#include "model/utf8.hpp"
#include "state/store.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veloxa::state::store_detail {

// The status of a call on `connection` that gave `code`, with the connection's error text.
model::Result<> failure(sqlite3* connection, int code);

// Runs a script of one or more statements; rows are ignored.
model::Result<> exec(sqlite3* connection, const char* sql);

// Runs one prepared statement that returns no rows to the caller.
model::Result<> step_done(sqlite3* connection, sqlite3_stmt* statement);

// Adds the identity columns that a store's `file_state` made before they existed lacks, in one transaction.
model::Result<> add_file_identity_columns(sqlite3* connection);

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
