#include "ingest/transcript_watch.hpp"

#include "env_guard.hpp"
#include "ingest/transcript_reader.hpp"
#include "kimi_fixtures.hpp"
#include "model/glob.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;

std::string claude_line(int output, const std::string& message_id = "")
{
    std::string line = R"({"type":"assistant","timestamp":"2026-03-01T12:00:00Z","cwd":"/w","message":{)";
    if (!message_id.empty())
        line += R"("id":")" + message_id + R"(",)";
    return line + R"("model":"claude-x","usage":{"input_tokens":10,"output_tokens":)" + std::to_string(output) +
           "}},\"requestId\":\"r\"}";
}

std::string qwen_line(const std::string& id, int input)
{
    return R"({"type":"gemini","id":")" + id + R"(","timestamp":"2026-03-01T12:00:00Z","tokens":{"input":)" +
           std::to_string(input) + R"(,"output":1}})";
}

void append_file(const fs::path& file, const std::string& content)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::app) << content;
}

// The maps one reader carries from pass to pass.
struct ReaderMaps {
    model::OffsetMap offsets;
    model::CarriedMetaMap meta;
    model::SeenIds seen;
    model::ProjectRoots roots;
    std::atomic<std::uint64_t> write_ago{999000};
    std::uint64_t offsets_version = 0;

    ScanOutput pass(TranscriptWatch* watch)
    {
        ScanOutput out = scan_jsonl_sources({offsets, meta, seen, roots}, write_ago, watch, offsets_version);
        apply_offsets(offsets, out);
        return out;
    }

    // A reader that never ran.
    void forget()
    {
        offsets.clear();
        meta.clear();
        seen.clear();
        roots.clear();
        ++offsets_version;
    }

    // What a rescan does: every file is read again from its start.
    void rescan()
    {
        offsets.update_each([](std::string_view, model::FileState& entry) { entry.off = 0; });
        seen.clear();
        ++offsets_version;
    }
};

class TranscriptWatchTest : public ::testing::Test {
protected:
    TranscriptWatchTest()
        : home_env_("HOME", home_.path().string()), codex_env_("CODEX_HOME", std::nullopt),
          claude_env_("CLAUDE_CONFIG_DIR", std::nullopt)
    {
    }

    fs::path claude(const std::string& relative) const { return home_ / (".claude/projects/" + relative); }

    // Runs one pass with the watch and one without over the same disk; both must see the same.
    ScanOutput both_passes(TranscriptWatch& watch, const std::string& step)
    {
        const auto started = std::chrono::steady_clock::now();
        ScanOutput watched = watched_.pass(&watch);
        ScanOutput plain = plain_.pass(nullptr);
        // Each pass takes its "since the newest write" at its own time: on a loaded machine the two
        // readings lie further apart than the second of slack.
        const auto apart =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(watched.records, plain.records) << step;
        EXPECT_EQ(watched.offsets, plain.offsets) << step;
        EXPECT_EQ(watched.unstored, plain.unstored) << step;
        EXPECT_EQ(watched.responses, plain.responses) << step;
        EXPECT_EQ(watched.file_timed, plain.file_timed) << step;
        EXPECT_EQ(watched_.offsets, plain_.offsets) << step;
        EXPECT_EQ(watched_.seen.by_file, plain_.seen.by_file) << step;
        EXPECT_NEAR(static_cast<double>(watched_.write_ago.load()), static_cast<double>(plain_.write_ago.load()),
                    1000.0 + static_cast<double>(apart.count()))
            << step;
        return watched;
    }

