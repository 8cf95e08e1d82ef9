#include "state/pass/ingest_pass.hpp"

#include "env_guard.hpp"
#include "main/ingest_loop.hpp"
#include "qwen_iflow_fixtures.hpp"
#include "state/pass/rescan.hpp"
#include "state/store/store.hpp"
#include "state/store/stored_values.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <random>
#include <sqlite3.h>
#include <sstream>
#include <thread>

using veloxa::model::AgentId;

using namespace veloxa;
using state::PassKind;
using state::PassReaders;
using state::run_ingest_pass;

namespace {

// A transcript reader over one in-memory "file" whose lines are "t output", optionally followed by a Claude
// Code response key, or by "@" for a line without a time of its own (it gets `mtime`); it reads the complete
// lines after the file's offset, as the real reader does.
struct FakeTranscript {
    std::string content;
    std::string model = "m";
    std::string session;
    std::int64_t mtime = 0;
    std::function<void()> while_reading;

    PassReaders readers()
    {
        PassReaders readers;
        readers.transcripts = [this](const model::TranscriptMaps& maps, std::uint64_t, std::atomic<std::uint64_t>&) {
            if (while_reading)
                while_reading();
            ingest::ScanOutput out;
            model::FileState entry{0, AgentId{2}};
            if (auto known = maps.offsets.find("f"); known != maps.offsets.end())
                entry = known->second;
            else
                out.unstored.push_back({"f", AgentId{2}, 0});
            auto off = static_cast<std::size_t>(entry.off);
            std::map<std::string, std::size_t> responses;
            for (std::size_t end; (end = content.find('\n', off)) != std::string::npos; off = end + 1) {
                std::istringstream line(content.substr(off, end - off));
                model::UsageRecord record;
                record.agent = AgentId{2};
                record.model = model;
                record.session = session;
                std::string key;
                line >> record.t >> record.output >> key;
                if (key == "@") {
                    record.t = mtime;
                    out.file_timed.push_back(out.records.size());
                } else if (!key.empty()) {
                    // The lines of one response in one pass are one record, the last line's.
                    if (auto known = responses.find(key); known != responses.end()) {
                        out.records[known->second] = record;
                        continue;
                    }
                    responses.emplace(key, out.records.size());
                    std::string packed;
                    ingest::append_packed_key(packed, key);
                    out.responses.add(out.records.size(), packed);
                }
                out.records.push_back(record);
            }
            if (static_cast<std::int64_t>(off) != entry.off)
                out.offsets.push_back({"f", AgentId{2}, static_cast<std::int64_t>(off)});
            return out;
        };
        readers.opencode = [](model::OpenCodeState&, ingest::OpenCodeMode, ingest::OpenCodeWatch&) {
            return ingest::OpenCodeScan{};
        };
        return readers;
    }
};

std::vector<std::int64_t> outputs_of(const auto& records)
{
    std::vector<std::int64_t> outputs;
    for (const model::UsageRecord& record : records)
        outputs.push_back(record.output);
    return outputs;
}

class IngestPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ConnectionsOpened watch;
        auto opened = state::open_store((dir / "v.db").string());
        ASSERT_EQ(watch.connections().size(), 1u);
        own_connection = watch.connections().front();
        ASSERT_TRUE(opened) << opened.error();
        app->store = *opened;
    }

    state::PassResult pass(PassKind kind = PassKind::loop)
    {
        return run_ingest_pass(*app, fake.readers(), kind, ingest::OpenCodeMode::Records, app->write_ago);
    }

    void exec(const char* sql) { ASSERT_EQ(test::StoreFile(dir / "v.db").exec(sql), "") << sql; }

    // This server's store connection alone refuses writes, or takes them again; other connections write.
    void refuse_writes(bool refuse)
    {
        const char* sql = refuse ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF";
        ASSERT_EQ(sqlite3_exec(own_connection, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }

    test::TempDir dir;
    sqlite3* own_connection = nullptr; // the store's own
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
    FakeTranscript fake;
};

TEST_F(IngestPass, AcceptedRecordsAreMergedStablyCountedAndBroadcast)
{
    fake.content = "20 1\n10 1\n";
    auto receiver = app->broadcast->subscribe();
    EXPECT_EQ(pass().added.size(), 2u);
    EXPECT_EQ(app->change_counter.load(), 1u);

    // Two new records at the time of a held one follow it, in their order.
    fake.content += "10 2\n10 3\n";
    EXPECT_EQ(pass().added.size(), 2u);
    std::vector<std::pair<std::int64_t, std::int64_t>> order;
    for (const auto& record : app->records)
        order.emplace_back(record.t, record.output);
    EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 1}, {10, 2}, {10, 3}, {20, 1}}));
    EXPECT_EQ(app->offsets.at("f").off, static_cast<std::int64_t>(fake.content.size()));

    auto first = receiver->try_receive();
    ASSERT_EQ(first.status, state::BroadcastReceiver::Status::change);
    EXPECT_EQ(first.change->change.added.size(), 2u);
    EXPECT_EQ(first.change->change.added.front().t, 20) << "a batch keeps insertion order";

    // Nothing new: nothing moves.
    EXPECT_TRUE(pass().added.empty());
    EXPECT_EQ(app->change_counter.load(), 2u);
}

