#include "model/glob.hpp"

#include "test_support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace veloxa::model {
namespace {

using test::TempDir;
using test::write_file;

TEST(GlobTest, component_matching)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*", ".hidden", true},
        {"*.jsonl", ".jsonl", true},
        {"*.jsonl", "a.json", false},
        {"rollout-*.jsonl", "rollout-2026-x.jsonl", true},
        {"rollout-*.jsonl", "rollout.jsonl", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"?", "é", true},         // one character, two bytes
        {"??", "é", false},
        {"[abc].x", "b.x", true},
        {"[!abc].x", "b.x", false},
        {"[!abc].x", "d.x", true},
        {"[a-c]", "c", true},
        {"[a-c]", "d", false},
        {"[]]", "]", true},
        {"[é-ê]", "ê", true},
        {"[abc", "a", false},     // unclosed class matches nothing
        {"File", "file", false},  // case-sensitive
        {"", "", true},
        {"*", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_component(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

TEST(GlobTest, star_takes_one_component_and_dot_names)
{
    TempDir home;
    write_file(home / "p/one/a.jsonl", "");
    write_file(home / "p/.hidden/b.jsonl", "");
    write_file(home / "p/one/deeper/c.jsonl", "");
    write_file(home / "p/one/a.txt", "");
    std::string root = home.path().string();
    EXPECT_EQ(glob_paths(root + "/p/*/*.jsonl"),
              (std::vector<std::string>{root + "/p/.hidden/b.jsonl", root + "/p/one/a.jsonl"}));
    EXPECT_EQ(glob_paths(root + "/p/*/*/*.jsonl"), (std::vector<std::string>{root + "/p/one/deeper/c.jsonl"}));
    EXPECT_EQ(glob_paths(root + "//p/one/a.txt"), (std::vector<std::string>{root + "/p/one/a.txt"}));
    EXPECT_TRUE(glob_paths(root + "/p/none/*.jsonl").empty());
    EXPECT_TRUE(glob_paths(root + "/missing/*/*.jsonl").empty());
}

TEST(GlobTest, recursive_component_spans_zero_or_more_levels_in_component_order)
{
    TempDir home;
    write_file(home / "s/a.jsonl", "");
    write_file(home / "s/a/x.jsonl", "");
    write_file(home / "s/a/b/y.jsonl", "");
    write_file(home / "s/b.jsonl", "");
    write_file(home / "s/a/b/not.txt", "");
    std::string root = home.path().string();
    // "a" sorts before "a.jsonl": the order is by component, not by the whole text.
    EXPECT_EQ(glob_paths(root + "/s/**/*.jsonl"),
              (std::vector<std::string>{root + "/s/a/b/y.jsonl", root + "/s/a/x.jsonl", root + "/s/a.jsonl",
                                        root + "/s/b.jsonl"}));
    // Repeated recursion still lists each path once.
    EXPECT_EQ(glob_paths(root + "/s/**/**/y.jsonl"), (std::vector<std::string>{root + "/s/a/b/y.jsonl"}));
}

TEST(GlobTest, recursive_walk_survives_a_directory_cycle)
{
    TempDir home;
    write_file(home / "s/d/f.jsonl", "");
    std::filesystem::create_directory_symlink(home / "s", home / "s/d/loop");
    std::string root = home.path().string();
    std::vector<std::string> found = glob_paths(root + "/s/**/f.jsonl");
    EXPECT_EQ(found, (std::vector<std::string>{root + "/s/d/f.jsonl"}));
}

// Forty folders in a chain, with a file at three depths: each extra `**` must cost one more walk of the chain,
// not a walk for every way of splitting the chain among them (ten `**` here would be some 10^10 routes).
TEST(GlobTest, many_recursive_components_on_a_deep_chain)
{
    TempDir home;
    std::string root = home.path().string();
    std::string chain = root;
    std::vector<std::string> folders = {root};
    std::vector<std::string> files; // deepest first: "d10" sorts before "f.jsonl"
    for (int depth = 0; depth < 40; ++depth) {
        chain += "/d" + std::to_string(depth);
        folders.push_back(chain);
        if (depth == 9 || depth == 19 || depth == 39) {
            write_file(chain + "/f.jsonl", "");
            files.insert(files.begin(), chain + "/f.jsonl");
        }
    }
    auto stars = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "/**";
        return text;
    };
    struct Case {
        std::string pattern;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {root + stars(2) + "/f.jsonl", files},
        {root + stars(10) + "/f.jsonl", files},
        {root + stars(12) + "/d39/f.jsonl", {files[0]}},
        {root + stars(4) + "/d5" + stars(4) + "/d6" + stars(4) + "/f.jsonl", files},
        {root + stars(4) + "/d12" + stars(4) + "/*.jsonl", {files[0], files[1]}},
        {root + stars(6) + "/d39" + stars(6) + "/d0" + stars(6), {}},
        {root + stars(8), folders}, // a trailing `**` matches every folder from the root down, each once
    };
    for (const Case& c : cases)
        EXPECT_EQ(glob_paths(c.pattern), c.found) << c.pattern;
}

TEST(GlobTest, invalid_patterns_give_nothing)
{
    TempDir home;
    write_file(home / "s/a**b/f", "");
    write_file(home / "s/[x/f", "");
    std::string root = home.path().string();
    EXPECT_TRUE(glob_paths("").empty());
    EXPECT_TRUE(glob_paths(root + "/s/a**b/f").empty());
    EXPECT_TRUE(glob_paths(root + "/s/[x/*").empty());
}

TEST(GlobTest, relative_pattern_gives_relative_paths)
{
    TempDir home;
    write_file(home / "opencode/one.jsonl", "");
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(home.path());
    std::vector<std::string> found = glob_paths("opencode/*.jsonl");
    std::filesystem::current_path(before);
    EXPECT_EQ(found, (std::vector<std::string>{"opencode/one.jsonl"}));
}

// A match walked in parts, whichever order the parts are walked in, gives the paths of the match and notes
// where it looked in the order the walk looks: the folder of the first wildcard component, then below each of
// its entries in name order (a link to a folder followed, a file at that level matched or stepped over).
TEST(GlobTest, match_walked_in_parts_gives_the_paths_and_trace_of_the_whole_walk)
{
    TempDir home;
    write_file(home / "p/a/x.jsonl", "");
    write_file(home / "p/a/s1/y.jsonl", "");
    std::filesystem::create_directories(home / "p/b");
    std::filesystem::create_directory_symlink(home / "p/a", home / "p/c");
    write_file(home / "p/f.jsonl", "");
    write_file(home / "p/g", "");
    write_file(home / "t/A/A1/z/f", "");
    std::filesystem::create_directories(home / "t/A/A2");
    std::filesystem::create_directories(home / "t/B");
    const std::string p = home.path().string() + "/p";
    const std::string t = home.path().string() + "/t";
    struct Case {
        std::string pattern;
        std::vector<std::string> paths;
        std::vector<std::string> listed;
        std::vector<std::string> missing;
    };
    const std::vector<Case> cases = {
        {p + "/*/*.jsonl", {p + "/a/x.jsonl", p + "/c/x.jsonl"}, {p, p + "/a", p + "/b", p + "/c"}, {}},
        {p + "/*/s1/*.jsonl", {p + "/a/s1/y.jsonl", p + "/c/s1/y.jsonl"}, {p, p + "/a/s1", p + "/c/s1"}, {p + "/b/s1"}},
        {p + "/*/x.jsonl", {p + "/a/x.jsonl", p + "/c/x.jsonl"}, {p}, {p + "/b/x.jsonl"}},
        {p + "/*.jsonl", {p + "/f.jsonl"}, {p}, {}},
        {p + "/none/*/x", {}, {}, {p + "/none"}},
        {p + "/a/x.jsonl", {p + "/a/x.jsonl"}, {}, {}},
        // Folders that lead nowhere, at two levels: noted where the walk meets them.
        {t + "/*/*/*/f", {t + "/A/A1/z/f"}, {t, t + "/A", t + "/A/A1", t + "/A/A2", t + "/B"}, {}},
        // One part: a folder is walked once, by the first route to it.
        {p + "/**/y.jsonl", {p + "/a/s1/y.jsonl"}, {p, p + "/a", p + "/a/s1", p + "/b"},
         {p + "/y.jsonl", p + "/a/y.jsonl", p + "/b/y.jsonl"}},
    };
    for (const Case& c : cases) {
        GlobTrace whole;
        EXPECT_EQ(glob_paths(c.pattern, whole), c.paths) << c.pattern;
        EXPECT_EQ(whole.listed, c.listed) << c.pattern;
        EXPECT_EQ(whole.missing, c.missing) << c.pattern;
        GlobWalk walk(c.pattern);
        for (std::size_t part = walk.parts(); part-- > 0;)
            walk.walk(part);
        GlobTrace parted;
        EXPECT_EQ(walk.take(&parted), c.paths) << c.pattern;
        EXPECT_EQ(parted.listed, c.listed) << c.pattern;
        EXPECT_EQ(parted.missing, c.missing) << c.pattern;
    }
    // Walks that share their listings, in parts side by side, give what each gives alone; each folder is
    // read once for all of them, so a file made after it was read is not seen by a later walk.
    FolderListings listings;
    std::vector<GlobWalk> walks;
    for (const Case& c : cases)
        walks.emplace_back(c.pattern, &listings);
    std::vector<std::thread> threads;
    for (GlobWalk& walk : walks)
        threads.emplace_back([&walk] {
            for (std::size_t part = 0; part < walk.parts(); ++part)
                walk.walk(part);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        GlobTrace shared;
        EXPECT_EQ(walks[k].take(&shared), cases[k].paths) << cases[k].pattern;
        EXPECT_EQ(shared.listed, cases[k].listed) << cases[k].pattern;
        EXPECT_EQ(shared.missing, cases[k].missing) << cases[k].pattern;
    }
    write_file(home / "p/a/later.jsonl", "");
    GlobWalk later(p + "/*/*.jsonl", &listings);
    for (std::size_t part = 0; part < later.parts(); ++part)
        later.walk(part);
    EXPECT_EQ(later.take(), cases[0].paths);
    EXPECT_EQ(glob_paths(p + "/*/*.jsonl"),
              (std::vector<std::string>{p + "/a/later.jsonl", p + "/a/x.jsonl", p + "/c/later.jsonl", p + "/c/x.jsonl"}));
}

// A tree shaped like the transcript folders (a few folders, then many, then many files; links, files and
// missing names among them): a match walked in parts, in reverse, gives what the whole walk gives.
TEST(GlobTest, match_of_a_large_tree_walked_in_parts_gives_the_whole_walk)
{
    TempDir home;
    const std::filesystem::path root = home / "s";
    for (int month = 0; month < 12; ++month) {
        const std::filesystem::path folder = root / "2026" / std::to_string(month);
        for (int day = 0; day < month * 3 % 11; ++day) {
            write_file(folder / std::to_string(day) / ("rollout-" + std::to_string(day) + ".jsonl"), "");
            if (day % 4 == 1)
                write_file(folder / std::to_string(day) / "chats/a.jsonl", "");
        }
        if (month % 5 == 2)
            write_file(folder / "stray.jsonl", "");
    }
    std::filesystem::create_directories(root / "2025/0");
    std::filesystem::create_directory_symlink(root / "2026/4", root / "2026/linked");
    std::filesystem::create_symlink(root / "nowhere", root / "2026/dangling");
    for (int project = 0; project < 30; ++project)
        for (int session = 0; session < project % 7; ++session)
            write_file(home / "p" / std::to_string(project) / std::to_string(session) / "subagents/x.jsonl", "");
    const std::string h = home.path().string();
    for (const std::string& pattern :
         {h + "/s/*/*/*/rollout-*.jsonl", h + "/s/*/*/*/chats/*.jsonl", h + "/s/*/*/*.jsonl", h + "/s/*/*/*/*",
          h + "/s/2026/*/*/chats/a.jsonl", h + "/p/*/*/subagents/*.jsonl", h + "/p/*/*/*/x.jsonl", h + "/p/*",
          h + "/*/*/*/*/*"}) {
        GlobTrace whole;
        const std::vector<std::string> found = glob_paths(pattern, whole);
        GlobWalk walk(pattern);
        for (std::size_t part = walk.parts(); part-- > 0;)
            walk.walk(part);
        GlobTrace parted;
        EXPECT_EQ(walk.take(&parted), found) << pattern;
        EXPECT_EQ(parted.listed, whole.listed) << pattern;
        EXPECT_EQ(parted.missing, whole.missing) << pattern;
    }
}

} // namespace
} // namespace veloxa::model