    // Every change a transcript folder sees, one per step, each followed by both passes, and by both passes
    // again with nothing changed (so that the next change meets a watch whose last pass found everything read).
    void run_steps(TranscriptWatch& watch)
    {
        const fs::path a = claude("p/a.jsonl");
        const fs::path qwen = home_ / ".qwen/tmp/h/chats/session-1.jsonl";
        const std::vector<std::pair<std::string, std::function<void()>>> steps = {
            {"first file", [&] { append_file(a, claude_line(1, "m1") + "\n" + claude_line(2) + "\n"); }},
            {"appended line", [&] { append_file(a, claude_line(3) + "\n"); }},
            {"nothing changed", [] {}},
            {"grown response", [&] { append_file(a, claude_line(4, "m1") + "\n"); }},
            {"new project folder", [&] { append_file(claude("q/b.jsonl"), claude_line(5) + "\n"); }},
            {"subagent file two levels down",
             [&] { append_file(claude("p/s1/subagents/x.jsonl"), claude_line(6) + "\n"); }},
            {"unfinished line", [&] { append_file(a, claude_line(7)); }},
            {"line finished", [&] { append_file(a, "\n"); }},
            {"file truncated", [&] { test::write_file(a, claude_line(8) + "\n"); }},
            {"file renamed", [&] { fs::rename(claude("q/b.jsonl"), claude("q/c.jsonl")); }},
            {"folder removed", [&] { fs::remove_all(claude("p/s1")); }},
            {"replaced by an atomic save",
             [&] {
                 test::write_file(claude("p/a.tmp"), claude_line(8) + "\n" + claude_line(9) + "\n" + claude_line(10) + "\n");
                 fs::rename(claude("p/a.tmp"), a);
             }},
            {"touched", [&] { fs::last_write_time(a, fs::file_time_type::clock::now()); }},
            {"missing folder appears", [&] { append_file(qwen, qwen_line("x", 1) + "\n" + qwen_line("x", 2) + "\n"); }},
            {"repeated line id", [&] { append_file(qwen, qwen_line("x", 3) + "\n" + qwen_line("y", 4) + "\n"); }},
            {"folder of the pattern removed", [&] { fs::remove_all(home_ / ".claude/projects"); }},
            {"and created again", [&] { append_file(claude("p/a.jsonl"), claude_line(11) + "\n"); }},
            {"folder above the pattern's renamed", [&] { fs::rename(home_ / ".claude", home_ / ".claude-old"); }},
            {"and a new one made", [&] { append_file(claude("p/a.jsonl"), claude_line(12) + "\n"); }},
            {"rescan",
             [&] {
                 watched_.rescan();
                 plain_.rescan();
             }},
            {"appended after the rescan", [&] { append_file(qwen, qwen_line("z", 5) + "\n"); }},
        };
        for (const auto& [name, change] : steps) {
            change();
            both_passes(watch, name);
            EXPECT_TRUE(both_passes(watch, name + ", then nothing").records.empty()) << name;
        }
        EXPECT_EQ(watched_.offsets.at(a.string()).off, static_cast<std::int64_t>(fs::file_size(a)));
    }

