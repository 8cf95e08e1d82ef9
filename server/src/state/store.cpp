// The usage store: one SQLite file holding every accepted usage record, the read position of every
// transcript and a few named texts (reader state, settings, migration markers). One connection serves the
// process; every operation runs under the store mutex, and prepared statements are kept for reuse. Column
// types are checked on every read, never coerced, so rows written by other programs cannot turn into
// wrong numbers.
#include "state/store.hpp"

#include "model/log.hpp"
#include "model/time_format.hpp"
#include "model/utf8.hpp"
#include "state/reader_state_codec.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace veloxa::state {

using model::UsageRecord;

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

// In the table's own order (the order of insertion): asking SQLite for time order walks the time index and
// reads the table's pages in random order, several times slower once a store's rows arrived out of time
// order. The rows are sorted in memory instead.
constexpr std::string_view select_records_sql = "SELECT a,m,t,i,o,c,s,p FROM records ORDER BY id";
constexpr std::string_view count_records_sql = "SELECT count(*) FROM records";
constexpr std::string_view select_offsets_sql = "SELECT path, agent, off, dev, ino FROM file_state";
constexpr std::string_view kv_get_sql = "SELECT v FROM kv WHERE k=?1";
constexpr std::string_view kv_set_sql = "INSERT INTO kv(k, v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=?2";
constexpr std::string_view save_offset_sql =
    "INSERT INTO file_state(path, agent, off, dev, ino) VALUES(?1,?2,?3,?4,?5)\n"
    "                 ON CONFLICT(path) DO UPDATE SET agent=?2, off=?3, dev=?4, ino=?5";
// A read position also names the file it was read from (device and inode), so that a file replaced under
// the same path is read again from its start. Stores made before lack these two columns: they are added at
// opening, and their rows read as positions of no known file until the file is measured again. Older
// servers name the three columns they write, so they keep working on such a store.
constexpr std::array<std::string_view, 2> file_identity_columns{"dev", "ino"};
constexpr std::string_view has_file_state_column_sql = "SELECT 1 FROM pragma_table_info('file_state') WHERE name=?1";
// Only a row equal in all eight data columns is a duplicate: any other refusal (a NOT NULL column of a later
// version's store, another uniqueness rule, a trigger) is a failure, not a record silently dropped.
constexpr std::string_view insert_record_sql =
    "INSERT INTO records(a,m,t,i,o,c,s,p) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
    "  ON CONFLICT(a,m,t,i,o,c,s,p) DO NOTHING";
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

std::atomic<bool> clamp_warned{false};

StoreStatus failure(sqlite3* connection, int code)
{
    return StoreStatus{code, sqlite3_errmsg(connection)};
}

// Runs a script of one or more statements; rows are ignored.
StoreStatus exec(sqlite3* connection, const char* sql)
{
    char* error = nullptr;
    int code = sqlite3_exec(connection, sql, nullptr, nullptr, &error);
    if (code == SQLITE_OK)
        return {};
    StoreStatus status{code, error ? error : sqlite3_errstr(code)};
    sqlite3_free(error);
    return status;
}

std::optional<std::int64_t> integer_column(sqlite3_stmt* row, int column)
{
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER)
        return std::nullopt;
    return sqlite3_column_int64(row, column);
}

