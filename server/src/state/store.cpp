// The usage store: one SQLite file holding every accepted usage record, the read position of every
// transcript and a few named texts (reader state, settings, migration markers). One connection serves the
// process; every operation runs under the store mutex, and prepared statements are kept for reuse. Column
// types are checked on every read, never coerced, so rows written by other programs cannot turn into
// wrong numbers.
#include "state/store.hpp"

#include "model/huge_pages.hpp"
#include "model/log.hpp"
#include "model/time_format.hpp"
#include "model/utf8.hpp"
#include "state/log_buffer.hpp"
#include "state/reader_state_codec.hpp"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <thread>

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

// A range of ids in the table's own order (the order of insertion): asking SQLite for time order walks the
// time index and reads the table's pages in random order, several times slower once a store's rows arrived
// out of time order. The rows are sorted in memory instead.
constexpr std::string_view select_records_sql =
    "SELECT a,m,t,i,o,c,s,p FROM records WHERE id BETWEEN ?1 AND ?2 ORDER BY id";
// Each part alone, so that SQLite counts through its smallest index and finds the ends by the primary key.
constexpr std::string_view stored_rows_sql = "SELECT (SELECT count(*) FROM records), (SELECT min(id) FROM records), "
                                             "(SELECT max(id) FROM records)";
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
constexpr std::string_view last_record_id_sql = "SELECT coalesce(max(id), 0) FROM records";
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

// A column's value is read once and then looked at through the value calls, which cost a fraction of the
// column calls (each of those finds the column again). Every connection here is used by one thread at a
// time, so the value needs no lock of its own; it is valid until the next step.
std::optional<std::int64_t> integer_column(sqlite3_stmt* row, int column)
{
    sqlite3_value* value = sqlite3_column_value(row, column);
    if (sqlite3_value_type(value) != SQLITE_INTEGER)
        return std::nullopt;
    return sqlite3_value_int64(value);
}