TEST_F(IngestPass, CountsAreClampedBeforeTheyAreStoredAndSent)
{
    fake.content = "7 200000000000\n";
    auto receiver = app->broadcast->subscribe();
    pass();
    EXPECT_EQ(app->records.list().at(0).output, 100000000000);
    EXPECT_EQ(state::load_records(*app->store).at(0).output, 100000000000);
    EXPECT_EQ(receiver->try_receive().change->change.added.at(0).output, 100000000000);
}

TEST_F(IngestPass, OnlyADuplicateChangesNothingInMemory)
{
    fake.content = "5 1\n";
    pass();
    // The same line read again (another file, say) is refused by the store.
    model::FileState from_start = app->offsets.at("f");
    from_start.off = 0;
    app->offsets.insert_or_assign("f", from_start);
    auto receiver = app->broadcast->subscribe();
    EXPECT_TRUE(pass().added.empty());
    EXPECT_EQ(app->records.size(), 1u);
    EXPECT_EQ(app->change_counter.load(), 1u);
    EXPECT_EQ(receiver->try_receive().status, state::BroadcastReceiver::Status::empty);
    EXPECT_TRUE(state::kv_get(*app->store, state::stored::carried_meta.key))
        << "a pass that returned records writes carried_meta";
}

TEST_F(IngestPass, StoreFailingMidPassLosesNothing)
{
    fake.content = "1 1\n2 1\n";
    exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.t = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto result = pass();
    EXPECT_FALSE(result.stored);
    EXPECT_EQ(app->records.size(), 2u) << "what was read is shown meanwhile";
    EXPECT_EQ(app->change_counter.load(), 1u);
    EXPECT_TRUE(app->offsets.empty()) << "the read position stays where it was";
    EXPECT_TRUE(state::load_records(*app->store).empty()) << "the first insert was rolled back with the rest";
    EXPECT_TRUE(state::load_file_offsets(*app->store).empty());

    exec("DROP TRIGGER refuse");
    result = pass();
    EXPECT_TRUE(result.stored);
    EXPECT_EQ(result.added.size(), 2u);
    EXPECT_EQ(state::load_records(*app->store).size(), 2u);
    EXPECT_EQ(app->records.list(), state::load_records(*app->store)) << "the shown records are not added again";
    EXPECT_EQ(state::load_file_offsets(*app->store).at("f").off, 8);
}

// A first start puts its read positions into a map of their own while the store takes them: the map takes
// their place only once they are stored.
TEST_F(IngestPass, AFirstStartsReadPositionsAreKeptInMemoryOnlyOnceStored)
{
    fake.content = "1 1\n2 1\n";
    exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.t = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(pass(PassKind::startup).stored);
    EXPECT_TRUE(app->offsets.empty());
    exec("DROP TRIGGER refuse");
    EXPECT_TRUE(pass(PassKind::startup).stored);
    EXPECT_EQ(app->offsets.at("f").off, 8);
    EXPECT_EQ(app->offsets, state::load_file_offsets(*app->store));
}

