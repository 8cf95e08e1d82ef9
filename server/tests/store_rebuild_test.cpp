// Rebuilding a damaged store file: what is still readable is kept, whatever pages are damaged, and the new
// store is whole and never has a repair run over it.
#include "state/store/store.hpp"
#include "stderr_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sqlite3.h>

namespace veloxa::state {
namespace {

std::int64_t repair_steps()
{
    return std::ranges::count(store_steps(), StoreStep::Kind::repair, &StoreStep::kind);
}

// A store of `count` records, ids 1 to `count`, each with its id as its output count; closed.
void make_store(const std::filesystem::path& db, int count)
{
    {
        test::StderrCapture quiet;
        model::Result<std::shared_ptr<Store>> opened = open_store(db.string());
        ASSERT_TRUE(opened) << opened.error();
    }
    test::StoreFile file(db);
    ASSERT_EQ(file.exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
                        std::to_string(count) +
                        ") INSERT INTO records(a,m,t,i,o,c,s,p) SELECT 0,'claude-x',1000+k,10,k,100,'s','~/w' FROM n;"
                        "INSERT INTO kv(k, v) VALUES('prefs', '{\"lang\":\"en\"}');"
                        "PRAGMA wal_checkpoint(TRUNCATE)"),
              "");
}

std::int64_t integer(const std::filesystem::path& db, const std::string& sql)
{
    test::StoreFile file(db);
    return file.integer(sql);
}

// Leaves of `records` damaged with the index that holds its rows too, so nothing reads them again: the
// reading starts past a damaged first leaf, ends at a damaged last one, and goes on past every damaged leaf in
// between, one leaf apart. Separately, the kv table's only page: the settings are lost, but every repair is
// marked applied, so none runs over the records kept.
TEST(StoreRebuild, KeepsEveryRowStillReadableAndMarksEveryRepairApplied)
{
    enum class Damage { first_and_last_leaves, leaves_one_apart, named_values };
    for (Damage damage : {Damage::first_and_last_leaves, Damage::leaves_one_apart, Damage::named_values}) {
        SCOPED_TRACE(static_cast<int>(damage));
        test::TempDir home;
        const auto db = home / "v.db";
        constexpr int count = 3000;
        make_store(db, count);
        // The ids of the damaged leaves: each leaf holds the next ids in the tree's order.
        std::vector<std::pair<std::int64_t, std::int64_t>> lost;
        if (damage == Damage::named_values) {
            const auto pages = test::pages_of(db, "kv", "leaf");
            ASSERT_EQ(pages.size(), 1u);
            test::damage_page(db, pages.front().first);
        } else {
            const auto leaves = test::pages_of(db, "records", "leaf");
            ASSERT_GE(leaves.size(), 10u);
            const std::vector<std::size_t> damaged = damage == Damage::first_and_last_leaves
                                                         ? std::vector<std::size_t>{0, leaves.size() - 1}
                                                         : std::vector<std::size_t>{3, 5, 7};
            std::int64_t first_id = 1;
            for (std::size_t leaf = 0; leaf < leaves.size(); first_id += leaves[leaf].second, ++leaf) {
                if (std::find(damaged.begin(), damaged.end(), leaf) == damaged.end())
                    continue;
                lost.emplace_back(first_id, first_id + leaves[leaf].second - 1);
                test::damage_page(db, leaves[leaf].first);
            }
            for (const auto& [page, cells] : test::pages_of(db, "sqlite_autoindex_records_1", "internal"))
                test::damage_page(db, page);
        }
        std::int64_t kept = count;
        for (const auto& [first, last] : lost)
            kept -= last - first + 1;

        test::StderrCapture err;
        model::Result<RebuiltStore> rebuilt = rebuild_damaged_store_file(db.string(), "database disk image is malformed");
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        EXPECT_EQ(rebuilt->records, static_cast<std::size_t>(kept));
        EXPECT_EQ(err.text(), "the store at " + db.string() + " is damaged (database disk image is malformed): set aside as " +
                                  rebuilt->set_aside_as + "; a new store holds the " + std::to_string(kept) +
                                  " records, 0 read positions and " + std::to_string(rebuilt->named_values) +
                                  " named values it could still read, and every transcript is read again from its start\n");

        EXPECT_EQ(test::StoreFile(db).rows({"PRAGMA integrity_check"}), "ok\n");
        EXPECT_EQ(integer(db, "SELECT count(*) FROM records"), kept);
        for (const auto& [first, last] : lost)
            EXPECT_EQ(integer(db, "SELECT count(*) FROM records WHERE id BETWEEN " + std::to_string(first) + " AND " +
                                      std::to_string(last)),
                      0);
        EXPECT_EQ(integer(db, "SELECT count(*) FROM records WHERE o <> id"), 0);
        EXPECT_EQ(integer(db, "SELECT count(*) FROM kv WHERE k LIKE 'migr:%'"), repair_steps());
        EXPECT_EQ(test::StoreFile(db).rows({"SELECT v FROM kv WHERE k='store_version'"}),
                  std::to_string(store_steps().size()) + "\n");
        EXPECT_EQ(integer(db, "SELECT count(*) FROM kv WHERE k = 'prefs'"), damage == Damage::named_values ? 0 : 1);
        EXPECT_NE(test::StoreFile(rebuilt->set_aside_as).rows({"PRAGMA integrity_check"}), "ok\n");

        // The next opening finds a whole store of this server's: nothing to repair.
        test::StderrCapture migrated;
        model::Result<std::shared_ptr<Store>> reopened = open_store(db.string());
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(migrated.text(), "");
        EXPECT_EQ(load_records(**reopened).size(), static_cast<std::size_t>(kept));
        EXPECT_FALSE((*reopened)->found_damaged());
    }
}

} // namespace
} // namespace veloxa::state
