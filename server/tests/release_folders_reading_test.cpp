// The transcript reader over homes laid out as the releases of the last year lay them out: WorkBuddy 5.5's
// folder and the subagents' files of both WorkBuddy folders, pi's folder moved by its variable, Qoder's
// sessions one folder deeper and its responses over several lines, Claude Code's XDG folder, iFlow's working
// directory on its user lines only, Qwen's runtime folder moved by its settings. Each case gives its exact
// records.
#include "ingest/transcript_reader.hpp"

#include "env_guard.hpp"
#include "qwen_iflow_fixtures.hpp"
#include "reader_passes.hpp"
#include "record_print.hpp"
#include "release_folders_fixtures.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;
using model::AgentId;
using model::UsageRecord;
using test::EnvGuard;
using test::LineUsage;

// The times written in the lines. Records read from them carry t1 to t3, the same moments in
// milliseconds since the epoch.
const std::string at1 = "2025-11-20T08:15:30.123Z";
const std::string at2 = "2025-11-20T08:16:00.000Z";
const std::string at3 = "2025-11-20T08:17:00.000Z";
constexpr std::int64_t t1 = 1763626530123;
constexpr std::int64_t t2 = 1763626560000;
constexpr std::int64_t t3 = 1763626620000;

const std::string claude_sid = "7d2c1b0a-3e4f-4a5b-8c6d-9e0f1a2b3c4d";   // key 9e0f1a2b3c4d
const std::string workbuddy_sid = "5b8e2f10-aaaa-4bbb-8ccc-0123456789ab"; // key 0123456789ab
// Qoder records take this id's first group, a1b2c3d4, as their session, unlike the other
// assistants, whose key is the id's last group.
const std::string qoder_sid = "a1b2c3d4-0000-4000-8000-00000000c0de";
const std::string pi_file = "2026-01-05T10-00-00-000Z_0199b4c2-7e10-7a00-8b11-c2d3e4f5a6b7.jsonl"; // key c2d3e4f5a6b7
const std::string iflow_sid = "session-3f0c9a1e-1b2c-4d5e-8f90-0a1b2c3d4e5f";                       // key 0a1b2c3d4e5f
const std::string qwen_sid = "6c3a5a55-0d5e-4d0e-9a52-3f7a1c2b9e01";                                // key 3f7a1c2b9e01

// Builds a UsageRecord in member order: agent, model, time, input, output, cache, session,
// project.
UsageRecord rec(AgentId a, std::string m, std::int64_t t, std::int64_t i, std::int64_t o, std::int64_t c,
                std::string s, std::string p)
{
    return {a, std::move(m), t, i, o, c, std::move(s), std::move(p)};
}

// Sorting by agent, time, input, output and session makes a comparison independent of the order in
// which files were scanned. std::sort is not stable, so records equal on all five keys keep no
// fixed order.
std::vector<UsageRecord> sorted(std::vector<UsageRecord> records)
{
    std::sort(records.begin(), records.end(), [](const UsageRecord& a, const UsageRecord& b) {
        return std::tie(a.agent, a.t, a.input, a.output, a.session) < std::tie(b.agent, b.t, b.input, b.output, b.session);
    });
    return records;
}

struct File {
    // Written under the temporary home exactly as given, folders created as needed.
    std::string path; // below the home folder
    std::string content;
};

struct Variable {
    // Set only while one case is read.
    const char* name;
    std::string value;
};

struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<Variable> variables;
    std::vector<UsageRecord> expected;
};

// A temporary home with none of the assistants' variables set, read afresh for each case.
class ReleaseFoldersReading : public test::ReaderPasses {
protected:
    // home_ is declared before home_env_, so the folder exists when its path is taken here.
    ReleaseFoldersReading() : home_env_("HOME", home_.path().string()) {}

    // Working directories built from this path come back in records with the home folder as ~, as
    // in ~/shop.
    std::string h() const { return home_.path().string(); }

