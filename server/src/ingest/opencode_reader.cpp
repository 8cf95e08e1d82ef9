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
#include "parsers/json_line_reader.hpp"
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
constexpr std::string_view message_totals_table = "message_totals";
constexpr std::int64_t max_message_count = 100000000000; // the store's largest count

using Connection = model::SqliteConnection;
using Statement = model::SqliteStatement;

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

std::set<std::string> table_columns(sqlite3* db, std::string_view table)
{
    std::set<std::string> names;
    Statement info = prepare(db, "PRAGMA table_info(" + quoted_identifier(table) + ")");
    if (!info)
        return names;
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
        if (auto name = text_column(info.get(), 1))
            names.insert(*name);
    }
    return names;
}

std::set<std::string> session_columns(sqlite3* db) { return table_columns(db, "session"); }

// Whether the `session` table keeps each session's totals (OpenCode since May 2026).
bool has_session_totals(const std::set<std::string>& columns)
{
    return columns.contains("tokens_input") && columns.contains("tokens_output");
}

// Whether the database keeps its messages in a table this reader can sum (OpenCode from February 2026).
bool has_messages(sqlite3* db)
{
    const std::set<std::string> columns = table_columns(db, "message");
    return columns.contains("session_id") && columns.contains("data");
}

// A token count of a message's JSON at `path`: an integer as it stands, a fraction truncated, anything else
// 0; each held to the store's range, so no sum over a session's messages can overflow.
std::string message_count(std::string_view path)
{
    const std::string at = "data, '" + std::string(path) + "'";
    return "CASE json_type(" + at + ") WHEN 'integer' THEN min(max(json_extract(" + at + "), 0), " +
           std::to_string(max_message_count) + ") WHEN 'real' THEN min(max(CAST(json_extract(" + at +
           ") AS INTEGER), 0), " + std::to_string(max_message_count) + ") ELSE 0 END";
}

// The totals of a session as OpenCode's session columns later hold them: sums over its assistant messages
// (input excludes the cache there, as in the columns). The newest assistant message names the model and the
// working directory, for a session table that has neither. A message whose data is no JSON object text is
// not one.
std::string message_totals_query()
{
    return "SELECT session_id, sum(" + message_count("$.tokens.input") + ") AS tokens_input, sum(" +
           message_count("$.tokens.output") + ") AS tokens_output, sum(" + message_count("$.tokens.cache.read") +
           ") AS tokens_cache_read, sum(" + message_count("$.tokens.cache.write") +
           ") AS tokens_cache_write, max(CASE json_type(data, '$.time.created') WHEN 'integer' THEN "
           "json_extract(data, '$.time.created') ELSE 0 END) AS newest, json_extract(data, '$.modelID') AS "
           "model_id, json_extract(data, '$.path.cwd') AS cwd FROM message WHERE CASE WHEN typeof(data) <> "
           "'text' THEN 0 WHEN NOT json_valid(data) THEN 0 ELSE json_extract(data, '$.role') = 'assistant' END "
           "GROUP BY session_id";
}

// The query over the columns this OpenCode version has; every expression is one of a fixed few. Without
// the session totals, the sums over the messages stand in for them: `totals` is where those are found (the
// snapshot's table, or the aggregate itself when the live database is read).
std::string session_query(const std::set<std::string>& columns, std::string_view totals)
{
    auto has = [&](const char* name) { return columns.contains(name); };
    const bool own_totals = has_session_totals(columns);
    const std::string sums = own_totals ? "session." : std::string(message_totals_table) + ".";
    std::string model = has("model") ? "session.model" : own_totals ? "'opencode'" : sums + "model_id";
    std::string time = has("time_updated") ? "session.time_updated" : "session.time_created";
    std::string input = sums + "tokens_input";
    std::string output = sums + "tokens_output";
    std::string cache_read = own_totals && !has("tokens_cache_read") ? "0" : sums + "tokens_cache_read";
    std::string cache_write = own_totals && !has("tokens_cache_write") ? "0" : sums + "tokens_cache_write";
    std::string directory = has("directory") ? "session.directory" : own_totals ? "''" : sums + "cwd";
    const std::string table(message_totals_table);
    std::string from = "session";
    if (!own_totals) {
        from = "session JOIN " + table + " ON " + table + ".session_id = session.id";
        if (totals != message_totals_table)
            from = "(" + std::string(totals) + ") AS " + table + " JOIN session ON " + table + ".session_id = session.id";
    }
    return "SELECT session.id, " + model + ", " + time + ", " + input + ", " + output + ", " + cache_read + ", " +
           cache_write + ", " + directory + " FROM " + from + " WHERE " + input + " > 0 OR " + output + " > 0 OR " +
           cache_read + " > 0";
}

// Ends the live database's read transaction on every way out.
struct ReadTransaction {
    sqlite3* db;
    ~ReadTransaction() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
};