std::optional<std::string_view> raw_text_column(sqlite3_stmt* row, int column)
{
    if (sqlite3_column_type(row, column) != SQLITE_TEXT)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

std::optional<std::string> text_column(sqlite3_stmt* row, int column)
{
    auto text = raw_text_column(row, column);
    if (!text || !model::is_valid_utf8(*text))
        return std::nullopt;
    return std::string(*text);
}

// A record's text column; texts met in recent rows come from `recent` without being checked again.
std::optional<model::SharedText> shared_text_column(sqlite3_stmt* row, int column, model::RecentTexts& recent)
{
    auto text = raw_text_column(row, column);
    if (!text)
        return std::nullopt;
    if (const model::SharedText* known = recent.find(*text))
        return *known;
    if (!model::is_valid_utf8(*text))
        return std::nullopt;
    return recent.add(*text);
}

// Runs one prepared statement that returns no rows to the caller.
StoreStatus step_done(sqlite3* connection, sqlite3_stmt* statement)
{
    int code = sqlite3_step(statement);
    if (code == SQLITE_DONE || code == SQLITE_ROW)
        return {};
    return failure(connection, code);
}

// Adds the identity columns that a store's `file_state` made before they existed lacks, in one transaction.
StoreStatus add_file_identity_columns(sqlite3* connection)
{
    std::vector<std::string_view> missing;
    for (std::string_view column : file_identity_columns) {
        sqlite3_stmt* statement = nullptr;
        int code = sqlite3_prepare_v2(connection, has_file_state_column_sql.data(),
                                      static_cast<int>(has_file_state_column_sql.size()), &statement, nullptr);
        if (code == SQLITE_OK)
            code = sqlite3_bind_text64(statement, 1, column.data(), column.size(), SQLITE_STATIC, SQLITE_UTF8);
        if (code == SQLITE_OK)
            code = sqlite3_step(statement);
        sqlite3_finalize(statement);
        if (code == SQLITE_DONE)
            missing.push_back(column);
        else if (code != SQLITE_ROW)
            return failure(connection, code);
    }
    if (missing.empty())
        return {};
    std::string script = "BEGIN IMMEDIATE;";
    for (std::string_view column : missing)
        script += " ALTER TABLE file_state ADD COLUMN " + std::string(column) + " INTEGER;";
    script += " COMMIT;";
    StoreStatus status = exec(connection, script.c_str());
    if (!status.ok())
        exec(connection, "ROLLBACK");
    return status;
}

std::int64_t clamp_count(std::int64_t count)
{
    return std::clamp<std::int64_t>(count, 0, max_token_count);
}

// Applies one migration and its marker as a single transaction.
StoreStatus apply_migration(StoreSession& session, const Migration& migration, const std::string& marker_key)
{
    sqlite3* connection = session.connection();
    if (StoreStatus status = begin_immediate(session); !status.ok())
        return status;
    StoreStatus status = exec(connection, std::string(migration.script).c_str());
    if (status.ok()) {
        sqlite3_stmt* marker = session.prepared(marker_sql);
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
    if (status.ok())
        status = commit(session);
    if (!status.ok())
        rollback(session);
    return status;
}

} // namespace

void FairMutex::lock()
{
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FairMutex::unlock()
{
    {
        std::lock_guard guard(mutex_);
        ++serving_;
    }
    turn_.notify_all();
}

StoreSession::StoreSession(Store& store) : store_(&store), lock_(store.mutex_) {}

sqlite3* StoreSession::connection() const
{
    return store_->connection_;
}

sqlite3_stmt* StoreSession::prepared(std::string_view sql)
{
    std::string key(sql);
    auto found = store_->statements_.find(key);
    if (found != store_->statements_.end())
        return found->second.get();
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v3(store_->connection_, key.c_str(), static_cast<int>(key.size()),
                                  SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK || !statement) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    store_->statements_.emplace(std::move(key), statement);
    return statement;
}

int Store::note_log_pages(void* store, sqlite3*, const char*, int pages)
{
    static_cast<Store*>(store)->log_pages_.store(pages, std::memory_order_relaxed);
    return SQLITE_OK;
}

void checkpoint_log_if_due(Store& store)
{
    if (store.log_pages_.load(std::memory_order_relaxed) < checkpoint_log_pages)
        return;
    StoreSession session(store);
    // Every later commit reports the log's size again: a checkpoint that could not copy everything is
    // tried again then.
    store.log_pages_.store(0, std::memory_order_relaxed);
    sqlite3_wal_checkpoint_v2(session.connection(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

Store::~Store()
{
    statements_.clear();
    sqlite3_close_v2(connection_);
}

std::span<const Migration> migrations()
{
    return migration_table;
}

namespace {

// SQLite's own text for a failed open ("unable to open database file") does not say why; the system's
// reason and SQLite's extended code do.
std::string open_failure_text(sqlite3* connection, const std::string& path)
{
    std::string text = sqlite3_errmsg(connection);
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored))
        return text + " (the path is a folder)";
    text += " (";
    if (int system_error = sqlite3_system_errno(connection); system_error != 0)
        text += std::string(std::strerror(system_error)) + ", ";
    return text + "SQLite code " + std::to_string(sqlite3_extended_errcode(connection)) + ")";
}

} // namespace

OpenedStore open_store(const std::string& path)
{
    sqlite3* connection = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &connection,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                               nullptr);
    auto fail = [&](std::string error) {
        sqlite3_close_v2(connection);
        return OpenedStore{nullptr, std::move(error)};
    };
    if (code != SQLITE_OK)
        return fail(connection ? open_failure_text(connection, path) : sqlite3_errstr(code));
    sqlite3_extended_result_codes(connection, 1);
    if (code = sqlite3_busy_timeout(connection, store_busy_timeout_ms); code != SQLITE_OK)
        return fail(sqlite3_errmsg(connection));
    for (const char* step : {"PRAGMA journal_mode='WAL'", "PRAGMA synchronous='NORMAL'"}) {
        if (StoreStatus status = exec(connection, step); !status.ok())
            return fail(status.message);
    }
    if (StoreStatus status = exec(connection, std::string(schema_script).c_str()); !status.ok())
        return fail(status.message);
    if (StoreStatus status = add_file_identity_columns(connection); !status.ok())
        return fail(status.message);
    std::shared_ptr<Store> store(new Store(connection));
    // In place of SQLite's own checkpoints at the commit that fills the log (`checkpoint_log_if_due`).
    sqlite3_wal_hook(connection, &Store::note_log_pages, store.get());
    return OpenedStore{std::move(store), {}};
}

void run_migrations(Store& store)
{
    StoreSession session = store.session();
    for (const Migration& migration : migration_table) {
        std::string marker_key = std::string(marker_prefix) + std::string(migration.name);
        if (kv_get(session, marker_key))
            continue;
        StoreStatus status = apply_migration(session, migration, marker_key);
        if (status.ok())
            model::log_line("migration applied: " + std::string(migration.name));
        else
            model::log_line("migration FAILED (" + std::string(migration.name) + "): " + status.message);
    }
}

std::optional<UsageRecord> map_record_row(sqlite3_stmt* row, model::RecentTexts& recent)
{
    auto agent = integer_column(row, 0);
    auto model_name = shared_text_column(row, 1, recent);
    auto t = integer_column(row, 2);
    auto input = integer_column(row, 3);
    auto output = integer_column(row, 4);
    auto cached = integer_column(row, 5);
    auto session = shared_text_column(row, 6, recent);
    auto project = shared_text_column(row, 7, recent);
    if (!agent || !model_name || !t || !input || !output || !cached || !session || !project)
        return std::nullopt;
    UsageRecord record{model::AgentId{static_cast<std::uint8_t>(*agent)}, std::move(*model_name), *t, *input, *output,
        *cached,
                       std::move(*session), std::move(*project)};
    clamp_token_counts(record);
    return record;
}

namespace {

// Puts `records` into time order, records of equal time in their present order. Sorting (time, position)
// pairs and then moving each record once to its place costs a fraction of a stable sort of the records
// themselves, which moves each of them many times.
void sort_by_time_stably(std::vector<UsageRecord>& records)
{
    std::vector<std::pair<std::int64_t, std::size_t>> order(records.size());
    for (std::size_t k = 0; k < records.size(); ++k)
        order[k] = {records[k].t, k};
    std::sort(order.begin(), order.end());
    // Position `at` receives the record now at order[at].second; each cycle of that permutation is followed
    // once, and a placed position is marked by pointing at itself.
    for (std::size_t start = 0; start < records.size(); ++start) {
        if (order[start].second == start)
            continue;
        UsageRecord held = std::move(records[start]);
        for (std::size_t at = start;;) {
            const std::size_t from = order[at].second;
            order[at].second = at;
            if (from == start) {
                records[at] = std::move(held);
                break;
            }
            records[at] = std::move(records[from]);
            at = from;
        }
    }
}

} // namespace

std::vector<UsageRecord> load_records(StoreSession& session)
{
    std::vector<UsageRecord> records;
    // Counted first so that the list is allocated once, not grown and moved twenty times.
    if (sqlite3_stmt* count = session.prepared(count_records_sql)) {
        StatementUse use(count);
        if (sqlite3_step(count) == SQLITE_ROW)
            records.reserve(static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count, 0))));
    }
    sqlite3_stmt* statement = session.prepared(select_records_sql);
    if (!statement)
        return records;
    StatementUse use(statement);
    model::RecentTexts recent;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        if (auto record = map_record_row(statement, recent))
            records.push_back(std::move(*record));
    }
    // Time order; records of equal time stay in insertion order, as the time index would give them.
    auto by_time = [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; };
    if (!std::is_sorted(records.begin(), records.end(), by_time))
        sort_by_time_stably(records);
    return records;
}

