// The transcript reader over pi homes laid out as pi lays them out: the exact records of its sessions, the
// copies that a fork's session file makes of its source's entries (counted once, whichever file is read first),
// and a session file that pi rewrote whole in its current format, which is read again from its start.
#include "ingest/transcript_reader.hpp"

#include "env_guard.hpp"
#include "pi_fixtures.hpp"
#include "reader_passes.hpp"
#include "record_print.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;
using model::AgentId;
using model::UsageRecord;
using test::EnvGuard;
using test::PiUsage;

const std::string sid = "0199a213-81c0-7800-8aa1-bc0a1e3d7f3c";
const std::string fork_sid = "0199a214-5b2e-7000-8000-00000000f0f1";
const std::string fork2_sid = "0199a215-07aa-7000-8000-00000000f0f2";
const std::string other_sid = "0199a216-1c3d-7000-8000-0000000c0ffe";
const std::string model_name = "claude-sonnet-4-5";
constexpr std::int64_t ten_o_clock = 1764583200000; // 2025-12-01T10:00:00Z

// The time `seconds` after ten o'clock, as pi writes it, and in ms.
std::string at(int seconds)
{
    return test::pi_time(seconds);
}

std::int64_t ms(int seconds)
{
    return ten_o_clock + seconds * 1000LL;
}

UsageRecord rec(int seconds, PiUsage usage, std::string session, std::string project)
{
    return {AgentId::pi,
            model_name,
            ms(seconds),
            usage.input + usage.cache_read + usage.cache_write,
            usage.output,
            usage.cache_read,
            std::move(session),
            std::move(project)};
}

std::vector<UsageRecord> sorted(std::vector<UsageRecord> records)
{
    std::sort(records.begin(), records.end(), [](const UsageRecord& a, const UsageRecord& b) {
        return std::make_tuple(a.t, a.input, a.session.str()) < std::make_tuple(b.t, b.input, b.session.str());
    });
    return records;
}

void append(const fs::path& file, const std::string& line)
{
    std::ofstream(file, std::ios::binary | std::ios::app) << line << "\n";
}

const PiUsage first_usage{100, 20, 800, 50};
const PiUsage second_usage{7, 3, 0, 0};
const PiUsage fork_usage{5, 5, 0, 0};
const PiUsage fork2_usage{9, 1, 0, 0};

class PiReading : public test::ReaderPasses {
protected:
    PiReading() : home_env_("HOME", home_.path().string()) {}

    // A session file, as pi names it: under the folder of its working directory, the start time and the id.
    fs::path session(const std::string& folder, const std::string& started, const std::string& id) const
    {
        return home_.path() / ".pi/agent/sessions" / folder / (started + "_" + id + ".jsonl");
    }

    std::string cwd(const std::string& name) const { return (home_.path() / name).string(); }

    // The source session: a question, a reply, an extension's message, another question and its reply.
    std::vector<std::string> source_entries(int version) const
    {
        return {test::pi_user("a1000001", "", at(1), "Add a test"),
                test::pi_reply("a1000002", "a1000001", at(2), model_name, first_usage),
                test::pi_extension_message("a1000003", "a1000002", at(3), version),
                test::pi_user("a1000004", "a1000003", at(4), "Now run it"),
                test::pi_reply("a1000005", "a1000004", at(5), model_name, second_usage)};
    }

    test::TempDir home_;
    EnvGuard home_env_;
    EnvGuard agent_dir_{"PI_CODING_AGENT_DIR", std::nullopt};
};