// Copies the rows of `select` on `from` into a new table `table` of `to`, its columns named as the query
// names them and without a type, so every value is kept as stored and nothing is converted. False when the
// query failed (a damaged page, a busy database) or the copy could not be written.
bool copy_query(sqlite3* from, const std::string& select, sqlite3* to, std::string_view table)
{
    Statement rows = prepare(from, select);
    if (!rows)
        return false;
    const int count = sqlite3_column_count(rows.get());
    if (count == 0)
        return false;
    std::string create = "CREATE TABLE " + quoted_identifier(table) + "(";
    std::string insert = "INSERT INTO " + quoted_identifier(table) + " VALUES(";
    for (int column = 0; column < count; ++column) {
        const char* name = sqlite3_column_name(rows.get(), column);
        create += column ? ", " : "";
        create += quoted_identifier(name ? name : "");
        insert += column ? ", ?" : "?";
    }
    if (sqlite3_exec(to, (create + ")").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    Statement put = prepare(to, insert + ")");
    if (!put)
        return false;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        for (int column = 0; column < count; ++column)
            sqlite3_bind_value(put.get(), column + 1, sqlite3_column_value(rows.get(), column));
        if (sqlite3_step(put.get()) != SQLITE_DONE)
            return false;
        sqlite3_reset(put.get());
    }
    return step == SQLITE_DONE;
}

// Copies what is read from the live database into a new database at `target`, in one read transaction of
// the live database (so the copy is consistent), once SQLite found the `session` table and its indexes sound
// there: the `session` table itself and, for an OpenCode from before the session totals, each session's
// sums over its messages (`message_totals`), taken by one aggregate query. OpenCode's whole database (its
// messages and their parts, often hundreds of MB) is neither copied nor checked: each reading would cost
// seconds of a core while OpenCode works.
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

    Connection copy = open_connection(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!copy || sqlite3_exec(copy.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return {};
    if (!copy_query(live, "SELECT * FROM session", copy.get(), "session"))
        return {};
    if (!has_session_totals(session_columns(live)) && has_messages(live) &&
        !copy_query(live, message_totals_query(), copy.get(), message_totals_table))
        return {};
    if (sqlite3_exec(copy.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return {};
    return copy;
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

// Steps 4 to 6 on an open database: the column check and the query, each session's totals in the order of
// its rows. Nothing when the query failed part-way; a database this reader cannot use reads as no sessions.
// `totals` is where the sums over the messages are found when the session table has no totals.
std::optional<std::vector<SessionTotals>> read_session_totals(sqlite3* db, std::string_view totals)
{
    std::vector<SessionTotals> sessions;
    std::set<std::string> columns = session_columns(db);
    if (!columns.contains("id"))
        return sessions;
    if (!has_session_totals(columns)) {
        const bool summed = totals == message_totals_table ? !table_columns(db, message_totals_table).empty()
                                                           : has_messages(db);
        if (!summed)
            return sessions;
    }
    Statement query = prepare(db, session_query(columns, totals));
    if (!query)
        return sessions;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = query.get();
        std::optional<std::string> id = text_column(row, 0);
        if (!id)
            continue;
        sessions.push_back({.id = std::move(*id),
                            .model = text_column(row, 1).value_or(std::string()),
                            .time = integer_column(row, 2),
                            .input = integer_column(row, 3),
                            .output = integer_column(row, 4),
                            .cache_read = integer_column(row, 5),
                            .cache_write = integer_column(row, 6),
                            .directory = text_column(row, 7).value_or(std::string())});
    }
    if (rc != SQLITE_DONE)
        return std::nullopt;
    return sessions;
}

} // namespace

OpenCodeScan count_session_growth(const std::vector<SessionTotals>& sessions, model::OpenCodeState& state,
                                  OpenCodeMode mode)
{
    OpenCodeScan scan;
    // Changes are collected first and applied at the end, so that a session met twice is compared with its
    // own first figures.
    model::OpenCodeState updates;
    for (const SessionTotals& session : sessions) {
        std::int64_t cache_read = session.cache_read;
        std::int64_t in = model::saturating_add(model::saturating_add(session.input, cache_read), session.cache_write);
        std::int64_t out = session.output;

        std::array<std::int64_t, 3> previous{0, 0, 0};
        auto updated = updates.find(session.id);
        const std::vector<std::int64_t>* stored = nullptr;
        if (updated != updates.end())
            stored = &updated->second;
        else if (auto known = state.find(session.id); known != state.end())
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

        updates[session.id] = {in, out, cache_read};
        if (mode == OpenCodeMode::Baseline)
            continue;
        model::UsageRecord record;
        record.agent = model::AgentId::opencode;
        record.input = std::max<std::int64_t>(delta_in, 0);
        record.output = std::max<std::int64_t>(delta_out, 0);
        record.cached = std::max<std::int64_t>(delta_cache, 0);
        record.model = model_name(session.model);
        record.t = record_time(session.time);
        record.session = parsers::short_session_key(session.id);
        record.project = project_of(session.directory);
        scan.records.push_back(std::move(record));
    }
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

std::filesystem::path opencode_db_path()
{
    std::string data = model::env_text("XDG_DATA_HOME").value_or(model::home_dir() + "/.local/share");
    return std::filesystem::path(data) / "opencode/opencode.db";
}

OpenCodeScan read_opencode_db(model::OpenCodeState& state, OpenCodeMode mode, OpenCodeWatch& watch)
{
    // 1. The database; without one, only OpenCode's older JSON storage is read.
    std::string database = opencode_db_path().string();
    FileSignature database_now = model::file_signature(database);
    if (!database_now.exists) {
        // Before its database, OpenCode kept its messages as JSON files.
        watch.database.reset();
        std::optional<std::vector<SessionTotals>> sessions = read_opencode_storage(watch.storage);
        return sessions ? count_session_growth(*sessions, state, mode) : OpenCodeScan{};
    }
    // An empty log holds nothing, whether it exists or not; reading the database creates an empty one.
    FileSignature wal_now = model::file_signature(database + "-wal");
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
    std::optional<std::vector<SessionTotals>> sessions =
        read_session_totals(source, source == live.get() ? message_totals_query() : std::string(message_totals_table));
    if (source == live.get())
        sqlite3_exec(source, "COMMIT", nullptr, nullptr, nullptr);
    snapshot.reset();
    if (!sessions)
        return {};
    watch.database = database_now;
    watch.wal = wal_now;
    watch.last_read = now;
    return count_session_growth(*sessions, state, mode);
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
