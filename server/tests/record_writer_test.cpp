#include "state/store/record_writer.hpp"
#include "ingest/response_keys.hpp"
#include "state/superseded_records.hpp"

#include "stderr_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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
        auto opened = open_store((dir / "veloxa.db").string());
        ASSERT_TRUE(opened) << opened.error();
        store = *opened;
    }

    // One pass's writer over `records`, each with `key`, committed; what it added and replaced.
    RecordWriter write(std::vector<UsageRecord> records, std::string_view key = "msg_1\0req_1"sv,
                       StoreRule rule = StoreRule::exact,
                       RecordSnapshot held = {})
    {
        RecordWriter writer(rule);
        writer.look_first_in(std::move(held));
        StoreSession session = store->session();
        EXPECT_TRUE(begin_immediate(session).has_value());
        const std::string packed_key = packed(key);
        for (const UsageRecord& record : records)
            EXPECT_TRUE(writer.store(session, record, {packed_key, false}));
        EXPECT_TRUE(writer.flush(session));
        EXPECT_TRUE(commit(session).has_value());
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

// A side question's copy of a response (a side line's key: another request id, then the side mark) is the
// same message: across passes it adds nothing once the message counts, and a copy counted first gives way to
// the main transcript's line, also under the re-read rule. Keys stored before side lines had keys of their
// own name a copy like a main line: the copy stays, and nothing is counted again.
TEST_F(ResponseKeys, a_side_copy_counts_only_until_the_main_line_of_its_message_comes)
{
    const std::string_view main_key = "msg_A\0req_1"sv;
    const std::string_view copy_key = "msg_A\0req_9\0side"sv;
    // The main line first: copies add nothing, however large.
    write({response(20)}, main_key);
    EXPECT_TRUE(write({response(90, "444455556666", 1001)}, copy_key).added().empty());
    EXPECT_TRUE(write({response(90, "444455556666", 1001)}, "msg_A\0req_8\0side"sv, StoreRule::reread).added().empty());
    EXPECT_EQ(load_records(*store), std::vector<UsageRecord>{response(20)});
    // A subagent's own turn, and its next lines, count as any response.
    EXPECT_EQ(write({response(5, "444455556666", 1002)}, "msg_B\0req_2\0side"sv).added().size(), 1u);
    EXPECT_EQ(write({response(6, "444455556666", 1002)}, "msg_B\0req_2\0side"sv).replaced().size(), 1u);

    // The copy first: counted until the main line comes, which replaces it; copies after that add nothing.
    const UsageRecord copy = response(70, "444455556666", 2000);
    const UsageRecord main = response(40, "444455556666", 1990);
    EXPECT_EQ(write({copy}, "msg_C\0req_9\0side"sv).added(), std::vector<UsageRecord>{copy});
    RecordWriter replacing = write({main}, "msg_C\0req_1"sv);
    EXPECT_EQ(replacing.added(), std::vector<UsageRecord>{main});
    EXPECT_EQ(replacing.replaced(), std::vector<UsageRecord>{copy});
    for (const StoreRule rule : {StoreRule::exact, StoreRule::reread}) {
        EXPECT_TRUE(write({response(80, "444455556666", 2000)}, "msg_C\0req_9\0side"sv, rule).added().empty());
        EXPECT_TRUE(write({main}, "msg_C\0req_1"sv, rule).added().empty());
    }
    // Under the re-read rule too.
    EXPECT_EQ(write({response(71, "444455556666", 3000)}, "msg_D\0req_9\0side"sv).added().size(), 1u);
    EXPECT_EQ(write({response(41, "444455556666", 2990)}, "msg_D\0req_1"sv, StoreRule::reread).replaced(),
              std::vector<UsageRecord>{response(71, "444455556666", 3000)});

    // A copy stored under a key of the earlier form: its side line now adds nothing, and the main line,
    // already counted beside it, nothing either.
    const UsageRecord old_copy = response(60, "444455556666", 4000);
    write({old_copy}, "msg_E\0req_9"sv);
    write({response(30, "444455556666", 3990)}, "msg_E\0req_1"sv);
    EXPECT_TRUE(write({old_copy}, "msg_E\0req_9\0side"sv, StoreRule::reread).added().empty());
    EXPECT_TRUE(write({response(30, "444455556666", 3990)}, "msg_E\0req_1"sv, StoreRule::reread).added().empty());

    const std::vector<UsageRecord> expected{response(20), response(6, "444455556666", 1002),
                                            main, response(41, "444455556666", 2990),
                                            response(30, "444455556666", 3990), old_copy};
    std::vector<UsageRecord> loaded = load_records(*store);
    auto by_time = [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; };
    std::sort(loaded.begin(), loaded.end(), by_time);
    std::vector<UsageRecord> sorted = expected;
    std::sort(sorted.begin(), sorted.end(), by_time);
    EXPECT_EQ(loaded, sorted);
}

// Text that is not valid UTF-8 is stored as it is shown, each time it comes again, beside valid texts that
// the writer has met before.
TEST_F(ResponseKeys, texts_that_are_not_utf8_are_stored_as_shown_every_time)
{
    const std::string bad = "s\xff\xfe";
    const std::string shown = "s\uFFFD\uFFFD";
    std::vector<UsageRecord> records;
    for (std::int64_t k = 0; k < 6; ++k) {
        UsageRecord record = response(k, k % 2 == 0 ? "444455556666" : bad, 1000 + k);
        if (k == 3)
            record.model = "claude-\xc3";
        records.push_back(record);
    }
    const RecordWriter writer = write(records, "");
    ASSERT_EQ(writer.added().size(), records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(writer.added()[k].session.view(), k % 2 == 0 ? "444455556666" : shown) << k;
        EXPECT_EQ(writer.added()[k].model.view(), k == 3 ? "claude-\uFFFD" : "claude-x") << k;
    }
    const std::vector<UsageRecord> loaded = load_records(*store);
    ASSERT_EQ(loaded.size(), records.size());
    for (std::size_t k = 0; k < loaded.size(); ++k)
        EXPECT_EQ(loaded[k], writer.added()[k]) << k;
}

TEST_F(ResponseKeys, a_key_whose_row_is_gone_counts_as_unknown)
{
    write({response(20)});
    ASSERT_EQ(test::StoreFile(dir / "veloxa.db").exec("DELETE FROM records"), "");
    EXPECT_EQ(write({response(10)}).added(), std::vector<UsageRecord>{response(10)});
    EXPECT_EQ(write({response(15)}).replaced(), std::vector<UsageRecord>{response(10)});
    EXPECT_EQ(load_records(*store), std::vector<UsageRecord>{response(15)});
}

TEST_F(ResponseKeys, a_reread_gives_rows_stored_before_keys_their_key)
{
    // Stored without a key (before the key table), its project changed since.
    UsageRecord old = response(20);
    old.project = "~/p/sub";
    ASSERT_EQ(insert_record(*store, old).value(), Insertion::added);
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
        ASSERT_EQ(insert_record(*store, record).value(), Insertion::added);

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
        ASSERT_TRUE(begin_immediate(session).has_value());
        EXPECT_TRUE(writer.store(session, response(20, "s", 1000), {{}, false, true}));
        EXPECT_TRUE(writer.store(session, retimed, {{}, true, true}));
        const std::string key = packed("msg_6");
        EXPECT_TRUE(writer.store(session, unkeyed, {key, false, true}));
        EXPECT_TRUE(writer.store(session, fresh, {{}, false, true}));
        EXPECT_TRUE(writer.store(session, elsewhere));
        EXPECT_TRUE(writer.flush(session));
        ASSERT_TRUE(commit(session).has_value());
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
    ASSERT_EQ(insert_record(*store, keyless).value(), Insertion::added);
    const std::vector<UsageRecord> pass = {response(25), keyless, response(10, "s", 1500), response(5, "s", 7)};
    const std::vector<std::string> keys = {packed("msg_1\0req_1"sv), "", packed("msg_2"), ""};

    RecordWriter own(StoreRule::exact);
    {
        StoreSession session = store->session();
        ASSERT_TRUE(begin_immediate(session).has_value());
        for (std::size_t k = 0; k < pass.size(); ++k)
            ASSERT_TRUE(own.store(session, pass[k], {keys[k]}));
        ASSERT_TRUE(own.flush(session));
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
        ASSERT_TRUE(begin_immediate(session).has_value());
        for (std::size_t k = fails ? 2 : 0; k < (fails ? 4 : 2); ++k)
            ASSERT_TRUE(in_place.store(session, std::move(records[k]), {keys[k]}));
        ASSERT_TRUE(in_place.flush(session));
        if (fails) {
            rollback(session);
            in_place.rewind(committed);
        } else {
            ASSERT_TRUE(commit(session).has_value());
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
        ASSERT_TRUE(begin_immediate(session).has_value());
        for (std::size_t k = 0; k < rest.size(); ++k)
            ASSERT_TRUE(retry.store(session, std::move(rest[k]), {keys[k + 2]}));
        ASSERT_TRUE(retry.flush(session));
        ASSERT_TRUE(commit(session).has_value());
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

// Stores `records` in `store`: by one writer in one transaction, as a pass does (in time order when the writer
// takes it, keeping what it stores in place of the records), or each by a writer and a transaction of its
// own in the pass's order, so that every record meets the store as the records before it left it. What the
// writers added and what they replaced is appended to `added` and `replaced`; whether the pass went to the
// store in time order is `in_time_order`.
void store_keyed(Store& store, const std::vector<KeyedRecord>& records, bool one_writer,
                 std::vector<UsageRecord>& added, std::vector<UsageRecord>& replaced, bool* in_time_order = nullptr)
{
    std::vector<std::string> keys;
    std::vector<UsageRecord> list;
    // One past each record's key in `keys`, moved along with the record when the pass is put in time order.
    std::vector<std::uint32_t> key_of;
    for (const KeyedRecord& keyed : records) {
        keys.push_back(packed(keyed.key));
        list.push_back(keyed.record);
        key_of.push_back(static_cast<std::uint32_t>(keys.size()));
    }
    const bool any_key = std::any_of(records.begin(), records.end(), [](const KeyedRecord& keyed) {
        return !keyed.key.empty();
    });
    for (std::size_t first = 0; first < records.size();) {
        const std::size_t end = one_writer ? records.size() : first + 1;
        RecordWriter writer(StoreRule::exact);
        if (one_writer)
            writer.keep_in(list);
        StoreSession session = store.session();
        ASSERT_TRUE(begin_immediate(session).has_value());
        if (one_writer && writer.takes_time_order(session, any_key)) {
            warn_of_clamped_counts(list, store.clamp_warning());
            move_into_order(list, key_of, time_order(list));
            if (in_time_order)
                *in_time_order = true;
        }
        for (std::size_t k = first; k < end; ++k)
            ASSERT_TRUE(writer.store(session, std::move(list[k]), {keys[key_of[k] - 1]}));
        ASSERT_TRUE(writer.flush(session));
        ASSERT_TRUE(commit(session).has_value());
        const std::vector<UsageRecord> stored = writer.take_added();
        added.insert(added.end(), stored.begin(), stored.end());
        replaced.insert(replaced.end(), writer.replaced().begin(), writer.replaced().end());
        first = end;
    }
}

// What a pass left in a store that held `before` (of which the rows of session "gone" are then deleted):
// stored by one writer at once, or record by record. The rows are told apart by their contents, not their
// ids (a pass stored in time order gives them in that order): the records in time order, records of one
// time by id, and each response key with the contents of the row it names.
struct PassLeft {
    std::string rows;
    std::vector<UsageRecord> added;
    std::vector<UsageRecord> replaced;
    bool in_time_order = false;
    bool ids_in_time_order = false; // of the rows that the pass added
};

std::string rows_by_contents(sqlite3* connection)
{
    return test::query_rows(connection, {"SELECT 'records', a,m,t,i,o,c,s,p FROM records ORDER BY t, id",
                                         "SELECT 'response_keys', hex(k), r.a,r.m,r.t,r.i,r.o,r.c,r.s,r.p "
                                         "FROM response_keys JOIN records r ON r.id = rec ORDER BY k",
                                         "SELECT 'keys without a row', count(*) FROM response_keys "
                                         "WHERE rec NOT IN (SELECT id FROM records)"});
}

PassLeft store_pass(const std::filesystem::path& file, const std::vector<KeyedRecord>& before,
                    const std::vector<KeyedRecord>& pass, bool one_writer)
{
    PassLeft left;
    auto opened = open_store(file.string());
    EXPECT_TRUE(opened) << opened.error();
    if (!opened)
        return left;
    Store& store = **opened;
    std::vector<UsageRecord> ignored;
    store_keyed(store, before, false, ignored, ignored);
    test::StoreFile stored(file);
    EXPECT_EQ(stored.exec("DELETE FROM records WHERE s='gone'"), "");
    const std::int64_t last_before_pass = stored.integer("SELECT coalesce(max(id), 0) FROM records");
    store_keyed(store, pass, one_writer, left.added, left.replaced, &left.in_time_order);
    left.rows = rows_by_contents(stored.connection());
    const std::string out_of_order = "SELECT count(*) FROM records r1 JOIN records r2 ON r2.t < r1.t AND r2.id > r1.id "
                                     "WHERE r1.id > " + std::to_string(last_before_pass);
    left.ids_in_time_order = stored.integer(out_of_order) == 0;
    return left;
}

// The records as the time-sorted record list takes them in: by time, records of one time in their order.
std::vector<UsageRecord> by_time(std::vector<UsageRecord> records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; });
    return records;
}

// What `pass` left stored at once over `before`, checked equal to what it leaves stored record by record.
PassLeft stored_as_one_by_one(const std::vector<KeyedRecord>& before, const std::vector<KeyedRecord>& pass)
{
    test::TempDir dir;
    PassLeft at_once = store_pass(dir / "at-once.db", before, pass, true);
    const PassLeft one_by_one = store_pass(dir / "one-by-one.db", before, pass, false);
    EXPECT_EQ(at_once.rows, one_by_one.rows);
    if (at_once.in_time_order)
        EXPECT_EQ(at_once.added, by_time(one_by_one.added));
    else
        EXPECT_EQ(at_once.added, one_by_one.added);
    EXPECT_EQ(at_once.replaced, one_by_one.replaced);
    return at_once;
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
    const PassLeft at_once = stored_as_one_by_one(before, pass);
    // Its responses can meet the stored keys: stored in the pass's order.
    EXPECT_FALSE(at_once.in_time_order);
    // What the rules say: the larger figures of a known key took its row's place, the gone row's key names a
    // new row, the two records equal to one before them were refused, and every key names a row.
    EXPECT_EQ(at_once.replaced, std::vector<UsageRecord>{response(20)});
    EXPECT_EQ(at_once.added.size(), 6u);
    auto lines = [&](std::string_view table) {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = at_once.rows.find(table, at)) != std::string::npos; at += table.size())
            count += at == 0 || at_once.rows[at - 1] == '\n';
        return count;
    };
    EXPECT_EQ(lines("records|"), 8u) << at_once.rows;
    EXPECT_EQ(lines("response_keys|"), 7u) << at_once.rows;
}

