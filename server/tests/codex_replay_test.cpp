// Forked and spawned Codex rollouts begin with a replay of their parents' token counts. Small homes of
// rollouts, each with the exact records a pass must give: every model call once, whatever the order of the
// files, the shape of the replay or the passes, restarts and rescans between parent and child.
#include "ingest/transcript_reader.hpp"

#include "env_guard.hpp"
#include "ingest/codex_replays.hpp"
#include "reader_passes.hpp"
#include "record_print.hpp"
#include "state/app_state.hpp"
#include "state/store/reader_state_codec.hpp"
#include "state/pass/rescan.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using veloxa::model::AgentId;

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;
using model::UsageRecord;

constexpr std::int64_t ten_am_ms = 1772359200000; // 2026-03-01T10:00:00Z
constexpr std::int64_t minute_ms = 60000;

// Thread ids: the session key of a rollout is the last twelve digits of its id.
const std::string grandparent_id = "0a0a0a0a-0000-4000-8000-000000000001";
const std::string parent_id = "0a0a0a0a-0000-4000-8000-000000000002";
const std::string child_id = "0a0a0a0a-0000-4000-8000-000000000003";
const std::string sibling_id = "0a0a0a0a-0000-4000-8000-000000000004";
const std::string third_sibling_id = "0a0a0a0a-0000-4000-8000-000000000005";
const std::string early_child_id = "0a0a0a0a-0000-4000-8000-000000000000"; // its file sorts before the parent's

std::string session_of(const std::string& thread) { return thread.substr(thread.size() - 12); }

// One token count: the running total and the last turn, both as they appear in a rollout.
struct TokenCount {
    std::int64_t t;
    int total;
    int last;
};

std::string token_count_line(const TokenCount& event)
{
    return R"({"timestamp":")" + test::iso_ms(event.t) + R"(","type":"event_msg","payload":{"type":"token_count","info":)"
           R"({"total_token_usage":{"input_tokens":)" + std::to_string(event.total) +
           R"(,"cached_input_tokens":0,"output_tokens":)" + std::to_string(event.total / 10) +
           R"(},"last_token_usage":{"input_tokens":)" + std::to_string(event.last) +
           R"(,"cached_input_tokens":0,"output_tokens":)" + std::to_string(event.last / 10) +
           R"(},"model_context_window":272000},"rate_limits":null}})";
}

std::string turn_context_line(std::int64_t t, const std::string& model)
{
    return R"({"timestamp":")" + test::iso_ms(t) + R"(","type":"turn_context","payload":{"cwd":"/w","model":")" + model +
           R"("}})";
}

enum class Kind { root, fork, spawn, fork_and_spawn };

// The session header of `thread`, naming `parent` as Codex does for each kind of child.
std::string header_line(const std::string& thread, const std::string& cwd, Kind kind, const std::string& parent)
{
    std::string payload = R"({"id":")" + thread + R"(","cwd":")" + cwd + R"(","model_provider":"openai")";
    if (kind == Kind::fork || kind == Kind::fork_and_spawn)
        payload += R"(,"forked_from_id":")" + parent + "\"";
    if (kind == Kind::spawn || kind == Kind::fork_and_spawn)
        payload += R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":")" + parent + R"(","depth":1}}})";
    else
        payload += R"(,"source":"cli")";
    return R"({"timestamp":")" + test::iso_ms(ten_am_ms) + R"(","type":"session_meta","payload":)" + payload + "}}";
}

// One rollout as Codex writes it: the header, then the lines of the replay, then its own turns.
struct Rollout {
    std::string thread;
    std::string cwd;
    std::string model;
    std::vector<std::string> lines;                 // every line, the header first
    std::vector<std::string> replayable;            // the lines a child copies: all but the header
    std::vector<TokenCount> events;                 // its token counts, replayed ones included

    fs::path path(const fs::path& home) const
    {
        return home / (".codex/sessions/2026/03/01/rollout-2026-03-01T10-00-00-" + thread + ".jsonl");
    }
    std::string text(std::size_t first = 0) const
    {
        std::string out;
        for (std::size_t k = first; k < lines.size(); ++k)
            out += lines[k] + "\n";
        return out;
    }
};