TEST_F(IngestPass, PassWhoseResponseKeysCannotBeWrittenStoresNothing)
{
    // The keys are written last, after every record: their failure takes the whole pass back.
    fake.content = "1 1 msg_1\n2 1\n3 1 msg_2\n";
    exec("CREATE TRIGGER refuse BEFORE INSERT ON response_keys BEGIN SELECT RAISE(ABORT, 'full'); END");
    const state::PassResult refused = pass();
    EXPECT_FALSE(refused.stored);
    EXPECT_TRUE(refused.added.empty());
    EXPECT_EQ(app->records.size(), 3u) << "shown meanwhile";
    EXPECT_TRUE(app->offsets.empty());
    EXPECT_TRUE(state::load_records(*app->store).empty()) << "the records went back with the keys";
    EXPECT_TRUE(state::load_file_offsets(*app->store).empty());
    EXPECT_FALSE(state::kv_get(*app->store, state::stored::carried_meta.key));

    exec("DROP TRIGGER refuse");
    EXPECT_EQ(pass().added.size(), 3u);
    const std::string rows = test::StoreFile(dir / "v.db").stored_rows();
    EXPECT_NE(rows.find("records|1|2|m|1|"), std::string::npos) << "ids start afresh: " << rows;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3 + 2 + 1) << rows;
    // The keys count their responses: a copy of them in another session adds nothing.
    fake.session = "resumed";
    fake.content += "1 1 msg_1\n3 1 msg_2\n";
    EXPECT_TRUE(pass().added.empty());
}

// The real readers over a home: a pass that the store refuses leaves every reader map as it was, and the
// pass after it stores exactly what an undisturbed pass would have.
TEST_F(IngestPass, RefusedPassOverRealTranscriptsLeavesTheMapsAsTheyWere)
{
    test::TempDir home;
    test::EnvGuard home_env("HOME", home.path().string());
    test::EnvGuard claude_env("CLAUDE_CONFIG_DIR", std::nullopt);
    test::EnvGuard data_env("XDG_DATA_HOME", std::nullopt);
    const std::filesystem::path transcript = home.path() / ".claude/projects/-p/s.jsonl";
    auto line = [&](const char* cwd, int output, const char* message) {
        return std::string(R"({"type":"assistant","timestamp":"2026-03-01T12:00:00Z","cwd":")") +
               home.path().string() + cwd + R"(","message":{"id":")" + message +
               R"(","model":"claude-x","usage":{"input_tokens":10,"output_tokens":)" + std::to_string(output) +
               R"(}},"requestId":"r"})" + "\n";
    };
    auto append = [&](const std::string& text) {
        std::filesystem::create_directories(transcript.parent_path());
        std::ofstream(transcript, std::ios::binary | std::ios::app) << text;
    };
    const PassReaders real = PassReaders::real();
    auto real_pass = [&] {
        return run_ingest_pass(*app, real, PassKind::loop, ingest::OpenCodeMode::Records, app->write_ago);
    };
    append(line("/a/b", 1, "m1"));
    ASSERT_EQ(real_pass().added.size(), 1u);

    append(line("/a/c", 5, "m1") + line("/a/c", 2, "m2"));
    const model::OffsetMap offsets = app->offsets;
    const model::ProjectRoots roots = app->project_roots;
    exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.o = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(real_pass().stored);
    EXPECT_EQ(app->offsets, offsets);
    EXPECT_EQ(app->project_roots, roots);
    std::vector<std::int64_t> shown;
    for (const model::UsageRecord& record : app->records)
        shown.push_back(record.output);
    EXPECT_EQ(shown, (std::vector<std::int64_t>{5, 2}))
        << "the grown response shown in place of its stored record, and the new one";

    exec("DROP TRIGGER refuse");
    auto added = real_pass().added;
    ASSERT_EQ(added.size(), 2u) << "the grown response and the new one";
    EXPECT_EQ(added[0].output, 5);
    EXPECT_EQ(added[0].project, "~/a");
    const auto stored = state::load_records(*app->store);
    ASSERT_EQ(stored.size(), 2u) << "the grown response replaced its first record";
    EXPECT_EQ(app->records.list(), stored);
    EXPECT_EQ(app->offsets.at(transcript.string()).off, static_cast<std::int64_t>(std::filesystem::file_size(transcript)));
}

TEST_F(IngestPass, ARequestWrittenAsItsFileLastChangedCountsOnceThroughARescan)
{
    // Two Qwen requests of one session with the same counts, each with its own time. The second is written
    // after a rescan, in the millisecond in which its file last changed, and its session is branched: the
    // branch copies it under `forkedFrom`, then makes a request of its own.
    test::TempDir home;
    test::EnvGuard home_env("HOME", home.path().string());
    test::EnvGuard claude_env("CLAUDE_CONFIG_DIR", std::nullopt);
    test::EnvGuard data_env("XDG_DATA_HOME", std::nullopt);
    test::EnvGuard qwen_runtime("QWEN_RUNTIME_DIR", std::nullopt);
    test::EnvGuard qwen_home("QWEN_HOME", std::nullopt);
    const std::filesystem::path chats = home.path() / ".qwen/projects/-home-dev-app/chats";
    const std::string cwd = home.path().string() + "/app";
    const std::string sid = "6c3a5a55-0d5e-4d0e-9a52-3f7a1c2b9e01";
    const std::string branch_sid = "1d2e3f40-0000-4000-8000-00000000b0b0";
    constexpr std::int64_t t1 = 1797549550244;
    constexpr std::int64_t t2 = t1 + 1102;
    auto request = [&](const std::string& session, const char* uuid, std::int64_t t, const std::string& extra) {
        return test::qwen_record("assistant", uuid, session, test::iso_ms(t), cwd,
                                 test::gemini_usage(1200, 30, 12, 1000), extra) + "\n";
    };
    const PassReaders real = PassReaders::real();
    auto real_pass = [&] {
        return run_ingest_pass(*app, real, PassKind::loop, ingest::OpenCodeMode::Records, app->write_ago);
    };
    const std::filesystem::path source = chats / (sid + ".jsonl");
    test::write_file(source, request(sid, "a1", t1, ""));
    ASSERT_EQ(real_pass().added.size(), 1u);

    state::reset_offsets_for_reread(*app);
    test::write_file(source, request(sid, "a1", t1, "") + request(sid, "a2", t2, ""));
    test::set_mtime_ms(source, t2);
    test::write_file(chats / (branch_sid + ".jsonl"),
                     request(branch_sid, "a2", t2, R"("forkedFrom":{"sessionId":")" + sid + R"("},)") +
                         test::qwen_record("assistant", "b1", branch_sid, test::iso_ms(t2), cwd,
                                           test::openai_usage(500, 20, 5, 0)) + "\n");
    std::vector<model::UsageRecord> added = real_pass().added;
    std::sort(added.begin(), added.end(),
              [](const model::UsageRecord& a, const model::UsageRecord& b) { return a.input < b.input; });
    EXPECT_EQ(outputs_of(added), (std::vector<std::int64_t>{20, 42})) << "the branch's request and the second";
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1].t, t2);
    EXPECT_EQ(state::load_records(*app->store).size(), 3u);

    state::reset_offsets_for_reread(*app);
    EXPECT_TRUE(real_pass().added.empty()) << "read again, every request is known";
    EXPECT_EQ(state::load_records(*app->store).size(), 3u);
}

