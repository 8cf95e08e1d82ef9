#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace veloxa::model {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// Other programs' databases wait this long for a lock their owner holds.
inline constexpr int foreign_busy_timeout_ms = 5000;

// Opens `path` with the SQLite open `flags`, hardened for a file another program made: no code that its
// schema defines runs (trusted_schema off) and the defensive flag forbids writes that could corrupt it.
// Null when the file cannot be opened or hardened.
SqliteConnection open_hardened_sqlite(const std::string& path, int flags);

// Opens another program's database read-only and hardened, only when `path` names a regular file (links
// followed), so that a FIFO or device under that name never stalls the caller. Null otherwise.
SqliteConnection open_foreign_database(const std::string& path);

// A prepared statement, or null when `sql` does not prepare.
SqliteStatement prepare_statement(sqlite3* db, std::string_view sql);

} // namespace veloxa::model