std::vector<UsageRecord> load_records(Store& store)
{
    StoreSession session = store.session();
    return load_records(session);
}

model::OffsetMap load_file_offsets(StoreSession& session)
{
    model::OffsetMap offsets;
    sqlite3_stmt* statement = session.prepared(select_offsets_sql);
    if (!statement)
        return offsets;
    StatementUse use(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        auto path = text_column(statement, 0);
        auto agent = integer_column(statement, 1);
        auto off = integer_column(statement, 2);
        if (!path || !agent || !off)
            continue;
        model::FileState& entry = offsets[std::move(*path)];
        entry = model::FileState{*off, model::AgentId{static_cast<std::uint8_t>(*agent)}};
        auto device = integer_column(statement, 3);
        auto inode = integer_column(statement, 4);
        if (device && inode)
            entry.identity = model::FileIdentity{static_cast<std::uint64_t>(*device), static_cast<std::uint64_t>(*inode)};
    }
    return offsets;
}

model::OffsetMap load_file_offsets(Store& store)
{
    StoreSession session = store.session();
    return load_file_offsets(session);
}

std::optional<std::string> kv_get(StoreSession& session, std::string_view key)
{
    sqlite3_stmt* statement = session.prepared(kv_get_sql);
    if (!statement)
        return std::nullopt;
    StatementUse use(statement);
    if (bind_text(statement, 1, key) != SQLITE_OK || sqlite3_step(statement) != SQLITE_ROW)
        return std::nullopt;
    return text_column(statement, 0);
}