    // The records of one first pass over the files of `c`, with its variables set.
    std::vector<UsageRecord> read(const Case& c, const ReadSplit& split = {})
    {
        // Emptying the home first keeps an earlier case's files out of this one.
        for (const fs::directory_entry& entry : fs::directory_iterator(home_.path()))
            fs::remove_all(entry.path());
        for (const File& file : c.files)
            test::write_file(home_ / file.path, file.content);
        // The guards live until read returns, so a case's variables apply to its own pass only.
        std::vector<std::unique_ptr<EnvGuard>> set;
        for (const Variable& variable : c.variables)
            set.push_back(std::make_unique<EnvGuard>(variable.name, variable.value));
        // Emptying offsets_, meta_, seen_ and roots_ makes each call a first pass rather than a
        // continuation of the previous case.
        offsets_.clear();
        meta_.clear();
        seen_.clear();
        roots_.clear();
        ScanOutput out = scan_jsonl_sources({offsets_, meta_, seen_, roots_}, write_ago_, nullptr, 0, split);
        return sorted(std::move(out.records));
    }

    void check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
            EXPECT_EQ(read(c), c.expected) << c.what;
    }

    test::TempDir home_;
    EnvGuard home_env_;
    // Each assistant's variable is given std::nullopt, so only a case's own variables move any
    // folder.
    EnvGuard claude_{"CLAUDE_CONFIG_DIR", std::nullopt};
    EnvGuard pi_{"PI_CODING_AGENT_DIR", std::nullopt};
    EnvGuard qwen_runtime_{"QWEN_RUNTIME_DIR", std::nullopt};
    EnvGuard qwen_home_{"QWEN_HOME", std::nullopt};
    EnvGuard iflow_home_{"IFLOW_HOME", std::nullopt};
};

TEST_F(ReleaseFoldersReading, WorkBuddyReadsBothFoldersAndTheSubagentsOfEach)
{
    // The project folder's name ends in shop, and that is the project of lines without a cwd;
    // lines with a cwd get ~/shop.
    const std::string project = "projects/home-alice-WorkBuddy-shop/";
    const std::string main = workbuddy_sid + ".jsonl";
    const std::string subagent = workbuddy_sid + "/subagents/agent-a7f3e21.jsonl";
    const std::string cwd = h() + "/shop";
    // The first case reads the 5.5 folder while ~/.workbuddy holds only other files. The second
    // reads one subagent file in each folder and keys both to the parent session 0123456789ab. The
    // third shows that a file under subagents not named agent-, and an agent- file outside
    // subagents, give no records.
    check({
        {"5.5: the projects under ~/.workbuddy-ai, ~/.workbuddy holding a device id and logs",
         {{".workbuddy/device_id", "d-1\n"},
          {".workbuddy/logs/main.log", "started\n"},
          {".workbuddy-ai/" + project + main, test::workbuddy_line(at1, cwd, "glm-4.6", 1200, 300, 800) + "\n"}},
         {},
         {rec(AgentId::workbuddy, "glm-4.6", t1, 1200, 300, 800, "0123456789ab", "~/shop")}},
        {"a session's subagents, in either folder, with and without a working directory",
         {{".workbuddy/" + project + main, test::workbuddy_line(at1, "", "glm-4.6", 10, 1, 0) + "\n"},
          {".workbuddy/" + project + subagent, test::workbuddy_line(at2, "", "glm-4.6", 20, 2, 0) + "\n"},
          {".workbuddy-ai/" + project + subagent, test::workbuddy_line(at3, cwd, "kimi-k2", 30, 3, 5) + "\n"}},
         {},
         {rec(AgentId::workbuddy, "glm-4.6", t1, 10, 1, 0, "0123456789ab", "shop"),
          rec(AgentId::workbuddy, "glm-4.6", t2, 20, 2, 0, "0123456789ab", "shop"),
          rec(AgentId::workbuddy, "kimi-k2", t3, 30, 3, 5, "0123456789ab", "~/shop")}},
        {"files that are no subagent's are not read",
         {{".workbuddy-ai/" + project + workbuddy_sid + "/subagents/notes.jsonl",
           test::workbuddy_line(at1, "", "glm-4.6", 10, 1, 0) + "\n"},
          {".workbuddy-ai/" + project + workbuddy_sid + "/tool-results/agent-1.jsonl",
           test::workbuddy_line(at1, "", "glm-4.6", 10, 1, 0) + "\n"}},
         {},
         {}},
    });
}