std::optional<std::string_view> raw_text_column(sqlite3_stmt* row, int column)
{
    sqlite3_value* value = sqlite3_column_value(row, column);
    if (sqlite3_value_type(value) != SQLITE_TEXT)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

std::optional<std::string> text_column(sqlite3_stmt* row, int column)
{
    auto text = raw_text_column(row, column);
    if (!text || !model::is_valid_utf8(*text))
        return std::nullopt;
    return std::string(*text);
}

std::optional<model::SharedText> known_text(model::RecentTexts& texts, std::string_view text)
{
    if (const model::SharedText* known = texts.find(text))
        return *known;
    return std::nullopt;
}

std::optional<model::SharedText> known_text(model::TextCache& texts, std::string_view text)
{
    return texts.find(text);
}

// A record's text column; texts met in earlier rows come from `texts` without being checked again.
template <typename Texts>
std::optional<model::SharedText> shared_text_column(sqlite3_stmt* row, int column, Texts& texts)
{
    auto text = raw_text_column(row, column);
    if (!text)
        return std::nullopt;
    if (auto known = known_text(texts, *text))
        return known;
    if (!model::is_valid_utf8(*text))
        return std::nullopt;
    return texts.add(*text);
}

template <typename Texts>
std::optional<UsageRecord> record_of_row(sqlite3_stmt* row, Texts& texts)
{
    auto agent = integer_column(row, 0);
    auto model_name = shared_text_column(row, 1, texts);
    auto t = integer_column(row, 2);
    auto input = integer_column(row, 3);
    auto output = integer_column(row, 4);
    auto cached = integer_column(row, 5);
    auto session = shared_text_column(row, 6, texts);
    auto project = shared_text_column(row, 7, texts);
    if (!agent || !model_name || !t || !input || !output || !cached || !session || !project)
        return std::nullopt;
    UsageRecord record{model::AgentId{static_cast<std::uint8_t>(*agent)}, std::move(*model_name), *t, *input, *output,
                       *cached, std::move(*session), std::move(*project)};
    clamp_token_counts(record);
    return record;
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

int Store::note_log_pages(void* store, sqlite3* connection, const char* database, int pages)
{
    if (pages >= commit_checkpoint_log_pages && static_cast<Store*>(store)->checkpoint_at_commit_) {
        sqlite3_wal_checkpoint_v2(connection, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        pages = 0; // the next commit says again what is left
    }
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

// The log's frames of a transaction rolled back must never reach the file: another connection may write
// the log as soon as the transaction is over.
void forget_rolled_back_frames(void* connection) { drop_unwritten_log(static_cast<sqlite3*>(connection)); }

} // namespace

OpenedStore open_store(const std::string& path)
{
    sqlite3* connection = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &connection,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                               buffered_log_file_system());
    auto fail = [&](std::string error) {
        sqlite3_close_v2(connection);
        return OpenedStore{nullptr, std::move(error)};
    };
    if (code != SQLITE_OK)
        return fail(connection ? open_failure_text(connection, path) : sqlite3_errstr(code));
    sqlite3_extended_result_codes(connection, 1);
    sqlite3_rollback_hook(connection, &forget_rolled_back_frames, connection);
    if (code = sqlite3_busy_timeout(connection, store_busy_timeout_ms); code != SQLITE_OK)
        return fail(sqlite3_errmsg(connection));
    const std::string log_limit = "PRAGMA journal_size_limit=" + std::to_string(log_file_limit_bytes);
    // A statement that stores many rows keeps, until it ends, the pages it changes as they were before it:
    // in memory, not in a temporary file written page by page.
    for (const char* step :
         {"PRAGMA journal_mode='WAL'", "PRAGMA synchronous='NORMAL'", log_limit.c_str(), "PRAGMA temp_store=MEMORY"}) {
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
    return record_of_row(row, recent);
}

namespace {

// The load reads the table in several ranges of ids at once, each over a connection of its own, when there
// are cores for them and each range holds at least this many rows; fewer rows are read sooner than another
// connection is opened.
constexpr std::size_t min_rows_per_load_piece = 50'000;
constexpr std::size_t max_load_pieces = 8;

// How many rows the table holds and the range of their ids (none when the table is empty or cannot be read).
struct StoredRows {
    std::size_t count = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> ids;
};

StoredRows stored_rows(StoreSession& session)
{
    StoredRows stored;
    sqlite3_stmt* statement = session.prepared(stored_rows_sql);
    if (!statement)
        return stored;
    StatementUse use(statement);
    if (sqlite3_step(statement) != SQLITE_ROW)
        return stored;
    stored.count = static_cast<std::size_t>(std::max<std::int64_t>(0, integer_column(statement, 0).value_or(0)));
    auto first = integer_column(statement, 1);
    auto last = integer_column(statement, 2);
    if (first && last && *first <= *last)
        stored.ids.emplace(*first, *last);
    return stored;
}

// The cores this process may run on.
std::size_t usable_cores()
{
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof(cores), &cores) == 0)
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
    return std::max(1U, std::thread::hardware_concurrency());
}

// A record's time and its position in its piece.
using TimeAndPosition = std::pair<std::int64_t, std::size_t>;

// One range of ids of the load: its records in id order, and once read their order in time.
struct LoadPiece {
    std::int64_t first_id = 0;
    std::int64_t last_id = 0;
    std::size_t expected_rows = 0;
    std::vector<UsageRecord> records;
    // Sorted: time order, records of one time in id order. Empty when the records are in time order already.
    std::vector<TimeAndPosition> by_time;
    bool complete = false; // every row was stepped; false when a step failed
};

// `stored`'s ids cut into `count` ranges of about equal width, in id order. One piece reads every id.
std::vector<LoadPiece> plan_pieces(const StoredRows& stored, std::size_t count)
{
    constexpr std::int64_t lowest_id = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest_id = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t width = stored.ids ? static_cast<std::uint64_t>(stored.ids->second) -
                                                 static_cast<std::uint64_t>(stored.ids->first)
                                           : 0;
    if (width < count)
        count = static_cast<std::size_t>(width) + 1;
    if (count <= 1) {
        std::vector<LoadPiece> whole(1);
        whole[0].first_id = lowest_id;
        whole[0].last_id = highest_id;
        whole[0].expected_rows = stored.count;
        return whole;
    }
    std::vector<LoadPiece> pieces(count);
    for (std::size_t k = 0; k < count; ++k) {
        // first + width * k / count, without overflowing
        const std::uint64_t offset = width / count * k + width % count * k / count;
        pieces[k].first_id = static_cast<std::int64_t>(static_cast<std::uint64_t>(stored.ids->first) + offset);
        if (k > 0)
            pieces[k - 1].last_id = pieces[k].first_id - 1;
    }
    pieces.back().last_id = stored.ids->second;
    // Deleted rows leave gaps in the ids: a piece holds at most as many rows as it has ids.
    for (LoadPiece& piece : pieces) {
        const auto ids = static_cast<std::uint64_t>(piece.last_id) - static_cast<std::uint64_t>(piece.first_id) + 1;
        piece.expected_rows = static_cast<std::size_t>(std::min<std::uint64_t>(ids, stored.count));
    }
    return pieces;
}

// Reads the rows of `piece`'s ids with `statement` (select_records_sql), each text checked and shared once
// per piece, then sorts their times when they are out of order. Sorting (time, position) pairs costs a
// fraction of sorting the records themselves; each record is then moved once, straight into the loaded list.
void read_piece(sqlite3_stmt* statement, LoadPiece& piece)
{
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, piece.first_id);
    sqlite3_bind_int64(statement, 2, piece.last_id);
    reserve_with_room(piece.records, piece.expected_rows);
    model::TextCache texts;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        if (auto record = record_of_row(statement, texts))
            piece.records.push_back(std::move(*record));
    }
    piece.complete = code == SQLITE_DONE;

    auto by_time = [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; };
    if (std::is_sorted(piece.records.begin(), piece.records.end(), by_time))
        return;
    std::vector<TimeAndPosition>& order = piece.by_time;
    order.resize(piece.records.size());
    model::advise_huge_pages(order.data(), order.size() * sizeof(TimeAndPosition));
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = {piece.records[k].t, k};
    std::sort(order.begin(), order.end());
}

