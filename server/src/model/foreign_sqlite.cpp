// Opening SQLite databases that other programs write. Their files are outside input: the schema may carry
// triggers, views or functions meant to run in the reader, and a careless write could damage the owner's
// data. Every such database is opened hardened, and only when it is a regular file.
#include "model/foreign_sqlite.hpp"

#include <sys/stat.h>

namespace veloxa::model {

SqliteConnection open_hardened_sqlite(const std::string& path, int flags)
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteConnection db(raw);
    if (rc != SQLITE_OK)
        return {};
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, foreign_busy_timeout_ms);
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
        return {};
    if (sqlite3_exec(raw, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
        return {};
    return db;
}

SqliteConnection open_foreign_database(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    return open_hardened_sqlite(path, SQLITE_OPEN_READONLY);
}

SqliteStatement prepare_statement(sqlite3* db, std::string_view sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return {};
    }
    return SqliteStatement(raw);
}

} // namespace veloxa::model