TEST_F(IngestPass, ResetDuringAPassIsNotLost)
{
    fake.content = "1 1\n";
    pass();
    fake.content += "2 1\n";
    std::promise<void> reading;
    std::future<void> rescan;
    fake.while_reading = [&]() {
        // A rescan arrives while the pass reads: it waits for the pass, then its change stands.
        rescan = std::async(std::launch::async, [this]() {
            std::lock_guard pass_lock(app->pass_mutex);
            std::lock_guard lock(app->offsets_mutex);
            app->offsets.update_each([](std::string_view, model::FileState& entry) { entry.off = 0; });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    EXPECT_EQ(pass().added.size(), 1u);
    rescan.wait();
    EXPECT_EQ(app->offsets.at("f").off, 0);
    fake.while_reading = nullptr;
    EXPECT_TRUE(pass().added.empty()) << "the whole file is read again and the store knows every line";
    EXPECT_EQ(app->offsets.at("f").off, 8);
}

TEST_F(IngestPass, NormalPassStoresEqualLookingLinesAsTwoRecords)
{
    // Same agent, time, session and counts but another model: the store's rule makes them two records.
    fake.content = "5 1\n";
    pass();
    fake.model = "other";
    fake.content += "5 1\n";
    EXPECT_EQ(pass().added.size(), 1u);
    EXPECT_EQ(state::load_records(*app->store).size(), 2u);
}

TEST_F(IngestPass, ReReadAfterAResetStoresNoUsageTwice)
{
    fake.content = "1 1\n2 1\n";
    pass();
    // Metadata learned since gives the re-read lines another model than the stored rows.
    fake.model = "learned";
    EXPECT_EQ(state::reset_offsets_for_reread(*app), 1u);
    fake.content += "3 1\n";

    // A re-read pass that fails to store keeps the mark, so the next one still skips the held usage.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.t = 3 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(pass().stored);
    EXPECT_TRUE(app->reread_pending);
    exec("DROP TRIGGER refuse");

    auto added = pass().added;
    ASSERT_EQ(added.size(), 1u) << "only the line the store lacked";
    EXPECT_EQ(added[0].t, 3);
    EXPECT_FALSE(app->reread_pending);
    EXPECT_EQ(state::load_records(*app->store).size(), 3u);

    // Once the re-read is stored, a new equal-looking line is a record again.
    fake.content += "1 1\n";
    EXPECT_EQ(pass().added.size(), 1u);
    EXPECT_EQ(state::load_records(*app->store).size(), 4u);
}

TEST_F(IngestPass, FileTimedLinesReReadUnderANewerTimeAreNotStoredAgain)
{
    fake.mtime = 1000;
    fake.content = "0 1 @\n0 2 @\n";
    pass();
    fake.mtime = 5000; // the file was written since: its lines now read with the newer time
    fake.content += "0 3 @\n";
    state::reset_offsets_for_reread(*app);
    auto added = pass().added;
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].output, 3);
    EXPECT_EQ(state::load_records(*app->store).size(), 3u);
    state::reset_offsets_for_reread(*app);
    EXPECT_TRUE(pass().added.empty());
}

TEST_F(IngestPass, GrownResponseReplacesItsRecordInTheStoreAndTheList)
{
    fake.content = "10 20 msg_1\n";
    pass();
    fake.content += "11 30 msg_1\n";
    auto receiver = app->broadcast->subscribe();
    const state::PassResult grown = pass();
    ASSERT_EQ(grown.added.size(), 1u);
    EXPECT_EQ(grown.added[0].output, 30);
    ASSERT_EQ(grown.replaced.size(), 1u);
    EXPECT_EQ(grown.replaced[0].output, 20);
    ASSERT_EQ(app->records.size(), 1u);
    EXPECT_EQ(app->records.front().output, 30);
    EXPECT_EQ(state::load_records(*app->store), app->records.list());
    EXPECT_EQ(app->change_counter.load(), 2u);
    // The stream's clients learn both: the grown record and the one it replaced, as it was stored.
    auto sent = receiver->try_receive();
    ASSERT_EQ(sent.status, state::BroadcastReceiver::Status::change);
    EXPECT_EQ(sent.change->change.added, grown.added);
    EXPECT_EQ(sent.change->change.replaced, grown.replaced);

    // A copy in a resumed session's transcript changes nothing.
    fake.session = "resumed";
    fake.content += "11 30 msg_1\n";
    const state::PassResult copy = pass();
    EXPECT_TRUE(copy.added.empty());
    EXPECT_TRUE(copy.replaced.empty());
    EXPECT_EQ(app->change_counter.load(), 2u);
}

// Start-up's pass hands its records to the list instead of copying them there: the list, the store's rows and
// the count of accepted records are those of a loop pass over the same lines, with a grown response, a
// record the store refuses as a duplicate, records out of time order, and a first attempt the store fails.
TEST_F(IngestPass, StartUpPassMovesIntoTheListWhatALoopPassCopies)
{
    struct Outcome {
        std::vector<model::UsageRecord> list;
        std::string rows;
        std::size_t accepted = 0;
    };
    auto run = [&](PassKind kind) {
        test::TempDir home;
        auto opened = state::open_store((home / "v.db").string());
        EXPECT_TRUE(opened) << opened.error();
        auto state = std::make_shared<state::AppState>();
        state->store = *opened;
        FakeTranscript transcript;
        transcript.content = "5 1 msg_1\n";
        run_ingest_pass(*state, transcript.readers(), PassKind::loop, ingest::OpenCodeMode::Records, state->write_ago);
        transcript.content += "5 3 msg_1\n9 1\n3 1 msg_2\n9 1\n";
        auto run_sql = [&](const char* sql) { EXPECT_EQ(test::StoreFile(home / "v.db").exec(sql), "") << sql; };
        run_sql("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.t = 3 BEGIN SELECT RAISE(ABORT, 'full'); END");
        std::atomic<std::uint64_t> write_age{0};
        const state::PassResult failed =
            run_ingest_pass(*state, transcript.readers(), kind, ingest::OpenCodeMode::Records, write_age);
        EXPECT_FALSE(failed.stored);
        EXPECT_EQ(failed.accepted, 0u);
        EXPECT_EQ(state->records.size(), 3u) << "the three read shown meanwhile, the grown one in place of the stored";
        run_sql("DROP TRIGGER refuse");
        const state::PassResult result =
            run_ingest_pass(*state, transcript.readers(), kind, ingest::OpenCodeMode::Records, write_age);
        EXPECT_TRUE(result.stored);
        EXPECT_EQ(result.added.empty(), kind == PassKind::startup);
        return Outcome{state->records.list(), test::StoreFile(home / "v.db").stored_rows(), result.accepted};
    };
    const Outcome loop = run(PassKind::loop);
    const Outcome startup = run(PassKind::startup);
    std::vector<std::pair<std::int64_t, std::int64_t>> order;
    for (const auto& record : startup.list)
        order.emplace_back(record.t, record.output);
    EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 1}, {5, 3}, {9, 1}}));
    EXPECT_EQ(startup.list, loop.list);
    EXPECT_EQ(startup.rows, loop.rows);
    EXPECT_EQ(startup.accepted, 3u);
    EXPECT_EQ(loop.accepted, 3u);
}

