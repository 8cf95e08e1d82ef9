#pragma once

#include "model/agent_id.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

struct sqlite3;

namespace veloxa::test {

// How long a test waits for the real server to serve, and for its passes to take in what the test wrote.
inline constexpr std::chrono::seconds server_start_limit{60};
inline constexpr std::chrono::seconds ingest_limit{10};

// The agent id of the custom source at `position` of the sources file (of its first entry with its id), and
// the number it is stored and written as.
constexpr model::AgentId custom_agent(std::size_t position)
{
    return model::AgentId{static_cast<std::uint8_t>(model::agent_number(model::first_custom_agent) + position)};
}
constexpr unsigned custom_number(std::size_t position)
{
    return model::agent_number(custom_agent(position));
}

// A private temporary folder, removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `file`, creating its parent folders.
void write_file(const std::filesystem::path& file, const std::string& content);

// Sets the modification time of `file` to `ms` since the epoch.
void set_mtime_ms(const std::filesystem::path& file, std::int64_t ms);

// The whole content of `file` (empty when it cannot be read).
std::string read_file(const std::filesystem::path& file);

// `ms` since the epoch as transcripts write times, in UTC with milliseconds: "2026-03-01T12:00:00.123Z".
std::string iso_ms(std::int64_t ms);

// The number of rows of table `records` in the store file `db`, read while a server may be writing it; -1
// when it cannot be read.
std::int64_t stored_record_count(const std::filesystem::path& db);

// What a store holds of records and response keys, one line per row, ids included: every row of `records` by
// id, of `response_keys` by key and of `sqlite_sequence`. Two stores hold the same when the texts are equal.
std::string stored_rows(sqlite3* connection);

// The rows of each query in turn, one line per row, its columns joined by "|".
std::string query_rows(sqlite3* connection, std::initializer_list<const char*> queries);

// The pages of `tree` (a table or an index) of the store file `db` whose kind is `page_type` ("leaf",
// "internal"), in the tree's order, with the number of cells each holds.
std::vector<std::pair<std::int64_t, std::int64_t>> pages_of(const std::filesystem::path& db, const std::string& tree,
                                                            const std::string& page_type);

// Overwrites page `page` of the store file `db` with bytes no page holds, as a bad sector leaves it.
void damage_page(const std::filesystem::path& db, std::int64_t page);

// A connection of the test's own to a store's file, beside the store's: for what a test does to the file
// behind the store's back (a trigger, deleted rows, another program's rows) and for reading what it holds.
// It waits for the store's locks as the store waits for others'.
class StoreFile {
public:
    explicit StoreFile(const std::filesystem::path& db);
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // Runs `sql`, one or more statements: SQLite's error text, empty when every statement ran.
    std::string exec(const std::string& sql);
    // The integer in the first column of the first row of `sql`; -1 when there is none.
    std::int64_t integer(const std::string& sql);
    // `query_rows` and `stored_rows` of the file.
    std::string rows(std::initializer_list<const char*> queries) { return query_rows(connection_, queries); }
    std::string stored_rows() { return test::stored_rows(connection_); }

    sqlite3* connection() const { return connection_; }

private:
    sqlite3* connection_ = nullptr;
};

// The connections that SQLite opens while one of these is alive, in order, told by an extension that SQLite
// loads into each new connection: how a test reaches a store's own connection, which nothing outside the
// store hands out, to look at the statements it keeps or to have that one connection refuse writes while
// others write. One at a time.
class ConnectionsOpened {
public:
    ConnectionsOpened();
    ~ConnectionsOpened();
    ConnectionsOpened(const ConnectionsOpened&) = delete;
    ConnectionsOpened& operator=(const ConnectionsOpened&) = delete;

    const std::vector<sqlite3*>& connections() const;
};

} // namespace veloxa::test
