#pragma once

#include "model/error.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"
#include "state/record_list.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace veloxa::state {

namespace store_detail {
struct SessionAccess;
} // namespace store_detail

// Token counts are kept within 0..max_token_count when loaded or stored.
inline constexpr std::int64_t max_token_count = 100000000000;

// Busy databases are waited for this long per statement.
inline constexpr int store_busy_timeout_ms = 5000;

// The write-ahead log is copied into the database when it holds this many pages (SQLite's own default)...
inline constexpr int checkpoint_log_pages = 1000;
// ...and by the session of the commit that leaves it this long, once the session ends: a writer that never
// calls `checkpoint_log_if_due` (a benchmark filling a store, a pass storing tens of thousands of records)
// keeps the log bounded.
inline constexpr int commit_checkpoint_log_pages = 4 * checkpoint_log_pages;
// SQLite writes the log again from its start once it is copied, but keeps the file at the largest size it
// ever reached (a first pass over a large home leaves hundreds of MB), which every start then reads through
// when it finds the log: the first commit after a restart of the log cuts it back to this size.
inline constexpr std::int64_t log_file_limit_bytes = 16 * 1024 * 1024;

// What `insert_record` did when it did not fail: the store added a row, or refused an exact duplicate.
enum class Insertion { added, duplicate };

class Store;
class StoreSession;
model::Result<> close_store_for_exit(StoreSession& session);

// What a damaged store's rebuild made: where the damaged file was set aside, and how many rows of each kind
// the new store took over from it.
struct RebuiltStore {
    std::string set_aside_as;
    std::size_t records = 0;
    std::size_t read_positions = 0;
    std::size_t named_values = 0; // rows of `kv`: the readers' state, the settings, the repairs' markers
};

// A mutex that lets its waiters in in the order they came: a run of short sessions (a re-read storing its
// records in chunks) cannot keep a request's one statement waiting behind it.
class FairMutex {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// The warning that token counts were clamped: written once in the life of its owner, the store, for the
// first record of its loads and writes whose counts are clamped.
class ClampWarning {
public:
    // Writes the warning line, naming `record`'s model, unless it was written before.
    void give(const model::UsageRecord& record);

private:
    std::atomic<bool> given_{false};
};

// Exclusive use of the store: holds the store mutex from construction to destruction, so several
// operations (a whole transaction) run without anyone else in between. Never wait for another lock while
// holding one, and never open a second session on the same thread.
class StoreSession {
public:
    explicit StoreSession(Store& store);
    // Runs the checkpoint that a commit of the session made due, once no transaction is open.
    ~StoreSession();
    StoreSession(StoreSession&&) = default;

    Store& store() const { return *store_; }
    // The store's one clamp warning.
    ClampWarning& clamp_warning() const;

private:
    // The connection and the kept statements, for the store's own files (store_sqlite.hpp).
    friend struct store_detail::SessionAccess;
    friend model::Result<> commit_leaving_checkpoint(StoreSession& session);
    sqlite3* connection() const;
    // The prepared statement for `sql` (kept for the store's lifetime and reset after each use), or null
    // when it cannot be prepared; the connection then holds the error.
    sqlite3_stmt* prepared(std::string_view sql);

    Store* store_;
    std::unique_lock<FairMutex> lock_;
};

// The process's one SQLite connection and its prepared statements, behind the store mutex.
class Store {
public:
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    StoreSession session() { return StoreSession(*this); }

    // Told of every checkpoint the store runs, the only writes of the database file in write-ahead mode:
    // `true` just before it, `false` once it is over. Set once, before the store is used by more than one
    // thread.
    void watch_database_writes(std::function<void(bool before)> watcher) { database_writes_ = std::move(watcher); }

    // Stops the store's work for the end of the process, from any thread and without the store mutex: a
    // statement under way on any of its connections fails within a few thousand of SQLite's steps
    // (SQLITE_INTERRUPT), every later statement that takes more, every BEGIN and every COMMIT is refused, so
    // a transaction under way is rolled back by its owner and its session ends at once. Nothing is committed
    // after this; only the close (`close_store_for_exit`) still runs.
    void stop_for_exit() { stopped_for_exit_.store(true, std::memory_order_relaxed); }
    bool stopped_for_exit() const { return stopped_for_exit_.load(std::memory_order_relaxed); }

