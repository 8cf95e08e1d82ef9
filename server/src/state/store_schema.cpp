// The store's schema and its repair migrations. The schema runs at every open and creates what is missing;
// a store made before the read positions named their file and their overlong tail gains those columns.
// Each migration runs once, in one transaction with its marker in the kv table, and says in the log whether
// it was applied.
#include "state/store.hpp"

#include "model/log.hpp"
#include "model/time_format.hpp"
#include "state/store_sqlite.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace veloxa::state {

using store_detail::bind_text;
using store_detail::connection_of;
using store_detail::exec;
using store_detail::prepared;
using store_detail::StatementUse;
using store_detail::failure;
using store_detail::step_done;

namespace {
constexpr std::string_view schema_text = R"(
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
)";
static_assert(schema_text.size() == 495);
} // namespace

const std::string_view schema_script = schema_text;

namespace {

// A read position also names the file it was read from (device and inode), so that a file replaced under
// the same path is read again from its start; the hash of the last bytes it consumed (`end_hash`), so that a
// file rewritten in place is too; and where an unfinished line too long to hold begins and how far it was
// scanned (`tail_from`, `tail_to`; NULL when the file ends otherwise), so that its bytes are not scanned again.
// Stores made before lack these columns: they are added at opening, and their rows read as positions of no
// known file, with no hash and no tail, until the file is measured or read again. Older servers name the
// columns they write, so they keep working on such a store; a tail they leave behind begins at another
// position than the row's and is not taken, and a hash they leave behind a position they moved only makes the
// file read again from its start, counted once.
constexpr std::array<std::string_view, 5> file_state_columns{"dev", "ino", "tail_from", "tail_to", "end_hash"};
constexpr std::string_view has_file_state_column_sql = "SELECT 1 FROM pragma_table_info('file_state') WHERE name=?1";

constexpr std::string_view marker_sql = "INSERT INTO kv(k, v) VALUES(?1, ?2)\n"
                                        "                     ON CONFLICT(k) DO UPDATE SET v=?2";
constexpr std::string_view marker_prefix = "migr:";

static_assert(marker_sql.size() == 90);

#define VELOXA_MIGRATION_STEP "\n      "
constexpr std::array<Migration, 11> migration_table{{
    {"parser_repair_v1", "DELETE FROM records;" VELOXA_MIGRATION_STEP "DELETE FROM file_state;" VELOXA_MIGRATION_STEP
                         "DELETE FROM kv WHERE k IN ('codex_meta','oc_state');"},
    {"parser_repair_v2", "DELETE FROM records WHERE a=2;" VELOXA_MIGRATION_STEP
                         "DELETE FROM file_state WHERE agent=2;" VELOXA_MIGRATION_STEP
                         "DELETE FROM kv WHERE k='proj_roots';"},
    {"parser_repair_v3", "DELETE FROM records WHERE a=1;" VELOXA_MIGRATION_STEP "DELETE FROM file_state WHERE agent=1;"},
    {"parser_repair_v4", "DELETE FROM records WHERE a=6;" VELOXA_MIGRATION_STEP "DELETE FROM file_state WHERE agent=6;"},
    {"parser_repair_v5", "DELETE FROM records WHERE a=6;" VELOXA_MIGRATION_STEP "DELETE FROM file_state WHERE agent=6;"},
    {"parser_repair_v6", "DELETE FROM records WHERE a=3;" VELOXA_MIGRATION_STEP
                         "DELETE FROM file_state WHERE agent=3;" VELOXA_MIGRATION_STEP
                         "UPDATE records SET a=a-1 WHERE a>3;" VELOXA_MIGRATION_STEP
                         "UPDATE file_state SET agent=agent-1 WHERE agent>3;"},
    {"parser_repair_v7", "DELETE FROM records WHERE a=4;" VELOXA_MIGRATION_STEP
                         "DELETE FROM file_state WHERE agent=4;" VELOXA_MIGRATION_STEP
                         "DELETE FROM kv WHERE k='oc_state';"},
    {"parser_repair_v8", "DELETE FROM records WHERE a=4;" VELOXA_MIGRATION_STEP "DELETE FROM kv WHERE k='oc_state';"},
    {"parser_repair_v9", "DELETE FROM records WHERE a IN (0, 1, 4);" VELOXA_MIGRATION_STEP
                         "DELETE FROM file_state WHERE agent IN (0, 1);" VELOXA_MIGRATION_STEP
                         "DELETE FROM kv WHERE k IN ('proj_roots','oc_state');"},
    {"parser_repair_v10", "DELETE FROM records WHERE a=7;" VELOXA_MIGRATION_STEP "DELETE FROM file_state WHERE agent=7;"},
    // Which row counts each Claude Code response (message id and request id), so that a response is stored
    // once across restarts. The records stored before it have no key: they stay as they are.
    {"response_keys_v1", "CREATE TABLE IF NOT EXISTS response_keys(k BLOB PRIMARY KEY, rec INTEGER NOT NULL) "
                         "WITHOUT ROWID;"},
}};
#undef VELOXA_MIGRATION_STEP

} // namespace