    // The folders that the assistants open by name below the folders they list (a session's subagents, a
    // project's chats and their archive), made, renamed, removed and made again, and replaced by a link, in
    // an order in which a missed change loses records. Each step as in `run_steps`.
    void run_named_folder_steps(TranscriptWatch& watch)
    {
        const fs::path kimi = home_ / ".kimi/sessions/w";
        const fs::path code = home_ / ".kimi-code/sessions/w";
        const fs::path qwen = home_ / ".qwen/projects/p";
        const fs::path elsewhere = home_ / "elsewhere";
        int request = 0;
        auto kimi_request = [&] {
            ++request;
            return test::kimi_status("1772366" + std::to_string(400 + request) + ".5",
                                     test::KimiUsage{request, 2, 0, 0}, "m" + std::to_string(request)) + "\n";
        };
        auto kimi_file = [&](const fs::path& file) { append_file(file, test::kimi_wire_metadata() + "\n" + kimi_request()); };
        auto qwen_request = [&] {
            ++request;
            return qwen_line("q" + std::to_string(request), request) + "\n";
        };
        const std::vector<std::pair<std::string, std::function<void()>>> steps = {
            {"sessions without subagents",
             [&] {
                 kimi_file(kimi / "s1/wire.jsonl");
                 append_file(code / "c1/state.json", "{}");
                 append_file(qwen / "chats/c1.jsonl", qwen_request());
                 fs::create_directories(home_ / ".qwen/tmp/h");
             }},
            {"subagents folder made after the start", [&] { kimi_file(kimi / "s1/subagents/a1/wire.jsonl"); }},
            {"a subagent's file grows", [&] { append_file(kimi / "s1/subagents/a1/wire.jsonl", kimi_request()); }},
            {"subagents folder renamed away", [&] { fs::rename(kimi / "s1/subagents", elsewhere); }},
            {"and renamed in, grown meanwhile",
             [&] {
                 append_file(elsewhere / "a1/wire.jsonl", kimi_request());
                 fs::rename(elsewhere, kimi / "s1/subagents");
             }},
            {"subagents folder removed", [&] { fs::remove_all(kimi / "s1/subagents"); }},
            {"and made again", [&] { kimi_file(kimi / "s1/subagents/a2/wire.jsonl"); }},
            {"a subagent folder made before its file",
             [&] { fs::create_directories(kimi / "s1/subagents/a3"); }},
            {"and its file made", [&] { kimi_file(kimi / "s1/subagents/a3/wire.jsonl"); }},
            {"a new session with its subagent", [&] {
                 kimi_file(kimi / "s2/wire.jsonl");
                 kimi_file(kimi / "s2/subagents/a1/wire.jsonl");
             }},
            {"agents folder of a session whose own folder holds no transcript",
             [&] {
                 ++request;
                 append_file(code / "c1/agents/main/wire.jsonl",
                             test::kimi_code_usage(1772366400000 + request, "kimi-code/k", request, 3, 0, 0) + "\n");
             }},
            {"chats archive made, a session moved into it",
             [&] {
                 fs::create_directories(qwen / "chats/archive");
                 fs::rename(qwen / "chats/c1.jsonl", qwen / "chats/archive/c1.jsonl");
             }},
            {"the archived session grows", [&] { append_file(qwen / "chats/archive/c1.jsonl", qwen_request()); }},
            {"archive removed and made again with a session",
             [&] {
                 fs::remove_all(qwen / "chats/archive");
                 append_file(qwen / "chats/archive/c2.jsonl", qwen_request());
             }},
            {"a project's subagents folder made", [&] { append_file(qwen / "subagents/x/agent-1.jsonl", qwen_request()); }},
            {"an older chats folder made", [&] { append_file(home_ / ".qwen/tmp/h/chats/session-1.jsonl", qwen_request()); }},
            {"subagents folder replaced by a link",
             [&] {
                 fs::remove_all(kimi / "s2/subagents");
                 kimi_file(elsewhere / "a1/wire.jsonl");
                 fs::create_directory_symlink(elsewhere, kimi / "s2/subagents");
             }},
            {"the link's target replaced",
             [&] {
                 fs::rename(elsewhere, home_ / "elsewhere-old");
                 kimi_file(elsewhere / "a9/wire.jsonl");
             }},
        };
        for (const auto& [name, change] : steps) {
            change();
            both_passes(watch, name);
            EXPECT_TRUE(both_passes(watch, name + ", then nothing").records.empty()) << name;
        }
    }

    test::TempDir home_;
    test::EnvGuard home_env_;
    test::EnvGuard codex_env_;
    test::EnvGuard claude_env_;
    ReaderMaps watched_;
    ReaderMaps plain_;
};

TEST_F(TranscriptWatchTest, watched_passes_see_what_unwatched_passes_see)
{
    TranscriptWatch watch;
    ASSERT_TRUE(watch.notifying());
    run_steps(watch);
}

