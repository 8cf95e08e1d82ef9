// Rebuilding a damaged store. SQLite stops a table's reading at the first page it cannot read, so a plain copy
// would keep only what lies before it: each table is read in the order of its row ids instead, and past a
// page that cannot be read the reading seeks on to the smallest id it can reach again, which skips the rows of
// that page alone. The rows of `records` on such a page are also in its uniqueness index (all eight data
// columns and the id), which is read for them. The new store is built whole under a name of its own beside
// the damaged file and takes the store's name only then, so a crash at any moment leaves the damaged file
// or the new store in place, and the damaged file is never deleted: it is set aside under a name with the time.
#include "state/store/store.hpp"

#include "model/foreign_sqlite.hpp"
#include "model/log.hpp"
#include "state/store/store_sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veloxa::state {

using store_detail::exec;
using store_detail::failure;
using store_detail::open_connection;

namespace {

using model::prepare_statement;
using Connection = model::SqliteConnection;
using Statement = model::SqliteStatement;

std::filesystem::path with_suffix(const std::filesystem::path& file, std::string_view suffix)
{
    std::filesystem::path named = file;
    named += std::string(suffix);
    return named;
}

// The damaged file opened as it is, with its log: nothing is run on it but reads, and its close copies
// nothing of the log into it.
Connection open_damaged(const std::string& path)
{
    sqlite3* connection = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection opened(connection);
    if (code != SQLITE_OK)
        return nullptr;
    sqlite3_extended_result_codes(connection, 1);
    sqlite3_busy_timeout(connection, store_busy_timeout_ms);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    static_cast<void>(exec(connection, "PRAGMA query_only=1"));
    return opened;
}

// The columns of `table` in the damaged store that the new one has too, in the new one's order.
std::vector<std::string> shared_columns(sqlite3* damaged, sqlite3* rebuilt, const std::string& table)
{
    auto columns_of = [&](sqlite3* connection) {
        std::vector<std::string> columns;
        Statement statement = prepare_statement(connection, "SELECT name FROM pragma_table_info('" + table + "')");
        while (statement && sqlite3_step(statement.get()) == SQLITE_ROW)
            columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
        return columns;
    };
    const std::vector<std::string> old_columns = columns_of(damaged);
    std::vector<std::string> columns;
    for (const std::string& column : columns_of(rebuilt))
        if (std::find(old_columns.begin(), old_columns.end(), column) != old_columns.end())
            columns.push_back(column);
    return columns;
}

std::string joined(const std::vector<std::string>& columns)
{
    std::string text;
    for (const std::string& column : columns)
        text += (text.empty() ? "" : ",") + column;
    return text;
}

// Copies the rows of one table that can be read into the new store; for a table with row ids, the ranges of
// ids that could not be read are noted.
class TableCopy {
public:
    TableCopy(sqlite3* damaged, sqlite3* rebuilt, std::string table, bool replace)
        : damaged_(damaged), table_(std::move(table)), columns_(shared_columns(damaged, rebuilt, table_))
    {
        std::string placeholders;
        for (std::size_t k = 0; k < columns_.size(); ++k)
            placeholders += k == 0 ? "?" : ",?";
        insert_ = prepare_statement(rebuilt, std::string(replace ? "INSERT OR REPLACE" : "INSERT OR IGNORE") + " INTO " +
                                       table_ + "(" + joined(columns_) + ") VALUES(" + placeholders + ")");
    }

    // Every row that can be read, in row id order, past the pages that cannot.
    model::Result<> copy_by_row_id()
    {
        if (columns_.empty() || !insert_)
            return {};
        Statement rows = prepare_statement(damaged_, "SELECT rowid," + joined(columns_) + " FROM " + table_ +
                                               " WHERE rowid >= ?1 ORDER BY rowid");
        if (!rows)
            return {};
        std::int64_t from = std::numeric_limits<std::int64_t>::min();
        for (;;) {
            sqlite3_reset(rows.get());
            sqlite3_bind_int64(rows.get(), 1, from);
            std::optional<std::int64_t> last_read;
            int code = SQLITE_OK;
            while ((code = sqlite3_step(rows.get())) == SQLITE_ROW) {
                last_read = sqlite3_column_int64(rows.get(), 0);
                VELOXA_TRY(insert_row(rows.get(), 1));
            }
            if (code == SQLITE_DONE || last_read == std::numeric_limits<std::int64_t>::max())
                return {};
            constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
            const std::int64_t after = last_read ? *last_read : from == smallest ? smallest : from - 1;
            const std::optional<std::int64_t> resume = first_readable_after(after);
            unread_.emplace_back(after, resume.value_or(std::numeric_limits<std::int64_t>::max()));
            if (!resume)
                return {};
            from = *resume;
        }
    }