Rollout root(const std::string& thread, const std::string& cwd, const std::string& model)
{
    Rollout r{thread, cwd, model, {header_line(thread, cwd, Kind::root, "")}, {}, {}};
    r.lines.push_back(turn_context_line(ten_am_ms, model));
    r.replayable.push_back(r.lines.back());
    return r;
}

// A child of `parent`; `embed_header` copies the parent's header as Codex may do.
Rollout child(const std::string& thread, const std::string& cwd, const std::string& model, Kind kind,
              const Rollout& parent, bool embed_header = false)
{
    Rollout r{thread, cwd, model, {header_line(thread, cwd, kind, parent.thread)}, {}, {}};
    if (embed_header)
        r.lines.push_back(parent.lines.front());
    return r;
}

// Own turns: each adds `last` to the running total and appears in the rollout as a token count.
void turns(Rollout& r, std::int64_t t, std::vector<int> lasts)
{
    r.lines.push_back(turn_context_line(t, r.model));
    r.replayable.push_back(r.lines.back());
    int total = r.events.empty() ? 0 : r.events.back().total;
    for (int last : lasts) {
        t += minute_ms;
        total += last;
        r.events.push_back({t, total, last});
        r.lines.push_back(token_count_line(r.events.back()));
        r.replayable.push_back(r.lines.back());
    }
}

enum class Stamps { original, restamped };

// The child copies the parent's lines up to and including its `count`-th token count (all when none),
// keeping their times or restamped to milliseconds after `created`.
void replay(Rollout& r, const Rollout& parent, Stamps stamps, std::int64_t created,
            std::optional<std::size_t> count = std::nullopt)
{
    std::size_t seen = 0;
    std::int64_t step = 0;
    for (const std::string& line : parent.replayable) {
        if (count && seen == *count)
            break;
        std::string copy = line;
        if (line.find("\"token_count\"") != std::string::npos) {
            TokenCount event = parent.events[seen++];
            if (stamps == Stamps::restamped)
                event.t = created + ++step;
            r.events.push_back(event);
            copy = token_count_line(event);
        } else if (stamps == Stamps::restamped) {
            copy.replace(copy.find(test::iso_ms(ten_am_ms).substr(0, 10)), 24, test::iso_ms(created + ++step));
        }
        r.lines.push_back(copy);
        r.replayable.push_back(copy);
    }
}

UsageRecord record(const Rollout& r, std::int64_t t, int last, const std::string& model = "")
{
    return {model::AgentId::codex, model.empty() ? r.model : model, t, last, last / 10, 0, session_of(r.thread), r.cwd};
}

// The records of `r`'s own turns: its events after the first `inherited`.
std::vector<UsageRecord> own(const Rollout& r, std::size_t inherited)
{
    std::vector<UsageRecord> out;
    for (std::size_t k = inherited; k < r.events.size(); ++k)
        out.push_back(record(r, r.events[k].t, r.events[k].last));
    return out;
}

// The records of a copy that is the only trace of its parent's turns: the first `count` carry the model that
// the copied turn contexts name.
std::vector<UsageRecord> copied(std::vector<UsageRecord> records, std::size_t count, const std::string& model)
{
    for (std::size_t k = 0; k < count; ++k)
        records[k].model = model;
    return records;
}

// What a rescan does to the reader's maps.
void rescan_maps(model::OffsetMap& offsets, model::CarriedMetaMap& meta, model::SeenIds& seen)
{
    state::AppState app;
    app.offsets = std::move(offsets);
    app.carried_meta = std::move(meta);
    app.seen_ids = std::move(seen);
    state::reset_offsets_for_reread_locked(app);
    offsets = std::move(app.offsets);
    meta = std::move(app.carried_meta);
    seen = std::move(app.seen_ids);
}

