// The usage store: one SQLite file holding every accepted usage record, the read position of every
// transcript and a few named texts (reader state, settings, migration markers). One connection serves the
// process; every operation runs under the store mutex, and prepared statements are kept for reuse. Column
// types are checked on every read, never coerced, so rows written by other programs cannot turn into
// wrong numbers. This file opens the connection and runs its sessions, transactions and single rows; the
// steps that shape it (store_steps.cpp), the start-up load (store_load.cpp) and a record's stored form (stored_form.cpp)
// have files of their own.
#include "state/store/store.hpp"

#include "model/log.hpp"
#include "state/store/log_buffer.hpp"
#include "state/store/store_sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace veloxa::state {

using model::UsageRecord;
using store_detail::take_missing_steps;
using store_detail::open_connection;
using store_detail::select_file_state_sql;
using store_detail::bind_record_columns;
using store_detail::bind_text;
using store_detail::BindingsLeft;
using store_detail::connection_of;
using store_detail::prepared;
using store_detail::StatementUse;
using store_detail::stop_with_store;
using store_detail::exec;
using store_detail::failure;
using store_detail::integer_column;
using store_detail::step_done;
using store_detail::text_column;

namespace {

constexpr std::string_view kv_get_sql = "SELECT v FROM kv WHERE k=?1";
constexpr std::string_view kv_set_sql = "INSERT INTO kv(k, v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=?2";
constexpr std::string_view save_offset_sql =
    "INSERT INTO file_state(path, agent, off, dev, ino, tail_from, tail_to, end_hash) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
    "                 ON CONFLICT(path) DO UPDATE SET agent=?2, off=?3, dev=?4, ino=?5, tail_from=?6, tail_to=?7,\n"
    "                 end_hash=?8";
// Only a row equal in all eight data columns is a duplicate: any other refusal (a NOT NULL column of a later
// version's store, another uniqueness rule, a trigger) is a failure, not a record silently dropped.
constexpr std::string_view insert_record_sql =
    "INSERT INTO records(a,m,t,i,o,c,s,p) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
    "  ON CONFLICT(a,m,t,i,o,c,s,p) DO NOTHING";
constexpr std::string_view last_record_id_sql = "SELECT coalesce(max(id), 0) FROM records";

} // namespace

model::Result<> store_detail::failure(sqlite3* connection, int code)
{
    return model::Error{code, sqlite3_errmsg(connection)};
}

// Runs a script of one or more statements; rows are ignored.
model::Result<> store_detail::exec(sqlite3* connection, const char* sql)
{
    char* error = nullptr;
    int code = sqlite3_exec(connection, sql, nullptr, nullptr, &error);
    if (code == SQLITE_OK)
        return {};
    model::Result<> status = model::Error{code, error ? error : sqlite3_errstr(code)};
    sqlite3_free(error);
    return status;
}

// Runs one prepared statement that returns no rows to the caller.
model::Result<> store_detail::step_done(sqlite3* connection, sqlite3_stmt* statement)
{
    int code = sqlite3_step(statement);
    if (code == SQLITE_DONE || code == SQLITE_ROW)
        return {};
    return failure(connection, code);
}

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

StoreSession::~StoreSession()
{
    if (store_ && lock_.owns_lock() && store_->checkpoint_at_session_end_ &&
        sqlite3_get_autocommit(store_->connection_) != 0) {
        store_->checkpoint_at_session_end_ = false;
        store_->checkpoint(store_->connection_);
    }
}

sqlite3* StoreSession::connection() const
{
    return store_->connection_;
}

