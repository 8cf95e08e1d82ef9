#include "state/store/store.hpp"

#include "state/store/reader_state_codec.hpp"

#include "stderr_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <sstream>

using veloxa::model::AgentId;

namespace veloxa::state {
namespace {

using model::UsageRecord;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void exec_sql(const std::string& db, const std::string& sql)
{
    EXPECT_EQ(test::StoreFile(db).exec(sql), "") << sql;
}

std::int64_t count_rows(const std::string& db, const std::string& sql)
{
    return test::StoreFile(db).integer(sql);
}

std::set<std::int64_t> agents_in(const std::string& db, const std::string& sql)
{
    test::StoreFile file(db);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(file.connection(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::set<std::int64_t> agents;
    while (sqlite3_step(statement) == SQLITE_ROW)
        agents.insert(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return agents;
}

std::vector<StoreStep> repair_steps()
{
    std::vector<StoreStep> repairs;
    std::ranges::copy_if(store_steps(), std::back_inserter(repairs),
                         [](const StoreStep& step) { return step.kind == StoreStep::Kind::repair; });
    return repairs;
}

// A store as a release made before the version was kept left it: the tables, the first `column_steps` of the
// column steps, and the markers of `repairs` (every repair when none are named).
void make_earlier_store(const std::string& db, std::size_t column_steps, std::vector<std::string_view> repairs = {})
{
    if (repairs.empty())
        for (const StoreStep& step : repair_steps())
            repairs.push_back(step.name);
    std::string script = "PRAGMA journal_mode=WAL;" + std::string(store_steps().front().script);
    for (const StoreStep& step : store_steps())
        if (step.kind == StoreStep::Kind::columns && column_steps > 0) {
            script += std::string(step.script);
            --column_steps;
        }
    for (std::string_view name : repairs)
        script += "INSERT INTO kv VALUES('migr:" + std::string(name) + "', 'done');";
    sqlite3* maker = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &maker), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(maker, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(maker);
    sqlite3_close(maker);
}

UsageRecord record(std::uint8_t agent, std::int64_t t, std::string session = "s")
{
    return UsageRecord{AgentId{agent}, "m", t, 10, 20, 5, std::move(session), "~/p"};
}

class StoreTest : public ::testing::Test {
protected:
    std::string path() const { return (dir_ / "veloxa.db").string(); }

    // Opens the store, which takes the steps it lacks; returns what was written to stderr.
    std::string open_and_migrate()
    {
        store_.reset();
        test::StderrCapture capture;
        model::Result<std::shared_ptr<Store>> opened = open_store(path());
        EXPECT_TRUE(opened) << opened.error();
        store_ = opened ? *opened : nullptr;
        return capture.text();
    }

    // A new store in place of the one open.
    void open_empty_store()
    {
        store_.reset();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        open_and_migrate();
    }

    Store& store() { return *store_; }

    test::TempDir dir_;
    std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, NewStoreAppliesEveryMigrationOnceAndRestartWritesNone)
{
    std::vector<std::string> expected;
    for (const StoreStep& step : repair_steps())
        expected.push_back("migration applied: " + std::string(step.name));
    ASSERT_EQ(expected.size(), 11u);
    EXPECT_EQ(lines_of(open_and_migrate()), expected);

    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    for (const StoreStep& step : repair_steps()) {
        auto marker = kv_get(store(), marker_key(step));
        ASSERT_TRUE(marker) << step.name;
        EXPECT_TRUE(std::regex_match(*marker, rfc3339)) << *marker;
    }
    EXPECT_EQ(kv_get(store(), std::string(store_version_key)), std::to_string(store_steps().size()));
    EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM pragma_table_info('file_state')"), 8);
    EXPECT_EQ(test::StoreFile(path()).rows({"PRAGMA journal_mode"}), "wal\n");
    EXPECT_EQ(insert_record(store(), record(2, 1)).value(), Insertion::added);

    EXPECT_EQ(open_and_migrate(), "");
    EXPECT_EQ(load_records(store()).size(), 1u);
}

TEST_F(StoreTest, InsertTellsDuplicatesAndLoadsInTimeOrder)
{
    open_and_migrate();
    EXPECT_EQ(insert_record(store(), record(2, 300)).value(), Insertion::added);
    EXPECT_EQ(insert_record(store(), record(2, 300)).value(), Insertion::duplicate);
    EXPECT_EQ(insert_record(store(), record(2, 300, "other session")).value(), Insertion::added);
    EXPECT_EQ(insert_record(store(), record(1, 100)).value(), Insertion::added);
    EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM records"), 3);

    std::vector<UsageRecord> loaded = load_records(store());
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0], record(1, 100));
    EXPECT_EQ(loaded[1].t, 300);
    EXPECT_EQ(loaded[2].t, 300);

    // A store that refuses writes is an error, not a duplicate.
    exec_sql(path(), "CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(insert_record(store(), record(3, 400)).error().message, "no");
}

TEST_F(StoreTest, OnlyAnExactDuplicateIsRefusedQuietly)
{
    // A later version's store: one more NOT NULL column that this version does not fill.
    open_and_migrate();
    exec_sql(path(), "DROP TABLE records; CREATE TABLE records(id INTEGER PRIMARY KEY AUTOINCREMENT, "
                      "a INTEGER NOT NULL, m TEXT NOT NULL, t INTEGER NOT NULL, i INTEGER NOT NULL, "
                      "o INTEGER NOT NULL, c INTEGER NOT NULL, s TEXT NOT NULL, p TEXT NOT NULL, x INTEGER NOT NULL, "
                      "UNIQUE(a,m,t,i,o,c,s,p))");
    open_and_migrate();
    EXPECT_EQ(insert_record(store(), record(2, 300)).error().message, "NOT NULL constraint failed: records.x");
    EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM records"), 0);

    exec_sql(path(), "ALTER TABLE records DROP COLUMN x");
    EXPECT_EQ(insert_record(store(), record(2, 300)).value(), Insertion::added);
    EXPECT_EQ(insert_record(store(), record(2, 300)).value(), Insertion::duplicate);
    // Another uniqueness rule of a later version is not ours to de-duplicate by.
    exec_sql(path(), "CREATE UNIQUE INDEX one_per_time ON records(t)");
    EXPECT_EQ(insert_record(store(), record(2, 300, "other session")).error().message,
              "UNIQUE constraint failed: records.t");
}

// Records stored out of time order (a first pass over many files) load in time order, records of equal time
// in the order they were inserted, even after rows were deleted and added again.
TEST_F(StoreTest, RecordsInsertedOutOfTimeOrderLoadSortedWithTiesInInsertionOrder)
{
    open_and_migrate();
    std::vector<UsageRecord> inserted;
    std::uint64_t seed = 7;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    for (int k = 0; k < 3000; ++k) {
        UsageRecord r = record(2, static_cast<std::int64_t>(next() % 200));
        r.output = k; // tells the records of one time apart
        if (insert_record(store(), r).value() == Insertion::added)
            inserted.push_back(r);
    }
    exec_sql(path(), "DELETE FROM records WHERE o % 7 = 0;");
    std::erase_if(inserted, [](const UsageRecord& r) { return r.output % 7 == 0; });
    for (int k = 3000; k < 3100; ++k) {
        UsageRecord r = record(2, static_cast<std::int64_t>(next() % 200));
        r.output = k;
        ASSERT_EQ(insert_record(store(), r).value(), Insertion::added);
        inserted.push_back(r);
    }
    std::stable_sort(inserted.begin(), inserted.end(), [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; });
    EXPECT_EQ(load_records(store()), inserted);
}

// The table read by SQLite in time order, records of one time in insertion order: what every load must give.
// Rows whose columns are not of the record's types are left out, as the load leaves them out.
std::vector<UsageRecord> read_in_time_then_id_order(const std::string& db, const std::string& where = "")
{
    test::StoreFile file(db);
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT a,m,t,i,o,c,s,p FROM records " + where + " ORDER BY t, id";
    EXPECT_EQ(sqlite3_prepare_v2(file.connection(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::vector<UsageRecord> records;
    auto text = [&](int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    };
    while (sqlite3_step(statement) == SQLITE_ROW) {
        bool typed = true;
        for (int column = 0; column < 8; ++column) {
            const bool is_text = column == 1 || column == 6 || column == 7;
            typed = typed && sqlite3_column_type(statement, column) == (is_text ? SQLITE_TEXT : SQLITE_INTEGER);
        }
        if (typed)
            records.push_back({AgentId{static_cast<std::uint8_t>(sqlite3_column_int64(statement, 0))}, text(1),
                               sqlite3_column_int64(statement, 2), sqlite3_column_int64(statement, 3),
                               sqlite3_column_int64(statement, 4), sqlite3_column_int64(statement, 5), text(6),
                               text(7)});
    }
    sqlite3_finalize(statement);
    return records;
}

// However many ranges of ids the table is read in at once, the load is the table in time order with ties in
// insertion order: equal times in different ranges, ids with gaps after deletions, more ranges than rows.
TEST_F(StoreTest, LoadInPiecesIsTheTableInTimeThenInsertionOrder)
{
    struct Case {
        const char* name;
        std::function<void(Store&)> fill;
    };
    auto insert_times = [](Store& store, const std::vector<std::int64_t>& times, int first_output) {
        for (std::size_t k = 0; k < times.size(); ++k) {
            UsageRecord r = record(static_cast<std::uint8_t>(k % 10), times[k], "s" + std::to_string(k % 13));
            r.output = first_output + static_cast<std::int64_t>(k); // tells the records of one time apart
            ASSERT_EQ(insert_record(store, r).value(), Insertion::added);
        }
    };
    std::vector<std::int64_t> in_order;
    std::vector<std::int64_t> shuffled;
    std::uint64_t seed = 11;
    for (int k = 0; k < 300; ++k) {
        in_order.push_back(k / 4);
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        shuffled.push_back(static_cast<std::int64_t>((seed >> 33) % 40));
    }
    const std::vector<Case> cases = {
        {"empty", [](Store&) {}},
        {"one record", [&](Store& store) { insert_times(store, {7}, 0); }},
        {"in time order, ties of four", [&](Store& store) { insert_times(store, in_order, 0); }},
        {"out of order, gaps after deletions, a row of the wrong type",
         [&](Store& store) {
             insert_times(store, shuffled, 0);
             insert_times(store, in_order, 1000);
             exec_sql(path(), "DELETE FROM records WHERE id BETWEEN 120 AND 260 OR id % 7 = 0 OR id > 580");
             exec_sql(path(), "INSERT INTO records(a,m,t,i,o,c,s,p) VALUES(2, 'm', 'soon', 1, 1, 1, 's', 'p')");
             insert_times(store, shuffled, 2000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_empty_store();
        c.fill(store());
        const std::vector<UsageRecord> expected = read_in_time_then_id_order(path());
        for (std::size_t pieces : {1, 2, 3, 7, 64, 5000}) {
            SCOPED_TRACE(std::to_string(pieces) + " pieces");
            StoreSession session = store().session();
            EXPECT_EQ(load_records(session, pieces), expected);
        }
        EXPECT_EQ(load_records(store()), expected);
    }
}

// Each piece shares its texts through a cache of its own: the loaded records still hold the one shared copy
// of each text, and every hold the caches took is given back, so the texts go with the last record.
TEST_F(StoreTest, LoadedTextsAreTheSharedCopiesAndGoWithTheList)
{
    open_and_migrate();
    for (int k = 0; k < 500; ++k) {
        UsageRecord r{AgentId{2}, "load-share-model-" + std::to_string(k % 3), (k * 37) % 101, 1, k, 1,
                      "load-share-session-" + std::to_string(k % 17), "load-share-project-" + std::to_string(k % 5)};
        ASSERT_EQ(insert_record(store(), r).value(), Insertion::added);
    }
    const std::size_t before = model::SharedText::distinct_count();
    {
        StoreSession session = store().session();
        const std::vector<UsageRecord> loaded = load_records(session, 4);
        ASSERT_EQ(loaded.size(), 500u);
        EXPECT_EQ(model::SharedText::distinct_count(), before + 3 + 17 + 5);
        for (const UsageRecord& r : loaded) {
            EXPECT_EQ(r.model.identity(), model::SharedText(r.model.view()).identity());
            EXPECT_EQ(r.session.identity(), model::SharedText(r.session.view()).identity());
            EXPECT_EQ(r.project.identity(), model::SharedText(r.project.view()).identity());
        }
    }
    EXPECT_EQ(model::SharedText::distinct_count(), before);
}

// A page of the table that cannot be read: the load gives the rows before it in insertion order, in time
// order, whether one connection reads the table or several read ranges of it.
TEST_F(StoreTest, AFailingStepEndsTheLoadWhereAReadingInInsertionOrderStops)
{
    open_and_migrate();
    std::uint64_t seed = 5;
    for (int k = 0; k < 2000; ++k) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Long projects, so that the table spans many pages.
        UsageRecord r = record(2, static_cast<std::int64_t>((seed >> 33) % 500), "s" + std::to_string(k));
        r.project = std::string(200, 'p') + std::to_string(k);
        ASSERT_EQ(insert_record(store(), r).value(), Insertion::added);
    }
    // The leaf page in the middle of the table, and the first id on it.
    std::vector<std::pair<std::int64_t, std::int64_t>> leaves; // page number, rows on it
    {
        test::StoreFile file(path());
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(file.connection(),
                                     "SELECT pageno, ncell FROM dbstat WHERE name='records' AND pagetype='leaf' "
                                     "ORDER BY path",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW)
            leaves.emplace_back(sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1));
        sqlite3_finalize(statement);
    }
    ASSERT_GT(leaves.size(), 20u);
    const std::size_t broken = leaves.size() / 2;
    std::int64_t rows_before = 0;
    for (std::size_t k = 0; k < broken; ++k)
        rows_before += leaves[k].second;
    const std::int64_t first_broken_id =
        count_rows(path(), "SELECT id FROM records ORDER BY id LIMIT 1 OFFSET " + std::to_string(rows_before));
    const std::vector<UsageRecord> expected =
        read_in_time_then_id_order(path(), "WHERE id < " + std::to_string(first_broken_id));
    ASSERT_EQ(static_cast<std::int64_t>(expected.size()), rows_before);

    store_.reset(); // the last connection writes the journal's pages into the file
    {
        std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((leaves[broken].first - 1) * 4096);
        const std::string zeros(4096, '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    open_and_migrate();
    for (std::size_t pieces : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(pieces) + " pieces");
        StoreSession session = store().session();
        EXPECT_EQ(load_records(session, pieces), expected);
    }
}

// A store in memory has no file for other connections, and a transaction in progress holds rows no other
// connection sees: both are read on the session's own connection.
TEST_F(StoreTest, AStoreInMemoryOrAnOpenTransactionIsReadOnTheSessionsConnection)
{
    model::Result<std::shared_ptr<Store>> memory = open_store(":memory:");
    ASSERT_TRUE(memory) << memory.error();
    for (std::int64_t t : {5, 1, 3})
        ASSERT_EQ(insert_record(**memory, record(2, t)).value(), Insertion::added);
    {
        StoreSession session = (*memory)->session();
        EXPECT_EQ(load_records(session, 4), (std::vector<UsageRecord>{record(2, 1), record(2, 3), record(2, 5)}));
    }

    open_and_migrate();
    for (std::int64_t t : {5, 1, 3})
        ASSERT_EQ(insert_record(store(), record(2, t)).value(), Insertion::added);
    StoreSession session = store().session();
    ASSERT_TRUE(begin_immediate(session).has_value());
    ASSERT_EQ(insert_record(session, record(2, 2)).value(), Insertion::added);
    EXPECT_EQ(load_records(session, 4),
              (std::vector<UsageRecord>{record(2, 1), record(2, 2), record(2, 3), record(2, 5)}));
    ASSERT_TRUE(rollback(session).has_value());
}

// The loaded list has room for what the passes after start-up add: merging a batch of older records moves
// none of it to a larger list.
TEST_F(StoreTest, ALoadedListTakesAPassesRecordsWithoutMoving)
{
    open_and_migrate();
    for (std::int64_t t = 0; t < 400; ++t)
        ASSERT_EQ(insert_record(store(), record(2, 1000 + (t * 7919) % 400)).value(), Insertion::added);
    RecordList list(load_records(store()));
    const UsageRecord* storage = list.list().data();
    std::vector<UsageRecord> pass;
    for (std::int64_t t = 0; t < 100; ++t)
        pass.push_back(record(3, 900 + 3 * t));
    list.add(pass);
    EXPECT_EQ(list.list().data(), storage);
    EXPECT_EQ(list.size(), 500u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; }));
}

TEST_F(StoreTest, InvalidUtf8TextIsStoredReadably)
{
    open_and_migrate();
    UsageRecord raw = record(2, 1);
    raw.project = "~/caf\xe9";
    EXPECT_EQ(insert_record(store(), raw).value(), Insertion::added);
    EXPECT_EQ(insert_record(store(), raw).value(), Insertion::duplicate);
    std::vector<UsageRecord> loaded = load_records(store());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].project, "~/caf\xEF\xBF\xBD");
}

TEST_F(StoreTest, CountsAreClampedAndTheWarningIsWrittenOnce)
{
    open_and_migrate();
    test::StderrCapture capture;
    UsageRecord low = record(1, 1);
    low.model = "gpt-x";
    low.input = -5;
    UsageRecord high = record(1, 2);
    high.output = max_token_count + 1;
    high.cached = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(insert_record(store(), low).value(), Insertion::added);
    EXPECT_EQ(insert_record(store(), high).value(), Insertion::added);
    UsageRecord fine = record(1, 3);
    EXPECT_FALSE(clamp_token_counts(fine, store().clamp_warning()));
    EXPECT_EQ(fine, record(1, 3));
    EXPECT_EQ(insert_record(store(), fine).value(), Insertion::added);

    EXPECT_EQ(lines_of(capture.text()),
              std::vector<std::string>{"token counts outside 0..100000000000 clamped (model gpt-x); this looks like "
                                       "a corrupt or non-token field, not real usage"});
    std::vector<UsageRecord> loaded = load_records(store());
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].input, 0);
    EXPECT_EQ(loaded[1].output, max_token_count);
    EXPECT_EQ(loaded[1].cached, max_token_count);

    // Rows written out of range by someone else are clamped when loaded.
    exec_sql(path(), "UPDATE records SET i=-7 WHERE t=3");
    EXPECT_EQ(load_records(store())[2].input, 0);
}

TEST_F(StoreTest, KvGetAndSet)
{
    open_and_migrate();
    EXPECT_EQ(kv_get(store(), "prefs"), std::nullopt);
    EXPECT_TRUE(kv_set(store(), "prefs", R"({"lang":"zh"})").has_value());
    EXPECT_EQ(kv_get(store(), "prefs"), R"({"lang":"zh"})");
    EXPECT_TRUE(kv_set(store(), "prefs", "[1,2]").has_value());
    EXPECT_EQ(kv_get(store(), "prefs"), "[1,2]");

    // Values that are not valid UTF-8 text read as absent.
    exec_sql(path(), "INSERT INTO kv(k, v) VALUES('blob', X'00ff'), ('bad', CAST(X'ff' AS TEXT))");
    EXPECT_EQ(kv_get(store(), "blob"), std::nullopt);
    EXPECT_EQ(kv_get(store(), "bad"), std::nullopt);
}

TEST_F(StoreTest, FileOffsetsUpsertAndSkipBadRows)
{
    open_and_migrate();
    std::vector<model::FileOffsetUpdate> updates{{"/a.jsonl", AgentId{1}, 100}, {"/b.jsonl", AgentId{2}, 5},
        {"/a.jsonl", AgentId{3}, 200}};
    EXPECT_TRUE(save_file_offsets(store(), updates).has_value());
    EXPECT_TRUE(save_file_offsets(store(), {}).has_value());
    exec_sql(path(), "INSERT INTO file_state(path, agent, off) VALUES('/text-off', 1, 'abc'), ('/real-agent', 1.5, 3), "
                      "(CAST(X'ff' AS TEXT), 1, 3), ('/wide-agent', 258, 4)");
    model::OffsetMap offsets = load_file_offsets(store());
    model::OffsetMap expected{{"/a.jsonl", {200, AgentId{3}, {}}}, {"/b.jsonl", {5, AgentId{2}, {}}}, {"/wide-agent",
        {4, AgentId{2}, {}}}};
    EXPECT_EQ(offsets, expected);
}

// A first start's thousands of positions go many to a statement: each still takes the place of its path's
// row in list order, what it lacks is stored as NULL, and a row refused inside a statement leaves the others
// of that statement stored.
TEST_F(StoreTest, ManyFileOffsetsAreUpsertedAsOneByOne)
{
    open_and_migrate();
    std::vector<model::FileOffsetUpdate> updates;
    for (int k = 0; k < 300; ++k)
        updates.push_back({"/f" + std::to_string(k), AgentId{2}, k, model::FileIdentity{1, std::uint64_t(k)},
                           std::nullopt, std::uint64_t(k) * 3});
    updates[10] = {"/f5", AgentId{3}, 55}; // a later position of a path in the same statement
    updates[200] = {"/f7", AgentId{4}, 77, std::nullopt, model::OverlongTail{77, 99}};
    ASSERT_TRUE(save_file_offsets(store(), updates).has_value());
    model::OffsetMap offsets = load_file_offsets(store());
    EXPECT_EQ(offsets.size(), 298u);
    EXPECT_EQ(offsets.at("/f5"), (model::FileState{55, AgentId{3}, std::nullopt}));
    EXPECT_EQ(offsets.at("/f7"), (model::FileState{77, AgentId{4}, std::nullopt, model::OverlongTail{77, 99}}));
    EXPECT_EQ(offsets.at("/f299"), (model::FileState{299, AgentId{2}, model::FileIdentity{1, 299}, std::nullopt, 897}));

    exec_sql(path(), "CREATE TRIGGER refuse BEFORE INSERT ON file_state WHEN NEW.path = '/refused' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    for (model::FileOffsetUpdate& update : updates)
        update.off += 1000;
    updates[100] = {"/refused", AgentId{2}, 1};
    updates[200] = {"/f200", AgentId{2}, 1200}; // where the statement before held a tail
    const model::Result<> saved = save_file_offsets(store(), updates);
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message.find("refused"), std::string::npos) << saved.error().message;
    offsets = load_file_offsets(store());
    EXPECT_FALSE(offsets.contains("/refused"));
    EXPECT_EQ(offsets.at("/f99").off, 1099);
    EXPECT_EQ(offsets.at("/f101").off, 1101);
    EXPECT_EQ(offsets.at("/f100").off, 100); // not in this list
    EXPECT_EQ(offsets.at("/f299").off, 1299);
    EXPECT_EQ(offsets.at("/f200"), (model::FileState{1200, AgentId{2}, std::nullopt}));
}

// A failure that ends the pass's transaction (as a full disk can) ends the saving of its positions: none of
// them may be stored on its own, without the records the transaction held, whether the failure comes in a
// statement of many positions or among the last ones, stored one by one.
TEST_F(StoreTest, PositionsAreNotStoredPastAFailureThatEndedTheirTransaction)
{
    open_and_migrate();
    exec_sql(path(), "CREATE TRIGGER disk_full BEFORE INSERT ON file_state WHEN NEW.path = '/full' "
                      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END");
    for (const std::size_t count : {3, 66, 130}) {
        std::vector<model::FileOffsetUpdate> updates;
        for (std::size_t k = 0; k < count; ++k)
            updates.push_back({"/f" + std::to_string(k), AgentId{2}, static_cast<std::int64_t>(k) + 1});
        for (const std::size_t at : {std::size_t{1}, count - 2}) { // in the first statement, among the last ones
            std::vector<model::FileOffsetUpdate> these = updates;
            these[at].path = "/full";
            StoreSession session = store().session();
            ASSERT_TRUE(begin_immediate(session).has_value());
            const model::Result<> saved = save_file_offsets(session, these);
            ASSERT_FALSE(saved.has_value()) << count << " positions, the failure at " << at;
            EXPECT_FALSE(commit(session).has_value()); // the transaction is gone
        }
        EXPECT_TRUE(load_file_offsets(store()).empty()) << count << " positions";
    }
}

TEST_F(StoreTest, FileIdentitiesAndEndHashesAreKeptWithTheirOffsets)
{
    open_and_migrate();
    const model::FileIdentity huge{0xfffffffffffffff0ULL, 0x8000000000000001ULL}; // past the signed range
    std::vector<model::FileOffsetUpdate> updates{{"/a.jsonl", AgentId{1}, 100, model::FileIdentity{64769, 1234}},
                                                 {"/b.jsonl", AgentId{2}, 5, huge, std::nullopt, 0xcbf29ce484222325ULL}};
    ASSERT_TRUE(save_file_offsets(store(), updates).has_value());
    // A file measured again without an identity (never written so, but possible) forgets it.
    std::vector<model::FileOffsetUpdate> without{{"/b.jsonl", AgentId{2}, 6, std::nullopt}};
    ASSERT_TRUE(save_file_offsets(store(), without).has_value());
    open_and_migrate();
    EXPECT_EQ(load_file_offsets(store()), (model::OffsetMap{{"/a.jsonl", {100, AgentId{1}, model::FileIdentity{64769,
        1234}}},
                                                            {"/b.jsonl", {6, AgentId{2}, std::nullopt}}}));
    ASSERT_TRUE(save_file_offsets(store(), updates).has_value());
    EXPECT_EQ(load_file_offsets(store()).at("/b.jsonl"),
              (model::FileState{5, AgentId{2}, huge, std::nullopt, 0xcbf29ce484222325ULL})); // the hash too, past the signed range
}

TEST_F(StoreTest, StoreWithoutFileIdentitiesGainsThemAndKeepsItsOffsets)
{
    // A store as servers that kept no identity wrote it.
    make_earlier_store(path(), 0);
    exec_sql(path(), "INSERT INTO file_state VALUES('/old.jsonl', 2, 40);");
    open_and_migrate();
    EXPECT_EQ(load_file_offsets(store()), (model::OffsetMap{{"/old.jsonl", {40, AgentId{2}, std::nullopt}}}));
    // Such a server's own upsert, which names its three columns, still works on the store.
    exec_sql(path(), "INSERT INTO file_state(path, agent, off) VALUES('/old.jsonl', 2, 50)\n"
                      "                 ON CONFLICT(path) DO UPDATE SET agent=2, off=50");
    open_and_migrate(); // the columns are added once
    EXPECT_EQ(load_file_offsets(store()).at("/old.jsonl").off, 50);
    EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM pragma_table_info('file_state')"), 8);
}

TEST_F(StoreTest, OverlongTailsAreKeptWithTheirOffsets)
{
    // A store as the servers that kept identities but no tails wrote it: it gains the tail columns.
    make_earlier_store(path(), 1);
    sqlite3* maker = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &maker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(maker, "INSERT INTO file_state VALUES('/known.jsonl', 2, 40, 7, 8);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    const model::FileIdentity file{7, 8};
    {
        // Opened where it cannot be written, it is read as it is and left so.
        model::Result<std::shared_ptr<Store>> read_only = open_store("file:" + path() + "?mode=ro");
        ASSERT_TRUE(read_only) << read_only.error().message;
        EXPECT_EQ(load_file_offsets(**read_only), (model::OffsetMap{{"/known.jsonl", {40, AgentId{2}, file}}}));
        EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM pragma_table_info('file_state')"), 5);
        EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM kv WHERE k='store_version'"), 0);
    }
    sqlite3_close(maker);
    open_and_migrate();
    EXPECT_EQ(load_file_offsets(store()), (model::OffsetMap{{"/known.jsonl", {40, AgentId{2}, file}}}));
    EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM pragma_table_info('file_state')"), 8);

    const model::OverlongTail tail{40, 20'000'000'000};
    ASSERT_TRUE(save_file_offsets(store(), std::vector<model::FileOffsetUpdate>{{"/known.jsonl", AgentId{2}, 40, file,
                                                                                 tail}})
                    .has_value());
    open_and_migrate();
    EXPECT_EQ(load_file_offsets(store()).at("/known.jsonl"), (model::FileState{40, AgentId{2}, file, tail}));

    // Such an older server's upsert moves the position and leaves the tail: it no longer holds.
    exec_sql(path(), "INSERT INTO file_state(path, agent, off, dev, ino) VALUES('/known.jsonl', 2, 90, 7, 8)\n"
                      "                 ON CONFLICT(path) DO UPDATE SET agent=2, off=90, dev=7, ino=8");
    EXPECT_FALSE(load_file_offsets(store()).at("/known.jsonl").tail_at_offset());
    // The line that ended is stored without a tail.
    ASSERT_TRUE(save_file_offsets(store(), std::vector<model::FileOffsetUpdate>{{"/known.jsonl", AgentId{2}, 95, file}})
                    .has_value());
    EXPECT_EQ(load_file_offsets(store()).at("/known.jsonl"), (model::FileState{95, AgentId{2}, file}));
}

TEST_F(StoreTest, RecordRowsOfWrongTypesAreSkipped)
{
    open_and_migrate();
    ASSERT_EQ(insert_record(store(), record(2, 50)).value(), Insertion::added);
    const char* rows[] = {
        "(2, 'm', 'not a number', 1, 1, 1, 's', 'p')",
        "(2, 'm', 60, 1.5, 1, 1, 's', 'p')",
        "(1.5, 'm', 61, 1, 1, 1, 's', 'p')",
        "(2, X'6d', 62, 1, 1, 1, 's', 'p')",
        "(2, 'm', 63, 1, 1, 1, CAST(X'c0af' AS TEXT), 'p')",
        "(2, 'm', 64, 1, 1, 1, 's', 7)", // stored as text '7' by the column's affinity: a valid row
        "(266, 'm', 65, 1, 1, 1, 's', 'p')",
    };
    for (const char* row : rows)
        exec_sql(path(), std::string("INSERT INTO records(a,m,t,i,o,c,s,p) VALUES") + row);

    std::vector<UsageRecord> loaded = load_records(store());
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0], record(2, 50));
    EXPECT_EQ(loaded[1].project, "7");
    EXPECT_EQ(loaded[2].agent, AgentId{10}); // the low 8 bits of 266
}

TEST_F(StoreTest, StoreThatIsNotADatabaseFailsToOpen)
{
    test::write_file(dir_ / "garbage.db", std::string(4096, 'x'));
    model::Result<std::shared_ptr<Store>> garbage = open_store((dir_ / "garbage.db").string());
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().message.find("not a database"), std::string::npos) << garbage.error();
    EXPECT_EQ(test::read_file(dir_ / "garbage.db"), std::string(4096, 'x'));

    model::Result<std::shared_ptr<Store>> folder = open_store(dir_.path().string());
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().message.empty());
}

// Every migration against a store holding rows of agents 0 to 11, with its marker removed after a first
// run: exactly that migration runs again.
struct RerunCase {
    const char* name;
    std::set<std::int64_t> record_agents;
    std::set<std::int64_t> offset_agents;
    std::set<std::string> kv_keys;
};

// A store of an earlier release that lacks one repair's marker takes that repair, and only that one.
TEST_F(StoreTest, StoreWithoutOneMarkerTakesThatRepair)
{
    const std::set<std::int64_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::set<std::string> all_keys{"codex_meta", "oc_state", "proj_roots"};
    const std::vector<RerunCase> cases = {
        {"parser_repair_v1", {}, {}, {"proj_roots"}},
        {"parser_repair_v2", {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         {"codex_meta", "oc_state"}},
        {"parser_repair_v5", {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}, {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}, all_keys},
        {"parser_repair_v6", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, all_keys},
        {"parser_repair_v8", {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11}, all, {"codex_meta", "proj_roots"}},
        {"parser_repair_v9", {2, 3, 5, 6, 7, 8, 9, 10, 11}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {"codex_meta"}},
    };
    for (const RerunCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_empty_store();
        for (std::int64_t agent : all) {
            ASSERT_EQ(insert_record(store(), record(static_cast<std::uint8_t>(agent), agent)).value(),
                      Insertion::added);
            std::vector<model::FileOffsetUpdate> update{{"/f" + std::to_string(agent),
                AgentId{static_cast<std::uint8_t>(agent)}, 9}};
            ASSERT_TRUE(save_file_offsets(store(), update).has_value());
        }
        for (const std::string& key : all_keys)
            kv_set(store(), key, "{}");
        exec_sql(path(), "DELETE FROM kv WHERE k IN ('store_version', 'migr:" + std::string(c.name) + "')");

        EXPECT_EQ(open_and_migrate(), "migration applied: " + std::string(c.name) + "\n");
        EXPECT_EQ(agents_in(path(), "SELECT a FROM records"), c.record_agents);
        EXPECT_EQ(agents_in(path(), "SELECT agent FROM file_state"), c.offset_agents);
        std::set<std::string> keys;
        for (const std::string& key : all_keys)
            if (kv_get(store(), key))
                keys.insert(key);
        EXPECT_EQ(keys, c.kv_keys);
        EXPECT_TRUE(kv_get(store(), "migr:" + std::string(c.name)));
        EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM kv WHERE k LIKE 'migr:%'"), 11);
    }
}

// A failing step fails the opening with its name and leaves the store as it was, every step taken before it
// in the same opening included.
TEST_F(StoreTest, FailingStepFailsTheOpeningAndIsRolledBackWhole)
{
    open_and_migrate();
    ASSERT_EQ(insert_record(store(), record(2, 1)).value(), Insertion::added);
    std::vector<model::FileOffsetUpdate> update{{"/claude.jsonl", AgentId{2}, 40}};
    ASSERT_TRUE(save_file_offsets(store(), update).has_value());
    kv_set(store(), "proj_roots", "{}");
    store_.reset();
    // A store of an earlier release without the hash column and the second repair.
    exec_sql(path(), "DELETE FROM kv WHERE k IN ('store_version', 'migr:parser_repair_v2');"
                     "ALTER TABLE file_state DROP COLUMN end_hash");
    // The second statement of the script fails after the first one deleted the records.
    exec_sql(path(), "CREATE TRIGGER keep BEFORE DELETE ON file_state BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    const std::string before = test::StoreFile(path()).rows({"SELECT * FROM records", "SELECT * FROM file_state",
                                                             "SELECT * FROM kv ORDER BY k"});
    {
        test::StderrCapture capture;
        model::Result<std::shared_ptr<Store>> opened = open_store(path());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, "migration FAILED (parser_repair_v2): kept");
        EXPECT_EQ(capture.text(), "");
    }
    EXPECT_EQ(test::StoreFile(path()).rows({"SELECT * FROM records", "SELECT * FROM file_state",
                                            "SELECT * FROM kv ORDER BY k"}),
              before);
    EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM pragma_table_info('file_state')"), 7);