std::vector<UsageRecord> concat(std::vector<std::vector<UsageRecord>> parts)
{
    std::vector<UsageRecord> out;
    for (auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

class CodexReplayTest : public test::ReaderPasses {
protected:
    CodexReplayTest()
        : ReaderPasses(999000), home_env_("HOME", home_.path().string()), codex_env_("CODEX_HOME", std::nullopt)
    {
    }

    void rescan() { rescan_maps(offsets_, meta_, seen_); }

    void write(const Rollout& r) { test::write_file(r.path(home_.path()), r.text()); }

    // What a new process holds: the offsets and the Codex metadata as the store gave them back, nothing else.
    void restart()
    {
        std::optional<model::CarriedMetaMap> stored = state::read_carried_meta(state::write_carried_meta(meta_));
        ASSERT_TRUE(stored);
        meta_ = std::move(*stored);
        seen_ = {};
    }

    test::TempDir home_;
    test::EnvGuard home_env_;
    test::EnvGuard codex_env_;
};

const std::int64_t forked_at = ten_am_ms + 3600000;

// The parent: two turns on gpt-5 in /w/p.
Rollout parent_rollout()
{
    Rollout p = root(parent_id, "/w/p", "gpt-5");
    turns(p, ten_am_ms, {100, 150});
    return p;
}

// The children of the parent that several cases share: a fork that keeps the parent's times, a spawned
// sibling that embeds the parent's header and is restamped, and a third, forked and spawned, restamped later.
// Their own turns differ: two first own turns equal in every figure would be one call to a rule by content.
Rollout forked_child(const Rollout& p)
{
    Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::fork, p);
    replay(c, p, Stamps::original, forked_at);
    turns(c, forked_at, {40});
    return c;
}

Rollout spawned_sibling(const Rollout& p)
{
    Rollout s = child(sibling_id, "/w/s", "gpt-5", Kind::spawn, p, true);
    replay(s, p, Stamps::restamped, forked_at + 5000);
    turns(s, forked_at + 5000, {50, 70});
    return s;
}

Rollout third_sibling(const Rollout& p)
{
    Rollout t = child(third_sibling_id, "/w/t", "gpt-5-mini", Kind::fork_and_spawn, p);
    replay(t, p, Stamps::restamped, forked_at + 9000);
    turns(t, forked_at + 9000, {30});
    return t;
}

// Three generations: the grandchild holds the grandparent's turns, then the parent's own, then its own.
struct Generations {
    Rollout grandparent;
    Rollout parent;
    Rollout grandchild;
};

Generations fork_of_a_fork()
{
    Rollout g = root(grandparent_id, "/w/g", "gpt-5");
    turns(g, ten_am_ms - 7200000, {500, 600});
    Rollout f = child(parent_id, "/w/p", "gpt-5", Kind::fork, g, true);
    replay(f, g, Stamps::original, ten_am_ms);
    turns(f, ten_am_ms, {100});
    Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::fork, f, true);
    replay(c, f, Stamps::restamped, forked_at);
    turns(c, forked_at, {40});
    return {g, f, c};
}

struct Home {
    std::string name;
    std::vector<Rollout> files;
    std::vector<UsageRecord> expected; // in file order
};

