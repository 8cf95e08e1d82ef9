#include "api/probe_by_name.hpp"

#include "custom/custom_sources.hpp"
#include "discover_fixture.hpp"

#include <gtest/gtest.h>

using namespace veloxa::api;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using nlohmann::json;

TEST(ProbeByName, PatternFromTheFoundFile)
{
    ScopedEnv home("HOME", "/home/u");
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
    int resets = 0;
    json report;
    ProbeByNameSteps steps{[&](std::string_view) { ++searches; return report; }, [&] { ++resets; }};

    EXPECT_EQ(probe_named_source({{"name", " x "}}, steps), (json{{"ok", false}, {"error", "give me the product name"}}));
    EXPECT_EQ(searches, 0);

    report = {{"builtin", true}};
    EXPECT_EQ(probe_named_source({{"name", "Codex"}}, steps)["builtin"], true);
    report = {{"builtin", false}, {"best", nullptr}};
    json missing = probe_named_source({{"name", "Goose"}}, steps);
    EXPECT_EQ(missing["probe"], report);
    EXPECT_EQ(missing["error"], "没找到能读出用量的文件（下面列出我找过的位置）");
    ProbeByNameSteps failing{[](std::string_view) -> json { throw std::runtime_error("x"); }, [] {}};
    EXPECT_EQ(probe_named_source({{"name", "Goose"}}, failing)["probe"], nullptr);

    const std::string claude_file = dir.path().string() + "/.claude/projects/a.jsonl";
    report = {{"best", {{"path", claude_file}}}};
    json covered = probe_named_source({{"name", "Goose"}}, steps);
    EXPECT_EQ(covered["covered"], true);
    EXPECT_EQ(covered["found"], "~/.claude/projects/a.jsonl");
    EXPECT_EQ(covered["error"], "找到的其实是「Claude Code」的数据（Claude Code 已在统计中），不用再加");
    EXPECT_EQ(resets, 0);

    const std::string found = dir.path().string() + "/.local/state/goose/run-7.jsonl";
    report = {{"best", {{"path", found}, {"parsed_lines", 3}, {"bytes", 10}}}, {"checked", json::array()}};
    json added = probe_named_source({{"name", " Factory / Droid "}}, steps);
    EXPECT_EQ(added["ok"], true);
    EXPECT_EQ(added["id"], "factory---droid");
    EXPECT_EQ(added["added"], (json{{"name", "Factory / Droid"}, {"path", "~/.local/state/goose/run*.jsonl"},
                                    {"found", "~/.local/state/goose/run-7.jsonl"}, {"parsed_lines", 3},
                                    {"sample", nullptr}, {"bytes", 10}}));
    EXPECT_EQ(added["derived_names"], nullptr);
    EXPECT_EQ(resets, 1);

    // The same id again replaces the source in its place.
    report["best"]["path"] = dir.path().string() + "/elsewhere/wire.jsonl";
    probe_named_source({{"name", "factory / droid"}}, steps);
    auto file = veloxa::custom::load_custom_file();
    ASSERT_EQ(file.sources.size(), 1u);
    EXPECT_EQ(file.sources[0].path, "~/elsewhere/wire.jsonl");
    EXPECT_EQ(file.sources[0].format, "jsonl-usage");
    EXPECT_EQ(resets, 2);
}
