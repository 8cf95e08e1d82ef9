/*
 * Tests three orderings: candidate groups by line count, JSON sources by an integer line key, and
 * file paths by modification time. Each test mixes ties and invalid inputs to show that equal keys
 * keep their input order. The sources test also shows which keys count as invalid and sort last.
 * Helpers build groups, pull each source's group name, and set file times.
 */
#include "discover/orderings.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

using namespace veloxa::discover;
using nlohmann::json;

namespace {

CandidateGroup group(std::string name, std::uint64_t lines)
{
    CandidateGroup g;
    g.name = std::move(name);
    g.lines = lines;
    return g;
}

std::vector<std::string> names_of(const std::vector<json>& list)
{
    std::vector<std::string> names;
    for (const auto& item : list)
        names.push_back(item.is_object() && item.contains("group") ? item["group"].get<std::string>() : "?");
    return names;
}

void set_mtime(const std::string& path, std::int64_t seconds, long nanoseconds)
{
    // Access and modification times both get the same value; only the modification time matters to
    // the sort.
    timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

TEST(Orderings, CandidateGroupsMostLinesFirstStable)
{
    std::vector<CandidateGroup> empty;
    sort_candidates_desc(empty);
    EXPECT_TRUE(empty.empty());

    // The value 2^63 is above the signed 64-bit range and must still sort first; "a" and "c" tie
    // at 3 and must keep input order.
    std::vector<CandidateGroup> groups = {group("a", 3), group("b", 9), group("c", 3),
                                          group("d", std::uint64_t{1} << 63), group("e", 0)};
    sort_candidates_desc(groups);
    std::vector<std::string> order;
    for (const auto& g : groups)
        order.push_back(g.name);
    EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "a", "c", "e"}));
}

TEST(Orderings, SourcesWithoutKeyGoLastInInputOrder)
{
    std::vector<json> list = {
        json{{"group", "missing"}},
        json{{"group", "null"}, {"lines", nullptr}},
        json{{"group", "zero"}, {"lines", 0}},
        json{{"group", "negative"}, {"lines", -4}},
        json{{"group", "fraction"}, {"lines", 2.5}},
        json{{"group", "text"}, {"lines", "7"}},
        json{{"group", "big"}, {"lines", std::uint64_t{1} << 63}},
        json::array({1, 2}),
        json{{"group", "five"}, {"lines", 5}},
        json{{"group", "five-again"}, {"lines", 5}},
    };
    sort_sources_by_lines_desc(list);
    // Zero is a valid key and sorts ahead of every key-less entry. Negative, fractional and string
    // values count as missing and keep input order with the array.
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"big", "five", "five-again", "zero", "missing", "null",
                                                        "negative", "fraction", "text", "?"}));

    // The search by name reads `parsed_lines`, not `lines`.
    std::vector<json> candidates = {json{{"group", "x"}, {"lines", 9}}, json{{"group", "y"}, {"parsed_lines", 1}}};
    sort_sources_by_parsed_lines_desc(candidates);
    EXPECT_EQ(names_of(candidates), (std::vector<std::string>{"y", "x"}));

    // A number written with an exponent is no integer key.
    std::vector<json> parsed = {json::parse(R"({"group":"exp","lines":1e2})"), json{{"group", "one"}, {"lines", 1}}};
    sort_sources_by_lines_desc(parsed);
    EXPECT_EQ(names_of(parsed), (std::vector<std::string>{"one", "exp"}));
}

TEST(Orderings, PathsOldestFirstUnreadableTimesFirst)
{
    veloxa::test::TempDir dir;
    auto make = [&](const std::string& name, std::int64_t seconds, long nanoseconds) {
        std::string path = (dir / name).string();
        veloxa::test::write_file(path, "x");
        set_mtime(path, seconds, nanoseconds);
        return path;
    };
    std::string newer = make("newer", 2000, 500);
    std::string older_ns = make("older-ns", 2000, 100);
    // A negative second count, before the epoch, still sorts before every positive time.
    std::string before_epoch = make("before-epoch", -100, 0);
    std::string same_a = make("same-a", 1000, 0);
    std::string same_b = make("same-b", 1000, 0);
    std::string gone = (dir / "gone").string();
    std::string dangling = (dir / "dangling").string();
    // The dangling link cannot be resolved, so it is unreadable and goes first after "gone".
    // "link" takes its target's time, ties with "newer" and stays behind it.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);
    std::string link = (dir / "link").string();
    ASSERT_EQ(::symlink(newer.c_str(), link.c_str()), 0);

    std::vector<std::string> paths = {newer, gone, link, older_ns, same_a, dangling, before_epoch, same_b};
    sort_paths_by_mtime(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{gone, dangling, before_epoch, same_a, same_b, older_ns, newer, link}));
}