    // Every row that can be read in the table's order (a table without row ids): from its start up to the
    // first page that cannot be read, and from its end back down to the last such page.
    model::Result<> copy_from_both_ends(const std::string& key)
    {
        if (columns_.empty() || !insert_)
            return {};
        for (const char* order : {" ASC", " DESC"}) {
            Statement rows = prepare_statement(damaged_, "SELECT " + joined(columns_) + " FROM " + table_ + " ORDER BY " + key + order);
            while (rows && sqlite3_step(rows.get()) == SQLITE_ROW)
                VELOXA_TRY(insert_row(rows.get(), 0));
        }
        return {};
    }

    // The rows of the ranges of ids that could not be read, from the index `index`, which holds every column
    // copied.
    model::Result<> copy_unread_from_index(const std::string& index)
    {
        if (unread_.empty() || columns_.empty() || !insert_)
            return {};
        Statement rows = prepare_statement(damaged_, "SELECT rowid," + joined(columns_) + " FROM " + table_ + " INDEXED BY " +
                                               index);
        while (rows && sqlite3_step(rows.get()) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(rows.get(), 0);
            if (std::any_of(unread_.begin(), unread_.end(),
                            [id](const auto& range) { return id > range.first && id < range.second; }))
                VELOXA_TRY(insert_row(rows.get(), 1));
        }
        return {};
    }

    std::size_t copied() const { return copied_; }

private:
    // Whether a reading of the rows from id `from` on can start (it reaches a row, or the end).
    bool readable_from(std::int64_t from)
    {
        Statement probe = prepare_statement(damaged_, "SELECT rowid FROM " + table_ + " WHERE rowid >= ?1 ORDER BY rowid LIMIT 1");
        if (!probe)
            return false;
        sqlite3_bind_int64(probe.get(), 1, from);
        const int code = sqlite3_step(probe.get());
        return code == SQLITE_ROW || code == SQLITE_DONE;
    }

    // The smallest id above `after` from which the rows can be read again, by doubling steps and then halving
    // them; none when nothing above it can be. The store's rows have ids from 1 up, so the steps start at 0
    // at the latest. Distances are unsigned: ids span the whole signed range.
    std::optional<std::int64_t> first_readable_after(std::int64_t after)
    {
        after = std::max<std::int64_t>(after, -1);
        constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
        auto distance = [](std::int64_t from, std::int64_t to) {
            return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
        };
        auto moved = [](std::int64_t from, std::uint64_t by) {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + by);
        };
        const std::uint64_t room = distance(after, largest);
        if (room == 0)
            return std::nullopt;
        std::int64_t unreadable = after;
        std::int64_t readable = largest;
        for (std::uint64_t step = 1;; step = step > room / 2 ? room : step * 2) {
            const std::int64_t probe = moved(after, step);
            if (readable_from(probe)) {
                readable = probe;
                break;
            }
            if (probe == largest)
                return std::nullopt;
            unreadable = probe;
        }
        while (distance(unreadable, readable) > 1) {
            const std::int64_t middle = moved(unreadable, distance(unreadable, readable) / 2);
            (readable_from(middle) ? readable : unreadable) = middle;
        }
        return readable;
    }

    model::Result<> insert_row(sqlite3_stmt* row, int first_column)
    {
        sqlite3_reset(insert_.get());
        for (std::size_t k = 0; k < columns_.size(); ++k)
            sqlite3_bind_value(insert_.get(), static_cast<int>(k + 1),
                               sqlite3_column_value(row, first_column + static_cast<int>(k)));
        const int code = sqlite3_step(insert_.get());
        if (code != SQLITE_DONE)
            return failure(sqlite3_db_handle(insert_.get()), code);
        copied_ += static_cast<std::size_t>(sqlite3_changes(sqlite3_db_handle(insert_.get())));
        return {};
    }

    sqlite3* damaged_;
    std::string table_;
    std::vector<std::string> columns_;
    Statement insert_;
    std::vector<std::pair<std::int64_t, std::int64_t>> unread_; // (last id read, first id read again)
    std::size_t copied_ = 0;
};

model::Result<> sync_file(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        return model::Error{error, "cannot write " + file + " to the disk: " + std::strerror(error)};
    }
    ::close(fd);
    return {};
}

