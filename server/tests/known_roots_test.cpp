/*
 * Tests for the table of assistant folders. known_roots_from turns each source's file patterns
 * into a list of labelled root paths, in table order. claimed_by_in takes a list like that and
 * names the label whose root is a byte prefix of a path. claimed_by builds the same list from the
 * process environment. is_privacy_store and is_walk_skip_name test single paths and names. The
 * helper builtin_sources takes the place of the assistant table, so each test can move the home,
 * Codex and Claude folders.
 */
#include "discover/known_roots.hpp"

#include "discover_fixture.hpp"

#include <gtest/gtest.h>

using namespace veloxa::discover;

namespace {

// The built-in patterns as the assistant table resolves them for `home`, `codex` and `claude`.
RootSources builtin_sources(const std::string& home, const std::string& codex, const std::string& claude)
{
    // Each entry holds a label and its patterns. For Antigravity a third path follows, and it
    // appears in the expected roots where a folder directly under home would appear for other
    // labels. OpenCode has no patterns, so it gets no roots.
    RootSources s;
    s.builtin = {
        {"WorkBuddy", {home + "/.workbuddy/projects/*/*.jsonl"}},
        {"Codex", {codex + "/sessions/*/*/*/rollout-*.jsonl"}},
        {"Claude Code",
         {claude + "/projects/*/*.jsonl", claude + "/projects/*/*/*.jsonl", claude + "/projects/*/*/*/*.jsonl"}},
        {"Qwen", {home + "/.qwen/tmp/*/chats/session-*.jsonl"}},
        {"OpenCode", {}},
        {"pi", {home + "/.pi/agent/sessions/*/*.jsonl"}},
        {"Kimi", {home + "/.kimi/sessions/*/*/context.jsonl", home + "/.kimi-code/sessions/*/*/agents/*/wire.jsonl"}},
        {"iFlow", {home + "/.iflow/projects/*/*.jsonl"}},
        {"Qoder", {home + "/.qoder/projects/*/*.jsonl", home + "/.qoder/logs/sessions/**/*.jsonl"}},
        {"Antigravity",
         {home + "/.gemini/antigravity/conversations/*.db", home + "/.gemini/antigravity-cli/conversations/*.db"},
         home + "/.gemini/antigravity"},
    };
    return s;
}

// Keeps the roots of one label in the order known_roots_from gave them, duplicates included, so
// the tests can compare whole sequences.
std::vector<std::string> roots_of(const std::vector<KnownRoot>& roots, const std::string& label)
{
    std::vector<std::string> out;
    for (const auto& r : roots)
        if (r.label == label)
            out.push_back(r.root);
    return out;
}

} // namespace

TEST(KnownRoots, BuiltinRootsAndHiddenDirectories)
{
    const std::string h = "/Users/u";
    auto roots = known_roots_from(h, builtin_sources(h, h + "/.codex", h + "/.claude"));
    EXPECT_EQ(roots_of(roots, "WorkBuddy"), (std::vector<std::string>{h + "/.workbuddy/projects", h + "/.workbuddy"}));
    // Three patterns give two roots each. That makes six, because the three repeated "/.claude"
    // roots are kept.
    EXPECT_EQ(roots_of(roots, "Claude Code").size(), 6u);
    EXPECT_EQ(roots_of(roots, "Kimi"), (std::vector<std::string>{h + "/.kimi/sessions", h + "/.kimi",
                                                                 h + "/.kimi-code/sessions", h + "/.kimi-code"}));
    EXPECT_EQ(roots_of(roots, "Qoder"), (std::vector<std::string>{h + "/.qoder/projects", h + "/.qoder",
                                                                  h + "/.qoder/logs/sessions", h + "/.qoder"}));
    // Google's ~/.gemini holds Gemini CLI's sessions too: Antigravity claims only its own folders there.
    EXPECT_EQ(roots_of(roots, "Antigravity"),
              (std::vector<std::string>{h + "/.gemini/antigravity/conversations", h + "/.gemini/antigravity",
                                        h + "/.gemini/antigravity-cli/conversations", h + "/.gemini/antigravity"}));
    EXPECT_TRUE(roots_of(roots, "OpenCode").empty());
    EXPECT_EQ(roots.front(), (KnownRoot{"WorkBuddy", h + "/.workbuddy/projects"}));
    EXPECT_EQ(roots.back(), (KnownRoot{"Antigravity", h + "/.gemini/antigravity"}));
    // "antigravity-ide" is claimed only because "/.gemini/antigravity" is a plain byte prefix of
    // it.
    EXPECT_EQ(claimed_by_in(roots, h + "/.gemini/antigravity-ide/x.db"), "Antigravity");
    // No root is ".gemini" itself, so the Gemini CLI chats under it stay unclaimed.
    EXPECT_EQ(claimed_by_in(roots, h + "/.gemini/tmp/3f7a/chats/session-1.jsonl"), std::nullopt);
}