    // The warning that counts were clamped, given once for all of the store's loads and writes.
    ClampWarning& clamp_warning() { return clamp_warning_; }

    // Whether SQLite reported the store's file as damaged to one of its loads or writes (`note_failure`):
    // the store must not be used on as if whole, but rebuilt (`rebuild_damaged_store`).
    bool found_damaged() const { return damage_code() != 0; }
    // The code of the first report of damage since the store was opened or rebuilt, 0 for none.
    int damage_code() const { return damage_code_.load(std::memory_order_relaxed); }
    // Notes a failure's code, from any thread: a damaged file's is remembered.
    void note_failure(int code);

    // Told once the store's file was replaced by a rebuilt one (`rebuild_damaged_store`). Set once, before the
    // store is used by more than one thread.
    void watch_file_replaced(std::function<void()> watcher) { file_replaced_ = std::move(watcher); }

private:
    friend class StoreSession;
    friend model::Result<std::shared_ptr<Store>> open_store(const std::string& path);
    friend bool reopen_if_read_only(Store& store);
    friend void checkpoint_log_if_due(Store& store);
    friend model::Result<> commit_leaving_checkpoint(StoreSession& session);
    friend model::Result<> close_store_for_exit(StoreSession& session);
    friend model::Result<RebuiltStore> rebuild_damaged_store(Store& store);
    explicit Store(sqlite3* connection) : connection_(connection) {}
    static int note_log_pages(void* store, sqlite3* connection, const char* database, int pages);
    // A passive checkpoint of every attached database, told to the watcher of database writes.
    void checkpoint(sqlite3* connection);
    // Before every checkpoint: the database's first page gets a generation of its own (its user version,
    // counted up), through the log, so that every checkpoint leaves the database file a first page that no
    // earlier state of the file had. The lock beside the store relies on it to tell the file a checkpoint
    // was writing from a backup of it (store_lock.hpp).
    static void renew_first_page(sqlite3* connection);

    struct StatementDeleter {
        void operator()(sqlite3_stmt* statement) const;
    };

