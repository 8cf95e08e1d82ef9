/*
 * Tests how a usage source is found and added by product name: pattern_from_found_file turns a
 * found file's path into a glob, and probe_named_source trims the name, runs the search step it is
 * given, and answers with a refusal, the search's report, a note that a counted source already
 * covers the file, or a newly saved custom source. The search is injected through
 * ProbeByNameSteps, so each case decides what the search returns.
 */
#include "services/probe_by_name.hpp"

#include "model/custom_sources.hpp"
#include "discover/discovery.hpp"
#include "discover_fixture.hpp"
#include "model/glob.hpp"

#include <gtest/gtest.h>

using namespace veloxa::services;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using nlohmann::json;

TEST(ProbeByName, PatternFromTheFoundFile)
{
    ScopedEnv home("HOME", "/home/u");
    // The last run of digits in a file name, with the separator before it, becomes "*":
    // "session-2024-07" keeps "session-2024" and ends in "*", while a name made only of digits
    // stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/.t/wire.jsonl", "~/.t/wire.jsonl"},
        {"/home/u/.t/session-123.jsonl", "~/.t/session*.jsonl"},
        {"/home/u/.t/session-2024-07.jsonl", "~/.t/session-2024*.jsonl"},
        {"/home/u/.t/20240701.jsonl", "~/.t/20240701.jsonl"},
        {"/home/u/.t/log123", "~/.t/log*"},
        {"/home/u/.local/state/goose/logs/llm_request.20250101.jsonl", "~/.local/state/goose/logs/llm_request*.jsonl"},
        // "~" only where the home folder ends at a "/".
        {"/home/user2/a-1.log", "/home/user2/a*.log"},
    };
    for (const auto& [found, pattern] : cases)
        EXPECT_EQ(pattern_from_found_file(found), pattern) << found;
}

TEST(ProbeByName, RefusalsAndTheAddedSource)
{
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv codex("CODEX_HOME", std::nullopt);
    ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
    int searches = 0;
    json report;
    // The search counts its calls and returns whatever `report` holds at that moment, so each case
    // sets `report` before it probes.
    ProbeByNameSteps steps{[&](std::string_view) { ++searches; return report; }};

    // A name that is only "x" once trimmed is refused before any search runs.
    EXPECT_EQ(probe_named_source({{"name", " x "}}, steps), (json{{"ok", false}, {"error", "give me the product name"}}));
    EXPECT_EQ(searches, 0);

    report = {{"builtin", true}};
    EXPECT_EQ(probe_named_source({{"name", "Codex"}}, steps)["builtin"], true);
    // With no best file, the search's report is handed back under "probe"; a search that throws
    // leaves "probe" null.
    report = {{"builtin", false}, {"best", nullptr}};
    json missing = probe_named_source({{"name", "Goose"}}, steps);
    EXPECT_EQ(missing["probe"], report);
    EXPECT_EQ(missing["error"], "没找到能读出用量的文件（下面列出我找过的位置）");
    ProbeByNameSteps failing{[](std::string_view) -> json { throw std::runtime_error("x"); }};
    EXPECT_EQ(probe_named_source({{"name", "Goose"}}, failing)["probe"], nullptr);

    const std::string claude_file = dir.path().string() + "/.claude/projects/a.jsonl";
    // With CLAUDE_CONFIG_DIR unset, a file under the home's .claude/projects is Claude Code's own
    // data, so it is reported as covered and not added.
    report = {{"best", {{"path", claude_file}}}};
    json covered = probe_named_source({{"name", "Goose"}}, steps);
    EXPECT_EQ(covered["covered"], true);
    EXPECT_EQ(covered["found"], "~/.claude/projects/a.jsonl");
    EXPECT_EQ(covered["error"], "找到的其实是「Claude Code」的数据（Claude Code 已在统计中），不用再加");

    const std::string found = dir.path().string() + "/.local/state/goose/run-7.jsonl";
    report = {{"best", {{"path", found}, {"parsed_lines", 3}, {"bytes", 10}}}, {"checked", json::array()}};
    // The trimmed name is lowercased and each space or slash becomes "-": " / " gives "---", hence
    // "factory---droid".
    json added = probe_named_source({{"name", " Factory / Droid "}}, steps);
    EXPECT_EQ(added["ok"], true);
    EXPECT_EQ(added["id"], "factory---droid");
    EXPECT_EQ(added["added"], (json{{"name", "Factory / Droid"}, {"path", "~/.local/state/goose/run*.jsonl"},
                                    {"found", "~/.local/state/goose/run-7.jsonl"}, {"parsed_lines", 3},
                                    {"sample", nullptr}, {"bytes", 10}}));
    EXPECT_EQ(added["derived_names"], nullptr);

    // The same id again replaces the source in its place.
    report["best"]["path"] = dir.path().string() + "/elsewhere/wire.jsonl";
    // "factory / droid" yields the same id, so the saved file still holds a single source, now
    // with the new path.
    probe_named_source({{"name", "factory / droid"}}, steps);
    auto file = veloxa::model::load_custom_file();
    EXPECT_EQ(file.version, 1u); // the file's format version, set by every writer that adds
    ASSERT_EQ(file.sources.size(), 1u);
    EXPECT_EQ(file.sources[0].path, "~/elsewhere/wire.jsonl");
    EXPECT_EQ(file.sources[0].format, "jsonl-usage");
}