TEST(KnownRoots, UnsetHomeAndMovedAssistantFolders)
{
    // With an empty home, "/.codex" still counts as a folder directly under home and keeps its
    // root.
    auto no_home = known_roots_from("", builtin_sources("", "/.codex", "/.claude"));
    EXPECT_EQ(roots_of(no_home, "Codex"), (std::vector<std::string>{"/.codex/sessions", "/.codex"}));

    const std::string h = "/Users/u";
    struct Case {
        std::string codex;
        std::vector<std::string> roots;
    };
    // A folder outside home, such as "/data/codex", or a plain folder under Library gets only its
    // sessions root.
    const Case cases[] = {
        {"/data/codex", {"/data/codex/sessions"}},
        {h + "/.codex-alt", {h + "/.codex-alt/sessions", h + "/.codex-alt"}},
        // Under the shared application folders only the application's own folder is claimed.
        {h + "/Library/Application Support/Codex", {h + "/Library/Application Support/Codex/sessions",
                                                    h + "/Library/Application Support/Codex"}},
        {h + "/.config/codex", {h + "/.config/codex/sessions", h + "/.config/codex"}},
        {h + "/.local/share/codex", {h + "/.local/share/codex/sessions", h + "/.local/share/codex"}},
        {h + "/Library/codex", {h + "/Library/codex/sessions"}},
    };
    // The folder is streamed with a failure so that the failing case shows.
    for (const auto& c : cases)
        EXPECT_EQ(roots_of(known_roots_from(h, builtin_sources(h, c.codex, h + "/.claude")), "Codex"), c.roots)
            << c.codex;
}

// Custom patterns are cut at their first wildcard and not at a slash. "*.jsonl" leaves nothing, so
// it gives no root. A path with no wildcard is its own root.
TEST(KnownRoots, CustomSourcesAndClaims)
{
    const std::string h = "/Users/u";
    RootSources s = builtin_sources(h, h + "/.codex", h + "/.claude");
    s.custom = {{"App logs", h + "/logs/app-*.jsonl"}, {"Star", "*.jsonl"}, {"Exact", "/var/x.log"}};
    auto roots = known_roots_from(h, s);
    EXPECT_EQ(roots_of(roots, "App logs"), (std::vector<std::string>{h + "/logs/app-"}));
    EXPECT_TRUE(roots_of(roots, "Star").empty());
    EXPECT_EQ(roots_of(roots, "Exact"), (std::vector<std::string>{"/var/x.log"}));

    EXPECT_EQ(claimed_by_in(roots, h + "/.claude/projects/x/y.jsonl"), "Claude Code");
    EXPECT_EQ(claimed_by_in(roots, h + "/.codexfoo/a.log"), "Codex"); // plain byte prefix
    EXPECT_EQ(claimed_by_in(roots, h + "/logs/app-2.jsonl"), "App logs");
    EXPECT_EQ(claimed_by_in(roots, h + "/.Codex/a.log"), std::nullopt); // case matters
    EXPECT_EQ(claimed_by_in(roots, "/elsewhere"), std::nullopt);
}

// HOME is set and the two assistant variables are cleared, so the roots come from the default
// folders under "/Users/u".
TEST(KnownRoots, FromTheEnvironment)
{
    veloxa::test::ScopedEnv home("HOME", "/Users/u");
    veloxa::test::ScopedEnv codex("CODEX_HOME", std::nullopt);
    veloxa::test::ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
    // ".qoder-beta" is claimed because "/Users/u/.qoder" is a byte prefix of it.
    EXPECT_EQ(claimed_by("/Users/u/.qoder-beta/x"), "Qoder");
    EXPECT_EQ(claimed_by("/Users/u/.claude/projects/x/y.jsonl"), "Claude Code");
    EXPECT_EQ(claimed_by("/Users/u/src/x.jsonl"), std::nullopt);
    // Paths that begin with "~" are matched as well as absolute paths.
    EXPECT_EQ(claimed_by("~/.gemini/antigravity-cli/conversations/c.db"), "Antigravity");
    EXPECT_EQ(claimed_by("~/.gemini/tmp/3f7a/chats/session-1.jsonl"), std::nullopt);
    // OpenCode reads a database, but its older JSON storage is its usage too.
    veloxa::test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(claimed_by("/Users/u/.local/share/opencode/storage/message/ses_1/msg_1.json"), "OpenCode");
    EXPECT_EQ(claimed_by("/Users/u/.local/share/opencode/opencode-beta.db"), "OpenCode");
    // With OPENCODE_DB set, the file it names is claimed even outside the OpenCode folders.
    veloxa::test::ScopedEnv named("OPENCODE_DB", "/Users/u/dbs/mine.db");
    EXPECT_EQ(claimed_by("/Users/u/dbs/mine.db"), "OpenCode");
    EXPECT_EQ(claimed_by("/Users/u/.local/share/other/x.json"), std::nullopt);
}

// "Mailbox-export" and "com.applesauce" are near misses. They show that the match needs the exact
// folder name or the "com.apple." prefix with its dot. Empty and root-only paths are never stores.
TEST(KnownRoots, PrivacyStores)
{
    struct Case {
        const char* path;
        bool privacy;
    };
    const Case cases[] = {
        {"~/Library/Mail/V10/x", true},
        {"/Users/u/Library/Containers/com.apple.Notes/Data", true},
        {"/x/.Trash/y", true},
        {"/x/com.apple./y", true},
        {"/home/u/.local/share/Trash/files", true},
        {"/home/u/.ssh/id_ed25519", true},
        {"/home/u/.local/share/keyrings", true},
        {"/home/u/.mozilla/firefox", true},
        {"~/Library/Mailbox-export", false},
        {"~/com.applesauce/x", false},
        {"//", false},
        {"", false},
        {"/Users/u/.codex/sessions", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_privacy_store(c.path), c.privacy) << c.path;
}

// Names are compared in full and with case, so "caches" and "Node_modules" are walked.
TEST(KnownRoots, SkipNamesAreExact)
{
    EXPECT_TRUE(is_walk_skip_name("Caches"));
    EXPECT_TRUE(is_walk_skip_name("node_modules"));
    EXPECT_TRUE(is_walk_skip_name(".veloxa"));
    EXPECT_FALSE(is_walk_skip_name("caches"));
    EXPECT_FALSE(is_walk_skip_name("Node_modules"));
}