TEST_F(ReleaseFoldersReading, PiFollowsItsAgentFolderVariable)
{
    const std::string session = test::pi_header("0199b4c2-7e10-7a00-8b11-c2d3e4f5a6b7", at1, h() + "/app") + "\n" +
                                test::pi_message("m1", at2, 10, 5, 100) + "\n";
    const std::string moved = "pi-agent/sessions/--home-app--/" + pi_file;
    const std::string usual = ".pi/agent/sessions/--home-app--/" + pi_file;
    // Input 110 is the message's input 10 plus its cacheRead 100, which is also the cache; the
    // session key comes from the file name.
    const UsageRecord record = rec(AgentId::pi, "claude-sonnet-4-5", t2, 110, 5, 100, "c2d3e4f5a6b7", "~/app");
    // With the variable naming pi-agent, m9 in ~/.pi/agent yields nothing. A leading ~ expands to
    // the home folder, and an empty value reads ~/.pi/agent.
    check({
        {"PI_CODING_AGENT_DIR names the folder, ~/.pi/agent is not read",
         {{moved, session}, {usual, test::pi_message("m9", at3, 1, 1, 0) + "\n"}},
         {{"PI_CODING_AGENT_DIR", h() + "/pi-agent"}},
         {record}},
        {"a leading ~ is the home folder, as pi takes it", {{moved, session}}, {{"PI_CODING_AGENT_DIR", "~/pi-agent"}},
         {record}},
        {"empty is unset", {{usual, session}}, {{"PI_CODING_AGENT_DIR", ""}}, {record}},
    });
}

TEST_F(ReleaseFoldersReading, QoderReadsTranscriptFoldersAndCountsAResponseOnce)
{
    const std::string cwd = h() + "/app";
    auto response = [&](const std::string& id, const std::string& time, int output, const std::string& block) {
        return test::response_line(qoder_sid, cwd, time, id, "req-" + id, "auto",
                                   LineUsage{.input = 12, .cache_read = 3000, .cache_write = 40, .output = output}, block) +
               "\n";
    };
    // One response over three content-block lines, its final output on the last, then a second response.
    const std::string session = response("msg_a", at1, 1, "thinking") + response("msg_a", at1, 1, "text") +
                                response("msg_a", at1, 96, "tool_use") + response("msg_b", at2, 7, "text");
    // Input 3052 is 12 + 3000 cache read + 40 cache write. msg_a's three lines make one record,
    // with the output 96 of its last. The project is the folder's name, not the cwd.
    const std::vector<UsageRecord> two = {rec(AgentId::qoder, "auto", t1, 3052, 96, 3000, "a1b2c3d4", "-home-alice-app"),
                                          rec(AgentId::qoder, "auto", t2, 3052, 7, 3000, "a1b2c3d4", "-home-alice-app")};
    // The same records whether or not the session sits under transcript/.
    check({
        {"a session under projects/<project>/transcript/",
         {{".qoder/projects/-home-alice-app/transcript/" + qoder_sid + ".jsonl", session}},
         {},
         two},
        {"a session directly under projects/<project>/",
         {{".qoder/projects/-home-alice-app/" + qoder_sid + ".jsonl", session}},
         {},
         two},
    });
}

TEST_F(ReleaseFoldersReading, ClaudeCodeReadsItsXdgFolderUnlessItsVariableIsSet)
{
    const std::string cwd = h() + "/app";
    const std::string line = test::response_line(claude_sid, cwd, at1, "msg_01x", "req_011x", "claude-sonnet-4-20250514",
                                                 LineUsage{.input = 4, .cache_read = 9000, .cache_write = 120, .output = 51});
    const std::string other = test::response_line(claude_sid, cwd, at2, "msg_02x", "req_012x", "claude-sonnet-4-20250514",
                                                  LineUsage{.input = 6, .output = 9});
    const std::string xdg = ".config/claude/projects/-home-alice-app/" + claude_sid + ".jsonl";
    const std::string usual = ".claude/projects/-home-alice-app/" + claude_sid + ".jsonl";
    // Input 9124 is 4 + 9000 cache read + 120 cache write.
    const UsageRecord first = rec(AgentId::claude_code, "claude-sonnet-4-20250514", t1, 9124, 51, 9000, "9e0f1a2b3c4d", "~/app");
    const UsageRecord second = rec(AgentId::claude_code, "claude-sonnet-4-20250514", t2, 6, 9, 0, "9e0f1a2b3c4d", "~/app");
    // The same line in both folders gives one record. With CLAUDE_CONFIG_DIR set, only ~/cc is
    // read and the XDG line is ignored.
    check({
        {"the history of a mid-2025 release", {{xdg, line + "\n"}}, {}, {first}},
        {"a response in both folders counts once",
         {{xdg, line + "\n"}, {usual, line + "\n" + other + "\n"}},
         {},
         {first, second}},
        {"CLAUDE_CONFIG_DIR set: only that folder",
         {{xdg, line + "\n"}, {"cc/projects/-home-alice-app/" + claude_sid + ".jsonl", other + "\n"}},
         {{"CLAUDE_CONFIG_DIR", h() + "/cc"}},
         {second}},
    });
}