// A found path may hold "[", "*" or "?": the pattern made from it must match that file, and its literal
// parts must not turn into wildcards that match a neighbour instead.
TEST(ProbeByName, DerivedPatternsMatchOnlyTheFileTheyCameFrom)
{
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv codex("CODEX_HOME", std::nullopt);
    ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
    const std::string h = dir.path().string();
    struct Case {
        std::string found;
        // The decoys sit beside the real files, so a pattern that reads "[", "*" or "?" as a
        // wildcard would match two files, not one.
        std::string decoy; // what the same text read as wildcards would match as well
    };
    const Case cases[] = {
        {"/.zork7/[x]/run-1.jsonl", "/.zork7/x/run-1.jsonl"},
        {"/.t/a*b/run-2.jsonl", "/.t/aXXb/run-2.jsonl"},
        {"/.t/q?/main.jsonl", "/.t/qq/main.jsonl"},
        {"/.t/logs/we[ir]d.j?on", "/.t/logs/weid.jxon"},
        {"/.t/run[1]-7.jsonl", "/.t/run1-7.jsonl"},
    };
    for (const Case& c : cases) {
        veloxa::test::write_file(h + c.found, "{}\n");
        veloxa::test::write_file(h + c.decoy, "{}\n");
    }
    for (const Case& c : cases) {
        // Both ways of deriving a pattern are held to the same rule.
        for (const std::string& pattern : {pattern_from_found_file(h + c.found),
                                           veloxa::discover::discovered_source_pattern(h + c.found)}) {
            EXPECT_EQ(veloxa::model::glob_paths(veloxa::model::expand_tilde(pattern)),
                      std::vector<std::string>{h + c.found})
                << pattern;
        }
    }
    // "[" is written as the class "[[]", which matches only a literal "["; the "]" that follows is
    // plain text.
    EXPECT_EQ(pattern_from_found_file(h + "/.zork7/[x]/run-1.jsonl"), "~/.zork7/[[]x]/run*.jsonl");

    // Once saved, the source counts its find: a second probe finds it covered, not new.
    json report = {{"best", {{"path", h + "/.zork7/[x]/run-1.jsonl"}}}};
    ProbeByNameSteps steps{[&](std::string_view) { return report; }};
    // The first probe saves the source; the second finds the same file already counted and names
    // "Zork" as its owner.
    ASSERT_EQ(probe_named_source({{"name", "Zork"}}, steps)["ok"], true);
    EXPECT_EQ(probe_named_source({{"name", "Zork"}}, steps)["owner"], "Zork");
}
