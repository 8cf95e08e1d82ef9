#include "model/glob.hpp"

#include "test_support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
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

} // namespace
} // namespace veloxa::model