    FairMutex mutex_;
    sqlite3* connection_;
    // Pages in the write-ahead log after the last commit; it starts as due, so that what an earlier process
    // left in the log is copied by the first checkpoint.
    std::atomic<int> log_pages_{checkpoint_log_pages};
    // Whether a commit that leaves the log at `commit_checkpoint_log_pages` or more has it copied when its
    // session ends, and whether such a commit made that due.
    bool checkpoint_at_commit_ = true;
    bool checkpoint_at_session_end_ = false;
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StatementDeleter>> statements_;
    std::function<void(bool before)> database_writes_;
    std::atomic<bool> stopped_for_exit_{false};
    std::atomic<int> damage_code_{0};
    std::function<void()> file_replaced_;
    ClampWarning clamp_warning_;
};

// Whether `code` (an extended result code) is SQLite's report of a damaged file ("database disk image is
// malformed").
bool is_damage_code(int code);

// Makes a new store in place of the damaged file at `path`, never deleting it: a new file is built beside it
// from every row of the damaged one (and its log) that can still be read, each table read past the pages
// that cannot be (and `records`' rows on them read from its uniqueness index, which holds every column), with
// every repair marked as applied and the re-read of every transcript noted as due (`rebuild_reread_key`); then
// the damaged file, its log and the log's index are set aside beside it as "<file>.damaged-<UTC time>" (and
// "-wal", "-shm") and the new file takes its name. A file that cannot be
// opened at all gives a new empty store. Says in one line, naming the file, that it is damaged (`damage`,
// SQLite's words) and what was done, or why it could not be; the damaged file is then still at its place.
model::Result<RebuiltStore> rebuild_damaged_store_file(const std::string& path, std::string_view damage);

// A rebuilt store holds under this key, until the pass that reads every transcript again has stored what it
// read, how many records it took over from the damaged file: a start that finds it reads them all again too,
// so that a crash before that pass loses nothing.
inline constexpr std::string_view rebuild_reread_key = "rebuild_reread";

// The records a rebuilt store took over, while the transcripts are still to be read again after its rebuild.
std::optional<std::size_t> pending_rebuild_reread(Store& store);

// Ends the wait for that re-read, inside the transaction that stores it.
model::Result<> end_rebuild_reread(StoreSession& session);

// The same for the open `store`, under its mutex: its connection is closed (leaving the log as it is), the
// file rebuilt, and the new file opened in its place. When the rebuild fails, the damaged file is opened
// again (or, should even that fail, a store in memory takes the passes until the next start).
model::Result<RebuiltStore> rebuild_damaged_store(Store& store);

// One step of the store's shape: its name, what it does (the tables, columns a read position gained, or a
// repair of what earlier parsers stored), its SQL script, and for a column step the columns it adds.
struct StoreStep {
    enum class Kind { schema, columns, repair };
    std::string_view name;
    Kind kind;
    std::string_view script;
    std::span<const std::string_view> columns;
};

// The steps in the order a store takes them; a store's version is how many it has taken.
std::span<const StoreStep> store_steps();

// The kv key of the store's version, and the marker a repair step leaves ("migr:" and its name), which is
// how stores made before the version was kept tell the repairs they took.
inline constexpr std::string_view store_version_key = "store_version";
std::string marker_key(const StoreStep& step);

// Opens (creating when missing) the store at `path`: write-ahead journal, synchronous NORMAL, temporary
// storage in memory, a busy timeout, then the store steps it has not taken, in one transaction with its new
// version (one "migration applied: " line per repair taken, once it is committed); the log's checkpoints are
// left to `checkpoint_log_if_due`. A store opened read-only is not changed: it takes its steps once it is
// opened for writing. A store that can be read but not written, in a folder where SQLite cannot make the
// log's index, and with no log to apply, is opened read-only as its file alone. The first failing step gives
// its error (its message says why, for the log; a failed store step as "migration FAILED (<name>): <why>"; a
// file system that refuses file locks is named as the reason).
model::Result<std::shared_ptr<Store>> open_store(const std::string& path);

// A store file that was read-only when it was opened is used through a read-only connection for good, even
// once it can be written (in a read-only folder, one that reads the file alone: `open_store`). When the store's connection is read-only and its file (with its log and the log's
// index, when they exist) can now be written, opens it again for writing in its place (dropping the kept
// statements); true when it did.
bool reopen_if_read_only(Store& store);

// A checkpoint writes up to a thousand pages and syncs twice: below `commit_checkpoint_log_pages` the store
// never runs one inside a commit. Its owner calls this where a wait costs nobody (the ingest loop, after a
// pass has published what it stored): when the log holds `checkpoint_log_pages` pages or more, they are
// copied into the database, without waiting for readers. A failed or partial checkpoint is tried again
// after the next commit.
void checkpoint_log_if_due(Store& store);

// Every stored record in time order (records of equal time in insertion order), counts clamped, in a list
// with room for more. Rows of the wrong column types or with text that is not valid UTF-8 are skipped; a
// failing step ends the load with what was read before it in insertion order. A large table is read in
// several ranges of ids at once, one per core, each over a read-only connection of its own while the
// session holds the write lock, so all of them read one state of the table.
std::vector<model::UsageRecord> load_records(StoreSession& session);
std::vector<model::UsageRecord> load_records(Store& store);
// The same, read in `pieces` ranges of ids at once whatever the table's size (one when the store is not a
// file, a transaction is open or the connections cannot be had).
std::vector<model::UsageRecord> load_records(StoreSession& session, std::size_t pieces);

// The stored read positions, keyed by path.
model::OffsetMap load_file_offsets(StoreSession& session);
model::OffsetMap load_file_offsets(Store& store);

// The text stored under `key`; absent when there is none, it is not valid UTF-8 text, or on any error.
std::optional<std::string> kv_get(StoreSession& session, std::string_view key);
std::optional<std::string> kv_get(Store& store, std::string_view key);

// Stores `value` under `key`, replacing what was there.
model::Result<> kv_set(StoreSession& session, std::string_view key, std::string_view value);
model::Result<> kv_set(Store& store, std::string_view key, std::string_view value);

// Upserts every entry in list order, many to a statement; a failing entry is skipped and the others still
// run. The status is that of the first failure.
model::Result<> save_file_offsets(StoreSession& session, std::span<const model::FileOffsetUpdate> updates);
model::Result<> save_file_offsets(Store& store, std::span<const model::FileOffsetUpdate> updates);

// Stores a clamped copy of `record` (text that is not valid UTF-8 with U+FFFD in place of each bad
// sequence); an exact duplicate of a stored record is refused by the store. Any other refusal (a constraint
// of a later version's store, a trigger) is an error.
model::Result<Insertion> insert_record(StoreSession& session, const model::UsageRecord& record);
model::Result<Insertion> insert_record(Store& store, const model::UsageRecord& record);

// `insert_record` for a record already in the form the store keeps (counts clamped, texts valid UTF-8), which
// is stored as it is.
model::Result<Insertion> insert_storable_record(StoreSession& session, const model::UsageRecord& record);

// A pass stores its records this many to a statement: each statement costs SQLite's start and end (among
// them AUTOINCREMENT's bookkeeping) once for all of its rows.
inline constexpr std::size_t records_per_insert = 512;

// What a statement storing several records did: how many rows it added and the id of the last of them,
// and the largest id of the table before it (0 for none).
struct RecordsInserted {
    std::size_t added = 0;
    std::int64_t last_row = 0;
    std::int64_t last_row_before = 0;
};

// Stores `records_per_insert` records already in the form the store keeps, in one statement and in list
// order. A record the store refuses is left out and the others stored: one equal in all eight columns to a
// stored row or to an earlier record of the list, as `insert_storable_record` refuses it, but also one
// refused for any other reason, which the caller tells apart by its missing equal row (and fails). A refused
// record still uses up its id, as there; the rows added take ascending ids in list order, one after the other
// when none is refused. A statement that fails gives its error and leaves its transaction for the caller to
// roll back.
model::Result<RecordsInserted> insert_storable_records(StoreSession& session,
                                                       std::span<const model::UsageRecord> records);

// `what` and why the session's last statement failed: SQLite's extended code, and for the log its text, that
// code and the store's file, as in "commit: disk I/O error (SQLite code 778 in /home/u/.veloxa/veloxa.db)".
model::Error session_failure(StoreSession& session, std::string what);

// Explicit transactions, for work that must be stored whole or not at all.
model::Result<> begin_immediate(StoreSession& session);
model::Result<> commit(StoreSession& session);
// A commit that never copies the log into the database, however large it grew: the checkpoint is left to
// `checkpoint_log_if_due`, which the caller runs once what it stored is in use.
model::Result<> commit_leaving_checkpoint(StoreSession& session);
model::Result<> rollback(StoreSession& session);

// A transaction that stores at least this many records at once takes the larger page cache below.
inline constexpr std::size_t bulk_write_records = 16 * records_per_insert;
inline constexpr int bulk_page_cache_kib = 16 * 1024;

// While it lives, the session's connection keeps up to `bulk_page_cache_kib` of pages in memory instead of its
// own few megabytes. Records of one time go into the uniqueness index in the order of their other columns,
// not at its end: many of them at once (a first start over thousands of sessions written in the same
// seconds) change pages all over that stretch of the index, which a small cache writes to the log and reads
// back again and again. Once it ends, the cache is cut back to the connection's own size and the memory it
// took is given back, so an idle server holds no more than before. Nothing is changed when the pragma fails:
// the cache is only a matter of speed.
class BulkPageCache {
public:
    explicit BulkPageCache(StoreSession& session);
    ~BulkPageCache();
    BulkPageCache(const BulkPageCache&) = delete;
    BulkPageCache& operator=(const BulkPageCache&) = delete;

private:
    StoreSession& session_;
    std::optional<std::int64_t> usual_; // the connection's own size, as `PRAGMA cache_size` gives it
};

// Clamps the three counts into 0..max_token_count; true when anything changed, and then `warning` is given.
bool clamp_token_counts(model::UsageRecord& record, ClampWarning& warning);
// Whether `clamp_token_counts` would change `record`.
bool token_counts_clamped(const model::UsageRecord& record);

// Replaces each bad sequence of text that is not valid UTF-8 with U+FFFD: a row holding such text could not
// be read back at the next load, so it is stored as it is shown.
void make_texts_storable(model::UsageRecord& record);
// The same for one text; true when it was valid and is left as it is.
bool make_text_storable(model::SharedText& text);

// The form in which the store keeps `record`: counts within 0..max_token_count, texts that are not valid
// UTF-8 with U+FFFD (as `insert_record` writes them).
model::UsageRecord stored_form(const model::UsageRecord& record);

} // namespace veloxa::state
