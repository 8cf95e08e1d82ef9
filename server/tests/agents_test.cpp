/*
 * Checks, against a set-up environment, the patterns each built-in assistant is read through:
 * which variables or settings file pick each base folder and what empty, unset or non-UTF-8 values
 * do, the order and count of the patterns, that base folders are escaped to match as literal text,
 * the raw-byte line prefilter, OpenCode's database patterns, which pattern has a document parser,
 * and which moved transcripts keep their name. Each case sets or clears variables with EnvGuard,
 * std::nullopt standing for an unset variable, and calls the functions again within those guards.
 */
#include "ingest/agents.hpp"

#include "env_guard.hpp"
#include "model/custom_sources.hpp"
#include "model/glob.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using veloxa::model::AgentId;

using namespace veloxa::ingest;
using namespace veloxa::model;
using veloxa::test::EnvGuard;

namespace {

// Looks the row up by id, not by position; a missing id adds a non-fatal failure and gives an
// empty list, on which the callers' `.at(0)` throws std::out_of_range.
std::vector<std::string> patterns_of(AgentId agent)
{
    for (const auto& [id, patterns] : builtin_source_globs())
        if (id == agent)
            return patterns;
    ADD_FAILURE() << "no entry for " << int(agent_number(agent));
    return {};
}

TEST(BuiltinSourceGlobs, TenEntriesInIdOrderFromHome)
{
    EnvGuard home("HOME", "/Users/u");
    // Every variable that can move a base is cleared, so each base falls back to its folder under
    // HOME.
    EnvGuard codex("CODEX_HOME", std::nullopt);
    EnvGuard claude("CLAUDE_CONFIG_DIR", std::nullopt);
    EnvGuard qwen_runtime("QWEN_RUNTIME_DIR", std::nullopt);
    EnvGuard qwen_home("QWEN_HOME", std::nullopt);
    EnvGuard iflow_home("IFLOW_HOME", std::nullopt);
    EnvGuard kimi_share("KIMI_SHARE_DIR", std::nullopt);
    EnvGuard kimi_code_home("KIMI_CODE_HOME", std::nullopt);
    EnvGuard pi_dir("PI_CODING_AGENT_DIR", std::nullopt);
    const auto globs = builtin_source_globs();
    // Exactly ten rows, with row i carrying agent number i, which is why `builtin_agent_names[i]`
    // can label row i below.
    ASSERT_EQ(globs.size(), 10u);
    for (std::size_t i = 0; i < globs.size(); ++i)
        EXPECT_EQ(agent_number(globs[i].first), i);
    // Qwen's fifth pattern, its `.json` session documents, is the one that has a document parser
    // (see QwenAndIflowBasesAndDocuments); Claude Code lists its home folder before the XDG one.
    const std::vector<std::vector<std::string>> expected = {
        {"/Users/u/.workbuddy/projects/*/*.jsonl", "/Users/u/.workbuddy/projects/*/*/subagents/agent-*.jsonl",
         "/Users/u/.workbuddy-ai/projects/*/*.jsonl", "/Users/u/.workbuddy-ai/projects/*/*/subagents/agent-*.jsonl"},
        {"/Users/u/.codex/sessions/*/*/*/rollout-*.jsonl", "/Users/u/.codex/archived_sessions/rollout-*.jsonl"},
        {"/Users/u/.claude/projects/*/*.jsonl", "/Users/u/.claude/projects/*/*/*.jsonl",
         "/Users/u/.claude/projects/*/*/*/*.jsonl", "/Users/u/.config/claude/projects/*/*.jsonl",
         "/Users/u/.config/claude/projects/*/*/*.jsonl", "/Users/u/.config/claude/projects/*/*/*/*.jsonl"},
        {"/Users/u/.qwen/tmp/*/chats/session-*.jsonl", "/Users/u/.qwen/projects/*/chats/*.jsonl",
         "/Users/u/.qwen/projects/*/chats/archive/*.jsonl", "/Users/u/.qwen/projects/*/subagents/*/agent-*.jsonl",
         "/Users/u/.qwen/tmp/*/chats/session-*.json"},
        {},
        {"/Users/u/.pi/agent/sessions/*/*.jsonl"},
        {"/Users/u/.kimi/sessions/*/*/context.jsonl", "/Users/u/.kimi-code/sessions/*/*/agents/*/wire.jsonl",
         "/Users/u/.kimi/sessions/*/*/wire.jsonl", "/Users/u/.kimi/sessions/*/*/subagents/*/wire.jsonl"},
        {"/Users/u/.iflow/projects/*/*.jsonl"},
        {"/Users/u/.qoder/projects/*/*.jsonl", "/Users/u/.qoder/logs/sessions/**/*.jsonl",
         "/Users/u/.qoder/projects/*/transcript/*.jsonl"},
        {"/Users/u/.gemini/antigravity/conversations/*.db", "/Users/u/.gemini/antigravity-cli/conversations/*.db"},
    };
    for (std::size_t i = 0; i < globs.size(); ++i)
        EXPECT_EQ(globs[i].second, expected[i]) << builtin_agent_names[i];
    EXPECT_EQ(builtin_agent_names[2], "Claude Code");
    EXPECT_EQ(builtin_agent_names[9], "Antigravity");
}

TEST(BuiltinSourceGlobs, EnvironmentIsReadOnEveryCallAndCheckedForUtf8)
{
    struct Case {
        std::optional<std::string> home, codex_home, claude_dir;
        std::string codex_pattern, claude_first, workbuddy;
    };
    // Case 2: a HOME that is not UTF-8 counts as unset like the absent one of case 1, so patterns
    // begin at `/.codex`; case 3: empty CODEX_HOME and CLAUDE_CONFIG_DIR are set, so their bases
    // are empty text; case 4: values are used as written, with no `~` expansion and the trailing
    // slash kept, giving `//`; case 5: non-UTF-8 overrides fall back to the folders under HOME.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "/.codex/sessions/*/*/*/rollout-*.jsonl",
         "/.claude/projects/*/*.jsonl", "/.workbuddy/projects/*/*.jsonl"},
        {"/h\xFF", std::nullopt, std::nullopt, "/.codex/sessions/*/*/*/rollout-*.jsonl",
         "/.claude/projects/*/*.jsonl", "/.workbuddy/projects/*/*.jsonl"},
        {"/h", "", "", "/sessions/*/*/*/rollout-*.jsonl", "/projects/*/*.jsonl", "/h/.workbuddy/projects/*/*.jsonl"},
        {"/h", "~/cx/", "rel", "~/cx//sessions/*/*/*/rollout-*.jsonl", "rel/projects/*/*.jsonl",
         "/h/.workbuddy/projects/*/*.jsonl"},
        {"/h", "/c\xFF", "/d\xFF", "/h/.codex/sessions/*/*/*/rollout-*.jsonl", "/h/.claude/projects/*/*.jsonl",
         "/h/.workbuddy/projects/*/*.jsonl"},
    };
    // The guards are made anew in each case before the calls, so matching results show that
    // builtin_source_globs reads the environment again on every call instead of keeping the first
    // values.
    for (const Case& c : cases) {
        EnvGuard home("HOME", c.home);
        EnvGuard codex("CODEX_HOME", c.codex_home);
        EnvGuard claude("CLAUDE_CONFIG_DIR", c.claude_dir);
        EXPECT_EQ(patterns_of(AgentId::codex).at(0), c.codex_pattern);
        EXPECT_EQ(patterns_of(AgentId::claude_code).at(0), c.claude_first);
        EXPECT_EQ(patterns_of(AgentId::workbuddy).at(0), c.workbuddy);
    }
}