// A first start into an empty store takes its records in time order while they are still being moved there,
// its work shared among threads: tens of thousands of records out of time order, many of one time, most of
// them responses, land in the list and in the store's rows in time order (ties in the pass's order), and each
// key names the row of its own record.
TEST_F(IngestPass, FirstStartStoresItsRecordsInTimeOrderWhileTheyAreMoved)
{
    std::mt19937_64 random(11);
    std::vector<std::pair<std::int64_t, std::int64_t>> lines; // time and output of each line, in the pass's order
    std::string expected_keys;
    for (std::int64_t k = 1; k <= 70000; ++k) {
        const auto t = 1'700'000'000'000 + static_cast<std::int64_t>(random() % 5000) * 1000;
        lines.emplace_back(t, k);
        fake.content += std::to_string(t) + " " + std::to_string(k);
        if (k % 16 != 0) {
            fake.content += " msg_" + std::to_string(k);
            expected_keys += "msg_" + std::to_string(k) + "|" + std::to_string(k) + "\n";
        }
        fake.content += "\n";
    }
    const state::PassResult result =
        run_ingest_pass(*app, fake.readers(), PassKind::startup, ingest::OpenCodeMode::Records, app->write_ago);
    ASSERT_TRUE(result.stored);
    EXPECT_EQ(result.accepted, lines.size());
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::int64_t, std::int64_t>> listed;
    for (const model::UsageRecord& record : app->records.list())
        listed.emplace_back(record.t, record.output);
    EXPECT_EQ(listed, lines);
    std::string expected_rows;
    for (const auto& [t, output] : lines)
        expected_rows += std::to_string(t) + "|" + std::to_string(output) + "\n";
    test::StoreFile file(dir / "v.db");
    EXPECT_EQ(file.rows({"SELECT t, o FROM records ORDER BY id"}), expected_rows);
    EXPECT_EQ(file.rows({"SELECT CAST(k.k AS TEXT), r.o FROM response_keys k JOIN records r ON r.id = k.rec "
                         "ORDER BY r.o"}),
              expected_keys);
}