std::vector<Home> homes()
{
    std::vector<Home> out;
    const Rollout p = parent_rollout();

    {
        const Rollout c = forked_child(p);
        out.push_back({"fork by forked_from_id, original times", {p, c}, concat({own(p, 0), own(c, 2)})});
    }
    {
        Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::spawn, p, true);
        replay(c, p, Stamps::restamped, forked_at);
        turns(c, forked_at, {40, 60});
        out.push_back({"spawn by thread_spawn only, embedded header, restamped", {p, c},
                       concat({own(p, 0), own(c, 2)})});
    }
    {
        Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::fork_and_spawn, p, true);
        replay(c, p, Stamps::original, forked_at);
        turns(c, forked_at, {40});
        out.push_back({"fork and spawn, embedded header", {p, c}, concat({own(p, 0), own(c, 2)})});
    }
    {
        // The parent went on after the fork: the child holds the first turn only.
        Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::fork, p);
        replay(c, p, Stamps::restamped, forked_at, 1);
        turns(c, forked_at, {40});
        out.push_back({"partial replay", {p, c}, concat({own(p, 0), own(c, 1)})});
    }
    {
        const Rollout c = forked_child(p);
        const Rollout s = spawned_sibling(p);
        out.push_back({"two siblings", {p, c, s}, concat({own(p, 0), own(c, 2), own(s, 2)})});
    }
    {
        const auto [g, f, c] = fork_of_a_fork();
        out.push_back({"fork of a fork", {g, f, c}, concat({own(g, 0), own(f, 2), own(c, 3)})});
        // Without the parent's rollout the grandchild's copy of the parent's own turn is its only trace;
        // the grandparent's turns, named by the embedded header, still count once.
        std::vector<UsageRecord> parent_gone = own(c, 2);
        parent_gone[0].model = "gpt-5";
        out.push_back({"fork of a fork, its parent missing", {g, c}, concat({own(g, 0), parent_gone})});
    }
    {
        // Its copy is the only trace of the parent's usage: counted once, with the child's keys.
        const Rollout c = forked_child(p);
        out.push_back({"parent missing", {c}, copied(own(c, 0), 2, "gpt-5")});
    }
    {
        // Siblings of a missing parent: the first one read counts the shared history, as its only trace.
        const Rollout c = forked_child(p);
        const Rollout s = spawned_sibling(p);
        const Rollout t = third_sibling(p);
        out.push_back({"two siblings, parent missing", {c, s}, concat({copied(own(c, 0), 2, "gpt-5"), own(s, 2)})});
        out.push_back({"three siblings, parent missing", {c, s, t},
                       concat({copied(own(c, 0), 2, "gpt-5"), own(s, 2), own(t, 2)})});
    }
    {
        // Siblings forked at different points: each turn of the parent counts with the first that holds it.
        Rollout shorter = child(early_child_id, "/w/e", "gpt-5-mini", Kind::fork, p);
        replay(shorter, p, Stamps::restamped, forked_at, 1);
        turns(shorter, forked_at, {30});
        Rollout longer = child(child_id, "/w/c", "gpt-5-mini", Kind::fork, p);
        replay(longer, p, Stamps::original, forked_at);
        turns(longer, forked_at, {40});
        out.push_back({"siblings of a missing parent, the shorter replay read first", {shorter, longer},
                       concat({copied(own(shorter, 0), 1, "gpt-5"), copied(own(longer, 1), 1, "gpt-5")})});
        Rollout early_longer = child(early_child_id, "/w/e", "gpt-5-mini", Kind::fork, p);
        replay(early_longer, p, Stamps::restamped, forked_at);
        turns(early_longer, forked_at, {30});
        Rollout late_shorter = child(child_id, "/w/c", "gpt-5-mini", Kind::fork, p);
        replay(late_shorter, p, Stamps::original, forked_at, 1);
        turns(late_shorter, forked_at, {40});
        out.push_back({"siblings of a missing parent, the longer replay read first", {early_longer, late_shorter},
                       concat({copied(own(early_longer, 0), 2, "gpt-5"), own(late_shorter, 1)})});
    }
    {
        // One distinct running total, once and sent again: one record, on a first read as on a rescan.
        Rollout single = root(parent_id, "/w/p", "gpt-5");
        turns(single, ten_am_ms, {100});
        single.lines.push_back(token_count_line({ten_am_ms + 2 * minute_ms, 100, 100}));
        out.push_back({"one running total", {single}, own(single, 0)});
    }
    {
        // Restamped at the creation time, and the first own turn within that same second.
        Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::fork, p);
        replay(c, p, Stamps::restamped, forked_at);
        c.lines.push_back(turn_context_line(forked_at, c.model));
        c.events.push_back({forked_at + 500, c.events.back().total + 40, 40});
        c.lines.push_back(token_count_line(c.events.back()));
        out.push_back({"first own turn in the creation second", {p, c}, concat({own(p, 0), own(c, 2)})});
    }
    {
        Rollout c = child(early_child_id, "/w/c", "gpt-5-mini", Kind::spawn, p);
        replay(c, p, Stamps::original, forked_at);
        turns(c, forked_at, {40});
        out.push_back({"child read before its parent", {c, p}, concat({own(c, 2), own(p, 0)})});
    }
    {
        // A rollout that names itself is no replay of anything; nor is a child's own repeated total new.
        Rollout self = child(child_id, "/w/c", "gpt-5", Kind::fork, root(child_id, "/w/c", "gpt-5"));
        turns(self, ten_am_ms, {100, 120});
        Rollout s = child(sibling_id, "/w/s", "gpt-5-mini", Kind::fork, p);
        replay(s, p, Stamps::original, forked_at);
        turns(s, forked_at, {40});
        s.lines.push_back(token_count_line({forked_at + 5 * minute_ms, s.events.back().total, 40}));
        out.push_back({"names itself; repeated total", {p, self, s}, concat({own(p, 0), own(self, 0), own(s, 2)})});
    }
    return out;
}

