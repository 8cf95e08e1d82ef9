/*
 * Tests check_custom_source, which takes a JSON body with a path and, optionally, a format and
 * fields, and returns a report. A refused path gives only ok false and an error. A path another
 * assistant already reads also gives covered and owner. Any other path gives a probe: the count,
 * bytes and newest file of the matches, sample paths newest first, and what the lines of the
 * newest file parse to. CheckHome gives each test a temporary home, so `~/` paths resolve inside
 * it. The last test checks the probe, ingest's scan and discovery's line count against each other
 * on the same lines.
 */
#include "services/custom_check.hpp"

#include "discover/candidate_scan.hpp"
#include "discover_fixture.hpp"
#include "ingest/transcript_reader.hpp"

#include <gtest/gtest.h>

#include <string>

using veloxa::services::check_custom_source;
using veloxa::test::ScopedEnv;
using veloxa::test::TempDir;
using veloxa::test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A temporary home with no custom sources and no moved assistant folders.
struct CheckHome : veloxa::test::IsolatedHome {
    std::string root() const { return dir.path().string(); }
};

// Sets both the access and modification times to whole seconds, so the probe's newest_ms is the
// seconds times 1000 (3000 gives 3'000'000).
void set_mtime(const fs::path& file, std::int64_t seconds)
{
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

} // namespace

// The expected text is that of the first rule a case breaks. "~/logs\0/../x" holds both a NUL and
// `..` but reports the NUL, so NUL comes first. A body that is not an object, a non-text path and
// a blank path all read as empty.
TEST(CustomCheck, PathRulesDecideInOrder)
{
    CheckHome home;
    // The real folder lets the trimmed good path at the end pass.
    fs::create_directories(home.dir / "logs");
    fs::create_directory_symlink("/proc", home.dir / "kernel");
    struct Case {
        json body;
        std::string error;
    };
    const std::string system_folder =
        "path must not be in /proc, /sys or /dev: those hold the system's live files, not usage";
    // The missing-folder errors show the folder as written, `~` kept: "~/x.jsonl" reports "~". The
    // privacy-store case is refused even though ~/Library/Mail does not exist in the temporary
    // home, so that rule runs before the existence check.
    const Case cases[] = {
        {json::object(), "path is empty"},
        {json::array({"x"}), "path is empty"},
        {{{"path", 7}}, "path is empty"},
        {{{"path", "   "}}, "path is empty"},
        // What lies before a NUL exists, but the text after it could never be matched or stored honestly.
        {{{"path", std::string("~/logs\0/../x", 12)}}, "path must not contain a NUL character"},
        {{{"path", std::string("~/logs/\0.jsonl", 14)}}, "path must not contain a NUL character"},
        {{{"path", "/a/../b"}}, "path must not contain `..`"},
        {{{"path", "logs/*.jsonl"}}, "path must be absolute or start with `~/`"},
        {{{"path", "~"}}, "path must be absolute or start with `~/`"},
        {{{"path", "~root/x.jsonl"}}, "path must be absolute or start with `~/`"},
        {{{"path", "~/Library/Mail/*.jsonl"}},
         "that is a macOS privacy store (contacts, mail, messages, …) — Veloxa never reads it"},
        {{{"path", "/"}}, "directory does not exist: "},
        {{{"path", "~/x.jsonl"}}, "directory does not exist: ~"},
        {{{"path", "~/nowhere/*.jsonl"}}, "directory does not exist: ~/nowhere"},
        // The folder part stops before the first wildcard, even a "[" inside a folder name.
        {{{"path", "~/nope/a[b]/x/*.jsonl"}}, "directory does not exist: ~/nope"},
        // The kernel's folders, as written or through a link, are no place for usage files.
        {{{"path", "/proc/*/status"}}, system_folder},
        {{{"path", "/proc/self/fd/*"}}, system_folder},
        {{{"path", "/sys/**/*.jsonl"}}, system_folder},
        {{{"path", "/dev/stdin"}}, system_folder},
        {{{"path", "//proc/**"}}, system_folder},
        {{{"path", "~/kernel/*/status"}}, system_folder},
    };
    for (const Case& c : cases) {
        json report = check_custom_source(c.body);
        // Comparing the whole report also proves a refusal carries no other member, such as
        // covered.
        EXPECT_EQ(report, (json{{"ok", false}, {"error", c.error}})) << c.body.dump();
    }
    // Blanks around a good path are dropped before the rules.
    EXPECT_EQ(check_custom_source({{"path", "  ~/logs/*.jsonl \n"}})["ok"], true);
}

// A pattern under a folder that a built-in assistant reads is refused with covered true and that
// assistant's name as owner.
TEST(CustomCheck, PathAlreadyCountedIsCovered)
{
    CheckHome home;
    fs::create_directories(home.dir / ".claude/projects");
    json report = check_custom_source({{"path", "~/.claude/projects/*.jsonl"}});
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["covered"], true);
    EXPECT_EQ(report["owner"], "Claude Code");
    EXPECT_EQ(report["error"], "这条路径已经在「Claude Code」的统计范围内，再加会重复计数");
}