TEST_F(IngestPass, ReReadInChunksKeepsWhatEachCommittedChunkStored)
{
    constexpr int lines = 45000; // three chunks
    for (int t = 1; t <= lines; ++t)
        fake.content += std::to_string(t) + " 1\n";
    pass();
    // Two rows the store lost, one in the first chunk and one in the second.
    exec("DELETE FROM records WHERE t IN (5, 25005)");
    std::erase_if(app->records.edit(),
                  [](const model::UsageRecord& record) { return record.t == 5 || record.t == 25005; });
    state::reset_offsets_for_reread(*app);

    exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.t = 25005 BEGIN SELECT RAISE(ABORT, 'full'); END");
    const state::PassResult failed = pass();
    EXPECT_FALSE(failed.stored);
    ASSERT_EQ(failed.added.size(), 1u) << "the first chunk committed";
    EXPECT_EQ(failed.added[0].t, 5);
    EXPECT_EQ(app->records.size(), static_cast<std::size_t>(lines - 1));
    EXPECT_TRUE(app->reread_pending);
    EXPECT_EQ(app->offsets.at("f").off, 0) << "read positions commit with the last chunk";

    exec("DROP TRIGGER refuse");
    const state::PassResult rest = pass();
    ASSERT_EQ(rest.added.size(), 1u);
    EXPECT_EQ(rest.added[0].t, 25005);
    EXPECT_FALSE(app->reread_pending);
    EXPECT_EQ(app->records.size(), static_cast<std::size_t>(lines));
    EXPECT_EQ(state::load_records(*app->store), app->records.list());
}

