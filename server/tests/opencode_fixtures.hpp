#pragma once

// OpenCode's stores as its releases write them: the JSON storage of the releases before the database, the
// database whose messages alone hold the usage, and the database whose sessions keep running totals. Used by
// the reader's tests and by the real server's.
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veloxa::test {

// One assistant message's figures as OpenCode stores them under `tokens`.
struct OpenCodeTokens {
    std::int64_t input = 0; // without the cache
    std::int64_t output = 0;
    std::int64_t reasoning = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    // Releases since the move to AI SDK v6 store the output without the reasoning, and a total of all five;
    // the releases before it stored the output with the reasoning in it, and a total without it.
    bool reasoning_apart = true;
};

inline std::string opencode_tokens_json(const OpenCodeTokens& t)
{
    const std::int64_t total =
        t.input + t.output + t.cache_read + t.cache_write + (t.reasoning_apart ? t.reasoning : 0);
    return R"({"total":)" + std::to_string(total) + R"(,"input":)" + std::to_string(t.input) + R"(,"output":)" +
           std::to_string(t.output) + R"(,"reasoning":)" + std::to_string(t.reasoning) + R"(,"cache":{"read":)" +
           std::to_string(t.cache_read) + R"(,"write":)" + std::to_string(t.cache_write) + "}}";
}

// A message's JSON as the database keeps it in `message.data` (no id or session id: those are columns).
inline std::string opencode_message_data(const std::string& role, std::int64_t created, const OpenCodeTokens& t)
{
    if (role == "user")
        return R"({"role":"user","time":{"created":)" + std::to_string(created) +
               R"(},"agent":"build","model":{"providerID":"openai","modelID":"gpt-5"}})";
    return R"({"role":"assistant","time":{"created":)" + std::to_string(created) + R"(,"completed":)" +
           std::to_string(created + 900) +
           R"(},"parentID":"msg_u","modelID":"gpt-5","providerID":"openai","mode":"build","agent":"build",)"
           R"("path":{"cwd":"/work/app","root":"/work/app"},"cost":0,"tokens":)" +
           opencode_tokens_json(t) + R"(,"finish":"stop"})";
}

// Runs `sql` on the database at `path`, which OpenCode keeps in write-ahead mode.
inline void opencode_exec(const std::filesystem::path& path, const std::string& sql)
{
    std::filesystem::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, ("PRAGMA journal_mode=WAL;" + sql).c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The tables of a database whose messages alone hold the usage (February 2026 on) and, with `totals`, of
// one whose sessions keep running totals too (May 2026 on).
inline std::string opencode_schema(bool totals)
{
    return std::string("CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, parent_id TEXT, "
                       "slug TEXT NOT NULL, directory TEXT NOT NULL, title TEXT NOT NULL, version TEXT NOT NULL, ") +
           (totals ? "cost REAL NOT NULL DEFAULT 0, tokens_input INTEGER NOT NULL DEFAULT 0, tokens_output INTEGER "
                     "NOT NULL DEFAULT 0, tokens_reasoning INTEGER NOT NULL DEFAULT 0, tokens_cache_read INTEGER NOT "
                     "NULL DEFAULT 0, tokens_cache_write INTEGER NOT NULL DEFAULT 0, model TEXT, "
                   : "") +
           "time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, time_compacting INTEGER, time_archived "
           "INTEGER); CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES session(id) "
           "ON DELETE CASCADE, time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL); "
           "CREATE INDEX message_session_time_created_id_idx ON message (session_id, time_created, id);";
}

// A history of OpenCode sessions, written as any of its stores holds it.
class OpenCodeHistory {
public:
    struct Message {
        std::string id;
        std::string session;
        std::string role;
        std::int64_t created = 0;
        OpenCodeTokens tokens;
    };
    struct Session {
        std::string id;
        std::int64_t created = 0;
        std::int64_t updated = 0;
    };

    void session(const std::string& id, std::int64_t created)
    {
        sessions_.push_back({id, created, created});
    }

    // A user message and the assistant's answer with `tokens`, at `created`.
    void turn(const std::string& session, const std::string& id, std::int64_t created, const OpenCodeTokens& tokens)
    {
        messages_.push_back({id + "_u", session, "user", created, {}});
        messages_.push_back({id, session, "assistant", created + 100, tokens});
        for (Session& s : sessions_)
            if (s.id == session)
                s.updated = created + 1000;
    }

    // What `Session.fork` does: a new session, created at `created`, holding copies of the source's messages
    // (new ids, the same creation times and figures).
    void fork(const std::string& source, const std::string& id, std::int64_t created)
    {
        session(id, created);
        std::vector<Message> copies;
        int n = 0;
        for (const Message& m : messages_)
            if (m.session == source)
                copies.push_back({id + "_copy" + std::to_string(n++), id, m.role, m.created, m.tokens});
        messages_.insert(messages_.end(), copies.begin(), copies.end());
    }

    // The JSON storage under `data` (the data directory): a file per session and per message.
    void write_storage(const std::filesystem::path& data) const
    {
        const std::filesystem::path storage = data / "opencode/storage";
        for (const Session& s : sessions_)
            write_file(storage / "session/proj1" / (s.id + ".json"),
                       "{\n  \"id\": \"" + s.id + "\",\n  \"projectID\": \"proj1\",\n  \"directory\": \"/work/app\",\n"
                       "  \"title\": \"t\",\n  \"version\": \"0.15.0\",\n  \"time\": {\n    \"created\": " +
                           std::to_string(s.created) + ",\n    \"updated\": " + std::to_string(s.updated) +
                           "\n  }\n}\n");
        for (const Message& m : messages_) {
            std::string data_json = opencode_message_data(m.role, m.created, m.tokens);
            data_json.insert(1, R"("id":")" + m.id + R"(","sessionID":")" + m.session + R"(",)");
            write_file(storage / "message" / m.session / (m.id + ".json"), data_json);
        }
    }

    // The database at `path`: with `totals`, each session's columns hold the sums over its assistant messages
    // (a fork's copies among them), as OpenCode keeps them.
    void write_database(const std::filesystem::path& path, bool totals) const
    {
        std::string sql = opencode_schema(totals);
        for (const Session& s : sessions_) {
            OpenCodeTokens sum;
            for (const Message& m : messages_) {
                if (m.session != s.id || m.role != "assistant")
                    continue;
                sum.input += m.tokens.input;
                sum.output += m.tokens.output;
                sum.reasoning += m.tokens.reasoning;
                sum.cache_read += m.tokens.cache_read;
                sum.cache_write += m.tokens.cache_write;
            }
            sql += "INSERT INTO session (id, project_id, slug, directory, title, version, time_created, time_updated";
            sql += totals ? ", tokens_input, tokens_output, tokens_reasoning, tokens_cache_read, tokens_cache_write, "
                            "model) VALUES ("
                          : ") VALUES (";
            sql += "'" + s.id + "', 'proj1', 's', '/work/app', 't', '1.14.0', " + std::to_string(s.created) + ", " +
                   std::to_string(s.updated);
            if (totals)
                sql += ", " + std::to_string(sum.input) + ", " + std::to_string(sum.output) + ", " +
                       std::to_string(sum.reasoning) + ", " + std::to_string(sum.cache_read) + ", " +
                       std::to_string(sum.cache_write) + R"(, '{"id":"gpt-5","providerID":"openai"}')";
            sql += ");";
        }
        for (const Message& m : messages_)
            sql += "INSERT INTO message VALUES ('" + m.id + "', '" + m.session + "', " + std::to_string(m.created) +
                   ", " + std::to_string(m.created) + ", '" + opencode_message_data(m.role, m.created, m.tokens) +
                   "');";
        opencode_exec(path, sql);
    }

private:
    std::vector<Session> sessions_;
    std::vector<Message> messages_;
};

// A session with an answer of a release before the move to AI SDK v6 (its output holds its reasoning) and one
// of a release after it (the reasoning stored apart), forked after both; the fork answers once more.
inline OpenCodeHistory forked_opencode_history()
{
    OpenCodeHistory history;
    history.session("ses_src", 1775000000000);
    history.turn("ses_src", "msg_1", 1775000100000, {100, 50, 20, 1000, 10, false});
    history.turn("ses_src", "msg_2", 1775000200000, {200, 30, 40, 2000, 0, true});
    history.fork("ses_src", "ses_fork", 1775000300000);
    history.turn("ses_fork", "msg_3", 1775000400000, {7, 3, 5, 500, 0, true});
    return history;
}

} // namespace veloxa::test