// Folders whose names hold wildcards: beside each, a folder that its name would match as a pattern.
TEST(BuiltinSourceGlobs, BaseFoldersAreLiteralText)
{
    namespace fs = std::filesystem;
    // Each base name holds `*`, `?` or `[...]`, and its sibling is a name that base would match as
    // a pattern (`h[o]me*?` matches `home-ab`, `c?dex` matches `codex`), so a sibling's file in
    // `found` would mean a base was not escaped.
    veloxa::test::TempDir root;
    const fs::path home = root / "h[o]me*?";
    const fs::path codex = root / "c?dex";
    const fs::path claude = root / "cl[a]ude";
    const std::vector<std::pair<fs::path, fs::path>> bases = {
        {home, root / "home-ab"},
        {codex, root / "codex"},
        {claude, root / "claude"},
    };
    for (const auto& [base, sibling] : bases) {
        // Base and sibling get the same four files, one for each pattern searched below, so either
        // could match.
        for (const fs::path& folder : {base, sibling}) {
            veloxa::test::write_file(folder / ".workbuddy/projects/p/a.jsonl", "");
            veloxa::test::write_file(folder / "sessions/2026/01/02/rollout-a.jsonl", "");
            veloxa::test::write_file(folder / "projects/p/a.jsonl", "");
            veloxa::test::write_file(folder / "logs/a.jsonl", "");
        }
    }
    EnvGuard home_var("HOME", home.string());
    EnvGuard codex_var("CODEX_HOME", codex.string());
    EnvGuard claude_var("CLAUDE_CONFIG_DIR", claude.string());

    std::vector<std::string> found;
    for (const auto& [id, patterns] : builtin_source_globs())
        for (const std::string& pattern : patterns)
            for (std::string& path : glob_paths(pattern))
                found.push_back(std::move(path));
    // A custom pattern's leading `~` must also become the escaped HOME, or the sibling's logs file
    // would be found as well.
    for (std::string& path : glob_paths(expand_tilde_in_pattern("~/logs/*.jsonl")))
        found.push_back(std::move(path));
    // Only the four files under the wildcard-named bases, in pattern order with the custom pattern
    // last.
    EXPECT_EQ(found, (std::vector<std::string>{
                         home.string() + "/.workbuddy/projects/p/a.jsonl",
                         codex.string() + "/sessions/2026/01/02/rollout-a.jsonl",
                         claude.string() + "/projects/p/a.jsonl",
                         home.string() + "/logs/a.jsonl",
                     }));
    // Plain expand_tilde puts HOME in as it stands, without the escaping the pattern form adds.
    EXPECT_EQ(expand_tilde("~/logs/*.jsonl"), home.string() + "/logs/*.jsonl");
}