TEST_F(IngestPass, PruneDropsOldRecordsFromMemoryOnly)
{
    fake.content = "100 1\n200 1\n300 1\n";
    pass();
    const auto before = app->change_counter.load();
    auto receiver = app->broadcast->subscribe();
    main::prune_records(*app, 200);
    ASSERT_EQ(app->records.size(), 2u);
    EXPECT_EQ(app->records.front().t, 200);
    EXPECT_EQ(app->change_counter.load(), before + 1);
    main::prune_records(*app, 0);
    EXPECT_EQ(app->change_counter.load(), before + 2) << "the counter moves even when nothing was removed";
    // The stream's clients drop what the list dropped, once.
    auto got = receiver->try_receive();
    ASSERT_EQ(got.status, state::BroadcastReceiver::Status::change);
    EXPECT_EQ(got.change->change.dropped_before, 200);
    EXPECT_EQ(receiver->try_receive().status, state::BroadcastReceiver::Status::empty);
    EXPECT_EQ(state::load_records(*app->store).size(), 3u);
    // A re-read meets the pruned rows in the store: they stay out of memory.
    state::reset_offsets_for_reread(*app);
    EXPECT_TRUE(pass().stored);
    EXPECT_EQ(app->records.size(), 2u);
}

// Two servers on one store (a store shared over a network folder, or one that got past the lock), each
// reading the same transcripts: whichever stores a line first, the other's list counts it, once, from the
// store's row, and so does its stream. A response the other stored with larger figures than this one read
// counts with those.
TEST_F(IngestPass, RowsAnotherProcessStoredJoinTheListOnce)
{
    auto other = std::make_shared<state::AppState>();
    other->store = state::open_store((dir / "v.db").string()).value();
    ASSERT_TRUE(other->store);
    FakeTranscript other_fake;
    auto other_pass = [&] {
        return run_ingest_pass(*other, other_fake.readers(), PassKind::loop, ingest::OpenCodeMode::Records,
                               other->write_ago);
    };
    fake.content = "10 1\n";
    pass();
    other_fake.content = "10 1\n20 2\n30 3\n30 3\n40 4 msg_1\n";
    other_pass();
    other_fake.content += "41 9 msg_1\n";
    other_pass();
    ASSERT_EQ(outputs_of(other->records), (std::vector<std::int64_t>{1, 2, 3, 9}));

    auto receiver = app->broadcast->subscribe();
    fake.content += "20 2\n30 3\n30 3\n40 4 msg_1\n";
    const state::PassResult met = pass();
    EXPECT_TRUE(met.stored);
    EXPECT_TRUE(met.added.empty());
    EXPECT_EQ(outputs_of(app->records), (std::vector<std::int64_t>{1, 2, 3, 9}))
        << "each row once, the response as the store counts it";
    EXPECT_EQ(app->records.list(), state::load_records(*app->store));
    auto sent = receiver->try_receive();
    ASSERT_EQ(sent.status, state::BroadcastReceiver::Status::change);
    std::vector<std::int64_t> sent_outputs = outputs_of(sent.change->change.added);
    std::sort(sent_outputs.begin(), sent_outputs.end());
    EXPECT_EQ(sent_outputs, (std::vector<std::int64_t>{2, 3, 9}));
    EXPECT_EQ(app->change_counter.load(), 2u);

    // Read again, they are listed now: nothing changes.
    model::FileState from_start = app->offsets.at("f");
    from_start.off = 0;
    app->offsets.insert_or_assign("f", from_start);
    pass();
    EXPECT_EQ(receiver->try_receive().status, state::BroadcastReceiver::Status::empty);
    EXPECT_EQ(app->records.size(), 4u);

    // A rescan finds usage that the other stored under a model it learned: the store's row counts it.
    other_fake.model = "learned";
    other_fake.content += "50 5\n";
    other_pass();
    state::reset_offsets_for_reread(*app);
    fake.content += "50 5\n";
    EXPECT_TRUE(pass().added.empty());
    EXPECT_EQ(outputs_of(app->records), (std::vector<std::int64_t>{1, 2, 3, 9, 5}));
    EXPECT_EQ(app->records.list().back().model, "learned");
    EXPECT_EQ(app->records.list(), state::load_records(*app->store));
}