    exec_sql(path(), "DROP TRIGGER keep");
    EXPECT_EQ(open_and_migrate(), "migration applied: parser_repair_v2\n");
    EXPECT_TRUE(load_records(store()).empty());
    EXPECT_TRUE(load_file_offsets(store()).empty());
    EXPECT_FALSE(kv_get(store(), "proj_roots"));
    EXPECT_TRUE(kv_get(store(), "migr:parser_repair_v2"));
    EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM pragma_table_info('file_state')"), 8);
}

// A store of every earlier shape, and one of a later release, opens with every row as it was: those made before
// the version was kept take the steps they lack (here only columns and the response keys' table) and get the
// version; a later release's store is left as it is. The next opening takes nothing.
TEST_F(StoreTest, StoresOfEveryEarlierShapeOpenWithTheirRowsUnchanged)
{
    std::vector<std::string_view> before_response_keys;
    for (const StoreStep& step : repair_steps())
        if (step.name != "response_keys_v1")
            before_response_keys.push_back(step.name);
    struct Shape {
        const char* name;
        std::size_t column_steps;
        std::vector<std::string_view> repairs;
        const char* version; // nullptr: none
        std::string log;
        const char* version_after;
    };
    const std::string steps = std::to_string(store_steps().size());
    const std::vector<Shape> shapes = {
        {"before the response keys and the identities", 0, before_response_keys, nullptr,
         "migration applied: response_keys_v1\n", steps.c_str()},
        {"identities without tails", 1, {}, nullptr, "", steps.c_str()},
        {"tails without hashes", 2, {}, nullptr, "", steps.c_str()},
        {"every column, no version", 3, {}, nullptr, "", steps.c_str()},
        {"a version that does not read", 3, {}, "x", "", steps.c_str()},
        {"a later release's", 3, {}, "99", "", "99"},
    };
    const char* rows_query = "SELECT * FROM records ORDER BY id";
    const char* positions_query = "SELECT path, agent, off FROM file_state ORDER BY path";
    // The version, and the marker of the one repair a shape takes, are new.
    const char* values_query =
        "SELECT k, v FROM kv WHERE k NOT IN ('store_version', 'migr:response_keys_v1') ORDER BY k";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        store_.reset();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        make_earlier_store(path(), shape.column_steps, shape.repairs);
        exec_sql(path(), "INSERT INTO records(a,m,t,i,o,c,s,p) VALUES(2,'claude-x',100,1,2,3,'s','~/w'),"
                         "(6,'gpt-5',200,4,5,6,'t','~/v');"
                         "INSERT INTO file_state(path, agent, off) VALUES('/a.jsonl', 2, 40), ('/b.jsonl', 6, 7);"
                         "INSERT INTO kv VALUES('prefs', '{\"lang\":\"en\"}'), ('codex_meta', '{}');");
        if (shape.version)
            exec_sql(path(), "INSERT INTO kv VALUES('store_version', '" + std::string(shape.version) + "')");
        const std::string before = test::StoreFile(path()).rows({rows_query, positions_query, values_query});

        EXPECT_EQ(open_and_migrate(), shape.log);
        ASSERT_TRUE(store_);
        EXPECT_EQ(test::StoreFile(path()).rows({rows_query, positions_query, values_query}), before);
        EXPECT_EQ(kv_get(store(), std::string(store_version_key)), shape.version_after);
        EXPECT_EQ(count_rows(path(), "SELECT count(*) FROM pragma_table_info('file_state')"), 8);
        EXPECT_EQ(load_records(store()).size(), 2u);
        EXPECT_EQ(load_file_offsets(store()).size(), 2u);
        EXPECT_EQ(open_and_migrate(), "");
        EXPECT_EQ(test::StoreFile(path()).rows({rows_query, positions_query, values_query}), before);
    }
}