// Hundreds of files, whose listings and status calls are spread over threads: the same statuses as one call
// at a time, for files, a link, a folder and a path gone since its listing; and the same passes as without a
// watch while files change.
TEST_F(TranscriptWatchTest, listings_and_statuses_taken_in_parallel_are_those_taken_one_at_a_time)
{
    for (int k = 0; k < 400; ++k)
        append_file(claude("p" + std::to_string(k % 3) + "/s" + std::to_string(k) + ".jsonl"), claude_line(k + 1) + "\n");
    for (int k = 0; k < 100; ++k)
        append_file(claude("p0/s" + std::to_string(k) + "/subagents/a.jsonl"), claude_line(k + 1, "a" + std::to_string(k)) + "\n");
    fs::create_symlink(claude("p1/s1.jsonl"), claude("p2/link.jsonl"));
    fs::create_directories(claude("p2/folder.jsonl"));
    std::vector<std::string> paths = model::glob_paths((home_ / ".claude/projects/*/*.jsonl").string());
    paths.push_back(claude("p1/gone.jsonl").string());
    ASSERT_EQ(paths.size(), 403U);

    TranscriptWatch one_at_a_time;
    TranscriptWatch in_parallel;
    const std::vector<std::optional<FileFacts>> together = in_parallel.statuses(model::PathList(paths));
    const std::vector<std::optional<FileFacts>> plain = file_facts(paths);
    for (std::size_t k = 0; k < paths.size(); ++k) {
        EXPECT_EQ(together[k], one_at_a_time.status(paths[k])) << paths[k];
        EXPECT_EQ(plain[k], file_facts(paths[k])) << paths[k];
    }
    EXPECT_FALSE(together.back());

    // Folders listed side by side: each pattern's paths, and where its match looked, as matched alone.
    const std::string projects = (home_ / ".claude/projects").string();
    const std::vector<std::string> patterns = {projects + "/*/*.jsonl", projects + "/*/*/*/*.jsonl",
                                               projects + "/p0/*/subagents/*.jsonl", projects + "/none/*/*.jsonl",
                                               projects + "/*/*.jsonl"};
    std::vector<model::GlobTrace> traces;
    const std::vector<model::PathList> listed = glob_in_parallel(patterns, traces);
    ASSERT_EQ(listed.size(), patterns.size());
    ASSERT_EQ(traces.size(), patterns.size());
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        model::GlobTrace alone;
        EXPECT_EQ(listed[k], model::glob_paths(patterns[k], alone)) << patterns[k];
        EXPECT_EQ(traces[k].listed, alone.listed) << patterns[k];
        EXPECT_EQ(traces[k].missing, alone.missing) << patterns[k];
    }
    EXPECT_EQ(listed[0].size(), 402U);

    TranscriptWatch watch;
    both_passes(watch, "first pass");
    append_file(claude("p0/s3.jsonl"), claude_line(1000) + "\n");
    append_file(claude("p0/s5/subagents/a.jsonl"), claude_line(1001) + "\n");
    append_file(claude("p3/new.jsonl"), claude_line(1002) + "\n");
    EXPECT_EQ(both_passes(watch, "files changed").records.size(), 3U);
    EXPECT_TRUE(both_passes(watch, "nothing changed").records.empty());
}

// A folder opened by name is seen to appear, move and vanish through its holder's watch; and, the watch limit
// reached anywhere along the way, through the status call kept for it.
TEST_F(TranscriptWatchTest, folders_opened_by_name_are_seen_made_moved_and_removed)
{
    std::size_t watched = 0;
    {
        TranscriptWatch watch;
        ASSERT_TRUE(watch.notifying());
        run_named_folder_steps(watch);
        ASSERT_GT(plain_.offsets.size(), 10U);
        EXPECT_EQ(plain_.offsets.at((home_ / ".kimi/sessions/w/s1/subagents/a3/wire.jsonl").string()).off,
                  static_cast<std::int64_t>(fs::file_size(home_ / ".kimi/sessions/w/s1/subagents/a3/wire.jsonl")));
        watched = watch.watched_folders();
    }
    // The limit met at every few folders, before the listings' folders or between them and their holders'.
    for (std::size_t limit = 0; limit < watched; limit += 3) {
        for (const fs::directory_entry& entry : fs::directory_iterator(home_.path()))
            fs::remove_all(entry.path());
        watched_.forget();
        plain_.forget();
        TranscriptWatch::Limits limits;
        limits.max_folders = limit;
        TranscriptWatch watch(limits);
        SCOPED_TRACE("at most " + std::to_string(limit) + " folders watched");
        run_named_folder_steps(watch);
    }
}