std::optional<std::string> kv_get(Store& store, std::string_view key)
{
    StoreSession session = store.session();
    return kv_get(session, key);
}

StoreStatus kv_set(StoreSession& session, std::string_view key, std::string_view value)
{
    sqlite3* connection = session.connection();
    sqlite3_stmt* statement = session.prepared(kv_set_sql);
    if (!statement)
        return failure(connection, sqlite3_errcode(connection));
    StatementUse use(statement);
    bind_text(statement, 1, key);
    bind_text(statement, 2, value);
    return step_done(connection, statement);
}

StoreStatus kv_set(Store& store, std::string_view key, std::string_view value)
{
    StoreSession session = store.session();
    return kv_set(session, key, value);
}

StoreStatus save_file_offsets(StoreSession& session, std::span<const model::FileOffsetUpdate> updates)
{
    if (updates.empty())
        return {};
    sqlite3* connection = session.connection();
    sqlite3_stmt* statement = session.prepared(save_offset_sql);
    if (!statement)
        return failure(connection, sqlite3_errcode(connection));
    StoreStatus first_failure;
    for (const model::FileOffsetUpdate& update : updates) {
        StatementUse use(statement);
        bind_text(statement, 1, update.path);
        sqlite3_bind_int64(statement, 2, model::agent_number(update.agent));
        sqlite3_bind_int64(statement, 3, update.off);
        if (update.identity) {
            sqlite3_bind_int64(statement, 4, static_cast<sqlite3_int64>(update.identity->device));
            sqlite3_bind_int64(statement, 5, static_cast<sqlite3_int64>(update.identity->inode));
        }
        StoreStatus status = step_done(connection, statement);
        if (!status.ok() && first_failure.ok())
            first_failure = std::move(status);
    }
    return first_failure;
}