struct ConnectionCloser {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// A read-only connection of a piece of the load to the store's file, with the load's statement.
struct PieceReader {
    std::unique_ptr<sqlite3, ConnectionCloser> connection;
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement;
};

std::optional<PieceReader> open_piece_reader(const char* file)
{
    sqlite3* connection = nullptr;
    const int code = sqlite3_open_v2(file, &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    PieceReader reader{std::unique_ptr<sqlite3, ConnectionCloser>(connection), nullptr};
    if (code != SQLITE_OK || sqlite3_busy_timeout(connection, store_busy_timeout_ms) != SQLITE_OK)
        return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, select_records_sql.data(), static_cast<int>(select_records_sql.size()),
                           &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    reader.statement.reset(statement);
    return reader;
}

// Holds the store's write lock while the pieces are read over connections of their own: with every writer
// kept out, each of them reads the table as it is now, one state of it.
class WriteLockHeld {
public:
    explicit WriteLockHeld(StoreSession& session)
        : session_(session)
        , held_(sqlite3_get_autocommit(session.connection()) != 0 && begin_immediate(session).ok())
    {
    }
    ~WriteLockHeld()
    {
        if (held_)
            rollback(session_);
    }
    WriteLockHeld(const WriteLockHeld&) = delete;
    WriteLockHeld& operator=(const WriteLockHeld&) = delete;

    explicit operator bool() const { return held_; }

private:
    StoreSession& session_;
    bool held_;
};

// A piece's records in time order: the k-th of them, its time and where it stands in the piece.
struct TimeOrder {
    LoadPiece* piece;

    std::size_t size() const { return piece->records.size(); }
    std::size_t position(std::size_t k) const { return piece->by_time.empty() ? k : piece->by_time[k].second; }
    std::int64_t time(std::size_t k) const
    {
        return piece->by_time.empty() ? piece->records[k].t : piece->by_time[k].first;
    }
    // How many of the records come before time `t`.
    std::size_t before(std::int64_t t) const
    {
        std::size_t low = 0;
        std::size_t high = size();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (time(middle) < t)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }
};

// Moves the records of each piece from its `begin` up to its `end` (positions in time order) into `out`, in
// time order. Of two records of one time the one of the earlier piece comes first: ids ascend from piece to
// piece.
void merge_runs(std::span<const TimeOrder> pieces, std::span<const std::size_t> begin, std::span<const std::size_t> end,
                UsageRecord* out)
{
    struct Head {
        TimeOrder order;
        std::size_t k;
        std::size_t end;
    };
    std::vector<Head> heads;
    for (std::size_t p = 0; p < pieces.size(); ++p)
        if (begin[p] < end[p])
            heads.push_back({pieces[p], begin[p], end[p]});
    while (!heads.empty()) {
        std::size_t next = 0;
        for (std::size_t h = 1; h < heads.size(); ++h)
            if (heads[h].order.time(heads[h].k) < heads[next].order.time(heads[next].k))
                next = h;
        Head& head = heads[next];
        *out++ = std::move(head.order.piece->records[head.order.position(head.k)]);
        if (++head.k == head.end)
            heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(next));
    }
}

// Times that cut the pieces' records into `parts` runs of about equal length, ascending.
std::vector<std::int64_t> cutting_times(std::span<const TimeOrder> pieces, std::size_t parts)
{
    std::vector<std::int64_t> samples;
    for (const TimeOrder& order : pieces)
        for (std::size_t j = 1; j < parts && order.size() > 0; ++j)
            samples.push_back(order.time(order.size() * j / parts));
    std::sort(samples.begin(), samples.end());
    std::vector<std::int64_t> cuts;
    for (std::size_t j = 1; j < parts && !samples.empty(); ++j)
        cuts.push_back(samples[samples.size() * j / parts]);
    return cuts;
}

// The pieces' records in one list in time order, merged on as many threads as there are pieces, each
// thread the records of one run of times. A step that failed ends the load with the rows read up to it, as
// a single reading in id order would.
std::vector<UsageRecord> merge_pieces(std::vector<LoadPiece>& pieces)
{
    auto failed = std::find_if(pieces.begin(), pieces.end(), [](const LoadPiece& piece) { return !piece.complete; });
    if (failed != pieces.end())
        pieces.erase(failed + 1, pieces.end());
    if (pieces.size() == 1 && pieces.front().by_time.empty())
        return std::move(pieces.front().records);

    std::vector<TimeOrder> orders;
    std::size_t total = 0;
    for (LoadPiece& piece : pieces) {
        orders.push_back({&piece});
        total += piece.records.size();
    }
    std::vector<UsageRecord> records;
    reserve_with_room(records, total);
    records.resize(total);

    // Run r holds the times from cuts[r - 1] (the first from the earliest) up to cuts[r] (the last to the end):
    // starts[r][p] is where it begins in piece p.
    const std::vector<std::int64_t> cuts = cutting_times(orders, pieces.size());
    std::vector<std::vector<std::size_t>> starts(cuts.size() + 2, std::vector<std::size_t>(orders.size(), 0));
    for (std::size_t p = 0; p < orders.size(); ++p) {
        for (std::size_t run = 1; run <= cuts.size(); ++run)
            starts[run][p] = orders[p].before(cuts[run - 1]);
        starts.back()[p] = orders[p].size();
    }
    auto merge_run = [&](std::size_t run) {
        const std::vector<std::size_t>& begin = starts[run];
        const std::size_t out = std::accumulate(begin.begin(), begin.end(), std::size_t{0});
        merge_runs(orders, begin, starts[run + 1], records.data() + out);
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t run = 1; run <= cuts.size(); ++run)
            threads.emplace_back(merge_run, run);
        merge_run(0);
    }
    return records;
}