TEST(Prefilter, QuotedWordsAsRawBytes)
{
    struct Case {
        AgentId agent;
        std::string line;
        bool passes;
    };
    // A line passes when it holds one of the assistant's quoted words as raw bytes: `\"usage\"`
    // inside a JSON string has a backslash before the closing quote and fails, `["usage"]` passes,
    // and `usage_x` fails because the quote must follow the word straight away; the parsed meaning
    // of the line plays no part.
    const Case cases[] = {
        {AgentId::workbuddy, R"({"usage":{}})", true},
        {AgentId::workbuddy, R"({"usage_x":1})", false},
        {AgentId::claude_code, R"({"text":"the \"usage\" word"})", false}, // escaped quotes are other bytes
        {AgentId::claude_code, R"({"text":"\"usage\""})", false},
        {AgentId::claude_code, R"(["usage"])", true},
        {AgentId::codex, R"({"payload":{"type":"token_count"}})", true},
        {AgentId::codex, R"({"type":"session_meta"})", true},
        {AgentId::codex, R"({"type":"turn_context"})", true},
        {AgentId::codex, R"({"type":"world_state"})", true},
        {AgentId::codex, R"({"type":"thread_settings_applied"})", true},
        {AgentId::codex, R"({"type":"response_item","usage":1})", false},
        {AgentId::qwen, R"({"tokens":{}})", true},
        {AgentId::qwen, R"({"token":{},"usage":1})", false},
        {AgentId::qwen, R"({"type":"assistant","usageMetadata":{}})", true},
        {AgentId::qwen, R"({"type":"system","systemPayload":{"uiEvent":{"input_token_count":1}}})", false},
        {AgentId::iflow, R"({"tokens":{}})", true},
        {AgentId::iflow, R"({"message":{"usage":{"input_tokens":1}}})", true},
        {AgentId::iflow, R"({"input_tokens":1})", false},
        {AgentId::iflow, R"({"type":"user","cwd":"/w"})", true},
        {AgentId::pi, R"({"cwd":"/x"})", true},
        {AgentId::pi, R"({"usage":{}})", true},
        {AgentId::pi, R"({"tokens":{}})", false},
        {AgentId::kimi, R"({"type":"_usage","input_tokens":1})", true},
        {AgentId::kimi, R"({"usage":{}})", true},
        {AgentId::kimi, R"({"type":"user"})", false},
        {AgentId::kimi, R"({"timestamp": 1.5, "message": {"payload": {"token_usage": null}}})", true},
        {AgentId::kimi, R"({"type":"forked","from":"s"})", true},
        {AgentId::qoder, R"({"usage":{}})", true},
        {AgentId::antigravity, R"({"usage":{}})", true},
        {AgentId::opencode, "anything", true},
        {first_custom_agent, "anything", true},
        {AgentId{255}, "", true},
    };
    // OpenCode, the first custom id and AgentId{255} pass any line, even an empty one.
    for (const Case& c : cases)
        EXPECT_EQ(passes_prefilter(c.agent, c.line), c.passes) << int(agent_number(c.agent)) << " " << c.line;
}