TEST(CustomCheck, PatternMatchingNothingGivesEmptyProbe)
{
    CheckHome home;
    fs::create_directories(home.dir / "logs");
    // Exact equality pins every member of an empty probe: zero counts, null for the newest file,
    // sample and format, and empty lists.
    json expected = {{"ok", true},           {"files", 0},           {"bytes", 0},
                     {"newest_ms", 0},       {"newest_file", nullptr}, {"sample_files", json::array()},
                     {"parsed_lines", 0},    {"sample_keys", json::array()}, {"sample", nullptr},
                     {"detected_format", nullptr}};
    EXPECT_EQ(check_custom_source({{"path", "~/logs/*.jsonl"}}), expected);
}

TEST(CustomCheck, ProbeReadsTheNewestFileAndOrdersMatchesNewestFirst)
{
    CheckHome home;
    const fs::path logs = home.dir / "logs";
    // Only the newest file, b, is read, so a's "not json" and the one-letter files never reach the
    // parsers.
    write_file(logs / "a.jsonl", "not json\n");
    write_file(logs / "b.jsonl", "{}\n{\"usage\":{\"input_tokens\":5,\"output_tokens\":1},\"model\":\"m1\"}\n"
                                 "{\"usage\":{\"input_tokens\":7,\"output_tokens\":2}}");
    write_file(logs / "c.jsonl", "x");
    write_file(logs / "d.jsonl", "y");
    // Times 1000, 3000, 2000, 2000 make b newest and put c and d level.
    set_mtime(logs / "a.jsonl", 1000);
    set_mtime(logs / "b.jsonl", 3000);
    set_mtime(logs / "c.jsonl", 2000);
    set_mtime(logs / "d.jsonl", 2000);

    json report = check_custom_source({{"path", "~/logs/*.jsonl"}});
    ASSERT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["files"], 4);
    EXPECT_EQ(report["newest_ms"], 3'000'000);
    EXPECT_EQ(report["newest_file"], (logs / "b.jsonl").string());
    // Equal times come in the reverse of the matcher's order.
    EXPECT_EQ(report["sample_files"], (json{(logs / "b.jsonl").string(), (logs / "d.jsonl").string(),
                                             (logs / "c.jsonl").string(), (logs / "a.jsonl").string()}));
    EXPECT_EQ(report["parsed_lines"], 2);
    EXPECT_EQ(report["sample_keys"], (json{"model", "usage"})); // {} leaves the keys to a later line
    // The body names no format, and the report gives jsonl-usage.
    EXPECT_EQ(report["detected_format"], "jsonl-usage");
    ASSERT_TRUE(report["sample"].is_object());
    // The sample comes from b's second line, the first with usage, so it shows 5, 1 and m1, not
    // the third line's 7 and 2.
    EXPECT_EQ(report["sample"]["input"], 5);
    EXPECT_EQ(report["sample"]["output"], 1);
    EXPECT_EQ(report["sample"]["model"], "m1");
    EXPECT_EQ(report["sample"]["time_ms"], 0); // the probe passes no file time to the parsers
}

TEST(CustomCheck, ProbeExaminesAtMostFourHundredLines)
{
    CheckHome home;
    const std::string usage = "{\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}\n";
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += usage;
    write_file(home.dir / "many/a.jsonl", many);
    EXPECT_EQ(check_custom_source({{"path", "~/many/*.jsonl"}})["parsed_lines"], 400);

    write_file(home.dir / "blank/a.jsonl", std::string(400, '\n') + usage);
    json blank = check_custom_source({{"path", "~/blank/*.jsonl"}});
    EXPECT_EQ(blank["parsed_lines"], 0);
    EXPECT_EQ(blank["sample"], nullptr);
}

