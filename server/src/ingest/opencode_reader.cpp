// OpenCode keeps running token totals per session in a SQLite table rather than a transcript, in one
// database per release channel. Each reading takes a consistent private snapshot of that table, copied in one
// read transaction of the live database (file copies of a database being written are often torn), checks it,
// and turns the growth of every session's totals since the last reading into one usage record. A fork's
// copies of its source's messages count in the source alone, and the output holds the reasoning once; totals
// stored when Veloxa counted by older rules grow by those rules once more, so nothing done meanwhile is lost.
// A database whose files did not change is not read again.
#include "ingest/opencode_reader.hpp"

#include "ingest/agents.hpp"
#include "model/glob.hpp"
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
#include <map>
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
constexpr std::string_view message_excess_table = "message_excess";
constexpr std::int64_t max_message_count = 100000000000; // the store's largest count
// The fourth number of a session's stored totals: the rules its figures were counted by (a fork's copies
// left out, reasoning counted into the output). Totals without it were stored by the older rules.
constexpr std::size_t rules_place = 3;
constexpr std::int64_t counting_rules = 1;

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

// A token count at `path` of a message's figures as `message_rows` reads them: an integer as it stands, a
// fraction truncated, anything else 0; each held to the store's range, so no sum over a session's messages
// can overflow.
std::string message_count(std::string_view path)
{
    const std::string at = "v, '" + std::string(path) + "'";
    return "CASE json_type(" + at + ") WHEN 'integer' THEN min(max(json_extract(" + at + "), 0), " +
           std::to_string(max_message_count) + ") WHEN 'real' THEN min(max(CAST(json_extract(" + at +
           ") AS INTEGER), 0), " + std::to_string(max_message_count) + ") ELSE 0 END";
}

// Each message's figures once, as the table `m` (session_id, role, created, i, o, r, cr, cw, total, model_id,
// cwd): a message row whose data is no JSON object text has none. Each message's JSON is parsed twice (once
// checked, once read) and its few figures are read from what that gave; both steps are materialized, so that
// no expression that uses a figure parses the message again. With `some`, only the messages of the sessions
// of the JSON array bound as the first parameter.
std::string message_rows(bool some)
{
    return "WITH raw AS MATERIALIZED (SELECT message.session_id AS session_id, CASE WHEN typeof(message.data) = "
           "'text' AND json_valid(message.data) THEN json_extract(message.data, '$.role', '$.time.created', "
           "'$.tokens.input', '$.tokens.output', '$.tokens.reasoning', '$.tokens.cache.read', '$.tokens.cache.write', "
           "'$.tokens.total', '$.modelID', '$.path.cwd') END AS v FROM message" +
           std::string(some ? " WHERE message.session_id IN (SELECT value FROM json_each(?1))" : "") +
           "), m AS MATERIALIZED (SELECT session_id, json_extract(v, '$[0]') AS role, CASE json_type(v, '$[1]') "
           "WHEN 'integer' THEN json_extract(v, '$[1]') ELSE 0 END AS created, " +
           message_count("$[2]") + " AS i, " + message_count("$[3]") + " AS o, " + message_count("$[4]") + " AS r, " +
           message_count("$[5]") + " AS cr, " + message_count("$[6]") +
           " AS cw, CASE json_type(v, '$[7]') WHEN 'integer' THEN json_extract(v, '$[7]') END AS total, "
           "json_extract(v, '$[8]') AS model_id, json_extract(v, '$[9]') AS cwd FROM raw WHERE v IS NOT NULL) ";
}

// The counting rules over the figures of `message_rows`. `Session.fork` copies the messages before the fork
// point into the new session with new ids but their own creation times, so a message created before its
// session is a copy: it counted in the session it was copied from. Releases since the move to AI SDK v6
// store the output without the reasoning (which `reasoning` holds), and their `total` is then the sum of all
// five figures; the older releases' output already held the reasoning, and their `total` (where they wrote
// one) leaves it out.
struct MessageRules {
    std::string copy;
    std::string apart = "(m.total IS NOT NULL AND m.total = m.i + m.o + m.r + m.cr + m.cw)";

    // `session_created`: the session's creation time, or "NULL" where its table has none.
    explicit MessageRules(const std::string& session_created)
        : copy("coalesce(m.created > 0 AND m.created < " + session_created + ", 0)")
    {
    }
};

