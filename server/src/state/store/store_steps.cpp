// The store's shape: one ordered list of steps, each a script, and one version in the kv table, the number
// of steps the store has taken. Opening a store for writing takes it through the steps it lacks, all in one
// transaction with the new version, so that a crash leaves it as it was or wholly up to date; a store opened
// read-only is read as it is. The repairs among the steps also keep their markers ("migr:" and the name),
// which stores made before the version existed hold in its place.
#include "state/store/store.hpp"

#include "model/log.hpp"
#include "model/time_format.hpp"
#include "state/store/store_sqlite.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace veloxa::state {

using store_detail::exec;
using store_detail::failure;
using store_detail::step_done;

namespace {

using Kind = StoreStep::Kind;

// A read position also names the file it was read from (device and inode), so that a file replaced under
// the same path is read again from its start; where an unfinished line too long to hold begins and how far it
// was scanned (`tail_from`, `tail_to`; NULL when the file ends otherwise), so that its bytes are not scanned
// again; and the hash of the last bytes it consumed (`end_hash`), so that a file rewritten in place is read
// again too. Rows stored before a column existed read as positions of no known file, with no tail and no
// hash, until the file is measured or read again. Older servers name the columns they write, so they keep
// working on a store that has them; a tail they leave behind begins at another position than the row's and
// is not taken, and a hash they leave behind a position they moved only makes the file read again from its
// start, counted once.
constexpr std::array<std::string_view, 5> file_state_columns{"dev", "ino", "tail_from", "tail_to", "end_hash"};
constexpr std::array<std::string_view, 2> identity_columns{"dev", "ino"};
constexpr std::array<std::string_view, 2> tail_columns{"tail_from", "tail_to"};
constexpr std::array<std::string_view, 1> hash_columns{"end_hash"};

#define VELOXA_STEP_LINE "\n      "
// In the order they are taken. A new step goes at the end; a step once released never changes, since the
// stores that took it do not take it again.
constexpr std::array<StoreStep, 15> step_table{{
    // Stores made before the version was kept ran this at every open, so it fills in what such a store
    // lacks and leaves the rest.
    {"schema", Kind::schema, R"(
CREATE TABLE IF NOT EXISTS records(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  a INTEGER NOT NULL, m TEXT NOT NULL, t INTEGER NOT NULL,
  i INTEGER NOT NULL, o INTEGER NOT NULL, c INTEGER NOT NULL,
  s TEXT NOT NULL, p TEXT NOT NULL,
  UNIQUE(a,m,t,i,o,c,s,p)
);
CREATE INDEX IF NOT EXISTS idx_records_t ON records(t);
CREATE TABLE IF NOT EXISTS file_state(path TEXT PRIMARY KEY, agent INTEGER NOT NULL, off INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT NOT NULL);
)",
     {}},
    {"file_identity", Kind::columns,
     "ALTER TABLE file_state ADD COLUMN dev INTEGER;" VELOXA_STEP_LINE "ALTER TABLE file_state ADD COLUMN ino INTEGER;",
     identity_columns},
    {"overlong_tail", Kind::columns,
     "ALTER TABLE file_state ADD COLUMN tail_from INTEGER;" VELOXA_STEP_LINE
     "ALTER TABLE file_state ADD COLUMN tail_to INTEGER;",
     tail_columns},
    {"end_hash", Kind::columns, "ALTER TABLE file_state ADD COLUMN end_hash INTEGER;", hash_columns},
    {"parser_repair_v1", Kind::repair,
     "DELETE FROM records;" VELOXA_STEP_LINE "DELETE FROM file_state;" VELOXA_STEP_LINE
     "DELETE FROM kv WHERE k IN ('codex_meta','oc_state');",
     {}},
    {"parser_repair_v2", Kind::repair,
     "DELETE FROM records WHERE a=2;" VELOXA_STEP_LINE "DELETE FROM file_state WHERE agent=2;" VELOXA_STEP_LINE
     "DELETE FROM kv WHERE k='proj_roots';",
     {}},
    {"parser_repair_v3", Kind::repair,
     "DELETE FROM records WHERE a=1;" VELOXA_STEP_LINE "DELETE FROM file_state WHERE agent=1;", {}},
    {"parser_repair_v4", Kind::repair,
     "DELETE FROM records WHERE a=6;" VELOXA_STEP_LINE "DELETE FROM file_state WHERE agent=6;", {}},
    {"parser_repair_v5", Kind::repair,
     "DELETE FROM records WHERE a=6;" VELOXA_STEP_LINE "DELETE FROM file_state WHERE agent=6;", {}},
    {"parser_repair_v6", Kind::repair,
     "DELETE FROM records WHERE a=3;" VELOXA_STEP_LINE "DELETE FROM file_state WHERE agent=3;" VELOXA_STEP_LINE
     "UPDATE records SET a=a-1 WHERE a>3;" VELOXA_STEP_LINE "UPDATE file_state SET agent=agent-1 WHERE agent>3;",
     {}},
    {"parser_repair_v7", Kind::repair,
     "DELETE FROM records WHERE a=4;" VELOXA_STEP_LINE "DELETE FROM file_state WHERE agent=4;" VELOXA_STEP_LINE
     "DELETE FROM kv WHERE k='oc_state';",
     {}},
    {"parser_repair_v8", Kind::repair,
     "DELETE FROM records WHERE a=4;" VELOXA_STEP_LINE "DELETE FROM kv WHERE k='oc_state';", {}},
    {"parser_repair_v9", Kind::repair,
     "DELETE FROM records WHERE a IN (0, 1, 4);" VELOXA_STEP_LINE "DELETE FROM file_state WHERE agent IN (0, 1);"
     VELOXA_STEP_LINE "DELETE FROM kv WHERE k IN ('proj_roots','oc_state');",
     {}},
    {"parser_repair_v10", Kind::repair,
     "DELETE FROM records WHERE a=7;" VELOXA_STEP_LINE "DELETE FROM file_state WHERE agent=7;", {}},
    // Which row counts each Claude Code response (message id and request id), so that a response is stored
    // once across restarts. The records stored before it have no key: they stay as they are.
    {"response_keys_v1", Kind::repair,
     "CREATE TABLE IF NOT EXISTS response_keys(k BLOB PRIMARY KEY, rec INTEGER NOT NULL) WITHOUT ROWID;", {}},
}};
#undef VELOXA_STEP_LINE