// While this server's store connection refuses writes, another process stores the same lines: once this
// server's store takes the pass, the records it showed stay counted (the store refuses them as duplicates
// of rows it holds), and those that neither stored leave nothing behind.
TEST_F(IngestPass, ShownRecordsAnotherProcessStoredStayCounted)
{
    auto other = std::make_shared<state::AppState>();
    other->store = state::open_store((dir / "v.db").string()).value();
    FakeTranscript other_fake;
    fake.content = "10 1\n";
    pass();
    refuse_writes(true);
    fake.content += "20 2\n30 3\n";
    EXPECT_FALSE(pass().stored);
    EXPECT_EQ(outputs_of(app->records), (std::vector<std::int64_t>{1, 2, 3}));
    other_fake.content = "20 2\n30 3\n";
    run_ingest_pass(*other, other_fake.readers(), PassKind::loop, ingest::OpenCodeMode::Records, other->write_ago);

    refuse_writes(false);
    auto receiver = app->broadcast->subscribe();
    const state::PassResult stored = pass();
    EXPECT_TRUE(stored.stored);
    EXPECT_TRUE(stored.added.empty());
    EXPECT_EQ(outputs_of(app->records), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(app->records.list(), state::load_records(*app->store));
    EXPECT_EQ(receiver->try_receive().status, state::BroadcastReceiver::Status::empty) << "nothing to tell";
    EXPECT_TRUE(app->unstored.empty());
}

// A response that grows while the store refuses is counted once: its grown record takes the place of the
// stored one in the list (the stream says so), then of its own earlier shown record, and once the store
// takes the pass the list equals the store, with nothing sent twice.
TEST_F(IngestPass, AResponseGrowingWhileTheStoreRefusesIsCountedOnce)
{
    fake.content = "10 20 msg_1\n";
    pass();
    refuse_writes(true);
    auto receiver = app->broadcast->subscribe();
    struct Step {
        const char* line;
        std::vector<std::int64_t> listed;
        std::vector<std::int64_t> added;
        std::vector<std::int64_t> replaced;
    };
    for (const Step& step : {Step{"11 30 msg_1\n", {30}, {30}, {20}}, Step{"12 40 msg_1\n", {40}, {40}, {30}},
                             Step{"13 1 msg_2\n", {40, 1}, {1}, {}}, Step{"12 40 msg_1\n", {40, 1}, {}, {}}}) {
        SCOPED_TRACE(step.line);
        fake.content += step.line;
        EXPECT_FALSE(pass().stored);
        EXPECT_EQ(outputs_of(app->records), step.listed);
        auto sent = receiver->try_receive();
        if (step.added.empty()) {
            EXPECT_EQ(sent.status, state::BroadcastReceiver::Status::empty);
            continue;
        }
        ASSERT_EQ(sent.status, state::BroadcastReceiver::Status::change);
        EXPECT_EQ(outputs_of(sent.change->change.added), step.added);
        EXPECT_EQ(outputs_of(sent.change->change.replaced), step.replaced);
    }
    refuse_writes(false);
    const state::PassResult stored = pass();
    EXPECT_TRUE(stored.stored);
    EXPECT_EQ(outputs_of(stored.replaced), (std::vector<std::int64_t>{20}));
    EXPECT_EQ(app->records.list(), state::load_records(*app->store));
    EXPECT_EQ(outputs_of(app->records), (std::vector<std::int64_t>{40, 1}));
    EXPECT_EQ(receiver->try_receive().status, state::BroadcastReceiver::Status::empty)
        << "the stream holds the grown record already, without the stored one";
}

// A rescan while the store refuses: the list keeps what it holds and shows what the re-read found new,
// every pass, and once the store takes the re-read the list equals the store.
TEST_F(IngestPass, AReReadWhileTheStoreRefusesShowsWhatItRead)
{
    fake.content = "10 1\n20 2\n";
    pass();
    refuse_writes(true);
    fake.content += "30 3\n";
    EXPECT_FALSE(pass().stored);
    state::reset_offsets_for_reread(*app);
    fake.model = "learned"; // the re-read gives the held lines another model
    fake.content += "40 4\n";
    for (int refused = 0; refused < 3; ++refused) {
        EXPECT_FALSE(pass().stored);
        EXPECT_EQ(outputs_of(app->records), (std::vector<std::int64_t>{1, 2, 3, 4})) << refused;
    }
    refuse_writes(false);
    const state::PassResult stored = pass();
    EXPECT_TRUE(stored.stored);
    EXPECT_FALSE(app->reread_pending);
    EXPECT_EQ(outputs_of(stored.added), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(app->records.list(), state::load_records(*app->store));
    EXPECT_EQ(app->records.size(), 4u);
}

} // namespace