StoreStatus save_file_offsets(Store& store, std::span<const model::FileOffsetUpdate> updates)
{
    StoreSession session = store.session();
    return save_file_offsets(session, updates);
}

InsertResult insert_record(StoreSession& session, const UsageRecord& record)
{
    UsageRecord clamped = record;
    clamp_token_counts(clamped);
    make_texts_storable(clamped);
    sqlite3* connection = session.connection();
    sqlite3_stmt* statement = session.prepared(insert_record_sql);
    if (!statement)
        return InsertResult::failed;
    StatementUse use(statement);
    bind_record_columns(statement, clamped);
    if (sqlite3_step(statement) != SQLITE_DONE)
        return InsertResult::failed;
    return sqlite3_changes(connection) == 1 ? InsertResult::added : InsertResult::duplicate;
}

InsertResult insert_record(Store& store, const UsageRecord& record)
{
    StoreSession session = store.session();
    return insert_record(session, record);
}

StoreStatus begin_immediate(StoreSession& session)
{
    return exec(session.connection(), "BEGIN IMMEDIATE");
}

StoreStatus commit(StoreSession& session)
{
    return exec(session.connection(), "COMMIT");
}

StoreStatus rollback(StoreSession& session)
{
    return exec(session.connection(), "ROLLBACK");
}

void make_texts_storable(UsageRecord& record)
{
    for (model::SharedText* text : {&record.model, &record.session, &record.project})
        if (!model::is_valid_utf8(*text))
            *text = model::utf8_lossy(*text);
}

int bind_text(sqlite3_stmt* statement, int index, std::string_view text)
{
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void bind_record_columns(sqlite3_stmt* statement, const UsageRecord& record)
{
    sqlite3_bind_int64(statement, 1, model::agent_number(record.agent));
    bind_text(statement, 2, record.model);
    sqlite3_bind_int64(statement, 3, record.t);
    sqlite3_bind_int64(statement, 4, record.input);
    sqlite3_bind_int64(statement, 5, record.output);
    sqlite3_bind_int64(statement, 6, record.cached);
    bind_text(statement, 7, record.session);
    bind_text(statement, 8, record.project);
}

bool clamp_token_counts(UsageRecord& record)
{
    bool changed = false;
    for (std::int64_t* count : {&record.input, &record.output, &record.cached}) {
        std::int64_t clamped = clamp_count(*count);
        if (clamped != *count) {
            *count = clamped;
            changed = true;
        }
    }
    if (changed && !clamp_warned.exchange(true)) {
        model::log_line("token counts outside 0.." + std::to_string(max_token_count) + " clamped (model " +
                        record.model.str() + "); this looks like a corrupt or non-token field, not real usage");
    }
    return changed;
}

std::string oc_state_to_json(const model::OpenCodeState& state)
{
    return write_oc_state(state);
}

void reset_clamp_warning_for_tests()
{
    clamp_warned.store(false);
}

} // namespace veloxa::state