// Qwen's base is its runtime folder, else its home, else ~/.qwen; iFlow's its home, else ~/.iflow. Only
// Qwen's session documents are read whole.
TEST(BuiltinSourceGlobs, QwenAndIflowBasesAndDocuments)
{
    struct Case {
        std::optional<std::string> runtime, qwen_home, iflow_home;
        std::string qwen_base, iflow_base;
    };
    // An empty value is taken as set: in row 3 it gives iFlow an empty base, and in row 4 an empty
    // QWEN_RUNTIME_DIR still wins over QWEN_HOME.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "/h/.qwen", "/h/.iflow"},
        {"/run/q", "/data/q", "/data/i", "/run/q", "/data/i"},
        {std::nullopt, "/data/q", "", "/data/q", ""},
        {"", "/data/q", std::nullopt, "", "/h/.iflow"},
    };
    EnvGuard home("HOME", "/h");
    for (const Case& c : cases) {
        EnvGuard runtime("QWEN_RUNTIME_DIR", c.runtime);
        EnvGuard qwen_home("QWEN_HOME", c.qwen_home);
        EnvGuard iflow_home("IFLOW_HOME", c.iflow_home);
        const std::vector<std::string> qwen = patterns_of(AgentId::qwen);
        ASSERT_EQ(qwen.size(), 5u);
        EXPECT_EQ(qwen[1], c.qwen_base + "/projects/*/chats/*.jsonl");
        EXPECT_EQ(patterns_of(AgentId::iflow), std::vector<std::string>{c.iflow_base + "/projects/*/*.jsonl"});
        // document_parser is asked by pattern index within the assistant's list, and only index 4,
        // Qwen's `.json` documents, has one, whichever base the case picked.
        for (std::size_t k = 0; k < qwen.size(); ++k)
            EXPECT_EQ(document_parser(AgentId::qwen, k) != nullptr, k == 4) << qwen[k];
    }
    EXPECT_EQ(document_parser(AgentId::iflow, 0), nullptr);
    // Index 5 is past Qwen's five patterns, so it gets none.
    EXPECT_EQ(document_parser(AgentId::qwen, 5), nullptr);
    EXPECT_EQ(document_parser(first_custom_agent, 0), nullptr);
}