// A pass of several statements' worth of records, as a first start stores them: streamed responses merged
// into one record each, out of time order and some of one time, with records equal in all eight columns
// within one statement and across two, equal to a stored row, a copy of a response under another key (a
// session copied into another file), and clamped counts; into a store that holds no key (stored in time
// order, the clamp warning naming the pass's first clamped record), then one whose keys are met again with
// larger and smaller figures (stored in the pass's order).
TEST(PassStoring, a_pass_of_many_statements_leaves_the_rows_its_records_leave_stored_one_by_one)
{
    const UsageRecord keyless{AgentId{1}, "gpt", 3000, 5, 6, 7, "codex-s", "codex"};
    const std::size_t count = 2 * records_per_insert + records_per_insert / 2;
    std::vector<std::string> keys;
    keys.reserve(count);
    std::vector<KeyedRecord> pass;
    for (std::size_t k = 0; k < count; ++k) {
        const auto n = static_cast<std::int64_t>(k);
        keys.push_back("msg_01" + std::to_string(k) + (k % 3 ? std::string("\0req_011C", 9) + std::to_string(k) : ""));
        pass.push_back({response(10 + n, "sess-" + std::to_string(k % 7), 500000 - 1000 * (n % 50) + n), keys.back()});
        if (k % 10 == 9)
            pass[k].record.t = pass[k - 7].record.t; // of one time with an earlier record of the pass
    }
    auto at = [&](std::size_t statement, std::size_t offset) { return statement * records_per_insert + offset; };
    pass[at(0, 20)] = {pass[at(0, 5)].record, {}};            // equal to a record of the same statement
    pass[at(1, 0)] = {pass[at(0, records_per_insert - 1)].record, {}}; // equal to one of the statement before
    pass[at(1, 3)] = {keyless, {}};                            // equal to a stored row
    pass[at(1, 9)].record = pass[at(1, 8)].record;             // a copy under another key: its key names that row
    pass[at(1, 40)].record.input = -5;                         // stored clamped
    pass[at(1, 41)].record.output = max_token_count + 1;       // also, and earlier in time than the one before
    pass[at(1, 41)].record.model = "claude-later";
    pass[at(1, 41)].record.t = pass[at(1, 40)].record.t - 5000;
    pass[at(2, 2)] = {pass[at(1, 60)].record, {}};            // the tail, stored one at a time
    for (bool keys_before : {false, true}) {
        SCOPED_TRACE(keys_before ? "keys stored before" : "no key stored before");
        std::vector<KeyedRecord> before = {{keyless, {}}};
        if (keys_before) {
            auto with_output = [](UsageRecord record, std::int64_t output) {
                record.output = output;
                return record;
            };
            // The pass shows more than the first stored figures and less than the second; the third's row is gone.
            before.push_back({with_output(pass[at(0, 4)].record, 1), pass[at(0, 4)].key});
            before.push_back({with_output(pass[at(1, 70)].record, 900), pass[at(1, 70)].key});
            before.push_back({response(1, "gone", 100), pass[at(1, 71)].key});
        }
        test::StderrCapture warnings;
        const PassLeft at_once = stored_as_one_by_one(before, pass);
        EXPECT_EQ(at_once.added.size(), count - (keys_before ? 6 : 5));
        EXPECT_EQ(at_once.in_time_order, !keys_before);
        EXPECT_EQ(at_once.ids_in_time_order, !keys_before);
        const std::string warned = warnings.text();
        EXPECT_NE(warned.find("(model claude-x)"), std::string::npos) << warned;
        EXPECT_EQ(warned.find("claude-later"), std::string::npos) << warned;
    }
}