// The load of `stored` in `pieces` ranges of ids at once: the session's connection reads the first, a
// connection and a thread of their own each of the others.
std::vector<UsageRecord> load_in_pieces(StoreSession& session, const StoredRows& stored, std::size_t pieces)
{
    sqlite3_stmt* statement = session.prepared(select_records_sql);
    if (!statement)
        return {};
    std::vector<LoadPiece> plan = plan_pieces(stored, pieces);
    std::optional<WriteLockHeld> write_lock;
    std::vector<PieceReader> readers;
    if (plan.size() > 1) {
        const char* file = sqlite3_db_filename(session.connection(), "main");
        if (file && *file)
            write_lock.emplace(session);
        while (write_lock && *write_lock && readers.size() + 1 < plan.size()) {
            auto reader = open_piece_reader(file);
            if (!reader)
                break;
            readers.push_back(std::move(*reader));
        }
        // Without a state that every connection sees, or without the connections, one connection reads it all.
        if (readers.size() + 1 < plan.size()) {
            readers.clear();
            write_lock.reset();
            plan = plan_pieces(stored, 1);
        }
    }
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < plan.size(); ++k)
            threads.emplace_back([&, k] { read_piece(readers[k - 1].statement.get(), plan[k]); });
        read_piece(statement, plan[0]);
    }
    // What a connection of its own could not read (it could not start, the system refused it memory) is read
    // again on the session's: only a step that fails there ends the load.
    for (std::size_t k = 1; k < plan.size(); ++k) {
        if (!plan[k].complete) {
            plan[k].records.clear();
            plan[k].by_time.clear();
            read_piece(statement, plan[k]);
        }
    }
    write_lock.reset();
    return merge_pieces(plan);
}

} // namespace