TEST_F(CodexReplayTest, every_model_call_counts_once)
{
    for (const Home& home : homes()) {
        SCOPED_TRACE(home.name);
        test::TempDir dir;
        test::EnvGuard env("HOME", dir.path().string());
        for (const Rollout& r : home.files)
            test::write_file(r.path(dir.path()), r.text());
        model::OffsetMap offsets;
        model::CarriedMetaMap meta;
        model::SeenIds seen;
        model::ProjectRoots roots;
        ScanOutput first = scan_jsonl_sources({offsets, meta, seen, roots}, write_ago_);
        EXPECT_EQ(first.records, home.expected);
        apply_offsets(offsets, first);
        // A rescan reads every file from its start again and finds the same records.
        rescan_maps(offsets, meta, seen);
        EXPECT_EQ(scan_jsonl_sources({offsets, meta, seen, roots}, write_ago_).records, home.expected);
    }
}

TEST_F(CodexReplayTest, rollouts_without_parents_are_read_as_before)
{
    Rollout a = root(parent_id, "/w/p", "gpt-5");
    turns(a, ten_am_ms, {100, 150});
    a.lines.push_back(token_count_line(a.events.back())); // the same total again
    Rollout b = root(child_id, "/w/c", "gpt-5");
    turns(b, ten_am_ms, {100, 150}); // the same figures in another session: its own calls
    write(a);
    write(b);
    EXPECT_EQ(pass().records, concat({own(a, 0), own(b, 0)}));
    EXPECT_TRUE(meta_.at("1|" + a.path(home_.path()).filename().string()).parents.empty());
}

TEST_F(CodexReplayTest, child_after_a_restart_skips_what_the_parent_counted_before)
{
    const Rollout p = parent_rollout();
    write(p);
    EXPECT_EQ(pass().records, own(p, 0));
    restart();

    Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::fork, p, true);
    replay(c, p, Stamps::restamped, forked_at);
    turns(c, forked_at, {40});
    write(c);
    EXPECT_EQ(pass().records, own(c, 2));
}

TEST_F(CodexReplayTest, replay_split_across_passes_and_a_restart)
{
    const Rollout p = parent_rollout();
    write(p);
    Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::spawn, p);
    replay(c, p, Stamps::original, forked_at);
    turns(c, forked_at, {40});
    // The first pass meets the header and the first replayed turn; the process then restarts.
    const std::size_t first_part = 3;
    std::string text = c.text();
    std::size_t cut = 0;
    for (std::size_t k = 0; k < first_part; ++k)
        cut = text.find('\n', cut) + 1;
    test::write_file(c.path(home_.path()), text.substr(0, cut));
    EXPECT_EQ(pass().records, own(p, 0));
    restart();

    std::ofstream(c.path(home_.path()), std::ios::app) << text.substr(cut);
    EXPECT_EQ(pass().records, own(c, 2));
    // Live: a later own turn counts.
    turns(c, forked_at + 3600000, {70});
    std::ofstream(c.path(home_.path()), std::ios::app) << c.text(c.lines.size() - 2);
    EXPECT_EQ(pass().records, own(c, 3));
}

TEST_F(CodexReplayTest, siblings_of_a_missing_parent_met_across_restarts)
{
    const Rollout p = parent_rollout();
    const Rollout c = forked_child(p);
    const Rollout s = spawned_sibling(p);
    // Written last, though its file sorts first: forked from the same history, later.
    Rollout e = child(early_child_id, "/w/e", "gpt-5-mini", Kind::fork, p);
    replay(e, p, Stamps::restamped, forked_at + 9000);
    turns(e, forked_at + 9000, {30});

    write(c);
    EXPECT_EQ(pass().records, copied(own(c, 0), 2, "gpt-5"));
    restart();
    write(s);
    EXPECT_EQ(pass().records, own(s, 2));
    restart();
    write(e);
    EXPECT_EQ(pass().records, own(e, 2));
    restart();
    rescan();
    EXPECT_EQ(pass().records, concat({own(e, 2), copied(own(c, 0), 2, "gpt-5"), own(s, 2)}));
}