TEST(CustomCheck, SampleKeysAndFormatChoice)
{
    CheckHome home;
    // Twenty keys, t down to a. The report keeps the first fourteen in sorted order, a to n.
    json wide = json::object();
    for (char c = 't'; c >= 'a'; --c)
        wide[std::string(1, c)] = 1;
    write_file(home.dir / "wide/a.jsonl", wide.dump() + "\n");
    json keys = check_custom_source({{"path", "~/wide/a.jsonl"}})["sample_keys"];
    EXPECT_EQ(keys, (json{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"}));

    write_file(home.dir / "fmt/a.jsonl", "{\"u\":{\"i\":4,\"o\":3}}\n");
    // Dotted field paths walk nested objects, and a field whose value is not text, like x, does
    // not stop the check.
    json custom = check_custom_source(
        {{"path", "~/fmt/a.jsonl"}, {"format", "custom"}, {"fields", {{"input", "u.i"}, {"output", "u.o"}, {"x", 1}}}});
    EXPECT_EQ(custom["detected_format"], "custom");
    EXPECT_EQ(custom["sample"]["input"], 4);
    EXPECT_EQ(custom["sample"]["output"], 3);

    // A format that only looks like a built-in one goes to the custom-line parser, and is echoed as given.
    write_file(home.dir / "fmt2/a.jsonl", "{\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}\n");
    // The trailing space makes this format differ from the built-in name, so the line goes to the
    // custom parser and the format text is returned unchanged.
    json spaced = check_custom_source({{"path", "~/fmt2/a.jsonl"}, {"format", "claude-transcript "}});
    EXPECT_EQ(spaced["detected_format"], "claude-transcript ");
}

TEST(CustomCheck, NewestMatchThatIsNotARegularFileGivesNoLines)
{
    CheckHome home;
    fs::create_directories(home.dir / "pipes");
    // A named pipe matches the pattern and counts as a file, but the probe reads no line from it.
    ASSERT_EQ(::mkfifo((home.dir / "pipes/a.jsonl").c_str(), 0600), 0);
    json report = check_custom_source({{"path", "~/pipes/*.jsonl"}});
    EXPECT_EQ(report["files"], 1);
    EXPECT_EQ(report["parsed_lines"], 0);
}

// The check, discovery's samples and ingest read a line through one reader: a line that ingest skips is
// refused by the check and never counts as a sample, and a line that ingest reads is accepted by both.
TEST(CustomCheck, AcceptsExactlyTheLinesIngestReads)
{
    const std::string usage = R"("usage":{"input_tokens":5,"output_tokens":1})";
    // Builds depth nested empty arrays. Inside the line's object, 127 are read and 128 are not.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* what;
        std::string line;
        bool read;
    };
    // 1e400 overflows a double and is refused. An integer past 64 bits is kept as a double. With a
    // duplicate member the later usage, with tokens, wins, and a lone carriage return before the
    // line feed is allowed.
    const Case cases[] = {
        {"plain", "{" + usage + "}", true},
        {"nested to the limit", "{" + usage + ",\"x\":" + nested(127) + "}", true},
        {"nested past the limit", "{" + usage + ",\"x\":" + nested(128) + "}", false},
        {"byte order mark", "\xEF\xBB\xBF{" + usage + "}", false},
        {"ill-formed UTF-8 in a text", "{" + usage + ",\"x\":\"\xC3\x28\"}", false},
        {"encoded surrogate in a text", "{" + usage + ",\"x\":\"\xED\xA0\x80\"}", false},
        {"escaped lone surrogate", "{" + usage + ",\"x\":\"\\ud800\"}", false},
        {"number no double holds", "{" + usage + ",\"x\":1e400}", false},
        {"integer past 64 bits, read as a double", "{" + usage + ",\"x\":184467440737095516160}", true},
        {"duplicate member, the last kept", "{\"usage\":{\"input_tokens\":0}," + usage + "}", true},
        {"text after the value", "{" + usage + "} x", false},
        {"NUL bytes after the value", "{" + usage + "}" + std::string("\0\0x", 3), false},
        {"carriage return before the line feed", "{" + usage + "}\r", true},
    };

    CheckHome home;
    std::vector<json> reports;
    // Each case gets its own file named by its index, so an ingested record's session, its file's
    // stem, leads back to the case.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "lines/" + std::to_string(i) + ".jsonl";
        write_file(home.dir / name, cases[i].line + "\n");
        reports.push_back(check_custom_source({{"path", "~/" + name}}));
    }
    // Then ingest reads them as the lines of a custom source (which the check would now call covered); with
    // no session of their own, the records are named after their files.
    write_file(home.dir / ".veloxa/sources.json", R"({"version":1,"sources":[{"id":"mine","name":"Mine",)"
                                                  R"("enabled":true,"path":"~/lines/*.jsonl","format":"","fields":{}}]})");
    veloxa::model::OffsetMap offsets;
    veloxa::model::CarriedMetaMap meta;
    veloxa::model::SeenIds seen;
    std::atomic<std::uint64_t> write_ago{0};
    veloxa::model::ProjectRoots roots;
    std::vector<int> ingested(std::size(cases), 0);
    // The reports above were taken before sources.json listed this pattern, so they were not
    // refused as covered. The empty maps make ingest read each file from offset zero.
    for (const auto& record : veloxa::ingest::scan_jsonl_sources({offsets, meta, seen, roots}, write_ago).records)
        ingested.at(std::stoul(record.session.str())) += 1;

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ingested[i], c.read ? 1 : 0);
        EXPECT_EQ(reports[i]["parsed_lines"], c.read ? 1 : 0) << reports[i].dump();
        // Discovery's count runs on the raw line with an arbitrary path and offset 0, and must
        // agree with both.
        EXPECT_EQ(veloxa::discover::count_usage_lines(c.line, "/x/lines.jsonl", 0).lines, c.read ? 1u : 0u);
    }
}