void sync_folder_of(const std::filesystem::path& file)
{
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        static_cast<void>(::fsync(fd));
        ::close(fd);
    }
}

// A file nobody else reads until it is whole and synced: it is written without a journal, in a cache that holds
// its indexes, and gets the store's write-ahead journal at the end.
model::Result<Connection> open_building(const std::string& file)
{
    sqlite3* opened = nullptr;
    const int code =
        sqlite3_open_v2(file.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection connection(opened);
    if (code != SQLITE_OK)
        return model::Error{code, opened ? sqlite3_errmsg(opened) : sqlite3_errstr(code)};
    sqlite3_extended_result_codes(opened, 1);
    for (const char* step :
         {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA cache_size=-262144", "PRAGMA temp_store=MEMORY"})
        VELOXA_TRY(exec(opened, step));
    return connection;
}

// The new store at `file`: every store step (the repairs change nothing on empty tables), then every row of
// the damaged store that can be read, in one transaction. The repairs' markers are copied with the rest;
// those the damaged store no longer shows are written now, and the version of a store that took every step,
// so that no repair ever runs over the rows taken over.
model::Result<RebuiltStore> build_new_store(sqlite3* damaged, const std::string& file)
{
    Connection rebuilt = VELOXA_TRY(open_building(file));
    sqlite3* connection = rebuilt.get();
    VELOXA_TRY(exec(connection, "BEGIN IMMEDIATE"));
    auto fail = [&](model::Error error) -> model::Result<RebuiltStore> {
        static_cast<void>(exec(connection, "ROLLBACK"));
        return error;
    };
    if (model::Result<> taken = store_detail::take_every_step(connection); !taken)
        return fail(taken.error());

    RebuiltStore result;
    if (damaged) {
        TableCopy records(damaged, connection, "records", false);
        TableCopy positions(damaged, connection, "file_state", false);
        TableCopy values(damaged, connection, "kv", true);
        TableCopy keys(damaged, connection, "response_keys", false);
        for (model::Result<> copied : {records.copy_by_row_id(), records.copy_unread_from_index("sqlite_autoindex_records_1"),
                                       positions.copy_by_row_id(), values.copy_by_row_id(), keys.copy_from_both_ends("k")})
            if (!copied)
                return fail(copied.error());
        result.records = records.copied();
        result.read_positions = positions.copied();
        result.named_values = values.copied();
    }
    const std::string pending = "INSERT OR REPLACE INTO kv(k, v) VALUES('" + std::string(rebuild_reread_key) + "', '" +
                                std::to_string(result.records) + "')";
    if (model::Result<> written = exec(connection, pending.c_str()); !written)
        return fail(written.error());
    if (model::Result<> marked = store_detail::mark_every_step_taken(connection); !marked)
        return fail(marked.error());
    if (model::Result<> committed = exec(connection, "COMMIT"); !committed)
        return fail(committed.error());
    VELOXA_TRY(exec(connection, "PRAGMA journal_mode=WAL"));
    sqlite3* closing = rebuilt.release();
    if (const int code = sqlite3_close(closing); code != SQLITE_OK) {
        sqlite3_close_v2(closing);
        return model::Error{code, sqlite3_errstr(code)};
    }
    VELOXA_TRY(sync_file(file));
    return result;
}

// A name beside `file` that nothing has, with the time: "<file>.damaged-20261217T190102Z".
std::filesystem::path set_aside_name(const std::filesystem::path& file)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path name = with_suffix(file, std::string(".damaged-") + stamp);
    std::error_code error;
    for (int attempt = 2; std::filesystem::exists(name, error) || std::filesystem::exists(with_suffix(name, "-wal"), error);
         ++attempt)
        name = with_suffix(file, std::string(".damaged-") + stamp + "-" + std::to_string(attempt));
    return name;
}

// Gives `from` the second name `to` as well (a hard link), or only that name where the file system has no
// links.
model::Result<> keep_as(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::link(from.c_str(), to.c_str()) == 0)
        return {};
    const int link_error = errno;
    if (link_error == ENOENT)
        return {};
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    return model::Error{errno, "cannot set " + from.string() + " aside as " + to.string() + ": " +
                                   std::strerror(link_error)};
}

} // namespace