constexpr std::string_view marker_prefix = "migr:";

// A statement with text parameters, run to its end; a row it gives is `true`.
model::Result<bool> run_with_texts(sqlite3* connection, std::string_view sql,
                                   std::initializer_list<std::string_view> texts)
{
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    int position = 0;
    for (std::string_view text : texts)
        if (code == SQLITE_OK)
            code = sqlite3_bind_text64(statement, ++position, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (code == SQLITE_OK)
        code = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        return failure(connection, code).error();
    return code == SQLITE_ROW;
}

model::Result<bool> has_file_state_column(sqlite3* connection, std::string_view column)
{
    return run_with_texts(connection, "SELECT 1 FROM pragma_table_info('file_state') WHERE name=?1", {column});
}

// The store's version, or none when it has none (a new store, or one made before the version was kept).
model::Result<std::optional<std::size_t>> stored_version(sqlite3* connection)
{
    if (!VELOXA_TRY(run_with_texts(connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='kv'", {})))
        return std::optional<std::size_t>{};
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(connection, "SELECT v FROM kv WHERE k=?1", -1, &statement, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_bind_text64(statement, 1, store_version_key.data(), store_version_key.size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
    if (code == SQLITE_OK)
        code = sqlite3_step(statement);
    std::optional<std::size_t> version;
    // A version that does not read as a number is none: the markers still tell the repairs taken.
    if (code == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const std::string_view digits = text ? std::string_view(text) : std::string_view();
        std::size_t number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty())
            version = number;
    }
    sqlite3_finalize(statement);
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        return failure(connection, code).error();
    return version;
}

// Whether a store made before the version was kept has taken `step`: its columns are there, its marker is.
// The schema is taken again, as such a store's every open did.
model::Result<bool> taken_before_the_version(sqlite3* connection, const StoreStep& step)
{
    switch (step.kind) {
    case Kind::schema:
        return false;
    case Kind::columns:
        for (std::string_view column : step.columns)
            if (!VELOXA_TRY(has_file_state_column(connection, column)))
                return false;
        return true;
    case Kind::repair:
        return run_with_texts(connection, "SELECT 1 FROM kv WHERE k=?1", {marker_key(step)});
    }
    return false;
}

model::Result<> write_marker(sqlite3* connection, const StoreStep& step, std::string_view verb)
{
    const std::string applied_at = model::format_rfc3339_utc(std::chrono::system_clock::now());
    const std::string sql = std::string(verb) + " INTO kv(k, v) VALUES(?1, ?2)";
    VELOXA_TRY(run_with_texts(connection, sql, {marker_key(step), applied_at}));
    return {};
}

model::Result<> write_version(sqlite3* connection)
{
    const std::string version = std::to_string(step_table.size());
    VELOXA_TRY(
        run_with_texts(connection, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)", {store_version_key, version}));
    return {};
}

// Takes the steps after the store's `version` (for a store without one, those it has not taken), each repair
// with its marker, and writes the new version; the names of the repairs taken, or the failing step's error,
// which names it.
model::Result<std::vector<std::string_view>> take_steps(sqlite3* connection, std::optional<std::size_t> version)
{
    std::vector<std::string_view> repairs;
    for (std::size_t k = version.value_or(0); k < step_table.size(); ++k) {
        const StoreStep& step = step_table[k];
        model::Result<> taken;
        if (!version) {
            model::Result<bool> before = taken_before_the_version(connection, step);
            if (!before)
                taken = before.error();
            else if (*before)
                continue;
        }
        if (taken)
            taken = exec(connection, std::string(step.script).c_str());
        if (taken && step.kind == Kind::repair)
            taken = write_marker(connection, step, "INSERT OR REPLACE");
        if (!taken)
            return model::Error{taken.error().code, "migration FAILED (" + std::string(step.name) + "): " +
                                                        taken.error().message};
        if (step.kind == Kind::repair)
            repairs.push_back(step.name);
    }
    VELOXA_TRY(write_version(connection));
    return repairs;
}

} // namespace

std::string marker_key(const StoreStep& step)
{
    return std::string(marker_prefix) + std::string(step.name);
}

std::span<const StoreStep> store_steps()
{
    return step_table;
}

model::Result<> store_detail::take_missing_steps(sqlite3* connection)
{
    if (sqlite3_db_readonly(connection, "main") == 1)
        return {};
    std::optional<std::size_t> version = VELOXA_TRY(stored_version(connection));
    // A later release's store has steps this one does not know: it is used as it is.
    if (version && *version >= step_table.size())
        return {};
    VELOXA_TRY(exec(connection, "BEGIN IMMEDIATE"));
    model::Result<std::vector<std::string_view>> repairs = take_steps(connection, version);
    model::Result<> status = repairs ? exec(connection, "COMMIT") : model::Result<>(repairs.error());
    if (!status) {
        static_cast<void>(exec(connection, "ROLLBACK"));
        return status;
    }
    for (std::string_view name : *repairs)
        model::log_line("migration applied: " + std::string(name));
    return {};
}

model::Result<> store_detail::take_every_step(sqlite3* connection)
{
    for (const StoreStep& step : step_table)
        if (model::Result<> taken = exec(connection, std::string(step.script).c_str()); !taken)
            return model::Error{taken.error().code,
                                "migration FAILED (" + std::string(step.name) + "): " + taken.error().message};
    return {};
}

model::Result<> store_detail::mark_every_step_taken(sqlite3* connection)
{
    for (const StoreStep& step : step_table)
        if (step.kind == Kind::repair)
            VELOXA_TRY(write_marker(connection, step, "INSERT OR IGNORE"));
    return write_version(connection);
}

// A store opened read-only may not have taken the column steps yet: their columns read as NULL then.
model::Result<std::string> store_detail::select_file_state_sql(sqlite3* connection)
{
    std::string sql = "SELECT path, agent, off";
    for (std::string_view column : file_state_columns)
        sql += ", " + std::string(VELOXA_TRY(has_file_state_column(connection, column)) ? column : "NULL");
    return sql + " FROM file_state";
}

} // namespace veloxa::state
