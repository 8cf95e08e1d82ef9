/*
 * Tests content_search, which looks under a few folders of a home for files whose names and first
 * bytes suggest token usage. It returns ok, candidates and visited, each candidate with a path
 * starting at "~", a score, a size and mtime_ms. The cases cover scoring, skipped folder names and
 * depth, the cut to fifteen candidates ordered by score and then recency, and an empty home.
 */
#include "services/content_search.hpp"

#include "discover_fixture.hpp"
#include "model/time_format.hpp"

#include <algorithm>
#include <climits>

#include <gtest/gtest.h>

using veloxa::services::content_search;
using veloxa::test::TempDir;
using veloxa::test::age_file;
using veloxa::test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// session.jsonl, holding two_markers, scores 8. The files holding one_marker score 3.
const std::string two_markers = R"({"input_tokens":3,"usage":{}})";
const std::string one_marker = R"({"tokens":3})";

std::int64_t now() { return veloxa::model::now_ms(); }

// Gathers the "path" of each candidate in the order returned.
std::vector<std::string> paths_of(const json& result)
{
    std::vector<std::string> paths;
    for (const auto& c : result["candidates"])
        paths.push_back(c["path"]);
    return paths;
}

} // namespace

TEST(ContentSearch, ScoresMarkersAndNameHints)
{
    TempDir home;
    const fs::path root = home / ".config/tool";
    write_file(root / "session.jsonl", two_markers);
    write_file(root / "plain.json", one_marker);
    write_file(root / "token-log.log", std::string(8192, ' ') + one_marker); // marker past the head
    write_file(root / "caps.JSONL", R"({"Usage":1, usage:2})");               // no marker as written
    write_file(root / "upper.LOG", one_marker);
    write_file(root / ".json", one_marker);
    write_file(root / "data.csv", one_marker);
    write_file(root / "empty.json", "");
    write_file(root / "old.json", one_marker);
    age_file(root / "old.json", 46);

    // Of ten files only session.jsonl, plain.json and upper.LOG remain. Extensions match in any
    // case, but a marker must appear quoted as written within the first 8192 bytes. The name that
    // is only an extension, the .csv, the empty file and the file aged by 46 are left out.
    json result = content_search(home.path().string(), now());
    EXPECT_EQ(result["ok"], true);
    ASSERT_EQ(result["candidates"].size(), 3u) << result.dump();
    EXPECT_EQ(result["candidates"][0]["path"], "~/.config/tool/session.jsonl");
    EXPECT_EQ(result["candidates"][0]["score"], 8);
    EXPECT_EQ(result["candidates"][0]["size"], two_markers.size());
    EXPECT_EQ(result["candidates"][1]["score"], 3);
    EXPECT_EQ(result["candidates"][2]["score"], 3);
}

TEST(ContentSearch, SkipsNamedFoldersAndStopsAtDepthFour)
{
    TempDir home;
    const fs::path root = home / ".local/share";
    write_file(root / "Cache/a.json", one_marker);
    write_file(root / "x/Caches/a.json", one_marker);
    write_file(root / "GOOGLE/a.json", one_marker);
    write_file(root / "com.apple.Safari/a.json", one_marker);
    write_file(root / ".claude/a.json", one_marker);
    write_file(root / "cache/walked.json", one_marker);
    write_file(root / "1/2/3/4/deep.json", one_marker);
    write_file(root / "1/2/3/4/5/too-deep.json", one_marker);
    fs::create_directory_symlink(root / "1", root / "link");

    json result = content_search(home.path().string(), now());
    std::vector<std::string> paths = paths_of(result);
    std::sort(paths.begin(), paths.end());
    // Cache, Caches, GOOGLE, com.apple.Safari and .claude are skipped, while lowercase cache is
    // walked. Four folders below the root is as deep as the walk goes. The link to "1" is not
    // followed, or deep.json would appear a second time.
    EXPECT_EQ(paths, (std::vector<std::string>{"~/.local/share/1/2/3/4/deep.json", "~/.local/share/cache/walked.json"}));
}

TEST(ContentSearch, OrdersByScoreThenRecencyAndKeepsFifteen)
{
    TempDir home;
    for (int i = 0; i < 70; ++i) {
        write_file(home / (".cache/t/f" + std::to_string(i) + ".json"), one_marker);
        // Ages cycle through 0 to 39, so the seventy files share one score and differ only by
        // time.
        age_file(home / (".cache/t/f" + std::to_string(i) + ".json"), i % 40);
    }
    write_file(home / ".local/state/u/late.json", one_marker); // a root walked after .cache
    json result = content_search(home.path().string(), now());
    ASSERT_EQ(result["candidates"].size(), 15u);
    // The 70 hits of one folder stop the walk before the next folder.
    for (const auto& path : paths_of(result))
        EXPECT_EQ(path.find("late"), std::string::npos);
    // Starting at INT64_MAX lets the first candidate pass; no later mtime_ms may exceed the one
    // before it.
    std::int64_t previous = INT64_MAX;
    for (const auto& c : result["candidates"]) {
        EXPECT_LE(c["mtime_ms"].get<std::int64_t>(), previous);
        previous = c["mtime_ms"];
    }
}

TEST(ContentSearch, HomeWithoutTheFoldersVisitsNothing)
{
    TempDir home;
    // The whole object is compared, so an empty home adds no keys beyond these three.
    EXPECT_EQ(content_search(home.path().string(), now()),
              (json{{"ok", true}, {"candidates", json::array()}, {"visited", 0}}));
}
