#include "state/record_writer.hpp"
#include "state/superseded_records.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

using veloxa::model::AgentId;

namespace veloxa::state {
namespace {

using model::UsageRecord;
using namespace std::literals;

UsageRecord response(std::int64_t output, std::string session = "444455556666", std::int64_t t = 1000)
{
    return UsageRecord{AgentId{2}, "claude-x", t, 110, output, 100, std::move(session), "~/p"};
}

class ResponseKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        OpenedStore opened = open_store((dir / "veloxa.db").string());
        ASSERT_TRUE(opened.store) << opened.error;
        store = opened.store;
        run_migrations(*store);
    }

    // One pass's writer over `records`, each with `key`, committed; what it added and replaced.
    RecordWriter write(std::vector<UsageRecord> records, std::string_view key = "msg_1\0req_1"sv,
                       StoreRule rule = StoreRule::exact,
                       RecordSnapshot held = {})
    {
        RecordWriter writer(rule);
        writer.look_first_in(std::move(held));
        StoreSession session = store->session();
        EXPECT_TRUE(begin_immediate(session).ok());
        for (const UsageRecord& record : records)
            EXPECT_TRUE(writer.store(session, record, {key, false}));
        EXPECT_TRUE(commit(session).ok());
        return writer;
    }

    test::TempDir dir;
    std::shared_ptr<Store> store;
};

TEST_F(ResponseKeys, a_response_counts_once_with_its_largest_figures_across_passes)
{
    RecordWriter first = write({response(20)});
    EXPECT_EQ(first.added(), std::vector<UsageRecord>{response(20)});

    // The next lines of the response, in a later pass or after a restart: the stored record is replaced.
    RecordWriter grown = write({response(30)});
    EXPECT_EQ(grown.added(), std::vector<UsageRecord>{response(30)});
    EXPECT_EQ(grown.replaced(), std::vector<UsageRecord>{response(20)});

    // A resumed session's copy (another session key), and an earlier line read again, count nothing.
    RecordWriter copies = write({response(30, "resumed"), response(25, "resumed")});
    EXPECT_TRUE(copies.added().empty());
    EXPECT_TRUE(copies.replaced().empty());
    EXPECT_EQ(load_records(*store), std::vector<UsageRecord>{response(30)});

    // Another response, and a record without a key, are stored by the store's own rule.
    EXPECT_EQ(write({response(30, "other")}, "msg_2").added().size(), 1u);
    EXPECT_EQ(write({response(5, "s", 7)}, "").added().size(), 1u);
    EXPECT_EQ(load_records(*store).size(), 3u);
}

TEST_F(ResponseKeys, a_key_whose_row_is_gone_counts_as_unknown)
{
    write({response(20)});
    {
        StoreSession session = store->session();
        ASSERT_EQ(sqlite3_exec(session.connection(), "DELETE FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(write({response(10)}).added(), std::vector<UsageRecord>{response(10)});
    EXPECT_EQ(write({response(15)}).replaced(), std::vector<UsageRecord>{response(10)});
    EXPECT_EQ(load_records(*store), std::vector<UsageRecord>{response(15)});
}

TEST_F(ResponseKeys, a_reread_gives_rows_stored_before_keys_their_key)
{
    // Stored without a key (before the key table), its project changed since.
    UsageRecord old = response(20);
    old.project = "~/p/sub";
    ASSERT_EQ(insert_record(*store, old), InsertResult::added);
    // The in-memory list holds the row, as it does for the last 365 days.
    const RecordList held(RecordList::List{old});
    RecordWriter reread = write({response(20)}, "msg_1\0req_1"sv, StoreRule::reread, held.snapshot());
    EXPECT_TRUE(reread.added().empty());
    // From now on the key names that row: larger figures replace it.
    EXPECT_EQ(write({response(30)}).replaced(), std::vector<UsageRecord>{old});
    EXPECT_EQ(load_records(*store), std::vector<UsageRecord>{response(30)});
}

TEST_F(ResponseKeys, records_of_a_file_read_again_from_its_start_keep_the_reread_rule_in_a_normal_pass)
{
    // Stored from the file before it was replaced: one line under a project since narrowed, one line timed
    // by the file, one response stored before keys were kept.
    UsageRecord moved = response(20, "s", 1000);
    moved.project = "~/p/sub";
    UsageRecord file_timed = response(40, "s", 5000);
    UsageRecord unkeyed = response(60, "s", 6000);
    for (const UsageRecord& record : {moved, file_timed, unkeyed})
        ASSERT_EQ(insert_record(*store, record), InsertResult::added);

    // The replacement read again from 0 in a pass that is no rescan: the same usage is not stored twice,
    // whatever its project or file time; its new line is. A record of another file is stored as it is.
    UsageRecord retimed = file_timed;
    retimed.t = 9000;
    const UsageRecord fresh = response(80, "s", 7000);
    UsageRecord elsewhere = moved;
    elsewhere.project = "~/q";
    RecordWriter writer(StoreRule::exact);
    {
        StoreSession session = store->session();
        ASSERT_TRUE(begin_immediate(session).ok());
        EXPECT_TRUE(writer.store(session, response(20, "s", 1000), {{}, false, true}));
        EXPECT_TRUE(writer.store(session, retimed, {{}, true, true}));
        EXPECT_TRUE(writer.store(session, unkeyed, {"msg_6", false, true}));
        EXPECT_TRUE(writer.store(session, fresh, {{}, false, true}));
        EXPECT_TRUE(writer.store(session, elsewhere));
        ASSERT_TRUE(commit(session).ok());
    }
    EXPECT_EQ(writer.added(), (std::vector<UsageRecord>{fresh, elsewhere}));
    EXPECT_EQ(load_records(*store).size(), 5u);
    // The response's key now names its old row: larger figures replace it.
    EXPECT_EQ(write({response(61, "s", 6000)}, "msg_6").replaced(), std::vector<UsageRecord>{unkeyed});
}

TEST_F(ResponseKeys, replaced_records_leave_the_time_sorted_list)
{
    const UsageRecord odd{AgentId{2}, "claude-x", 1000, 100000000000, 1, 0, "s", "~/caf\xEF\xBF\xBD"};
    std::vector<UsageRecord> memory{response(5), odd, response(7, "n"), response(5, "n", 2000)};
    const UsageRecord gone[] = {response(5), odd, response(1, "s", 3000)}; // the last is not in the list
    EXPECT_EQ(remove_superseded(memory, gone), 2u);
    EXPECT_EQ(memory, (std::vector<UsageRecord>{response(7, "n"), response(5, "n", 2000)}));

    // Equal records: each superseded one takes one of them away.
    memory = {response(5), response(5), response(6), response(5)};
    const UsageRecord twice[] = {response(5), response(5)};
    EXPECT_EQ(remove_superseded(memory, twice), 2u);
    EXPECT_EQ(memory, (std::vector<UsageRecord>{response(6), response(5)}));
}

} // namespace
} // namespace veloxa::state