// A file of lines not written for an hour lets go of its line ids, as a restarted server holds none; when it
// grows again, a copy of one of its earlier lines still counts once, and its new line once.
TEST_F(TranscriptWatchTest, file_that_no_longer_grows_lets_go_of_its_line_ids)
{
    const fs::path session = home_ / ".qwen/tmp/h/chats/session-1.jsonl";
    const std::string key = session.string();
    append_file(session, qwen_line("x", 1) + "\n" + qwen_line("y", 2) + "\n" + qwen_line("x", 3) + "\n");
    TranscriptWatch watch;
    EXPECT_EQ(both_passes(watch, "first pass").records.size(), 2U);
    ASSERT_TRUE(watched_.seen.by_file.contains(key));

    fs::last_write_time(session, fs::file_time_type::clock::now() - std::chrono::minutes(59));
    both_passes(watch, "written 59 minutes ago");
    EXPECT_TRUE(watched_.seen.by_file.contains(key));
    fs::last_write_time(session, fs::file_time_type::clock::now() - std::chrono::minutes(61));
    both_passes(watch, "written 61 minutes ago");
    EXPECT_FALSE(watched_.seen.by_file.contains(key));
    EXPECT_FALSE(plain_.seen.by_file.contains(key));

    append_file(session, qwen_line("y", 4) + "\n" + qwen_line("z", 5) + "\n");
    const ScanOutput grown = both_passes(watch, "grown again");
    ASSERT_EQ(grown.records.size(), 1U);
    EXPECT_EQ(grown.records[0].input, 5);
    EXPECT_EQ(watched_.seen.by_file.at(key).size(), 3U);
}

// The line ids of a file no longer listed are let go: a session moved into the archive, then grown by a copy
// of one of its earlier lines and a new line, counts the new line once; a removed session holds nothing.
TEST_F(TranscriptWatchTest, files_no_longer_listed_let_go_of_their_line_ids)
{
    const fs::path chats = home_ / ".qwen/projects/p/chats";
    append_file(chats / "c1.jsonl", qwen_line("x", 1) + "\n" + qwen_line("y", 2) + "\n");
    append_file(chats / "c2.jsonl", qwen_line("z", 3) + "\n");
    TranscriptWatch watch;
    EXPECT_EQ(both_passes(watch, "first pass").records.size(), 3U);
    ASSERT_EQ(watched_.seen.by_file.size(), 2U);

    fs::create_directories(chats / "archive");
    fs::rename(chats / "c1.jsonl", chats / "archive/c1.jsonl");
    fs::remove(chats / "c2.jsonl");
    EXPECT_TRUE(both_passes(watch, "moved and removed").records.empty());
    EXPECT_TRUE(watched_.seen.by_file.empty());

    append_file(chats / "archive/c1.jsonl", qwen_line("x", 4) + "\n" + qwen_line("w", 5) + "\n");
    const ScanOutput grown = both_passes(watch, "the archived session grown");
    ASSERT_EQ(grown.records.size(), 1U);
    EXPECT_EQ(grown.records[0].input, 5);
}

// With no folder watchable (the system's watch limit reached), every pass lists and takes statuses afresh.
TEST_F(TranscriptWatchTest, without_watches_every_pass_looks_afresh)
{
    TranscriptWatch::Limits limits;
    limits.max_folders = 0;
    TranscriptWatch watch(limits);
    run_steps(watch);
}