TEST_F(StoreTest, TransactionsCommitOrRollBackTogether)
{
    open_and_migrate();
    {
        StoreSession session = store().session();
        ASSERT_TRUE(begin_immediate(session).has_value());
        EXPECT_EQ(insert_record(session, record(1, 1)).value(), Insertion::added);
        EXPECT_TRUE(kv_set(session, "oc_state", "{}").has_value());
        ASSERT_TRUE(rollback(session).has_value());
    }
    EXPECT_TRUE(load_records(store()).empty());
    EXPECT_FALSE(kv_get(store(), "oc_state"));
    {
        StoreSession session = store().session();
        ASSERT_TRUE(begin_immediate(session).has_value());
        EXPECT_EQ(insert_record(session, record(1, 1)).value(), Insertion::added);
        EXPECT_FALSE(begin_immediate(session).has_value());
        ASSERT_TRUE(commit(session).has_value());
    }
    EXPECT_EQ(load_records(store()).size(), 1u);
}

// Many records of one time go all over their stretch of the uniqueness index: a transaction storing them takes
// the larger page cache, and gives its memory back once it ends.
TEST_F(StoreTest, ABulkWriteTakesTheLargerCacheAndGivesItsMemoryBack)
{
    open_and_migrate();
    constexpr std::size_t statements = 80; // 40,960 records, some 8 MB of pages
    std::vector<UsageRecord> records;
    for (std::size_t k = 0; k < statements * records_per_insert; ++k) {
        // Sessions in no order of their own, as a first start over many sessions written at once meets them.
        const std::size_t scattered = (k * 7919) % (statements * records_per_insert);
        records.push_back(record(2, 1'000, "session-" + std::to_string(scattered) + std::string(24, 's')));
    }
    const sqlite3_int64 before = sqlite3_memory_used();
    sqlite3_int64 during = 0;
    {
        StoreSession session = store().session();
        ASSERT_TRUE(begin_immediate(session).has_value());
        {
            const BulkPageCache cache(session);
            for (std::size_t k = 0; k < statements; ++k) {
                const std::span<const UsageRecord> some(records.data() + k * records_per_insert, records_per_insert);
                ASSERT_EQ(insert_storable_records(session, some).value().added, records_per_insert);
            }
            during = sqlite3_memory_used();
            ASSERT_TRUE(commit(session).has_value());
        }
        EXPECT_GT(during - before, 4 * 1024 * 1024); // more than the usual cache of about 2 MB holds
        EXPECT_LT(sqlite3_memory_used() - before, 1024 * 1024);
    }
    EXPECT_EQ(load_records(store()).size(), records.size());
}

// The text under `key` as the database file itself holds it, without the pages still in the log.
std::optional<std::string> in_database_file(const std::string& path, const std::string& key)
{
    sqlite3* file = nullptr;
    const std::string uri = "file:" + path + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &file, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        sqlite3_close(file);
        return std::nullopt;
    }
    std::optional<std::string> value;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(file, "SELECT v FROM kv WHERE k=?1", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(file);
    return value;
}

TEST_F(StoreTest, TheLogIsCopiedByTheOwnersCheckpointNotInsideACommitBelowItsBound)
{
    open_and_migrate();
    const std::string value(6 * 1024 * 1024, 'x'); // some 1,500 pages

    // The commit that fills the log leaves its pages there.
    ASSERT_TRUE(kv_set(store(), "big", value).has_value());
    EXPECT_EQ(in_database_file(path(), "big"), std::nullopt);
    checkpoint_log_if_due(store());
    EXPECT_EQ(in_database_file(path(), "big"), value);

    // A log that an earlier process left (it did not copy it at its end) is copied by the first checkpoint.
    store_.reset();
    sqlite3* earlier = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &earlier), SQLITE_OK);
    sqlite3_db_config(earlier, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_autocheckpoint(earlier, 0);
    ASSERT_EQ(sqlite3_exec(earlier, "UPDATE kv SET v=v||'y' WHERE k='big'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(earlier);
    open_and_migrate();
    EXPECT_EQ(in_database_file(path(), "big"), value);
    checkpoint_log_if_due(store());
    EXPECT_EQ(in_database_file(path(), "big"), value + "y");
    EXPECT_EQ(kv_get(store(), "big"), value + "y");

    // A log grown past the bound by writers that never call the checkpoint is copied by the commit itself.
    const std::string huge(17 * 1024 * 1024, 'z'); // some 4,300 pages
    ASSERT_TRUE(kv_set(store(), "huge", huge).has_value());
    EXPECT_EQ(in_database_file(path(), "huge"), huge);

    // The log file keeps the size of that commit until the log starts again: then it is cut back.
    const auto log_bytes = [&] { return std::filesystem::file_size(path() + "-wal"); };
    EXPECT_GT(log_bytes(), 17u * 1024 * 1024);
    ASSERT_TRUE(kv_set(store(), "small", "s").has_value());
    EXPECT_LE(log_bytes(), static_cast<std::uintmax_t>(log_file_limit_bytes));
    EXPECT_EQ(kv_get(store(), "huge"), huge);
    EXPECT_EQ(kv_get(store(), "small"), "s");
}

TEST(OcStateText, WritesPlainDecimalArrays)
{
    model::OpenCodeState state{{"ses_1", {1, -2, 9223372036854775807}}, {"ses\"2", {}}};
    std::string text = write_oc_state(state);
    EXPECT_TRUE(text == R"({"ses\"2":[],"ses_1":[1,-2,9223372036854775807]})") << text;
    EXPECT_EQ(write_oc_state({}), "{}");
}

} // namespace
} // namespace veloxa::state