// The session's creation time as the query reads it.
std::string session_created(const std::set<std::string>& columns)
{
    return columns.contains("time_created") ? "CASE typeof(session.time_created) WHEN 'integer' THEN "
                                              "session.time_created END"
                                            : "NULL";
}

// The assistant messages of the sessions that OpenCode lists.
constexpr std::string_view assistant_messages =
    "FROM m JOIN session ON session.id = m.session_id WHERE m.role = 'assistant'";

// The totals of a session as OpenCode's session columns later hold them, by the counting rules: sums over
// its assistant messages that are no copies (input excludes the cache there, as in the columns; output holds
// the reasoning); and beside them the same sums by the older rules, over all its assistant messages with the
// output as stored. The newest assistant message names the model and the working directory, for a session
// table that has neither.
std::string message_totals_query(const std::set<std::string>& columns)
{
    const MessageRules rules(session_created(columns));
    auto own = [&](const std::string& figure) {
        return "sum(CASE WHEN " + rules.copy + " THEN 0 ELSE " + figure + " END)";
    };
    return message_rows(false) + "SELECT m.session_id AS session_id, " + own("m.i") + " AS tokens_input, " +
           own("m.o + CASE WHEN " + rules.apart + " THEN m.r ELSE 0 END") + " AS tokens_output, " + own("m.cr") +
           " AS tokens_cache_read, " + own("m.cw") +
           " AS tokens_cache_write, sum(m.i) AS older_input, sum(m.o) AS older_output, sum(m.cr) AS "
           "older_cache_read, sum(m.cw) AS older_cache_write, max(m.created) AS newest, m.model_id AS model_id, "
           "m.cwd AS cwd " + std::string(assistant_messages) + " GROUP BY m.session_id";
}

// What a session's own columns hold beyond what counts, from its messages: the copies' figures, and the
// reasoning that older releases' messages held inside their output already. With `some`, only for the
// sessions of the JSON array bound as the first parameter.
std::string message_excess_query(const std::set<std::string>& columns, bool some = false)
{
    const MessageRules rules(session_created(columns));
    auto copied = [&](const char* figure) {
        return "sum(CASE WHEN " + rules.copy + " THEN m." + figure + " ELSE 0 END)";
    };
    return message_rows(some) + "SELECT m.session_id AS session_id, " + copied("i") + " AS input, " + copied("o") +
           " AS output, " + copied("r") + " AS reasoning, " + copied("cr") + " AS cache_read, " + copied("cw") +
           " AS cache_write, sum(CASE WHEN " + rules.copy + " OR " + rules.apart +
           " THEN 0 ELSE m.r END) AS held_reasoning " + std::string(assistant_messages) + " GROUP BY m.session_id";
}