TEST_F(PiReading, FixtureHomesGiveTheirExactRecords)
{
    const fs::path source = session("--w-app--", "2025-12-01T10-00-00-000Z", sid);
    const std::string source_text =
        test::pi_lines({test::pi_header(sid, at(0), cwd("app"), 3)}) + test::pi_lines(source_entries(3));
    // /fork at the first reply: the path up to it, copied with its ids, times and usage, then the fork's own.
    const std::vector<std::string> fork_entries = {
        test::pi_user("a1000001", "", at(1), "Add a test"),
        test::pi_reply("a1000002", "a1000001", at(2), model_name, first_usage),
        test::pi_user("b2000001", "a1000002", at(60), "Try another way"),
        test::pi_reply("b2000002", "b2000001", at(61), model_name, fork_usage)};
    const fs::path fork = session("--w-app--", "2025-12-01T10-01-00-000Z", fork_sid);
    const std::string fork_text = test::pi_lines({test::pi_header(fork_sid, at(60), cwd("app"), 3, source.string())}) +
                                  test::pi_lines(fork_entries);
    const std::string app = "~/app";
    const std::string other = "~/other";

    struct File {
        fs::path path;
        std::string content;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::vector<UsageRecord> expected;
    };
    const Case cases[] = {
        {"a session of the current format: replies count, questions and extension messages do not",
         {{source, source_text}},
         {rec(2, first_usage, "bc0a1e3d7f3c", app), rec(5, second_usage, "bc0a1e3d7f3c", app)}},
        {"a session of the older format reads alike",
         {{source, test::pi_lines({test::pi_header(sid, at(0), cwd("app"), 2)}) + test::pi_lines(source_entries(2))}},
         {rec(2, first_usage, "bc0a1e3d7f3c", app), rec(5, second_usage, "bc0a1e3d7f3c", app)}},
        {"a fork beside its source: its copy of the first reply counts once, its own reply counts",
         {{source, source_text}, {fork, fork_text}},
         {rec(2, first_usage, "bc0a1e3d7f3c", app), rec(5, second_usage, "bc0a1e3d7f3c", app),
          rec(61, fork_usage, "00000000f0f1", app)}},
        {"a fork into another project, read before its source: the copies count once, under the fork",
         {{source, source_text},
          {session("--a-other--", "2025-12-01T10-01-00-000Z", fork_sid),
           test::pi_lines({test::pi_header(fork_sid, at(60), cwd("other"), 3, source.string())}) +
               test::pi_lines(source_entries(3)) +
               test::pi_lines({test::pi_reply("b2000002", "a1000005", at(61), model_name, fork_usage)})}},
         {rec(2, first_usage, "00000000f0f1", other), rec(5, second_usage, "00000000f0f1", other),
          rec(61, fork_usage, "00000000f0f1", other)}},
        {"a fork of a fork copies the copies: each reply once",
         {{source, source_text},
          {fork, fork_text},
          {session("--w-app--", "2025-12-01T10-02-00-000Z", fork2_sid),
           test::pi_lines({test::pi_header(fork2_sid, at(120), cwd("app"), 3, fork.string())}) +
               test::pi_lines(fork_entries) +
               test::pi_lines({test::pi_reply("c3000001", "b2000002", at(121), model_name, fork2_usage)})}},
         {rec(2, first_usage, "bc0a1e3d7f3c", app), rec(5, second_usage, "bc0a1e3d7f3c", app),
          rec(61, fork_usage, "00000000f0f1", app), rec(121, fork2_usage, "00000000f0f2", app)}},
        {"another session's entry of the same short id is another reply",
         {{source, source_text},
          {session("--w-app--", "2025-12-01T10-03-00-000Z", other_sid),
           test::pi_lines({test::pi_header(other_sid, at(180), cwd("app"), 3),
                           test::pi_reply("a1000002", "", at(181), model_name, first_usage)})}},
         {rec(2, first_usage, "bc0a1e3d7f3c", app), rec(5, second_usage, "bc0a1e3d7f3c", app),
          rec(181, first_usage, "0000000c0ffe", app)}},
    };
    for (const Case& c : cases) {
        fs::remove_all(home_.path() / ".pi");
        for (const File& file : c.files)
            test::write_file(file.path, file.content);
        offsets_.clear();
        meta_.clear();
        EXPECT_EQ(sorted(pass().records), c.expected) << c.what;
    }
}

// A fork met in a later pass gives its copies again, each under the key of its source's reply: the store keeps
// one record per key.
TEST_F(PiReading, ACopyCarriesTheKeyOfTheReplyItCopies)
{
    const fs::path source = session("--w-app--", "2025-12-01T10-00-00-000Z", sid);
    test::write_file(source, test::pi_lines({test::pi_header(sid, at(0), cwd("app"), 3)}) +
                                 test::pi_lines(source_entries(3)));
    const ScanOutput first = pass();
    ASSERT_EQ(first.responses.size(), 2u);
    test::write_file(session("--w-app--", "2025-12-01T10-01-00-000Z", fork_sid),
                     test::pi_lines({test::pi_header(fork_sid, at(60), cwd("app"), 3, source.string()),
                                     test::pi_user("a1000001", "", at(1), "Add a test"),
                                     test::pi_reply("a1000002", "a1000001", at(2), model_name, first_usage)}));
    const ScanOutput second = pass();
    ASSERT_EQ(second.responses.size(), 1u);
    std::string a;
    std::string b;
    EXPECT_EQ(first.responses.key(0, a), second.responses.key(0, b));
}

