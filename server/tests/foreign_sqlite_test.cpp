/*
 * Checks open_foreign_database on a database made beforehand with open_hardened_sqlite in
 * read-write mode. The reopened connection has the defensive flag on, trusted_schema off, and
 * rejects writes. A FIFO, a folder or a missing name does not open at all.
 */
#include "model/foreign_sqlite.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace veloxa;

TEST(ForeignSqlite, OnlyRegularFilesOpenAndAlwaysHardenedReadOnly)
{
    test::TempDir dir;
    const std::string database = (dir / "a.db").string();
    {
        model::SqliteConnection made = model::open_hardened_sqlite(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(made);
        ASSERT_EQ(sqlite3_exec(made.get(), "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    model::SqliteConnection db = model::open_foreign_database(database);
    ASSERT_TRUE(db);
    int defensive = 0;
    // Passing -1 reads the defensive flag without changing it, and the current value is written
    // into defensive.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    EXPECT_EQ(defensive, 1);
    model::SqliteStatement trusted = model::prepare_statement(db.get(), "PRAGMA trusted_schema");
    ASSERT_TRUE(trusted);
    ASSERT_EQ(sqlite3_step(trusted.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(trusted.get(), 0), 0);
    // The table t exists, so the failing INSERT shows the connection is read-only rather than
    // missing the table.
    EXPECT_NE(sqlite3_exec(db.get(), "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    // A statement that fails to prepare gives an empty SqliteStatement.
    EXPECT_FALSE(model::prepare_statement(db.get(), "SELECT nothing FROM nowhere"));

    // A FIFO would block the opener until some writer came; a folder or a missing name is no database.
    ASSERT_EQ(::mkfifo((dir / "pipe.db").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.db");
    for (const char* name : {"pipe.db", "folder.db", "missing.db"})
        EXPECT_FALSE(model::open_foreign_database((dir / name).string())) << name;
}