TEST_F(ReleaseFoldersReading, IflowProjectsAreTheirSessionsWorkingDirectories)
{
    // Two projects whose folder names share their first 16 characters.
    auto session = [&](const std::string& project, const std::string& session_id, int input) {
        // Both folder names begin with the same 16 characters, -home-alice-work, so only each
        // session's user line, with its working directory, tells the projects apart.
        const std::string path = ".iflow/projects/-home-alice-work-" + project + "/" + session_id + ".jsonl";
        // The line at at2 with zero counts yields no record; each session gives one record, at t3.
        return File{path, test::iflow_user_line(session_id, at1, h() + "/work/" + project) + "\n" +
                              test::iflow_line(session_id, at2, "", 0, 0) + "\n" +
                              test::iflow_line(session_id, at3, "", input, 1) + "\n"};
    };
    // The second session's key is the last group of its id, 0000000000fe.
    const Case two_projects{"two projects",
                            {session("api", iflow_sid, 100), session("web", "session-9d8c7b6a-0000-4000-8000-0000000000fe", 200)},
                            {},
                            {rec(AgentId::iflow, "glm-4.5", t3, 100, 1, 0, "0a1b2c3d4e5f", "~/work/api"),
                             rec(AgentId::iflow, "glm-4.5", t3, 200, 1, 0, "0000000000fe", "~/work/web")}};
    check({
        two_projects,
        {"a session that names no directory keeps the folder's name",
         {{".iflow/projects/-home-alice-work-api/" + iflow_sid + ".jsonl", test::iflow_line(iflow_sid, at3, "", 5, 1) + "\n"}},
         {},
         {rec(AgentId::iflow, "glm-4.5", t3, 5, 1, 0, "0a1b2c3d4e5f", "-home-alice-work")}},
    });
    // Read in pieces of a line or so, on several threads: the same records.
    EXPECT_EQ(read(two_projects, ReadSplit{.threads_from_bytes = 0, .piece_bytes = 1}), two_projects.expected);
}

TEST_F(ReleaseFoldersReading, QwenFollowsItsRuntimeFolderSetting)
{
    const std::string line =
        test::qwen_record("assistant", "a1", qwen_sid, at1, "/w", test::openai_usage(1200, 300, 50, 800)) + "\n";
    // The settings hold a // comment, and the runtime folder is still found in them.
    const std::string settings = "{\n  // moved by the user\n  \"advanced\": {\n    \"runtimeOutputDir\": \"~/qwen-out\"\n  }\n}\n";
    const std::vector<UsageRecord> one = {rec(AgentId::qwen, "qwen3-coder-plus", t1, 1200, 300, 800, "3f7a1c2b9e01", "/w")};
    // Each case puts the same line in two folders and expects a single record: from the folder the
    // settings name, from the settings under QWEN_HOME, or from QWEN_RUNTIME_DIR, which wins over
    // the settings.
    check({
        {"the runtime folder the settings name",
         {{".qwen/settings.json", settings},
          {"qwen-out/projects/-w/chats/" + qwen_sid + ".jsonl", line},
          {".qwen/projects/-w/chats/" + qwen_sid + ".jsonl", line}},
         {},
         one},
        {"the settings of QWEN_HOME",
         {{"qh/settings.json", settings}, {"qwen-out/projects/-w/chats/" + qwen_sid + ".jsonl", line}},
         {{"QWEN_HOME", h() + "/qh"}},
         one},
        {"QWEN_RUNTIME_DIR wins over the settings",
         {{".qwen/settings.json", settings},
          {"qwen-out/projects/-w/chats/" + qwen_sid + ".jsonl", line},
          {"rt/projects/-w/chats/" + qwen_sid + ".jsonl", line}},
         {{"QWEN_RUNTIME_DIR", h() + "/rt"}},
         one},
    });
}

} // namespace
} // namespace veloxa::ingest