// Claude Code's XDG folder is read only while CLAUDE_CONFIG_DIR is unset (a value that is not UTF-8 is
// unset, as for its own folder); pi's folder is PI_CODING_AGENT_DIR as pi takes it: empty is unset, a leading
// `~` is the home folder. A folder left out moves no document parser to another pattern.
TEST(BuiltinSourceGlobs, ClaudeXdgFolderAndPiAgentFolder)
{
    EnvGuard home("HOME", "/h");
    struct ClaudeCase {
        std::optional<std::string> config_dir;
        std::vector<std::string> bases;
    };
    // `/c\xFF` is not UTF-8 and counts as unset, bringing back both the home and the XDG folder;
    // an empty value is set and stands alone with an empty base.
    const ClaudeCase claude_cases[] = {
        {std::nullopt, {"/h/.claude", "/h/.config/claude"}},
        {"/c", {"/c"}},
        {"", {""}},
        {"/c\xFF", {"/h/.claude", "/h/.config/claude"}},
    };
    for (const ClaudeCase& c : claude_cases) {
        EnvGuard claude("CLAUDE_CONFIG_DIR", c.config_dir);
        std::vector<std::string> expected;
        for (const std::string& base : c.bases)
            for (const char* suffix : {"/projects/*/*.jsonl", "/projects/*/*/*.jsonl", "/projects/*/*/*/*.jsonl"})
                expected.push_back(base + suffix);
        EXPECT_EQ(patterns_of(AgentId::claude_code), expected) << c.config_dir.value_or("(unset)");
        // Qwen's runtime variable is cleared so its parser is checked while Claude Code's pattern
        // count varies: it stays at index 4, and Claude Code has none at any index, one past its
        // last pattern included.
        EnvGuard runtime("QWEN_RUNTIME_DIR", std::nullopt);
        EXPECT_NE(document_parser(AgentId::qwen, 4), nullptr);
        for (std::size_t k = 0; k < expected.size() + 1; ++k)
            EXPECT_EQ(document_parser(AgentId::claude_code, k), nullptr);
    }

    struct PiCase {
        std::optional<std::string> agent_dir;
        std::string sessions;
    };
    // Only `~` alone or `~/` at the start is the home folder, so `~pi` and a relative value are
    // kept as written; empty and unset both give ~/.pi/agent.
    const PiCase pi_cases[] = {
        {std::nullopt, "/h/.pi/agent/sessions/*/*.jsonl"},
        {"", "/h/.pi/agent/sessions/*/*.jsonl"},
        {"/data/pi", "/data/pi/sessions/*/*.jsonl"},
        {"~", "/h/sessions/*/*.jsonl"},
        {"~/pi-agent", "/h/pi-agent/sessions/*/*.jsonl"},
        {"~pi", "~pi/sessions/*/*.jsonl"},
        {"rel/agent", "rel/agent/sessions/*/*.jsonl"},
    };
    for (const PiCase& c : pi_cases) {
        EnvGuard pi_dir("PI_CODING_AGENT_DIR", c.agent_dir);
        EXPECT_EQ(patterns_of(AgentId::pi), std::vector<std::string>{c.sessions}) << c.agent_dir.value_or("(unset)");
    }
}