// The parent's rollout appears (restored, synced late) after a child counted its copy of the parent's turns:
// the parent's later turns count, the copied ones do not, in the same run as after a restart, and a rescan
// and a later sibling find the same.
TEST_F(CodexReplayTest, parent_appearing_after_its_child_counts_only_what_the_child_did_not)
{
    for (const bool restarts : {false, true}) {
        SCOPED_TRACE(restarts ? "after a restart" : "in the same run");
        test::TempDir dir;
        test::EnvGuard env("HOME", dir.path().string());
        offsets_ = {};
        meta_ = {};
        seen_ = {};
        Rollout p = parent_rollout();
        Rollout c = child(child_id, "/w/c", "gpt-5-mini", Kind::fork, p, true);
        replay(c, p, Stamps::restamped, forked_at);
        turns(c, forked_at, {40});
        turns(p, forked_at + 600000, {200}); // the parent went on after the fork

        test::write_file(c.path(dir.path()), c.text());
        EXPECT_EQ(pass().records, copied(own(c, 0), 2, "gpt-5"));
        if (restarts)
            restart();
        test::write_file(p.path(dir.path()), p.text());
        EXPECT_EQ(pass().records, own(p, 2));

        Rollout s = child(sibling_id, "/w/s", "gpt-5", Kind::spawn, p);
        replay(s, p, Stamps::original, forked_at);
        turns(s, forked_at + 900000, {70});
        test::write_file(s.path(dir.path()), s.text());
        EXPECT_EQ(pass().records, own(s, 3));

        if (restarts)
            restart();
        rescan();
        EXPECT_EQ(pass().records, concat({own(p, 2), copied(own(c, 0), 2, "gpt-5"), own(s, 3)}));
    }
}

// A parent's rollout counted, then deleted: the store still holds its turns, so its children's copies of them
// count no more on a rescan (after a restart), nor in a sibling that appears afterwards.
TEST_F(CodexReplayTest, parent_deleted_after_it_was_counted_is_not_counted_again_by_its_children)
{
    struct Case {
        std::string name;
        std::vector<Rollout> files;
        std::vector<std::string> deleted; // threads whose rollouts go after the first pass
        std::vector<UsageRecord> rescanned;
        std::optional<Rollout> late; // a child written after the deletion
        std::vector<UsageRecord> late_records;
    };
    std::vector<Case> cases;
    const Rollout p = parent_rollout();
    {
        const Rollout c = forked_child(p);
        cases.push_back({"fork, original times", {p, c}, {parent_id}, own(c, 2), {}, {}});
    }
    {
        const Rollout c = forked_child(p);
        const Rollout s = spawned_sibling(p);
        const Rollout t = third_sibling(p);
        cases.push_back({"two siblings, then a third", {p, c, s}, {parent_id}, concat({own(c, 2), own(s, 2)}), t,
                         own(t, 2)});
    }
    {
        const auto [g, f, c] = fork_of_a_fork();
        cases.push_back({"fork of a fork, its parent deleted", {g, f, c}, {parent_id}, concat({own(g, 0), own(c, 3)}),
                         {}, {}});
        cases.push_back({"fork of a fork, parent and grandparent deleted", {g, f, c}, {grandparent_id, parent_id},
                         own(c, 3), {}, {}});
    }
    for (const Case& home : cases) {
        SCOPED_TRACE(home.name);
        test::TempDir dir;
        test::EnvGuard env("HOME", dir.path().string());
        offsets_ = {};
        meta_ = {};
        seen_ = {};
        for (const Rollout& r : home.files)
            test::write_file(r.path(dir.path()), r.text());
        pass();
        for (const Rollout& r : home.files)
            if (std::find(home.deleted.begin(), home.deleted.end(), r.thread) != home.deleted.end())
                fs::remove(r.path(dir.path()));
        restart();
        rescan();
        EXPECT_EQ(pass().records, home.rescanned);
        if (home.late) {
            test::write_file(home.late->path(dir.path()), home.late->text());
            EXPECT_EQ(pass().records, home.late_records);
        }
    }
}

// A rollout replaced under its path is read again from its start as on a first read: its one running total
// counts (the store skips what it holds of a re-read file).
TEST_F(CodexReplayTest, replaced_rollout_is_read_again_as_a_first_read)
{
    Rollout single = root(parent_id, "/w/p", "gpt-5");
    turns(single, ten_am_ms, {100});
    write(single);
    EXPECT_EQ(pass().records, own(single, 0));

    const fs::path path = single.path(home_.path());
    const fs::path replacement = path.string() + ".new";
    test::write_file(replacement, single.text());
    fs::rename(replacement, path);
    ScanOutput again = pass();
    EXPECT_EQ(again.records, own(single, 0));
    EXPECT_EQ(again.reread, std::vector<std::size_t>{0});
}