namespace {

// Whether the store's `file_state` has `column`.
model::Result<bool> has_file_state_column(sqlite3* connection, std::string_view column)
{
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(connection, has_file_state_column_sql.data(),
                                  static_cast<int>(has_file_state_column_sql.size()), &statement, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_bind_text64(statement, 1, column.data(), column.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (code == SQLITE_OK)
        code = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        return failure(connection, code).error();
    return code == SQLITE_ROW;
}

} // namespace

// Adds the columns that a store's `file_state` made before they existed lacks, in one transaction. A store
// that cannot be written now gains them once it is opened again for writing; until then it is read without
// them.
model::Result<> store_detail::add_file_state_columns(sqlite3* connection)
{
    std::vector<std::string_view> missing;
    for (std::string_view column : file_state_columns) {
        if (!VELOXA_TRY(has_file_state_column(connection, column)))
            missing.push_back(column);
    }
    if (missing.empty() || sqlite3_db_readonly(connection, "main") == 1)
        return {};
    std::string script = "BEGIN IMMEDIATE;";
    for (std::string_view column : missing)
        script += " ALTER TABLE file_state ADD COLUMN " + std::string(column) + " INTEGER;";
    script += " COMMIT;";
    model::Result<> status = exec(connection, script.c_str());
    if (!status.has_value())
        exec(connection, "ROLLBACK");
    return status;
}

model::Result<std::string> store_detail::select_file_state_sql(sqlite3* connection)
{
    std::string sql = "SELECT path, agent, off";
    for (std::string_view column : file_state_columns)
        sql += ", " + std::string(VELOXA_TRY(has_file_state_column(connection, column)) ? column : "NULL");
    return sql + " FROM file_state";
}

namespace {

// Applies one migration and its marker as a single transaction.
model::Result<> apply_migration(StoreSession& session, const Migration& migration, const std::string& marker_key)
{
    sqlite3* connection = connection_of(session);
    VELOXA_TRY(begin_immediate(session));
    model::Result<> status = exec(connection, std::string(migration.script).c_str());
    if (status.has_value()) {
        sqlite3_stmt* marker = prepared(session, marker_sql);
        if (!marker) {
            status = failure(connection, sqlite3_errcode(connection));
        } else {
            StatementUse use(marker);
            std::string applied_at = model::format_rfc3339_utc(std::chrono::system_clock::now());
            bind_text(marker, 1, marker_key);
            bind_text(marker, 2, applied_at);
            status = step_done(connection, marker);
        }
    }
    if (status.has_value())
        status = commit(session);
    if (!status.has_value())
        rollback(session);
    return status;
}

} // namespace

std::span<const Migration> migrations()
{
    return migration_table;
}

void run_migrations(Store& store)
{
    StoreSession session = store.session();
    for (const Migration& migration : migration_table) {
        std::string marker_key = std::string(marker_prefix) + std::string(migration.name);
        if (kv_get(session, marker_key))
            continue;
        model::Result<> status = apply_migration(session, migration, marker_key);
        if (status.has_value())
            model::log_line("migration applied: " + std::string(migration.name));
        else {
            store.note_failure(status.error().code);
            model::log_line("migration FAILED (" + std::string(migration.name) + "): " + status.error().message);
        }
    }
}

} // namespace veloxa::state