// A pass after one that found everything read, with nothing notified since, does not go through the files:
// only a new version of the offset map makes it look at the map again.
TEST_F(TranscriptWatchTest, unchanged_home_is_not_gone_through_again)
{
    const fs::path a = claude("p/a.jsonl");
    append_file(a, claude_line(1) + "\n" + claude_line(2) + "\n");
    TranscriptWatch watch;
    ASSERT_EQ(watched_.pass(&watch).records.size(), 2u);
    ASSERT_TRUE(watched_.pass(&watch).records.empty());

    // The map changed behind the watch's back, its version not: the pass is skipped.
    watched_.offsets.update_each([](std::string_view, model::FileState& entry) { entry.off = 0; });
    watched_.seen.clear();
    // A write less than a millisecond old has the age 0, so only a value the pass cannot give tells.
    constexpr std::uint64_t unset = std::numeric_limits<std::uint64_t>::max();
    watched_.write_ago = unset;
    EXPECT_TRUE(watched_.pass(&watch).records.empty());
    EXPECT_NE(watched_.write_ago.load(), unset) << "the write age is still kept";

    ++watched_.offsets_version;
    EXPECT_EQ(watched_.pass(&watch).records.size(), 2u);
    EXPECT_TRUE(watched_.pass(&watch).records.empty());
    append_file(a, claude_line(3) + "\n");
    EXPECT_EQ(watched_.pass(&watch).records.size(), 1u);
}

// A file that two patterns list, one of them listed again and later no longer asked for: the file's status
// is still told by its folder's watch after each, and a write to it is still seen.
TEST_F(TranscriptWatchTest, file_of_two_patterns_is_still_followed_when_one_is_listed_again_or_goes)
{
    const fs::path a = claude("p/a.jsonl");
    append_file(a, claude_line(1) + "\n");
    const std::string wide = (home_ / ".claude/projects/*/*.jsonl").string();
    const std::string narrow = (home_ / ".claude/projects/p/*.jsonl").string();
    TranscriptWatch watch;
    ASSERT_TRUE(watch.notifying());
    // One pass asking for `patterns`; the size each of them finds for `a`.
    auto pass = [&](const TranscriptWatch::PassPatterns& patterns) {
        watch.begin_pass();
        std::vector<std::int64_t> sizes;
        for (const auto& [agent, pattern] : patterns) {
            const model::PathList& paths = watch.paths(pattern);
            const std::vector<std::optional<FileFacts>> facts = watch.statuses(paths);
            for (std::size_t k = 0; k < paths.size(); ++k)
                if (paths[k] == a.string() && facts[k])
                    sizes.push_back(facts[k]->size);
        }
        watch.end_pass(true, patterns, 0, 0);
        return sizes;
    };
    const TranscriptWatch::PassPatterns both = {{model::AgentId::claude_code, wide}, {model::AgentId::claude_code, narrow}};
    const TranscriptWatch::PassPatterns wide_only = {{model::AgentId::claude_code, wide}};
    auto size_now = [&] { return static_cast<std::int64_t>(fs::file_size(a)); };

    pass(both);
    ASSERT_EQ(pass(both), std::vector<std::int64_t>(2, size_now()));
    append_file(claude("p/b.jsonl"), claude_line(2) + "\n"); // both list again
    append_file(a, claude_line(3) + "\n");
    EXPECT_EQ(pass(both), std::vector<std::int64_t>(2, size_now()));
    pass(both);
    EXPECT_EQ(pass(wide_only), std::vector<std::int64_t>{size_now()});
    append_file(a, claude_line(4) + "\n");
    EXPECT_EQ(pass(wide_only), std::vector<std::int64_t>{size_now()});
}

// Events lost to a full queue: the watch trusts nothing it saw before, so the appended line is found.
TEST_F(TranscriptWatchTest, queue_overflow_still_finds_new_lines)
{
    const fs::path a = claude("p/a.jsonl");
    append_file(a, claude_line(1) + "\n");
    TranscriptWatch watch;
    ASSERT_EQ(watched_.pass(&watch).records.size(), 1u);
    ASSERT_TRUE(watched_.pass(&watch).records.empty());

    std::size_t queue_limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    for (std::size_t k = 0; k <= queue_limit; ++k) {
        int fd = ::open((claude("p/n" + std::to_string(k) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    append_file(a, claude_line(2) + "\n");
    ScanOutput out = watched_.pass(&watch);
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].output, 2);
}

} // namespace
} // namespace veloxa::ingest