// Codex archives a rollout by moving it, its name unchanged, into one flat folder, and restores it by moving
// it back: one rollout whichever folder holds it, and its parent found in either.
fs::path archived(const fs::path& home, const Rollout& r)
{
    return home / ".codex/archived_sessions" / r.path(home).filename();
}

TEST_F(CodexReplayTest, archived_rollout_counts_once_wherever_it_moves)
{
    Rollout p = parent_rollout();
    write(p);
    EXPECT_EQ(pass().records, own(p, 0));
    fs::create_directories(archived(home_.path(), p).parent_path());
    fs::rename(p.path(home_.path()), archived(home_.path(), p));
    EXPECT_TRUE(pass().records.empty());
    // A turn while it is archived counts, once; restored and touched, nothing again, also after a restart.
    const std::size_t before = p.events.size();
    turns(p, ten_am_ms + 30 * minute_ms, {70});
    std::ofstream(archived(home_.path(), p), std::ios::app) << p.text(p.lines.size() - 2);
    const std::vector<UsageRecord> all = own(p, 0);
    const std::vector<UsageRecord> later(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(pass().records, later);
    restart();
    fs::rename(archived(home_.path(), p), p.path(home_.path()));
    fs::last_write_time(p.path(home_.path()), fs::file_time_type::clock::now());
    EXPECT_TRUE(pass().records.empty());
    restart();
    fs::rename(p.path(home_.path()), archived(home_.path(), p));
    EXPECT_TRUE(pass().records.empty());
    rescan();
    EXPECT_EQ(pass().records, own(p, 0));
}

TEST_F(CodexReplayTest, rollout_in_both_folders_at_once_is_read_once)
{
    Rollout r = root(sibling_id, "/w/s", "gpt-5");
    turns(r, ten_am_ms, {100, 150});
    write(r);
    test::write_file(archived(home_.path(), r), r.text());
    EXPECT_EQ(pass().records, own(r, 0));
    turns(r, ten_am_ms + 10 * minute_ms, {30});
    std::ofstream(archived(home_.path(), r), std::ios::app) << r.text(r.lines.size() - 2);
    EXPECT_EQ(pass().records, std::vector<UsageRecord>{own(r, 0).back()});
    rescan();
    EXPECT_EQ(pass().records, own(r, 0));
}

TEST_F(CodexReplayTest, first_read_of_an_archived_parent_and_its_child)
{
    const Rollout p = parent_rollout();
    const Rollout c = forked_child(p);
    test::write_file(archived(home_.path(), p), p.text());
    write(c);
    EXPECT_EQ(pass().records, concat({own(c, 2), own(p, 0)}));
    rescan();
    EXPECT_EQ(pass().records, concat({own(c, 2), own(p, 0)}));
}

// The hashes that the metadata keeps across restarts are the same in every build: 64-bit FNV-1a.
TEST_F(CodexReplayTest, token_count_hashes_are_stable)
{
    EXPECT_EQ(token_count_hash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(token_count_hash("a"), 0xaf63dc4c8601ec8cULL);
}

// More new bytes than one thread reads alone: the children are parsed apart from their parent.
TEST_F(CodexReplayTest, large_first_pass_read_on_threads)
{
    Rollout p = parent_rollout();
    std::string filler = R"({"timestamp":")" + test::iso_ms(ten_am_ms) +
                         R"(","type":"response_item","payload":{"type":"function_call_output","output":")" +
                         std::string(100000, 'x') + "\"}}";
    for (int k = 0; k < 50; ++k) {
        p.lines.push_back(filler);
        p.replayable.push_back(filler);
    }
    const Rollout c = forked_child(p);
    // Its file sorts before the parent's, whose read on a thread began before this child was taken in.
    Rollout s = child(early_child_id, "/w/s", "gpt-5-mini", Kind::spawn, p);
    replay(s, p, Stamps::restamped, forked_at);
    turns(s, forked_at, {50});
    write(p);
    write(c);
    write(s);
    EXPECT_EQ(pass().records, concat({own(s, 2), own(p, 0), own(c, 2)}));

    // What the children replayed is still known once the parent's rollout is gone.
    fs::remove(p.path(home_.path()));
    restart();
    rescan();
    EXPECT_EQ(pass().records, concat({own(s, 2), own(c, 2)}));
}

} // namespace
} // namespace veloxa::ingest
