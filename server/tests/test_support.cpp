// Small helpers the server's tests share: temporary folders, whole-file reads and writes, transcript times and
// the record count of a store.
#include "test_support.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veloxa::test {

// mkdtemp replaces the six X's of the pattern in place with a unique suffix, which is why the
// pattern is a modifiable string. A folder that cannot be made throws instead of leaving an empty
// path.
TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "veloxa-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error-code overload keeps a failed removal from throwing out of the destructor, for instance
// while a failing test unwinds.
TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& file, const std::string& content)
{
    std::filesystem::create_directories(file.parent_path());
    // Truncates any earlier content, and binary mode writes the bytes as given, with no newline
    // translation.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

void set_mtime_ms(const std::filesystem::path& file, std::int64_t ms)
{
    // Splits ms into whole seconds and nanoseconds: 1234567 ms gives 1234 s and 567000000 ns. The
    // same time goes to both the access and the modification time.
    const timespec time{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    const timespec times[2] = {time, time};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the modification time of " + file.string());
}

std::string read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Formats the whole seconds in UTC with strftime, then appends the milliseconds padded to three
// digits, so 5 ms reads as .005Z and 123 ms as .123Z.
std::string iso_ms(std::int64_t ms)
{
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text) + millis;
}

std::int64_t stored_record_count(const std::filesystem::path& db)
{
    sqlite3* connection = nullptr;
    std::int64_t count = -1;
    // Opens read-only because a server may be writing the file. A failed open, prepare or step
    // leaves the count at -1, and the connection is closed even when opening failed.
    if (sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, "SELECT COUNT(*) FROM records", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return count;
}

std::string stored_rows(sqlite3* connection)
{
    // The table name leads each line so rows of the three tables stay apart in one text. The fixed
    // orders make equal contents give equal texts.
    return query_rows(connection, {"SELECT 'records', * FROM records ORDER BY id",
                                   "SELECT 'response_keys', hex(k), rec FROM response_keys ORDER BY k",
                                   "SELECT 'sqlite_sequence', * FROM sqlite_sequence ORDER BY name"});
}

std::string query_rows(sqlite3* connection, std::initializer_list<const char*> queries)
{
    std::string rows;
    for (const char* query : queries) {
        sqlite3_stmt* statement = nullptr;
        // A query that cannot be prepared adds an error line in its place, and the remaining
        // queries still run.
        if (sqlite3_prepare_v2(connection, query, -1, &statement, nullptr) != SQLITE_OK) {
            rows += std::string("cannot read: ") + sqlite3_errmsg(connection) + "\n";
            continue;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto* text = sqlite3_column_text(statement, column);
                // The separator goes before every column but the first: a row of 1, a and NULL
                // gives 1|a|NULL.
                rows += (column ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows += "\n";
        }
        sqlite3_finalize(statement);
    }
    return rows;
}

StoreFile::StoreFile(const std::filesystem::path& db)
{
    // Opens without the create flag, so a missing file leaves the open failed rather than making
    // an empty store. The 5000 ms busy timeout makes statements wait for the store's locks instead
    // of failing at once.
    if (sqlite3_open_v2(db.c_str(), &connection_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
        sqlite3_busy_timeout(connection_, 5000);
}

StoreFile::~StoreFile()
{
    sqlite3_close(connection_);
}

std::string StoreFile::exec(const std::string& sql)
{
    char* error = nullptr;
    const int code = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &error);
    // Prefers SQLite's detailed message, falls back to the generic text for the code, and is empty
    // on success. The buffer is freed in each case.
    std::string message = code == SQLITE_OK ? "" : error ? error : sqlite3_errstr(code);
    sqlite3_free(error);
    return message;
}

std::int64_t StoreFile::integer(const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    std::int64_t value = -1;
    // Only an integer counts: a missing row, a NULL or a text in the first column leaves -1.
    if (sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_INTEGER)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

std::vector<std::pair<std::int64_t, std::int64_t>> pages_of(const std::filesystem::path& db, const std::string& tree,
                                                            const std::string& page_type)
{
    StoreFile file(db);
    std::vector<std::pair<std::int64_t, std::int64_t>> pages;
    sqlite3_stmt* statement = nullptr;
    // Reads the dbstat virtual table through a connection of its own. Ordering by path lists pages
    // in tree order, and a statement that cannot be prepared gives an empty list.
    if (sqlite3_prepare_v2(file.connection(),
                           "SELECT pageno, ncell FROM dbstat WHERE name=?1 AND pagetype=?2 ORDER BY path", -1,
                           &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, tree.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, page_type.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW)
            pages.emplace_back(sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1));
    }
    sqlite3_finalize(statement);
    return pages;
}

void damage_page(const std::filesystem::path& db, std::int64_t page)
{
    // The page size is read and that connection is closed before the file is opened as raw bytes.
    // Pages are numbered from 1, so page 3 of a store with 4096-byte pages starts at byte 8192.
    std::int64_t page_size = 0;
    {
        StoreFile file(db);
        page_size = file.integer("PRAGMA page_size");
    }
    if (page_size <= 0)
        throw std::runtime_error("no page size in " + db.string());
    std::fstream out(db, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    if (!out.good())
        throw std::runtime_error("cannot write " + db.string());
}

namespace {

// A function-local static, so the list exists before the first extension call, whatever the order
// in which statics are initialised.
std::vector<sqlite3*>& opened_connections()
{
    static std::vector<sqlite3*> connections;
    return connections;
}

// SQLite runs this on each connection it opens while the hook is registered. Returning SQLITE_OK
// lets the open go on.
int note_opened_connection(sqlite3* connection, char**, const sqlite3_api_routines*)
{
    opened_connections().push_back(connection);
    return SQLITE_OK;
}

} // namespace

ConnectionsOpened::ConnectionsOpened()
{
    // Only connections opened from now on are listed; earlier ones never pass through the hook.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&note_opened_connection));
}

ConnectionsOpened::~ConnectionsOpened()
{
    // Unregisters before clearing, so no connection is added after the list is emptied. The list
    // is shared by every object of this class.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&note_opened_connection));
    opened_connections().clear();
}

const std::vector<sqlite3*>& ConnectionsOpened::connections() const
{
    return opened_connections();
}

} // namespace veloxa::test