// The query over the columns this OpenCode version has; every expression is one of a fixed few. Without
// the session totals, the sums over the messages stand in for them; with them, what the messages show to be
// beyond the counted figures is taken off (`messages`: the database has messages to read), while the older
// rules took the columns as they stand. `live`: the sums are worked out by the query itself rather than read
// from the snapshot's tables.
std::string session_query(const std::set<std::string>& columns, bool live, bool messages)
{
    auto has = [&](const char* name) { return columns.contains(name); };
    const bool own_totals = has_session_totals(columns);
    const std::string table(own_totals ? message_excess_table : message_totals_table);
    const std::string sums = own_totals ? "session." : table + ".";
    std::string model = has("model") ? "session.model" : own_totals ? "'opencode'" : sums + "model_id";
    std::string time = has("time_updated") ? "session.time_updated" : "session.time_created";
    std::string input = sums + "tokens_input";
    std::string output = sums + "tokens_output";
    std::string cache_read = own_totals && !has("tokens_cache_read") ? "0" : sums + "tokens_cache_read";
    std::string cache_write = own_totals && !has("tokens_cache_write") ? "0" : sums + "tokens_cache_write";
    std::string directory = has("directory") ? "session.directory" : own_totals ? "''" : sums + "cwd";
    const std::string older = own_totals ? input + ", " + output + ", " + cache_read + ", " + cache_write
                                         : sums + "older_input, " + sums + "older_output, " + sums +
                                               "older_cache_read, " + sums + "older_cache_write";
    const std::string older_grew = own_totals ? input + " > 0 OR " + output + " > 0 OR " + cache_read + " > 0"
                                              : sums + "older_input > 0 OR " + sums + "older_output > 0 OR " + sums +
                                                    "older_cache_read > 0";
    std::string from = "session";
    const std::string sums_query = own_totals ? message_excess_query(columns) : message_totals_query(columns);
    const std::string source = live ? "(" + sums_query + ") AS " + table : table;
    if (!own_totals) {
        from = source + " JOIN session ON " + table + ".session_id = session.id";
    } else if (messages) {
        // A column that holds no integer is read as it stands.
        auto less = [&](const std::string& column, const std::string& excess) {
            return "CASE typeof(" + column + ") WHEN 'integer' THEN " + column + " - coalesce(" + excess +
                   ", 0) ELSE " + column + " END";
        };
        input = less(input, table + ".input");
        if (has("tokens_reasoning"))
            output = "CASE typeof(session.tokens_output) WHEN 'integer' THEN session.tokens_output + CASE "
                     "typeof(session.tokens_reasoning) WHEN 'integer' THEN session.tokens_reasoning ELSE 0 END - "
                     "coalesce(" + table + ".output, 0) - coalesce(" + table + ".reasoning, 0) - coalesce(" + table +
                     ".held_reasoning, 0) ELSE session.tokens_output END";
        else
            output = less(output, table + ".output");
        if (cache_read != "0")
            cache_read = less(cache_read, table + ".cache_read");
        if (cache_write != "0")
            cache_write = less(cache_write, table + ".cache_write");
        from = "session LEFT JOIN " + source + " ON " + table + ".session_id = session.id";
    } else if (has("tokens_reasoning")) {
        output = "CASE typeof(session.tokens_output) WHEN 'integer' THEN session.tokens_output + CASE "
                 "typeof(session.tokens_reasoning) WHEN 'integer' THEN session.tokens_reasoning ELSE 0 END ELSE "
                 "session.tokens_output END";
    }
    return "SELECT session.id, " + model + ", " + time + ", " + input + ", " + output + ", " + cache_read + ", " +
           cache_write + ", " + directory + ", " + older + " FROM " + from + " WHERE " + input + " > 0 OR " + output +
           " > 0 OR " + cache_read + " > 0 OR " + older_grew;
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

// Writes into `to` the table `message_excess` for every session of `live`, each session's figures taken from
// `cache` while its row is unchanged and worked out from its messages otherwise (one query for all of those);
// `cache` then holds the sessions of `live`. False when a query failed or the table could not be written.
bool copy_excess(sqlite3* live, const std::set<std::string>& columns, sqlite3* to,
                 std::map<std::string, OpenCodeExcess>& cache)
{
    std::string row = "''";
    for (const char* column : {"time_created", "time_updated", "tokens_input", "tokens_output", "tokens_reasoning",
                               "tokens_cache_read", "tokens_cache_write"})
        if (columns.contains(column))
            row += " || ',' || quote(session." + std::string(column) + ")";
    Statement sessions = prepare(live, "SELECT session.id, " + row + " FROM session");
    if (!sessions)
        return false;
    std::map<std::string, OpenCodeExcess> now;
    nlohmann::json changed = nlohmann::json::array();
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(sessions.get())) == SQLITE_ROW) {
        std::optional<std::string> id = text_column(sessions.get(), 0);
        std::optional<std::string> key = text_column(sessions.get(), 1);
        if (!id || !key)
            continue;
        auto known = cache.find(*id);
        if (known != cache.end() && known->second.row == *key) {
            now.insert(cache.extract(known));
            continue;
        }
        now[*id] = OpenCodeExcess{*key, {}};
        changed.push_back(*id);
    }
    if (step != SQLITE_DONE)
        return false;
    if (!changed.empty()) {
        Statement figures = prepare(live, message_excess_query(columns, true));
        const std::string ids = changed.dump();
        if (!figures ||
            sqlite3_bind_text(figures.get(), 1, ids.data(), static_cast<int>(ids.size()), SQLITE_STATIC) != SQLITE_OK)
            return false;
        while ((step = sqlite3_step(figures.get())) == SQLITE_ROW) {
            std::optional<std::string> id = text_column(figures.get(), 0);
            auto entry = id ? now.find(*id) : now.end();
            if (entry == now.end())
                continue;
            for (int k = 0; k < 6; ++k)
                entry->second.figures[static_cast<std::size_t>(k)] = integer_column(figures.get(), k + 1);
        }
        if (step != SQLITE_DONE)
            return false;
    }
    cache = std::move(now);

    const std::string table = quoted_identifier(message_excess_table);
    if (sqlite3_exec(to,
                     ("CREATE TABLE " + table +
                      "(session_id, input, output, reasoning, cache_read, cache_write, held_reasoning)")
                         .c_str(),
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    Statement put = prepare(to, "INSERT INTO " + table + " VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!put)
        return false;
    for (const auto& [id, excess] : cache) {
        if (excess.figures == std::array<std::int64_t, 6>{})
            continue;
        sqlite3_bind_text(put.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        for (int k = 0; k < 6; ++k)
            sqlite3_bind_int64(put.get(), k + 2, excess.figures[static_cast<std::size_t>(k)]);
        if (sqlite3_step(put.get()) != SQLITE_DONE)
            return false;
        sqlite3_reset(put.get());
    }
    return true;
}

// Copies what is read from the live database into a new database at `target`, in one read transaction of
// the live database (so the copy is consistent), once SQLite found the `session` table and its indexes sound
// there: the `session` table itself and, for an OpenCode from before the session totals, each session's
// sums over its messages (`message_totals`), taken by one aggregate query; with them, what the messages of
// each session hold beyond what counts (`message_excess`), read again only for the sessions that changed. OpenCode's whole database (its
// messages and their parts, often hundreds of MB) is neither copied nor checked: each reading would cost
// seconds of a core while OpenCode works.
Connection take_snapshot(sqlite3* live, const std::string& target, std::map<std::string, OpenCodeExcess>& excess)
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
    const std::set<std::string> columns = session_columns(live);
    if (has_messages(live)) {
        const bool read = has_session_totals(columns)
                              ? copy_excess(live, columns, copy.get(), excess)
                              : copy_query(live, message_totals_query(columns), copy.get(), message_totals_table);
        if (!read)
            return {};
    }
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
// `live`: the database is OpenCode's own rather than a snapshot, so the sums over the messages are worked
// out by the query.
std::optional<std::vector<SessionTotals>> read_session_totals(sqlite3* db, bool live)
{
    std::vector<SessionTotals> sessions;
    std::set<std::string> columns = session_columns(db);
    if (!columns.contains("id"))
        return sessions;
    const bool own_totals = has_session_totals(columns);
    const bool messages = live ? has_messages(db)
                               : !table_columns(db, own_totals ? message_excess_table : message_totals_table).empty();
    if (!own_totals && !messages)
        return sessions;
    Statement query = prepare(db, session_query(columns, live, messages));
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
                            .directory = text_column(row, 7).value_or(std::string()),
                            .older = {.input = integer_column(row, 8),
                                      .output = integer_column(row, 9),
                                      .cache_read = integer_column(row, 10),
                                      .cache_write = integer_column(row, 11)}});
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
    // The figures a reading keeps of a session: input (with the cache), output and cache read.
    auto kept = [](std::int64_t input, std::int64_t output, std::int64_t cache_read, std::int64_t cache_write) {
        return std::array<std::int64_t, 3>{
            model::saturating_add(model::saturating_add(input, cache_read), cache_write), output, cache_read};
    };
    for (const SessionTotals& session : sessions) {
        const std::array<std::int64_t, 3> now = kept(session.input, session.output, session.cache_read,
                                                     session.cache_write);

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
        // Totals stored by the older rules (which counted a fork's copies and left reasoning out) grew by what
        // those rules count: that growth counts once, and the totals are then kept by the current rules.
        const bool older_rules =
            stored != nullptr && (stored->size() <= rules_place || (*stored)[rules_place] != counting_rules);
        const std::array<std::int64_t, 3> counted =
            older_rules ? kept(session.older.input, session.older.output, session.older.cache_read,
                               session.older.cache_write)
                        : now;
        std::array<std::int64_t, 3> delta{};
        for (std::size_t k = 0; k < delta.size(); ++k)
            delta[k] = std::max<std::int64_t>(model::saturating_sub(counted[k], previous[k]), 0);
        const bool grew = delta != std::array<std::int64_t, 3>{};
        if (!older_rules && !grew)
            continue;

        updates[session.id] = {now[0], now[1], now[2], counting_rules};
        if (mode == OpenCodeMode::Baseline || !grew)
            continue;
        model::UsageRecord record;
        record.agent = model::AgentId::opencode;
        record.input = delta[0];
        record.output = delta[1];
        record.cached = delta[2];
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
    return std::filesystem::path(database_folder(model::AgentId::opencode)) / snapshot_name;
}

std::vector<std::string> opencode_db_files()
{
    std::vector<std::string> files;
    std::set<std::string> listed;
    for (const std::string& pattern : database_patterns(model::AgentId::opencode)) {
        for (std::string& path : model::glob_paths(pattern)) {
            if (model::file_signature(path).regular && listed.insert(path).second)
                files.push_back(std::move(path));
        }
    }
    return files;
}

namespace {

// One database as it is now: the file and its log; an empty log holds nothing, whether it exists or not
// (reading the database creates an empty one).
OpenCodeDatabaseSeen seen_now(const std::string& database)
{
    FileSignature wal = model::file_signature(database + "-wal");
    if (wal.size == 0)
        wal = FileSignature{};
    return {database, model::file_signature(database), wal};
}

// Steps 2 and 3 on one database: a consistent private snapshot, checked, and its sessions' totals; without a
// private folder, the live database is read in one read transaction instead. Nothing when it could not be
// read.
std::optional<std::vector<SessionTotals>> read_database(const std::string& database,
                                                        std::map<std::string, OpenCodeExcess>& excess)
{
    Connection live = model::open_foreign_database(database);
    if (!live)
        return std::nullopt;
    std::string name = "veloxa-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(model::now_ms()) + "-";
    std::optional<model::PrivateTempDir> folder = model::PrivateTempDir::create(model::user_temp_dir(), name);
    Connection snapshot;
    sqlite3* source = live.get();
    if (folder) {
        snapshot = take_snapshot(live.get(), (folder->path() / snapshot_name).string(), excess);
        if (!snapshot)
            return std::nullopt;
        live.reset();
        source = snapshot.get();
    } else if (sqlite3_exec(source, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::nullopt;
    }

    // The snapshot's connection closes before its folder is removed.
    std::optional<std::vector<SessionTotals>> sessions = read_session_totals(source, source == live.get());
    if (source == live.get())
        sqlite3_exec(source, "COMMIT", nullptr, nullptr, nullptr);
    snapshot.reset();
    return sessions;
}

} // namespace

OpenCodeScan read_opencode_db(model::OpenCodeState& state, OpenCodeMode mode, OpenCodeWatch& watch)
{
    // 1. The databases; without any, only OpenCode's older JSON storage is read.
    const std::vector<std::string> files = opencode_db_files();
    if (files.empty()) {
        // Before its database, OpenCode kept its messages as JSON files.
        watch.databases.reset();
        std::optional<std::vector<SessionTotals>> sessions = read_opencode_storage(watch.storage);
        return sessions ? count_session_growth(*sessions, state, mode) : OpenCodeScan{};
    }
    std::vector<OpenCodeDatabaseSeen> seen;
    seen.reserve(files.size());
    for (const std::string& file : files)
        seen.push_back(seen_now(file));
    auto now = std::chrono::steady_clock::now();
    if (watch.databases == seen && now - watch.last_read < opencode_forced_read_interval)
        return {};

    // 2. and 3. Each database; a session that two hold is taken once, from the one that updated it last. A
    //    database that could not be read is tried again by the next reading.
    std::vector<SessionTotals> sessions;
    std::map<std::string, std::size_t> by_id;
    bool all_read = true;
    for (const std::string& file : files) {
        std::optional<std::vector<SessionTotals>> read = read_database(file, watch.excess[file]);
        if (!read) {
            all_read = false;
            continue;
        }
        for (SessionTotals& session : *read) {
            auto [known, added] = by_id.try_emplace(session.id, sessions.size());
            if (added)
                sessions.push_back(std::move(session));
            else if (session.time > sessions[known->second].time)
                sessions[known->second] = std::move(session);
        }
    }
    std::erase_if(watch.excess, [&](const auto& entry) {
        return std::find(files.begin(), files.end(), entry.first) == files.end();
    });
    if (!all_read && sessions.empty())
        return {};
    if (all_read) {
        watch.databases = std::move(seen);
        watch.last_read = now;
    }
    return count_session_growth(sessions, state, mode);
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