// Qwen Code's runtime folder: QWEN_RUNTIME_DIR, else `advanced.runtimeOutputDir` of the settings in its home
// (QWEN_HOME, else ~/.qwen), else that home. The settings are read on every call.
TEST(BuiltinSourceGlobs, QwenRuntimeFolderFromItsSettings)
{
    veloxa::test::TempDir root;
    const std::string h = root.path().string();
    EnvGuard home("HOME", h);
    struct Case {
        const char* what;
        std::optional<std::string> runtime, qwen_home;
        std::string settings_at; // below the home folder; empty: no settings file
        std::string settings;
        std::string base;
    };
    // A runtimeOutputDir is used only when it is a non-empty absolute or `~` text under
    // `advanced`: a relative one belongs to a project, and an empty or non-text value, one at the
    // top level, or a file that does not parse leaves the home; comments in the file are allowed.
    // With QWEN_HOME set, only its settings count.
    const Case cases[] = {
        {"no settings", std::nullopt, std::nullopt, "", "", h + "/.qwen"},
        {"an absolute folder", std::nullopt, std::nullopt, ".qwen/settings.json",
         R"({"advanced": {"runtimeOutputDir": "/var/qwen-out"}})", "/var/qwen-out"},
        {"comments and ~", std::nullopt, std::nullopt, ".qwen/settings.json",
         "{\n  // where sessions go\n  \"advanced\": {\"runtimeOutputDir\": \"~/qwen-out\"} /* moved */\n}\n",
         h + "/qwen-out"},
        {"~ alone", std::nullopt, std::nullopt, ".qwen/settings.json", R"({"advanced":{"runtimeOutputDir":"~"}})", h},
        {"the settings of QWEN_HOME", std::nullopt, h + "/qh", "qh/settings.json",
         R"({"advanced":{"runtimeOutputDir":"/var/from-qh"}})", "/var/from-qh"},
        {"~/.qwen's settings are not QWEN_HOME's", std::nullopt, h + "/qh", ".qwen/settings.json",
         R"({"advanced":{"runtimeOutputDir":"/var/qwen-out"}})", h + "/qh"},
        {"the variable wins", "/run/q", std::nullopt, ".qwen/settings.json",
         R"({"advanced":{"runtimeOutputDir":"/var/qwen-out"}})", "/run/q"},
        {"a relative folder is the project's", std::nullopt, std::nullopt, ".qwen/settings.json",
         R"({"advanced":{"runtimeOutputDir":".qwen-out"}})", h + "/.qwen"},
        {"empty", std::nullopt, std::nullopt, ".qwen/settings.json", R"({"advanced":{"runtimeOutputDir":""}})",
         h + "/.qwen"},
        {"not a text", std::nullopt, std::nullopt, ".qwen/settings.json", R"({"advanced":{"runtimeOutputDir":7}})",
         h + "/.qwen"},
        {"not at that member", std::nullopt, std::nullopt, ".qwen/settings.json",
         R"({"runtimeOutputDir":"/var/qwen-out","advanced":[]})", h + "/.qwen"},
        {"not JSON", std::nullopt, std::nullopt, ".qwen/settings.json", R"({"advanced":{"runtimeOutputDir":"/x")",
         h + "/.qwen"},
    };
    for (const Case& c : cases) {
        // Both settings folders are removed before each case so no earlier case's file is read,
        // and a file changed between calls gives a changed result.
        std::filesystem::remove_all(root.path() / ".qwen");
        std::filesystem::remove_all(root.path() / "qh");
        if (!c.settings_at.empty())
            veloxa::test::write_file(root.path() / c.settings_at, c.settings);
        EnvGuard runtime("QWEN_RUNTIME_DIR", c.runtime);
        EnvGuard qwen_home("QWEN_HOME", c.qwen_home);
        const std::vector<std::string> qwen = patterns_of(AgentId::qwen);
        ASSERT_EQ(qwen.size(), 5u) << c.what;
        // The expected base passes through glob_escape, as the patterns escape their base so the
        // temporary folder's path is matched literally.
        EXPECT_EQ(qwen[0], glob_escape(c.base) + "/tmp/*/chats/session-*.jsonl") << c.what;
        EXPECT_EQ(qwen[1], glob_escape(c.base) + "/projects/*/chats/*.jsonl") << c.what;
    }
}

// Kimi CLI's base is its share folder, else ~/.kimi; Kimi Code's its home, else ~/.kimi-code.
TEST(BuiltinSourceGlobs, KimiBases)
{
    EnvGuard home("HOME", "/h");
    EnvGuard share("KIMI_SHARE_DIR", "/data/kimi");
    // KIMI_CODE_HOME set empty makes Kimi Code's base empty text; its pattern stands second,
    // between Kimi CLI's context and wire files.
    EnvGuard code("KIMI_CODE_HOME", "");
    EXPECT_EQ(patterns_of(AgentId::kimi),
              (std::vector<std::string>{"/data/kimi/sessions/*/*/context.jsonl", "/sessions/*/*/agents/*/wire.jsonl",
                                        "/data/kimi/sessions/*/*/wire.jsonl",
                                        "/data/kimi/sessions/*/*/subagents/*/wire.jsonl"}));
}