namespace {

model::Result<RebuiltStore> rebuild_file(const std::string& path)
{
    const std::filesystem::path file(path);
    const std::filesystem::path building = with_suffix(file, ".rebuilding");
    // What an earlier rebuild cut short left is its own and goes first.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        std::filesystem::remove(with_suffix(building, suffix), ignored);
    }
    Connection damaged = open_damaged(path);
    model::Result<RebuiltStore> built = build_new_store(damaged.get(), building.string());
    damaged.reset();
    if (!built)
        return built.error();

    // The damaged file keeps every name it has until the new store has taken the store's, so that a crash
    // leaves one of them in place. Its log goes last: SQLite would apply the damaged file's log to the new
    // file, and the lock beside the store, which names the damaged file, has it set aside should a crash come
    // first (store_lock.hpp).
    const std::filesystem::path aside = set_aside_name(file);
    for (const char* suffix : {"-wal", "-shm", ""})
        VELOXA_TRY(keep_as(with_suffix(file, suffix), with_suffix(aside, suffix)));
    sync_folder_of(file);
    if (::rename(building.c_str(), file.c_str()) != 0)
        return model::Error{errno, "cannot put the new store " + building.string() + " in place: " + std::strerror(errno)};
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::remove(with_suffix(file, suffix), ignored);
    }
    sync_folder_of(file);
    built->set_aside_as = aside.string();
    return built;
}

} // namespace

model::Result<RebuiltStore> rebuild_damaged_store_file(const std::string& path, std::string_view damage)
{
    model::Result<RebuiltStore> rebuilt = rebuild_file(path);
    const std::string found = "the store at " + model::escape_for_log(path) + " is damaged (" +
                              model::escape_for_log(damage) + ")";
    if (rebuilt)
        model::log_line(found + ": set aside as " + model::escape_for_log(rebuilt->set_aside_as) +
                        "; a new store holds the " + std::to_string(rebuilt->records) + " records, " +
                        std::to_string(rebuilt->read_positions) + " read positions and " +
                        std::to_string(rebuilt->named_values) +
                        " named values it could still read, and every transcript is read again from its start");
    else
        model::log_line(found + " and cannot be rebuilt: " + model::escape_for_log(rebuilt.error().message) +
                        "; what is read is counted but not stored");
    return rebuilt;
}

std::optional<std::size_t> pending_rebuild_reread(Store& store)
{
    const std::optional<std::string> kept = kv_get(store, rebuild_reread_key);
    if (!kept)
        return std::nullopt;
    std::size_t records = 0;
    const auto [end, error] = std::from_chars(kept->data(), kept->data() + kept->size(), records);
    return error == std::errc() && end == kept->data() + kept->size() ? records : 0;
}

model::Result<> end_rebuild_reread(StoreSession& session)
{
    return exec(store_detail::connection_of(session),
                ("DELETE FROM kv WHERE k='" + std::string(rebuild_reread_key) + "'").c_str());
}

model::Result<RebuiltStore> rebuild_damaged_store(Store& store)
{
    StoreSession session(store);
    const char* name = sqlite3_db_filename(store.connection_, "main");
    if (!name || !*name)
        return model::Error{SQLITE_CORRUPT, "the store is no file of its own"};
    const std::string path = name;
    // The damaged file and its log are left as they are: no checkpoint copies the log in at the close.
    sqlite3_db_config(store.connection_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    store.statements_.clear();
    sqlite3_close_v2(store.connection_);
    store.connection_ = nullptr;

    const int code = store.damage_code() != 0 ? store.damage_code() : SQLITE_CORRUPT;
    model::Result<RebuiltStore> rebuilt =
        rebuild_damaged_store_file(path, std::string(sqlite3_errstr(code)) + ", SQLite code " + std::to_string(code));
    model::Result<sqlite3*> opened = open_connection(path);
    if (!opened) {
        // The store must hold a connection: one in memory takes the passes until the next start, which reads
        // again what they stored from the read positions in the file.
        sqlite3* in_memory = VELOXA_TRY(open_connection(":memory:"));
        store.connection_ = in_memory;
        store_detail::stop_with_store(store, in_memory);
        return opened.error();
    }
    store.connection_ = *opened;
    sqlite3_wal_hook(*opened, &Store::note_log_pages, &store);
    store_detail::stop_with_store(store, *opened);
    if (!rebuilt)
        return rebuilt.error();
    store.damage_code_.store(0, std::memory_order_relaxed);
    store.log_pages_.store(checkpoint_log_pages, std::memory_order_relaxed);
    if (store.file_replaced_)
        store.file_replaced_();
    return rebuilt;
}

} // namespace veloxa::state