// pi converts a session of its older format when it resumes it: the whole file is written again in place, each
// extension message five bytes shorter, and the new entries follow. The bytes before the read position have
// changed, so the file is read again from its start (its records stored under the re-read rule); a file that
// only grew is read on.
TEST_F(PiReading, ASessionRewrittenUnderItsPositionIsReadAgainFromItsStart)
{
    const fs::path file = session("--w-app--", "2025-12-01T10-00-00-000Z", sid);
    // An extension that notes its to-do list on every step: 40 messages before the first reply.
    auto entries = [&](int version) {
        std::vector<std::string> lines{test::pi_header(sid, at(0), cwd("app"), version),
                                       test::pi_user("a1000001", "", at(1), "Add a test")};
        std::string parent = "a1000001";
        for (int k = 0; k < 40; ++k) {
            const std::string id = "e" + std::to_string(1000000 + k);
            lines.push_back(test::pi_extension_message(id, parent, at(1), version));
            parent = id;
        }
        lines.push_back(test::pi_reply("a1000002", parent, at(2), model_name, first_usage));
        return lines;
    };
    const std::string older = test::pi_lines(entries(2));
    test::write_file(file, older);
    EXPECT_EQ(pass().records, (std::vector<UsageRecord>{rec(2, first_usage, "bc0a1e3d7f3c", "~/app")}));
    ASSERT_TRUE(offsets_.at(file.string()).end_hash.has_value());

    // Resumed: rewritten 200 bytes shorter, then a question and a reply that begins before the old position.
    const std::string current = test::pi_lines(entries(3));
    ASSERT_EQ(current.size() + 200, older.size());
    const std::string question = test::pi_user("a1000004", "a1000002", at(4), "Go on");
    ASSERT_LT(question.size() + 1, 200u);
    {
        std::ofstream rewrite(file, std::ios::binary | std::ios::trunc); // in place, as pi writes it
        rewrite << current << question << "\n"
                << test::pi_reply("a1000005", "a1000004", at(5), model_name, second_usage) << "\n";
    }
    const ScanOutput rewritten = pass();
    EXPECT_EQ(rewritten.records, (std::vector<UsageRecord>{rec(2, first_usage, "bc0a1e3d7f3c", "~/app"),
                                                           rec(5, second_usage, "bc0a1e3d7f3c", "~/app")}));
    EXPECT_EQ(rewritten.reread, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(offsets_.at(file.string()).off, static_cast<std::int64_t>(fs::file_size(file)));

    // A position with no hash (stored by an older server) is read on from where it stands, as before, and
    // takes one; from then on even a change that keeps every length is told.
    // The edit: the last reply's stop reason, in its line's last bytes.
    auto edit_last_reply = [&] {
        std::string text = test::read_file(file);
        const std::size_t found = text.rfind(R"("stop")");
        ASSERT_NE(found, std::string::npos);
        text.replace(found, 6, R"("STOP")");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    model::FileState without_end_hash = offsets_.at(file.string());
    without_end_hash.end_hash.reset();
    offsets_.insert_or_assign(file.string(), without_end_hash);
    edit_last_reply();
    append(file, test::pi_reply("a1000007", "a1000005", at(7), model_name, fork_usage));
    const ScanOutput without_hash = pass();
    EXPECT_EQ(without_hash.records, (std::vector<UsageRecord>{rec(7, fork_usage, "bc0a1e3d7f3c", "~/app")}));
    EXPECT_TRUE(without_hash.reread.empty());
    ASSERT_TRUE(offsets_.at(file.string()).end_hash.has_value());

    edit_last_reply();
    append(file, test::pi_reply("a1000009", "a1000007", at(9), model_name, fork2_usage));
    const ScanOutput edited = pass();
    EXPECT_EQ(edited.records.size(), 4u);
    EXPECT_EQ(edited.reread, (std::vector<std::size_t>{0, 1, 2, 3}));

    // Grown, and nothing else: read on.
    append(file, test::pi_reply("a1000011", "a1000009", at(11), model_name, second_usage));
    const ScanOutput grown = pass();
    EXPECT_EQ(grown.records, (std::vector<UsageRecord>{rec(11, second_usage, "bc0a1e3d7f3c", "~/app")}));
    EXPECT_TRUE(grown.reread.empty());
}

} // namespace
} // namespace veloxa::ingest
