#include "state/record_writer.hpp"
#include "ingest/response_keys.hpp"
#include "state/superseded_records.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using veloxa::model::AgentId;

namespace veloxa::state {
namespace {

using model::UsageRecord;
using namespace std::literals;

std::string packed(std::string_view key)
{
    std::string out;
    if (!key.empty())
        ingest::append_packed_key(out, key);
    return out;
}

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
        const std::string packed_key = packed(key);
        for (const UsageRecord& record : records)
            EXPECT_TRUE(writer.store(session, record, {packed_key, false}));
        EXPECT_TRUE(writer.write_response_keys(session));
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
    for (std::int64_t output : {30, 25}) {
        RecordWriter copy = write({response(output, "resumed")});
        EXPECT_TRUE(copy.added().empty());
        EXPECT_TRUE(copy.replaced().empty());
    }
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
        const std::string key = packed("msg_6");
        EXPECT_TRUE(writer.store(session, unkeyed, {key, false, true}));
        EXPECT_TRUE(writer.store(session, fresh, {{}, false, true}));
        EXPECT_TRUE(writer.store(session, elsewhere));
        EXPECT_TRUE(writer.write_response_keys(session));
        ASSERT_TRUE(commit(session).ok());
    }
    EXPECT_EQ(writer.added(), (std::vector<UsageRecord>{fresh, elsewhere}));
    EXPECT_EQ(load_records(*store).size(), 5u);
    // The response's key now names its old row: larger figures replace it.
    EXPECT_EQ(write({response(61, "s", 6000)}, "msg_6").replaced(), std::vector<UsageRecord>{unkeyed});
}

// A writer that keeps what it stores in place of the pass's records accepts and replaces what a writer with a
// list of its own does: in one transaction, and when a later transaction of the pass is rolled back after an
// earlier one committed (only what committed is kept) and the rest is stored again.
TEST_F(ResponseKeys, records_kept_in_place_are_those_a_list_of_their_own_gets)
{
    write({response(20)});
    const UsageRecord keyless{AgentId{1}, "gpt", 3000, 5, 6, 7, "codex-s", "codex"};
    ASSERT_EQ(insert_record(*store, keyless), InsertResult::added);
    const std::vector<UsageRecord> pass = {response(25), keyless, response(10, "s", 1500), response(5, "s", 7)};
    const std::vector<std::string> keys = {packed("msg_1\0req_1"sv), "", packed("msg_2"), ""};

    RecordWriter own(StoreRule::exact);
    {
        StoreSession session = store->session();
        ASSERT_TRUE(begin_immediate(session).ok());
        for (std::size_t k = 0; k < pass.size(); ++k)
            ASSERT_TRUE(own.store(session, pass[k], {keys[k]}));
        ASSERT_TRUE(own.write_response_keys(session));
        rollback(session);
    }
    EXPECT_EQ(own.added(), (std::vector<UsageRecord>{response(25), response(10, "s", 1500), response(5, "s", 7)}));
    EXPECT_EQ(own.replaced(), std::vector<UsageRecord>{response(20)});

    // Two transactions, the second rolled back: the first one's record stays at the front.
    std::vector<UsageRecord> records = pass;
    RecordWriter in_place(StoreRule::exact);
    in_place.keep_in(records);
    RecordWriter::Mark committed;
    for (const bool fails : {false, true}) {
        StoreSession session = store->session();
        ASSERT_TRUE(begin_immediate(session).ok());
        for (std::size_t k = fails ? 2 : 0; k < (fails ? 4 : 2); ++k)
            ASSERT_TRUE(in_place.store(session, std::move(records[k]), {keys[k]}));
        ASSERT_TRUE(in_place.write_response_keys(session));
        if (fails) {
            rollback(session);
            in_place.rewind(committed);
        } else {
            ASSERT_TRUE(commit(session).ok());
            committed = in_place.mark();
        }
    }
    std::vector<UsageRecord> added = in_place.take_added();
    std::vector<UsageRecord> replaced = in_place.replaced();
    EXPECT_EQ(added, std::vector<UsageRecord>{response(25)});

    // The rest read again, as the next pass does.
    std::vector<UsageRecord> rest(pass.begin() + 2, pass.end());
    RecordWriter retry(StoreRule::exact);
    retry.keep_in(rest);
    {
        StoreSession session = store->session();
        ASSERT_TRUE(begin_immediate(session).ok());
        for (std::size_t k = 0; k < rest.size(); ++k)
            ASSERT_TRUE(retry.store(session, std::move(rest[k]), {keys[k + 2]}));
        ASSERT_TRUE(retry.write_response_keys(session));
        ASSERT_TRUE(commit(session).ok());
    }
    for (UsageRecord& record : retry.take_added())
        added.push_back(std::move(record));
    EXPECT_EQ(added, own.added());
    EXPECT_EQ(replaced, own.replaced());
    std::vector<UsageRecord> rows = load_records(*store);
    EXPECT_EQ(rows.size(), 4u);
    // The key of the second response was written by the retry: larger figures replace its row.
    EXPECT_EQ(write({response(11, "s", 1500)}, "msg_2").replaced(), std::vector<UsageRecord>{response(10, "s", 1500)});
}