ClampWarning& StoreSession::clamp_warning() const
{
    return store_->clamp_warning_;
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

// A checkpoint cannot run inside the commit (the first page is written before it), so the commit's session
// runs it as it ends.
int Store::note_log_pages(void* store, sqlite3*, const char*, int pages)
{
    if (pages >= commit_checkpoint_log_pages && static_cast<Store*>(store)->checkpoint_at_commit_) {
        static_cast<Store*>(store)->checkpoint_at_session_end_ = true;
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
    store.checkpoint_at_session_end_ = false;
    store.checkpoint(connection_of(session));
}

void Store::renew_first_page(sqlite3* connection)
{
    sqlite3_stmt* statement = nullptr;
    std::int64_t generation = 0;
    if (sqlite3_prepare_v2(connection, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        generation = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    // A 32-bit signed number in the file; it starts again at 1 after the largest.
    generation = generation >= 0x7fffffff || generation < 0 ? 1 : generation + 1;
    static_cast<void>(exec(connection, ("PRAGMA user_version=" + std::to_string(generation)).c_str()));
}

void Store::checkpoint(sqlite3* connection)
{
    renew_first_page(connection);
    // What the renewal's commit said of the log is copied now.
    log_pages_.store(0, std::memory_order_relaxed);
    checkpoint_at_session_end_ = false;
    if (database_writes_)
        database_writes_(true);
    sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (database_writes_)
        database_writes_(false);
}

namespace {

// How many of SQLite's virtual machine steps a statement runs between two looks at the stop: a row stored
// or read takes a few dozen.
constexpr int steps_between_stop_checks = 1000;

int refuse_once_stopped(void* store)
{
    return static_cast<const Store*>(store)->stopped_for_exit() ? 1 : 0;
}

constexpr std::string_view stopping_text = "the server is stopping";

} // namespace

void store_detail::stop_with_store(const Store& store, sqlite3* connection)
{
    sqlite3_progress_handler(connection, steps_between_stop_checks, &refuse_once_stopped,
                             const_cast<Store*>(&store));
}

bool is_damage_code(int code)
{
    return (code & 0xff) == SQLITE_CORRUPT;
}

void Store::note_failure(int code)
{
    int none = 0;
    if (is_damage_code(code))
        damage_code_.compare_exchange_strong(none, code, std::memory_order_relaxed);
}

void Store::StatementDeleter::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

Store::~Store()
{
    statements_.clear();
    sqlite3_close_v2(connection_);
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

namespace {

// `path` as an SQLite URI file name: "%", "?" and "#" escaped.
std::string file_uri(const std::string& path)
{
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char hex[] = "0123456789abcdef";
            uri += '%';
            uri += hex[static_cast<unsigned char>(c) >> 4];
            uri += hex[static_cast<unsigned char>(c) & 0xf];
        } else {
            uri += c;
        }
    }
    return uri;
}

// SQLite tells a lock that the file system refuses (a network file system without its lock service) as a busy
// database, "database is locked", and keeps no reason: asking the file system itself about a lock tells.
std::optional<int> lock_refusal(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    const int result = ::fcntl(fd, F_GETLK, &probe);
    const int error = errno;
    ::close(fd);
    if (result == 0 || (error != ENOLCK && error != ENOSYS && error != EOPNOTSUPP))
        return std::nullopt;
    return error;
}

// A store in write-ahead mode is read through its log's index beside it, which SQLite must create when it is
// missing: a read-only file in a read-only folder (a restored backup, a file system remounted read-only)
// cannot even be read so. Without a log to apply, its file alone is the whole store, read as a file that
// nothing changes; it is opened again for writing once it can be (`reopen_if_read_only`).
bool readable_without_log(const std::string& path, int code)
{
    const int primary = code & 0xff;
    if (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN)
        return false;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    const std::uintmax_t log_size = std::filesystem::file_size(path + "-wal", error);
    return error || log_size == 0;
}

model::Result<sqlite3*> open_unchanging_file(const std::string& path)
{
    sqlite3* connection = nullptr;
    const std::string uri = file_uri(path) + "?immutable=1";
    int code = sqlite3_open_v2(uri.c_str(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                               nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_busy_timeout(connection, store_busy_timeout_ms);
    if (code != SQLITE_OK) {
        model::Error error{code, connection ? sqlite3_errmsg(connection) : sqlite3_errstr(code)};
        sqlite3_close_v2(connection);
        return error;
    }
    sqlite3_extended_result_codes(connection, 1);
    return connection;
}

} // namespace

// A connection to the store at `path`, ready for use but for the hooks that need its Store, or the error.
model::Result<sqlite3*> store_detail::open_connection(const std::string& path)
{
    sqlite3* connection = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &connection,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                               buffered_log_file_system());
    auto fail = [&](int error_code, std::string error) -> model::Result<sqlite3*> {
        sqlite3_close_v2(connection);
        return model::Error{error_code, std::move(error)};
    };
    if (code != SQLITE_OK)
        return fail(code, connection ? open_failure_text(connection, path) : sqlite3_errstr(code));
    sqlite3_extended_result_codes(connection, 1);
    sqlite3_rollback_hook(connection, &forget_rolled_back_frames, connection);
    if (code = sqlite3_busy_timeout(connection, store_busy_timeout_ms); code != SQLITE_OK)
        return fail(code, sqlite3_errmsg(connection));
    const std::string log_limit = "PRAGMA journal_size_limit=" + std::to_string(log_file_limit_bytes);
    // A statement that stores many rows keeps, until it ends, the pages it changes as they were before it:
    // in memory, not in a temporary file written page by page.
    model::Result<> status;
    for (const char* step :
         {"PRAGMA journal_mode='WAL'", "PRAGMA synchronous='NORMAL'", log_limit.c_str(), "PRAGMA temp_store=MEMORY"}) {
        if (status = exec(connection, step); !status.has_value())
            break;
    }
    if (status.has_value())
        status = take_missing_steps(connection);
    if (!status.has_value() && readable_without_log(path, status.error().code)) {
        sqlite3_close_v2(connection);
        return open_unchanging_file(path);
    }
    if (!status.has_value() && (status.error().code & 0xff) == SQLITE_BUSY) {
        if (const std::optional<int> refusal = lock_refusal(path))
            return fail(status.error().code, "its file system refuses file locks (" + std::string(std::strerror(*refusal)) +
                                                 "), which SQLite needs to keep the store whole");
    }
    if (!status.has_value())
        return fail(status.error().code, std::move(status.error().message));
    return connection;
}

model::Result<std::shared_ptr<Store>> open_store(const std::string& path)
{
    sqlite3* connection = VELOXA_TRY(open_connection(path));
    std::shared_ptr<Store> store(new Store(connection));
    // In place of SQLite's own checkpoints at the commit that fills the log (`checkpoint_log_if_due`).
    sqlite3_wal_hook(connection, &Store::note_log_pages, store.get());
    stop_with_store(*store, connection);
    return store;
}

bool reopen_if_read_only(Store& store)
{
    StoreSession session(store);
    sqlite3* connection = connection_of(session);
    if (sqlite3_db_readonly(connection, "main") != 1)
        return false;
    const char* file = sqlite3_db_filename(connection, "main");
    if (!file || !*file)
        return false;
    // SQLite makes the log and its index with the mode of the database file: a read-only store has a
    // read-only log, through which no connection writes.
    for (const std::string& part : {std::string(file), std::string(file) + "-wal", std::string(file) + "-shm"}) {
        if (::access(part.c_str(), W_OK) != 0 && (part == file || errno != ENOENT))
            return false;
    }
    model::Result<sqlite3*> opened = open_connection(file);
    if (!opened)
        return false;
    if (sqlite3_db_readonly(*opened, "main") == 1) {
        sqlite3_close_v2(*opened);
        return false;
    }
    store.statements_.clear();
    sqlite3_close_v2(connection);
    store.connection_ = *opened;
    sqlite3_wal_hook(*opened, &Store::note_log_pages, &store);
    stop_with_store(store, *opened);
    return true;
}

model::OffsetMap load_file_offsets(StoreSession& session)
{
    model::OffsetMap offsets;
    const model::Result<std::string> select_offsets_sql = select_file_state_sql(connection_of(session));
    sqlite3_stmt* statement = select_offsets_sql ? prepared(session, *select_offsets_sql) : nullptr;
    if (!statement)
        return offsets;
    StatementUse use(statement);
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        auto path = text_column(statement, 0);
        auto agent = integer_column(statement, 1);
        auto off = integer_column(statement, 2);
        if (!path || !agent || !off)
            continue;
        model::FileState entry{*off, model::AgentId{static_cast<std::uint8_t>(*agent)}};
        auto device = integer_column(statement, 3);
        auto inode = integer_column(statement, 4);
        if (device && inode)
            entry.identity = model::FileIdentity{static_cast<std::uint64_t>(*device), static_cast<std::uint64_t>(*inode)};
        auto tail_from = integer_column(statement, 5);
        auto tail_to = integer_column(statement, 6);
        if (tail_from && tail_to && *tail_to > *tail_from)
            entry.tail = model::OverlongTail{*tail_from, *tail_to};
        if (auto hash = integer_column(statement, 7))
            entry.end_hash = static_cast<std::uint64_t>(*hash);
        offsets.insert_or_assign(*path, entry);
    }
    session.store().note_failure(code);
    return offsets;
}

model::OffsetMap load_file_offsets(Store& store)
{
    StoreSession session = store.session();
    return load_file_offsets(session);
}

std::optional<std::string> kv_get(StoreSession& session, std::string_view key)
{
    sqlite3_stmt* statement = prepared(session, kv_get_sql);
    if (!statement)
        return std::nullopt;
    StatementUse use(statement);
    if (bind_text(statement, 1, key) != SQLITE_OK)
        return std::nullopt;
    if (const int code = sqlite3_step(statement); code != SQLITE_ROW) {
        session.store().note_failure(code);
        return std::nullopt;
    }
    return text_column(statement, 0);
}

std::optional<std::string> kv_get(Store& store, std::string_view key)
{
    StoreSession session = store.session();
    return kv_get(session, key);
}

model::Result<> kv_set(StoreSession& session, std::string_view key, std::string_view value)
{
    sqlite3* connection = connection_of(session);
    sqlite3_stmt* statement = prepared(session, kv_set_sql);
    if (!statement)
        return failure(connection, sqlite3_errcode(connection));
    StatementUse use(statement);
    bind_text(statement, 1, key);
    bind_text(statement, 2, value);
    return step_done(connection, statement);
}

model::Result<> kv_set(Store& store, std::string_view key, std::string_view value)
{
    StoreSession session = store.session();
    return kv_set(session, key, value);
}

namespace {

// A first start stores a read position for every transcript, tens of thousands of them: this many go in one
// statement, which costs SQLite's start and end once for all of its rows.
constexpr std::size_t offsets_per_upsert = 64;

// `save_offset_sql` for `offsets_per_upsert` rows, each taking the place of a stored row of its path.
std::string save_offsets_sql()
{
    std::string sql = "INSERT INTO file_state(path, agent, off, dev, ino, tail_from, tail_to, end_hash) VALUES";
    for (std::size_t row = 0; row < offsets_per_upsert; ++row)
        sql += row == 0 ? "(?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?)";
    return sql + "\n  ON CONFLICT(path) DO UPDATE SET agent=excluded.agent, off=excluded.off, dev=excluded.dev,"
                 " ino=excluded.ino, tail_from=excluded.tail_from, tail_to=excluded.tail_to, end_hash=excluded.end_hash";
}

// Binds the update's eight columns to the parameters `first` + 1 to `first` + 8, NULL for what it lacks. The
// path is bound without a copy.
void bind_offset_columns(sqlite3_stmt* statement, const model::FileOffsetUpdate& update, int first = 0)
{
    const auto bind_or_null = [&](int index, std::optional<std::int64_t> value) {
        if (value)
            sqlite3_bind_int64(statement, first + index, *value);
        else
            sqlite3_bind_null(statement, first + index);
    };
    bind_text(statement, first + 1, update.path);
    sqlite3_bind_int64(statement, first + 2, model::agent_number(update.agent));
    sqlite3_bind_int64(statement, first + 3, update.off);
    bind_or_null(4, update.identity ? std::optional(static_cast<std::int64_t>(update.identity->device)) : std::nullopt);
    bind_or_null(5, update.identity ? std::optional(static_cast<std::int64_t>(update.identity->inode)) : std::nullopt);
    bind_or_null(6, update.tail ? std::optional(update.tail->from) : std::nullopt);
    bind_or_null(7, update.tail ? std::optional(update.tail->to) : std::nullopt);
    bind_or_null(8, update.end_hash ? std::optional(static_cast<std::int64_t>(*update.end_hash)) : std::nullopt);
}

// Each of `updates` in a statement of its own: a failing one is skipped, and the status is the first failure's.
// A failure that ended the caller's transaction ends the saving too: the positions after it would otherwise
// be stored each on its own, without the records the transaction held.
model::Result<> save_file_offsets_one_by_one(StoreSession& session, std::span<const model::FileOffsetUpdate> updates)
{
    if (updates.empty())
        return {};
    sqlite3* connection = connection_of(session);
    const bool in_transaction = sqlite3_get_autocommit(connection) == 0;
    sqlite3_stmt* statement = prepared(session, save_offset_sql);
    if (!statement)
        return failure(connection, sqlite3_errcode(connection));
    model::Result<> first_failure;
    for (const model::FileOffsetUpdate& update : updates) {
        StatementUse use(statement);
        bind_offset_columns(statement, update);
        model::Result<> status = step_done(connection, statement);
        if (status.has_value())
            continue;
        if (in_transaction && sqlite3_get_autocommit(connection) != 0)
            return status;
        if (first_failure.has_value())
            first_failure = std::move(status);
    }
    return first_failure;
}

} // namespace

model::Result<> save_file_offsets(StoreSession& session, std::span<const model::FileOffsetUpdate> updates)
{
    static const std::string sql = save_offsets_sql();
    sqlite3* connection = connection_of(session);
    const bool in_transaction = sqlite3_get_autocommit(connection) == 0;
    model::Result<> first_failure;
    for (; updates.size() >= offsets_per_upsert; updates = updates.subspan(offsets_per_upsert)) {
        const std::span<const model::FileOffsetUpdate> some = updates.first(offsets_per_upsert);
        sqlite3_stmt* statement = prepared(session, sql);
        if (!statement)
            return failure(connection, sqlite3_errcode(connection));
        int code = SQLITE_OK;
        {
            StatementUse use(statement, BindingsLeft::until_bound_again);
            for (std::size_t row = 0; row < some.size(); ++row)
                bind_offset_columns(statement, some[row], static_cast<int>(8 * row));
            code = sqlite3_step(statement);
        }
        if (code == SQLITE_DONE)
            continue;
        // A statement that failed changed nothing: its rows are stored one by one, each failing alone, unless
        // the failure ended the transaction.
        if (in_transaction && sqlite3_get_autocommit(connection) != 0)
            return failure(connection, code);
        model::Result<> status = save_file_offsets_one_by_one(session, some);
        if (!status.has_value() && first_failure.has_value())
            first_failure = std::move(status);
    }
    model::Result<> status = save_file_offsets_one_by_one(session, updates);
    if (!status.has_value() && first_failure.has_value())
        first_failure = std::move(status);
    return first_failure;
}

model::Result<> save_file_offsets(Store& store, std::span<const model::FileOffsetUpdate> updates)
{
    StoreSession session = store.session();
    return save_file_offsets(session, updates);
}

model::Result<Insertion> insert_record(StoreSession& session, const UsageRecord& record)
{
    UsageRecord clamped = record;
    clamp_token_counts(clamped, session.clamp_warning());
    make_texts_storable(clamped);
    return insert_storable_record(session, clamped);
}

model::Result<Insertion> insert_storable_record(StoreSession& session, const UsageRecord& clamped)
{
    sqlite3* connection = connection_of(session);
    sqlite3_stmt* statement = prepared(session, insert_record_sql);
    if (!statement)
        return failure(connection, sqlite3_errcode(connection)).error();
    StatementUse use(statement);
    bind_record_columns(statement, clamped);
    if (const int code = sqlite3_step(statement); code != SQLITE_DONE)
        return failure(connection, code).error();
    return sqlite3_changes(connection) == 1 ? Insertion::added : Insertion::duplicate;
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

model::Result<RecordsInserted> insert_storable_records(StoreSession& session, std::span<const UsageRecord> records)
{
    static const std::string sql = insert_records_sql();
    assert(records.size() == records_per_insert);
    sqlite3* connection = connection_of(session);
    sqlite3_stmt* statement = prepared(session, sql);
    sqlite3_stmt* last_id = prepared(session, last_record_id_sql);
    if (!statement || !last_id)
        return failure(connection, sqlite3_errcode(connection)).error();
    RecordsInserted inserted;
    {
        StatementUse use(last_id);
        if (const int code = sqlite3_step(last_id); code != SQLITE_ROW)
            return failure(connection, code).error();
        inserted.last_row_before = sqlite3_column_int64(last_id, 0);
    }
    StatementUse use(statement, BindingsLeft::until_bound_again);
    for (std::size_t row = 0; row < records.size(); ++row)
        bind_record_columns(statement, records[row], static_cast<int>(8 * row));
    if (const int code = sqlite3_step(statement); code != SQLITE_DONE)
        return failure(connection, code).error();
    inserted.added = static_cast<std::size_t>(sqlite3_changes64(connection));
    inserted.last_row = inserted.added > 0 ? sqlite3_last_insert_rowid(connection) : 0;
    return inserted;
}

model::Result<Insertion> insert_record(Store& store, const UsageRecord& record)
{
    StoreSession session = store.session();
    return insert_record(session, record);
}

model::Error session_failure(StoreSession& session, std::string what)
{
    sqlite3* connection = connection_of(session);
    const int code = sqlite3_extended_errcode(connection);
    session.store().note_failure(code);
    std::string message = std::move(what);
    if (const char* text = sqlite3_errmsg(connection))
        message += std::string(": ") + text;
    message += " (SQLite code " + std::to_string(code);
    if (const char* file = sqlite3_db_filename(connection, "main"); file && *file)
        message += std::string(" in ") + model::escape_for_log(file);
    message += ")";
    return model::Error{code, std::move(message)};
}

model::Result<> begin_immediate(StoreSession& session)
{
    if (session.store().stopped_for_exit())
        return model::Error{SQLITE_INTERRUPT, std::string(stopping_text)};
    return exec(connection_of(session), "BEGIN IMMEDIATE");
}

// Once the store is stopped, the transaction is rolled back instead: a first start's million records would
// take seconds to reach the log, and the next start reads them again.
model::Result<> commit(StoreSession& session)
{
    if (session.store().stopped_for_exit()) {
        static_cast<void>(exec(connection_of(session), "ROLLBACK"));
        return model::Error{SQLITE_INTERRUPT, std::string(stopping_text)};
    }
    return exec(connection_of(session), "COMMIT");
}

model::Result<> commit_leaving_checkpoint(StoreSession& session)
{
    Store& store = *session.store_;
    store.checkpoint_at_commit_ = false;
    model::Result<> status = commit(session);
    store.checkpoint_at_commit_ = true;
    return status;
}

model::Result<> rollback(StoreSession& session)
{
    return exec(connection_of(session), "ROLLBACK");
}

BulkPageCache::BulkPageCache(StoreSession& session) : session_(session)
{
    sqlite3* connection = connection_of(session);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, "PRAGMA cache_size", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        usual_ = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    if (usual_ && !exec(connection, ("PRAGMA cache_size=-" + std::to_string(bulk_page_cache_kib)).c_str()).has_value())
        usual_.reset();
}

BulkPageCache::~BulkPageCache()
{
    if (!usual_)
        return;
    sqlite3* connection = connection_of(session_);
    static_cast<void>(exec(connection, ("PRAGMA cache_size=" + std::to_string(*usual_)).c_str()));
    sqlite3_db_release_memory(connection);
}

int store_detail::bind_text(sqlite3_stmt* statement, int index, std::string_view text)
{
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void store_detail::bind_record_columns(sqlite3_stmt* statement, const UsageRecord& record, int first)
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


} // namespace veloxa::state