// A record that the store refuses for another reason than an exact duplicate (a trigger, another rule of
// uniqueness, as a later version's store may hold) fails the pass, and the statement it was in stores
// nothing of the pass: the caller rolls the transaction back, and the pass stored again later is stored whole.
TEST(PassStoring, a_record_refused_for_another_reason_leaves_the_store_as_it_was)
{
    const std::size_t count = records_per_insert + 3;
    std::vector<std::string> keys;
    std::vector<UsageRecord> records;
    for (std::size_t k = 0; k < count; ++k) {
        keys.push_back(packed("msg_" + std::to_string(k)));
        records.push_back(response(static_cast<std::int64_t>(k), "s" + std::to_string(k), 1000 + static_cast<std::int64_t>(k)));
    }
    // Of a full statement, and of the tail stored one record at a time.
    const std::string in_statement = "s77";
    const std::string in_tail = "s" + std::to_string(count - 1);
    struct Refusal {
        std::string rule;
        std::string undo;
        std::string reason;
    };
    const std::string unique_failed = "UNIQUE constraint failed: records.a";
    const Refusal refusals[] = {
        {"CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.s='" + in_statement +
             "' BEGIN SELECT RAISE(ABORT, 'refused'); END",
         "DROP TRIGGER refuse", "refused"},
        {"CREATE UNIQUE INDEX refuse ON records(a) WHERE s IN ('before', '" + in_statement + "')", "DROP INDEX refuse",
         unique_failed},
        {"CREATE UNIQUE INDEX refuse ON records(a) WHERE s IN ('before', '" + in_tail + "')", "DROP INDEX refuse",
         unique_failed},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.rule);
        test::TempDir dir;
        auto opened = open_store((dir / "veloxa.db").string());
        ASSERT_TRUE(opened) << opened.error();
        Store& store = **opened;
        ASSERT_EQ(insert_record(store, response(1, "before")).value(), Insertion::added);
        std::string failure;
        auto pass = [&]() {
            RecordWriter writer(StoreRule::exact);
            StoreSession session = store.session();
            EXPECT_TRUE(begin_immediate(session).has_value());
            bool stored = true;
            for (std::size_t k = 0; k < count && stored; ++k)
                stored = writer.store(session, records[k], {keys[k]}).has_value();
            stored = stored && writer.flush(session).has_value();
            failure = stored ? "" : session_failure(session, "storing").message;
            EXPECT_TRUE(stored ? commit(session).has_value() : rollback(session).has_value());
            return stored ? writer.added().size() : 0;
        };
        test::StoreFile file(dir / "veloxa.db");
        const std::string rows_before = file.stored_rows();
        ASSERT_EQ(file.exec(refusal.rule), "");
        EXPECT_EQ(pass(), 0u);
        EXPECT_TRUE(failure.starts_with("storing: " + refusal.reason + " (SQLite code ")) << failure;
        EXPECT_EQ(file.stored_rows(), rows_before);
        ASSERT_EQ(file.exec(refusal.undo), "");
        EXPECT_EQ(pass(), count);
        EXPECT_EQ(load_records(store).size(), count + 1);
        const std::string rows = file.stored_rows();
        EXPECT_NE(rows.find("sqlite_sequence|records|" + std::to_string(count + 1)), std::string::npos) << rows;
    }
}

