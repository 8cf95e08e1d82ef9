// OpenCode keeps running token totals per session in a SQLite table rather than a transcript. Each reading
// takes a consistent private snapshot of that table, copied in one read transaction of the live database
// (file copies of a database being written are often torn), checks it, and turns the growth of every
// session's totals since the last reading into one usage record. A database whose files did not change is
// not read again.
#include "ingest/opencode_reader.hpp"

#include "ingest/agents.hpp"
#include "model/env.hpp"
#include "model/foreign_sqlite.hpp"
#include "model/saturating.hpp"
#include "model/temp_dir.hpp"
#include "model/time_format.hpp"
#include "model/utf8.hpp"
#include "parsers/parse_helpers.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace veloxa::ingest {
namespace {

constexpr std::string_view default_model = "opencode";
constexpr std::string_view default_project = "opencode";
constexpr std::string_view snapshot_name = "opencode.db";
constexpr std::int64_t seconds_threshold = 1000000000;      // times at or below this are no real time
constexpr std::int64_t milliseconds_threshold = 1000000000000; // times above this are already in ms

using Connection = model::SqliteConnection;
using Statement = model::SqliteStatement;

FileSignature signature_of(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return {};
    FileSignature signature;
    signature.exists = true;
    signature.device = status.st_dev;
    signature.inode = status.st_ino;
    signature.size = status.st_size;
    signature.mtime_ns = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
    signature.ctime_ns = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
    return signature;
}

// The private snapshot is opened with the same hardening as the live database.
Connection open_connection(const std::string& path, int flags)
{
    return model::open_hardened_sqlite(path, flags);
}

Statement prepare(sqlite3* db, const std::string& sql)
{
    return model::prepare_statement(db, sql);
}

// An SQL identifier for any name: in double quotes, each double quote in it doubled.
std::string quoted_identifier(std::string_view name)
{
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

// Ends the live database's read transaction on every way out.
struct ReadTransaction {
    sqlite3* db;
    ~ReadTransaction() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
};

// Copies the one table that is read, `session`, from the live database into a new database at `target`, in
// one read transaction of the live database (so the copy is consistent), once SQLite found that table and
// its indexes sound there. OpenCode's whole database (its messages and their parts, often hundreds of MB)
// is neither copied nor checked: each reading would cost seconds of a core while OpenCode works. The copy
// keeps the columns' names and every value as stored; its columns have no type, so nothing is converted.
Connection take_snapshot(sqlite3* live, const std::string& target)
{
    if (sqlite3_exec(live, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return {};
    ReadTransaction reading{live};
    Statement check = prepare(live, "PRAGMA quick_check(session)");
    if (!check || sqlite3_step(check.get()) != SQLITE_ROW)
        return {};
    auto verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    if (sqlite3_column_type(check.get(), 0) != SQLITE_TEXT || verdict == nullptr || std::string_view(verdict) != "ok")
        return {};
    if (sqlite3_step(check.get()) != SQLITE_DONE)
        return {};

    Statement columns = prepare(live, "PRAGMA table_info(session)");
    if (!columns)
        return {};
    std::string create = "CREATE TABLE session(";
    std::string insert = "INSERT INTO session VALUES(";
    int count = 0;
    while (sqlite3_step(columns.get()) == SQLITE_ROW) {
        auto name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
        const int bytes = sqlite3_column_bytes(columns.get(), 1);
        create += count ? ", " : "";
        create += quoted_identifier(std::string_view(name ? name : "", static_cast<std::size_t>(bytes)));
        insert += count ? ", ?" : "?";
        ++count;
    }
    if (count == 0)
        return {};

    Connection copy = open_connection(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!copy || sqlite3_exec(copy.get(), (create + ")").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(copy.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return {};
    Statement rows = prepare(live, "SELECT * FROM session");
    Statement put = prepare(copy.get(), insert + ")");
    if (!rows || !put)
        return {};
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        for (int column = 0; column < count; ++column)
            sqlite3_bind_value(put.get(), column + 1, sqlite3_column_value(rows.get(), column));
        if (sqlite3_step(put.get()) != SQLITE_DONE)
            return {};
        sqlite3_reset(put.get());
    }
    if (step != SQLITE_DONE || sqlite3_exec(copy.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return {};
    return copy;
}

// A text column read as it is stored: nothing for NULL, numbers, blobs and text that is not UTF-8.
std::optional<std::string> text_column(sqlite3_stmt* row, int column)
{
    if (sqlite3_column_type(row, column) != SQLITE_TEXT)
        return std::nullopt;
    auto bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    std::string text(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
    if (!model::is_valid_utf8(text))
        return std::nullopt;
    return text;
}

// An integer column read as it is stored: 0 for every value that is not an integer.
std::int64_t integer_column(sqlite3_stmt* row, int column)
{
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER)
        return 0;
    return sqlite3_column_int64(row, column);
}

std::set<std::string> session_columns(sqlite3* db)
{
    std::set<std::string> names;
    Statement info = prepare(db, "PRAGMA table_info(session)");
    if (!info)
        return names;
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
        if (auto name = text_column(info.get(), 1))
            names.insert(*name);
    }
    return names;
}

// The query over the columns this OpenCode version has; every expression is one of a fixed few.
std::string session_query(const std::set<std::string>& columns)
{
    auto has = [&](const char* name) { return columns.contains(name); };
    std::string model = has("model") ? "model" : "'opencode'";
    std::string time = has("time_updated") ? "time_updated" : "time_created";
    std::string cache_read = has("tokens_cache_read") ? "tokens_cache_read" : "0";
    std::string cache_write = has("tokens_cache_write") ? "tokens_cache_write" : "0";
    std::string directory = has("directory") ? "directory" : "''";
    return "SELECT id, " + model + ", " + time + ", tokens_input, tokens_output, " + cache_read + ", " +
           cache_write + ", " + directory + " FROM session WHERE tokens_input > 0 OR tokens_output > 0 OR " +
           cache_read + " > 0";
}

std::string model_name(const std::string& text)
{
    std::optional<nlohmann::json> parsed = parsers::parse_json_line(text);
    const nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json();
    if (parsed && value.is_string())
        return value.get<std::string>();
    if (parsed && value.is_object()) {
        for (const char* key : {"modelID", "id", "model"}) {
            if (const std::string* found = parsers::string_member(value, key))
                return *found;
        }
        return std::string(default_model);
    }
    return text.empty() ? std::string(default_model) : text;
}

std::int64_t record_time(std::int64_t value)
{
    if (value <= seconds_threshold)
        return model::now_ms();
    if (value <= milliseconds_threshold)
        return value * 1000;
    return value;
}

std::string project_of(const std::string& directory)
{
    if (directory.empty())
        return std::string(default_project);
    return parsers::display_path(parsers::strip_file_scheme(directory));
}

// Steps 4 to 7 on an open database: the column check, the query and the deltas. Nothing when the query
// failed part-way (the state is then left as it was); a table this reader cannot use reads as no sessions.
std::optional<OpenCodeScan> read_sessions(sqlite3* db, model::OpenCodeState& state, OpenCodeMode mode)
{
    OpenCodeScan scan;
    std::set<std::string> columns = session_columns(db);
    if (!columns.contains("id") || !columns.contains("tokens_input") || !columns.contains("tokens_output"))
        return scan;
    Statement query = prepare(db, session_query(columns));
    if (!query)
        return scan;

    // Changes are collected first and applied only after the query ran to its end, so a reading that fails
    // half-way leaves the state as it was.
    model::OpenCodeState updates;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = query.get();
        std::optional<std::string> id = text_column(row, 0);
        if (!id)
            continue;
        std::int64_t cache_read = integer_column(row, 5);
        std::int64_t in = model::saturating_add(model::saturating_add(integer_column(row, 3), cache_read),
                                                integer_column(row, 6));
        std::int64_t out = integer_column(row, 4);

        std::array<std::int64_t, 3> previous{0, 0, 0};
        auto updated = updates.find(*id);
        const std::vector<std::int64_t>* stored = nullptr;
        if (updated != updates.end())
            stored = &updated->second;
        else if (auto known = state.find(*id); known != state.end())
            stored = &known->second;
        if (stored != nullptr) {
            for (std::size_t k = 0; k < previous.size() && k < stored->size(); ++k)
                previous[k] = (*stored)[k];
        }
        std::int64_t delta_in = model::saturating_sub(in, previous[0]);
        std::int64_t delta_out = model::saturating_sub(out, previous[1]);
        std::int64_t delta_cache = model::saturating_sub(cache_read, previous[2]);
        if (delta_in <= 0 && delta_out <= 0 && delta_cache <= 0)
            continue;

        updates[*id] = {in, out, cache_read};
        if (mode == OpenCodeMode::Baseline)
            continue;
        model::UsageRecord record;
        record.agent = model::AgentId::opencode;
        record.input = std::max<std::int64_t>(delta_in, 0);
        record.output = std::max<std::int64_t>(delta_out, 0);
        record.cached = std::max<std::int64_t>(delta_cache, 0);
        record.model = model_name(text_column(row, 1).value_or(std::string()));
        record.t = record_time(integer_column(row, 2));
        record.session = parsers::short_session_key(*id);
        record.project = project_of(text_column(row, 7).value_or(std::string()));
        scan.records.push_back(std::move(record));
    }
    if (rc != SQLITE_DONE)
        return std::nullopt;
    scan.changed = !updates.empty();
    for (auto& [id, totals] : updates) {
        auto known = state.find(id);
        if (known == state.end()) {
            scan.previous.emplace_back(id, std::nullopt);
            state.emplace(id, std::move(totals));
        } else {
            scan.previous.emplace_back(id, std::exchange(known->second, std::move(totals)));
        }
    }
    return scan;
}

} // namespace

std::filesystem::path opencode_db_path()
{
    std::string data = model::env_text("XDG_DATA_HOME").value_or(model::home_dir() + "/.local/share");
    return std::filesystem::path(data) / "opencode/opencode.db";
}

OpenCodeScan read_opencode_db(model::OpenCodeState& state, OpenCodeMode mode, OpenCodeWatch& watch)
{
    // 1. The database; nothing at all happens when it is missing.
    std::string database = opencode_db_path().string();
    FileSignature database_now = signature_of(database);
    if (!database_now.exists)
        return {};
    // An empty log holds nothing, whether it exists or not; reading the database creates an empty one.
    FileSignature wal_now = signature_of(database + "-wal");
    if (wal_now.size == 0)
        wal_now = FileSignature{};
    auto now = std::chrono::steady_clock::now();
    if (watch.database == database_now && watch.wal == wal_now &&
        now - watch.last_read < opencode_forced_read_interval)
        return {};

    // 2. A consistent private snapshot, checked; without a private folder, the live database is read in one
    //    read transaction instead.
    Connection live = model::open_foreign_database(database);
    if (!live)
        return {};
    std::string name = "veloxa-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(model::now_ms()) + "-";
    std::optional<model::PrivateTempDir> folder = model::PrivateTempDir::create(model::user_temp_dir(), name);
    Connection snapshot;
    sqlite3* source = live.get();
    if (folder) {
        snapshot = take_snapshot(live.get(), (folder->path() / snapshot_name).string());
        if (!snapshot)
            return {};
        live.reset();
        source = snapshot.get();
    } else if (sqlite3_exec(source, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return {};
    }

    // 3. The reading; the snapshot's connection closes before its folder is removed.
    std::optional<OpenCodeScan> scan = read_sessions(source, state, mode);
    if (source == live.get())
        sqlite3_exec(source, "COMMIT", nullptr, nullptr, nullptr);
    snapshot.reset();
    if (!scan)
        return {};
    watch.database = database_now;
    watch.wal = wal_now;
    watch.last_read = now;
    return std::move(*scan);
}

void undo_opencode_scan(model::OpenCodeState& state, OpenCodeScan& scan)
{
    for (auto& [id, before] : scan.previous) {
        if (before)
            state.insert_or_assign(id, std::move(*before));
        else
            state.erase(id);
    }
    scan.previous.clear();
}

OpenCodeScan read_opencode_db(model::OpenCodeState& state, OpenCodeMode mode)
{
    OpenCodeWatch watch;
    return read_opencode_db(state, mode, watch);
}

} // namespace veloxa::ingest