// One pass of records, each with its response key (empty for none).
struct KeyedRecord {
    UsageRecord record;
    std::string_view key;
};

// Stores `records` in `store`: by one writer in one transaction, as a pass does, or each by a writer and a
// transaction of its own, so that every record meets the store as the records before it left it. What the
// writers added and what they replaced is appended to `added` and `replaced`.
void store_keyed(Store& store, const std::vector<KeyedRecord>& records, bool one_writer,
                 std::vector<UsageRecord>& added, std::vector<UsageRecord>& replaced)
{
    std::vector<std::string> keys;
    for (const KeyedRecord& keyed : records)
        keys.push_back(packed(keyed.key));
    for (std::size_t first = 0; first < records.size();) {
        const std::size_t end = one_writer ? records.size() : first + 1;
        RecordWriter writer(StoreRule::exact);
        StoreSession session = store.session();
        ASSERT_TRUE(begin_immediate(session).ok());
        for (std::size_t k = first; k < end; ++k)
            ASSERT_TRUE(writer.store(session, records[k].record, {keys[k]}));
        ASSERT_TRUE(writer.write_response_keys(session));
        ASSERT_TRUE(commit(session).ok());
        added.insert(added.end(), writer.added().begin(), writer.added().end());
        replaced.insert(replaced.end(), writer.replaced().begin(), writer.replaced().end());
        first = end;
    }
}

TEST(PassStoring, a_pass_stored_at_once_leaves_the_rows_its_records_leave_stored_one_by_one)
{
    const UsageRecord keyless{AgentId{1}, "gpt", 3000, 5, 6, 7, "codex-s", "codex"};
    // What the store holds before the pass: two keyed responses, a keyless record, and a key whose row is gone.
    const std::vector<KeyedRecord> before = {
        {response(20), "msg_1\0req_1"sv},
        {response(15, "s", 1500), "msg_2"sv},
        {keyless, {}},
        {response(1, "gone", 2500), "msg_5"sv},
    };
    const std::vector<KeyedRecord> pass = {
        {response(25), "msg_1\0req_1"sv},            // stored before, larger figures: replaces its row
        {response(10, "s", 1500), "msg_2"sv},         // stored before, smaller figures: nothing
        {response(40, "n", 2000), "msg_3\0req_3"sv}, // new
        {response(40, "n", 2000), "msg_4"sv},         // equal in all eight columns to the one before
        {keyless, {}},                                // equal to a stored row: refused
        {response(41, "n", 2000), {}},
        {response(41, "n", 2000), {}},                // equal to the record before
        {response(50, "gone", 2500), "msg_5"sv},      // its key's row is gone
        {response(-3, "neg", 2600), "msg_6"sv},       // stored clamped
        {response(60, "s", 900), "msg_7"sv},
    };
    test::TempDir dir;
    std::string rows[2];
    std::vector<UsageRecord> added[2];
    std::vector<UsageRecord> replaced[2];
    for (bool one_writer : {true, false}) {
        OpenedStore opened = open_store((dir / (one_writer ? "at-once.db" : "one-by-one.db")).string());
        ASSERT_TRUE(opened.store) << opened.error;
        run_migrations(*opened.store);
        std::vector<UsageRecord> ignored;
        store_keyed(*opened.store, before, false, ignored, ignored);
        {
            StoreSession session = opened.store->session();
            ASSERT_EQ(sqlite3_exec(session.connection(), "DELETE FROM records WHERE s='gone'", nullptr, nullptr,
                                   nullptr),
                      SQLITE_OK);
        }
        store_keyed(*opened.store, pass, one_writer, added[one_writer], replaced[one_writer]);
        rows[one_writer] = test::stored_rows(opened.store->session().connection());
    }
    EXPECT_EQ(rows[true], rows[false]);
    EXPECT_EQ(added[true], added[false]);
    EXPECT_EQ(replaced[true], replaced[false]);
    // What the rules say: the larger figures of a known key took its row's place, the gone row's key names a
    // new row, the two records equal to one before them were refused, and every key names a row.
    EXPECT_EQ(replaced[true], std::vector<UsageRecord>{response(20)});
    EXPECT_EQ(added[true].size(), 6u);
    auto lines = [&](std::string_view table) {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = rows[true].find(table, at)) != std::string::npos; at += table.size())
            count += at == 0 || rows[true][at - 1] == '\n';
        return count;
    };
    EXPECT_EQ(lines("records|"), 8u) << rows[true];
    EXPECT_EQ(lines("response_keys|"), 7u) << rows[true];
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