// OpenCode's databases: opencode.db and the other channels' opencode-<channel>.db in its data folder, then
// the file OPENCODE_DB names (absolute, or relative to that folder); its row has no transcript pattern.
TEST(DatabasePatterns, OpenCodeChannelsAndTheNamedFile)
{
    EnvGuard home("HOME", "/h");
    // In `/x[1]` the `[` comes back as `[[]` so the folder matches literally; an empty
    // XDG_DATA_HOME is set and leaves a relative `opencode/` base; a relative OPENCODE_DB name is
    // joined to that folder, an absolute one used as is, and an empty one adds no pattern.
    const struct {
        std::optional<std::string> data;
        std::optional<std::string> named;
        std::vector<std::string> patterns;
    } cases[] = {
        {std::nullopt,
         std::nullopt,
         {"/h/.local/share/opencode/opencode.db", "/h/.local/share/opencode/opencode-*.db"}},
        {"/x[1]",
         "my.db",
         {"/x[[]1]/opencode/opencode.db", "/x[[]1]/opencode/opencode-*.db", "/x[[]1]/opencode/my.db"}},
        {"", "/abs/o.db", {"opencode/opencode.db", "opencode/opencode-*.db", "/abs/o.db"}},
        {std::nullopt, "", {"/h/.local/share/opencode/opencode.db", "/h/.local/share/opencode/opencode-*.db"}},
    };
    for (const auto& c : cases) {
        EnvGuard data("XDG_DATA_HOME", c.data);
        EnvGuard named("OPENCODE_DB", c.named);
        EXPECT_EQ(database_patterns(AgentId::opencode), c.patterns) << c.data.value_or("(unset)");
    }
    // OpenCode is read only through databases, so its transcript row is empty; an assistant with
    // transcripts, or an id past the ten built-in rows, has no database patterns.
    EXPECT_TRUE(patterns_of(AgentId::opencode).empty());
    EXPECT_TRUE(database_patterns(AgentId::claude_code).empty());
    EXPECT_TRUE(database_patterns(AgentId{10}).empty());
}

// Which files keep their name when their assistant moves them to another folder: Codex's rollouts, and Qwen's
// session files between chats/ and chats/archive/, not its subagents' files (named after the agent, so one
// name stands in many sessions), its older layout nor its documents.
TEST(MovedTranscriptNames, OnlyFilesThatMoveUnderTheirName)
{
    struct Case {
        AgentId agent;
        std::string path;
        std::optional<std::string> name;
    };
    // Qwen names are kept only for files right under a project's `chats/` or `chats/archive/`:
    // `archive/` without `chats`, a deeper `archive/old/`, the `tmp/` layout and the `.json`
    // documents give none, as do Kimi and custom sources.
    const Case cases[] = {
        {AgentId::codex, "/h/.codex/archived_sessions/rollout-1.jsonl", "rollout-1.jsonl"},
        {AgentId::qwen, "/h/.qwen/projects/-w/chats/s1.jsonl", "s1.jsonl"},
        {AgentId::qwen, "/h/.qwen/projects/-w/chats/archive/s1.jsonl", "s1.jsonl"},
        {AgentId::qwen, "/h/.qwen/tmp/ab/chats/session-1.jsonl", std::nullopt},
        {AgentId::qwen, "/h/.qwen/projects/-w/subagents/s1/agent-reviewer-1.jsonl", std::nullopt},
        {AgentId::qwen, "/h/.qwen/tmp/ab/chats/session-2025-06-01T10-00-e7d1a2b3.json", std::nullopt},
        {AgentId::qwen, "/h/.qwen/projects/-w/archive/s1.jsonl", std::nullopt},
        {AgentId::qwen, "/h/.qwen/projects/-w/chats/archive/old/s1.jsonl", std::nullopt},
        {AgentId::kimi, "/h/.kimi/sessions/g/s/wire.jsonl", std::nullopt},
        {first_custom_agent, "/h/x/archive/a.jsonl", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::string_view> name = moved_transcript_name(c.agent, c.path);
        // The string_view result is turned into an owned string so it compares with the expected
        // optional<string>.
        EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.path;
    }
}

} // namespace