// Keys written as new, as a first start writes them, where the store holds some of them after all: every
// key names the row it was given.
TEST_F(ResponseKeys, keys_written_as_new_name_their_rows_even_when_some_were_stored)
{
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < responses_per_upsert; ++k)
        texts.push_back("msg_" + std::to_string(k) + std::string("\0req_", 5) + std::to_string(k));
    std::vector<RememberedResponse> responses;
    for (std::size_t k = 0; k < texts.size(); ++k)
        responses.push_back({texts[k], static_cast<std::int64_t>(k + 1)});
    for (const std::vector<std::size_t>& stored : {std::vector<std::size_t>{}, std::vector<std::size_t>{3, 100}}) {
        SCOPED_TRACE(stored.size());
        test::StoreFile file(dir / "veloxa.db");
        ASSERT_EQ(file.exec("DELETE FROM response_keys"), "");
        StoreSession session = store->session();
        for (std::size_t k : stored)
            ASSERT_TRUE(remember_response(session, texts[k], 999).has_value());
        ASSERT_TRUE(remember_new_responses(session, responses).has_value());
        const auto n = static_cast<std::int64_t>(responses_per_upsert);
        EXPECT_EQ(file.rows({"SELECT count(*), sum(rec), max(rec) FROM response_keys"}),
                  std::to_string(n) + "|" + std::to_string(n * (n + 1) / 2) + "|" + std::to_string(n) + "\n");
        EXPECT_EQ(file.rows({"SELECT rec FROM response_keys WHERE k=CAST('msg_3' || char(0) || 'req_3' AS BLOB)"}),
                  "4\n");
    }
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