std::vector<UsageRecord> load_records(StoreSession& session, std::size_t pieces)
{
    return load_in_pieces(session, stored_rows(session), pieces);
}

std::vector<UsageRecord> load_records(StoreSession& session)
{
    const StoredRows stored = stored_rows(session);
    const std::size_t pieces = std::min({stored.count / min_rows_per_load_piece, usable_cores(), max_load_pieces});
    return load_in_pieces(session, stored, std::max<std::size_t>(pieces, 1));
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
    return insert_storable_record(session, clamped);
}

InsertResult insert_storable_record(StoreSession& session, const UsageRecord& clamped)
{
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

namespace {

// "INSERT OR IGNORE INTO records(a,m,t,i,o,c,s,p) VALUES(?,?,?,?,?,?,?,?),(...)..." with `records_per_insert`
// rows. Refused rows are skipped rather than the statement ended: a statement of many rows that may end
// halfway keeps a copy of each page it changes until it ends (its statement journal), which costs more
// than its rows' own checks. The caller finds out why each refused row was refused.
std::string insert_records_sql()
{
    std::string sql = "INSERT OR IGNORE INTO records(a,m,t,i,o,c,s,p) VALUES";
    for (std::size_t row = 0; row < records_per_insert; ++row)
        sql += row == 0 ? "(?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?)";
    return sql;
}

} // namespace

RecordsInserted insert_storable_records(StoreSession& session, std::span<const UsageRecord> records)
{
    static const std::string sql = insert_records_sql();
    assert(records.size() == records_per_insert);
    sqlite3* connection = session.connection();
    sqlite3_stmt* statement = session.prepared(sql);
    sqlite3_stmt* last_id = session.prepared(last_record_id_sql);
    if (!statement || !last_id)
        return {};
    RecordsInserted inserted;
    {
        StatementUse use(last_id);
        if (sqlite3_step(last_id) != SQLITE_ROW)
            return {};
        inserted.last_row_before = sqlite3_column_int64(last_id, 0);
    }
    StatementUse use(statement, BindingsLeft::until_bound_again);
    for (std::size_t row = 0; row < records.size(); ++row)
        bind_record_columns(statement, records[row], static_cast<int>(8 * row));
    if (sqlite3_step(statement) != SQLITE_DONE)
        return {};
    inserted.ok = true;
    inserted.added = static_cast<std::size_t>(sqlite3_changes64(connection));
    inserted.last_row = inserted.added > 0 ? sqlite3_last_insert_rowid(connection) : 0;
    return inserted;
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

StoreStatus commit_leaving_checkpoint(StoreSession& session)
{
    Store& store = *session.store_;
    store.checkpoint_at_commit_ = false;
    StoreStatus status = commit(session);
    store.checkpoint_at_commit_ = true;
    return status;
}

StoreStatus rollback(StoreSession& session)
{
    return exec(session.connection(), "ROLLBACK");
}

bool make_text_storable(model::SharedText& text)
{
    if (model::is_valid_utf8(text))
        return true;
    text = model::utf8_lossy(text);
    return false;
}

void make_texts_storable(UsageRecord& record)
{
    for (model::SharedText* text : {&record.model, &record.session, &record.project})
        make_text_storable(*text);
}

int bind_text(sqlite3_stmt* statement, int index, std::string_view text)
{
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void bind_record_columns(sqlite3_stmt* statement, const UsageRecord& record, int first)
{
    sqlite3_bind_int64(statement, first + 1, model::agent_number(record.agent));
    bind_text(statement, first + 2, record.model);
    sqlite3_bind_int64(statement, first + 3, record.t);
    sqlite3_bind_int64(statement, first + 4, record.input);
    sqlite3_bind_int64(statement, first + 5, record.output);
    sqlite3_bind_int64(statement, first + 6, record.cached);
    bind_text(statement, first + 7, record.session);
    bind_text(statement, first + 8, record.project);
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

bool token_counts_clamped(const UsageRecord& record)
{
    return clamp_count(record.input) != record.input || clamp_count(record.output) != record.output ||
           clamp_count(record.cached) != record.cached;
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
