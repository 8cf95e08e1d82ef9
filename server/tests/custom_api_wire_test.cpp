// The custom-source routes of the running server under a temporary home: the check's rules and probe, the
// saved file's exact text, the list with its reading progress, removal, the product-name probes, the
// content search, discovery at once, and stored usage kept over additions and removals.
#include "discover_fixture.hpp"
#include "server_process.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using namespace veloxa;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary home and its own server process on that home. `home` is
// declared before `server`, so members are destroyed in reverse order: the server is torn down
// before its home directory goes away.
class CustomApiWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the server pick a free port. `wait_serving` gives the bound port as an
        // optional within 20 s. A failed ASSERT here ends SetUp with a fatal failure, so gtest
        // skips the test body, and the message carries the server's `err()` text.
        server.emplace(home.path(), std::vector<std::string>{"--port", "0"});
        auto bound = server->wait_serving(20s);
        ASSERT_TRUE(bound) << server->err();
        port = *bound;
    }

    json get(std::string_view target) { return test::get_json(port, target); }
    json post(std::string_view target, const json& body) { return test::post_json(port, target, body); }
    // Returns the config file exactly as the server wrote it, so tests can compare it byte for
    // byte against `file_text`.
    std::string sources_text() { return test::read_file(home / ".veloxa/sources.json"); }
    // Builds the absolute path text the server reports for matched files, joined with a plain "/".
    std::string at_home(const std::string& rest) { return home.path().string() + "/" + rest; }

    test::TempDir home;
    std::optional<test::ServerProcess> server;
    std::uint16_t port = 0;
};

// One source as the file writes it, `fields` given as its indented text.
std::string source_text(const std::string& id, const std::string& name, bool enabled, const std::string& path,
                        const std::string& format, const std::string& fields = "{}")
{
    // Writes a source object with 4 spaces before its braces and 6 before its members. `fields` is
    // pasted in verbatim, so any multi-line fields text must carry its own indentation.
    return "    {\n      \"id\": \"" + id + "\",\n      \"name\": \"" + name + "\",\n      \"enabled\": " +
           (enabled ? "true" : "false") + ",\n      \"path\": \"" + path + "\",\n      \"format\": \"" + format +
           "\",\n      \"fields\": " + fields + "\n    }";
}

// Top-level members use 2 spaces. With no sources the value is "[]" on the same line; otherwise
// each source goes on its own line, separated by ",\n", and "  ]" closes the array. `removed` and
// `discovered` are pasted in raw, for example "[]" or "[\n    \"logs\"\n  ]".
std::string file_text(std::uint32_t version, const std::vector<std::string>& sources, const std::string& removed,
                      const std::string& discovered)
{
    std::string text = "{\n  \"version\": " + std::to_string(version) + ",\n  \"sources\": ";
    if (sources.empty()) {
        text += "[]";
    } else {
        text += "[\n";
        for (std::size_t i = 0; i < sources.size(); ++i)
            text += sources[i] + (i + 1 < sources.size() ? ",\n" : "\n");
        text += "  ]";
    }
    return text + ",\n  \"removed\": " + removed + ",\n  \"discovered\": " + discovered + "\n}";
}

} // namespace

TEST_F(CustomApiWire, CheckRulesDecideInOrder)
{
    fs::create_directories(home / "logs");
    fs::create_directories(home / ".claude/projects");
    const std::pair<json, std::string> refusals[] = {
        {json::object(), "path is empty"},
        {json::array({"~/logs"}), "path is empty"},
        {{{"path", 5}}, "path is empty"},
        {{{"path", "   "}}, "path is empty"},
        {{{"path", "/a/../b"}}, "path must not contain `..`"},
        {{{"path", "logs/*.jsonl"}}, "path must be absolute or start with `~/`"},
        {{{"path", "~"}}, "path must be absolute or start with `~/`"},
        {{{"path", "~root/x"}}, "path must be absolute or start with `~/`"},
        {{{"path", "~/Library/Messages/chat.db"}},
         "that is a macOS privacy store (contacts, mail, messages, …) — Veloxa never reads it"},
        {{{"path", "/"}}, "directory does not exist: "},
        {{{"path", "~/nowhere/*.jsonl"}}, "directory does not exist: ~/nowhere"},
        {{{"path", "~/nowhere/x[ab]/y/*.jsonl"}}, "directory does not exist: ~/nowhere"},
    };
    // SCOPED_TRACE tags any failure with the body that caused it.
    for (const auto& [body, error] : refusals) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(post("/api/custom/validate", body), (json{{"ok", false}, {"error", error}}));
    }

    // The base folder ends before the first wildcard or set, at its last "/".
    json set_cut = post("/api/custom/validate", {{"path", "~/logs/x[ab]/y/*.jsonl"}});
    // The base folder here is ~/logs, which exists, so the check passes even though nothing
    // matches: the counts are 0 and every sample field is null or empty.
    EXPECT_EQ(set_cut, (json{{"ok", true}, {"files", 0}, {"bytes", 0}, {"newest_ms", 0}, {"newest_file", nullptr},
                             {"sample_files", json::array()}, {"parsed_lines", 0}, {"sample_keys", json::array()},
                             {"sample", nullptr}, {"detected_format", nullptr}}));

    // A path a built-in assistant counts: the check says who; a save passes on only its verdict and words.
    const std::string covered_error = "这条路径已经在「Claude Code」的统计范围内，再加会重复计数";
    // Validation names the built-in owner and sets `covered`. The save at the next step returns
    // only `ok` and the error, and writes no sources.json.
    json covered = post("/api/custom/validate", {{"path", "~/.claude/projects/*.jsonl"}});
    EXPECT_EQ(covered, (json{{"ok", false}, {"covered", true}, {"owner", "Claude Code"}, {"error", covered_error}}));
    EXPECT_EQ(post("/api/custom", {{"path", "~/.claude/projects/*.jsonl"}}), (json{{"ok", false}, {"error", covered_error}}));
    EXPECT_FALSE(fs::exists(home / ".veloxa/sources.json"));
}

// The `age_file` arguments make b the newest file, then c, then a. That is the order
// `sample_files` must list them in, and b is the file that is sampled.
TEST_F(CustomApiWire, ProbeSamplesTheNewestFileAndListsMatchesNewestFirst)
{
    test::write_usage_file(home / "tool/a.jsonl", 2);
    // b holds four lines: "{}", a usage line with members written as usage, b, a, a non-JSON line,
    // and `usage_line`. The report counts 2 parsed lines and takes the sample from the 7/3 line.
    // Its keys come back in name order (a, b, usage), not in written order.
    test::write_file(home / "tool/b.jsonl", "{}\n" + std::string(R"({"usage":{"input_tokens":7,"output_tokens":3},"b":1,"a":2})") +
                                                "\nnot json\n" + test::usage_line);
    test::write_usage_file(home / "tool/c.jsonl", 1);
    test::age_file(home / "tool/a.jsonl", 3);
    test::age_file(home / "tool/b.jsonl", 1);
    test::age_file(home / "tool/c.jsonl", 2);
    // `bytes` totals every matched file, not just the sampled one.
    const auto bytes = fs::file_size(home / "tool/a.jsonl") + fs::file_size(home / "tool/b.jsonl") +
                       fs::file_size(home / "tool/c.jsonl");

    // The leading spaces and the trailing tab are trimmed before the pattern is matched.
    json report = post("/api/custom/validate", {{"path", "  ~/tool/*.jsonl\t"}});
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["files"], 3);
    EXPECT_EQ(report["bytes"], bytes);
    EXPECT_EQ(report["sample_files"], (json{at_home("tool/b.jsonl"), at_home("tool/c.jsonl"), at_home("tool/a.jsonl")}));
    EXPECT_EQ(report["newest_file"], at_home("tool/b.jsonl"));
    // `newest_ms` is the mtime in whole milliseconds, truncated. For example, tv_sec 1000 with
    // tv_nsec 999999999 gives 1000999.
    struct stat newest {};
    ASSERT_EQ(::stat((home / "tool/b.jsonl").c_str(), &newest), 0);
    EXPECT_EQ(report["newest_ms"], std::int64_t{newest.st_mtim.tv_sec} * 1000 + newest.st_mtim.tv_nsec / 1'000'000);
    EXPECT_EQ(report["parsed_lines"], 2);
    EXPECT_EQ(report["sample_keys"], (json{"a", "b", "usage"}));
    EXPECT_EQ(report["sample"]["input"], 7);
    EXPECT_EQ(report["sample"]["output"], 3);
    EXPECT_EQ(report["sample"]["time_ms"], 0); // the probe gives the parsers no file time
    EXPECT_EQ(report["detected_format"], "jsonl-usage");

    // The format chooses the parser and is reported as given, blank and all.
    EXPECT_EQ(post("/api/custom/validate", {{"path", "~/tool/*.jsonl"}, {"format", "claude-transcript "}})["detected_format"],
              "claude-transcript ");
}

// Ids come from names. "Claude Code" becomes "claude-code". " My  Tool! " is trimmed, its double
// space becomes "--" and the "!" leaves no mark, giving "my--tool". An empty format becomes
// "jsonl-usage". A name of only CJK characters yields "custom". An explicit id is trimmed but
// keeps its case.
TEST_F(CustomApiWire, SaveDerivesIdsAndWritesTheFileExactly)
{
    for (const char* folder : {"t1", "t2", "t3", "t4", "t5", "t6"})
        fs::create_directories(home / folder);
    struct Case {
        json body;
        json reply;
    };
    const auto saved = [](const char* id, const char* format) {
        return json{{"ok", true}, {"id", id}, {"format", format}, {"note", "saved; the scan picks it up within a second"}};
    };
    const Case cases[] = {
        {{{"name", "Claude Code"}, {"path", " ~/t1/*.jsonl "}}, saved("claude-code", "jsonl-usage")},
        {{{"name", " My  Tool! "}, {"path", "~/t2/*.log"}, {"format", ""}}, saved("my--tool", "jsonl-usage")},
        // Full lower-casing: "İ" becomes "i" and a combining dot, which stands as one more "-".
        {{{"name", "İSTANBUL"}, {"path", "~/t3/*.jsonl"}}, saved("i-stanbul", "jsonl-usage")},
        {{{"name", "数据源"}, {"path", "~/t4/*.jsonl"}, {"format", "custom"},
          {"fields", {{"input", "u.in"}, {"output", 5}}}},
         saved("custom", "custom")},
        {{{"name", "Tool"}, {"id", " Keep-Case "}, {"path", "~/t5/*.jsonl"}}, saved("Keep-Case", "jsonl-usage")},
        // No name: "Custom", and the id "custom" again replaces the source of that id in its place.
        {{{"path", "~/t6/*.jsonl"}}, saved("custom", "jsonl-usage")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // Each save is checked against its reply in turn; SCOPED_TRACE labels any failure with the
        // body.
        EXPECT_EQ(post("/api/custom", c.body), c.reply);
    }
    // Five entries, not six. The no-name save reused the id "custom", so its source replaced the
    // 数据源 entry at fourth place and "Keep-Case" stays last. Stored names are trimmed but keep
    // their inner spaces, and the file's version is 1.
    EXPECT_EQ(sources_text(),
              file_text(1,
                        {source_text("claude-code", "Claude Code", true, "~/t1/*.jsonl", "jsonl-usage"),
                         source_text("my--tool", "My  Tool!", true, "~/t2/*.log", "jsonl-usage"),
                         source_text("i-stanbul", "İSTANBUL", true, "~/t3/*.jsonl", "jsonl-usage"),
                         source_text("custom", "Custom", true, "~/t6/*.jsonl", "jsonl-usage"),
                         source_text("Keep-Case", "Tool", true, "~/t5/*.jsonl", "jsonl-usage")},
                        "[]", "[]"));

    // Fields keep only their texts.
    post("/api/custom", {{"name", "Fielded"}, {"path", "~/t4/*.jsonl"}, {"format", "custom"},
                         {"fields", {{"input", "u.in"}, {"output", 5}, {"model", "m"}}}});
    // "Fielded" gets a new id, so it is appended as the sixth entry. The numeric `output` field is
    // dropped because only string fields are kept.
    json list = get("/api/custom");
    ASSERT_EQ(list["sources"].size(), 6u);
    EXPECT_EQ(list["sources"][5]["fields"], (json{{"input", "u.in"}, {"model", "m"}}));
}

TEST_F(CustomApiWire, ListShowsAgentsDiscoveredAndReadingProgress)
{
    // Compares the raw body text: the config path is shown with "~" and there are no sources.
    EXPECT_EQ(test::body_of(test::http_exchange(port, test::make_request("GET", "/api/custom", port))),
              R"({"config_path":"~/.veloxa/sources.json","sources":[]})");

    test::write_usage_file(home / "logs/a.jsonl", 3);
    fs::create_directories(home / "idle");
    // A hand-written file with version 7, a disabled source with an unknown format "x", and "logs"
    // already in the discovered list.
    const std::string hand_written =
        file_text(7,
                  {source_text("old", "Old", false, "~/idle/*.jsonl", "x"),
                   source_text("logs", "Logs", true, "~/logs/*.jsonl", "jsonl-usage")},
                  "[]", "[\n    \"logs\"\n  ]");
    test::write_file(home / ".veloxa/sources.json", hand_written);

    // Within a few ingest passes the enabled source's file has been read to its end.
    const auto size = fs::file_size(home / "logs/a.jsonl");
    // Polls for up to 10 s, every 100 ms, until the enabled source reports the file's full size as
    // read. Passes run in the background, so one read could come too early.
    json list;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        list = get("/api/custom");
        if (list["sources"].size() == 2 && list["sources"][1]["bytes"] == size)
            break;
    }
    // The disabled source still takes an agent number (10) and reports zero files and bytes.
    // Numbers follow list position from 10, so "logs" is 11.
    EXPECT_EQ(list["sources"][0], (json{{"id", "old"}, {"name", "Old"}, {"enabled", false}, {"path", "~/idle/*.jsonl"},
                                        {"format", "x"}, {"fields", json::object()}, {"agent", 10},
                                        {"discovered", false}, {"files", 0}, {"bytes", 0}}));
    EXPECT_EQ(list["sources"][1]["agent"], 11);
    EXPECT_EQ(list["sources"][1]["discovered"], true);
    EXPECT_EQ(list["sources"][1]["files"], 1);
    EXPECT_EQ(list["sources"][1]["bytes"], size);

    // Saving the disabled source's id replaces it in its place, enabled; the version becomes 1. (Its own old
    // path counts as covered by it, so the new one lies elsewhere.)
    fs::create_directories(home / "other");
    // Saving id "old" replaces that entry in place: enabled, format defaulted to "jsonl-usage",
    // and the version rewritten as 1. The discovered list survives the save.
    EXPECT_EQ(post("/api/custom", {{"id", "old"}, {"name", "Old"}, {"path", "~/other/*.jsonl"}})["ok"], true);
    EXPECT_EQ(sources_text(), file_text(1,
                                        {source_text("old", "Old", true, "~/other/*.jsonl", "jsonl-usage"),
                                         source_text("logs", "Logs", true, "~/logs/*.jsonl", "jsonl-usage")},
                                        "[]", "[\n    \"logs\"\n  ]"));

    // Removal: out of the sources and the discovered list, into the removed list once.
    EXPECT_EQ(post("/api/custom/remove", {{"id", "logs"}}), (json{{"ok", true}, {"removed", 1}}));
    // A second removal of the same id finds nothing, reports 0, and does not add "logs" to the
    // removed list again.
    EXPECT_EQ(post("/api/custom/remove", {{"id", "logs"}}), (json{{"ok", true}, {"removed", 0}}));
    // A body with no id removes nothing and still answers ok.
    EXPECT_EQ(post("/api/custom/remove", json::object()), (json{{"ok", true}, {"removed", 0}}));
    // An unknown id reports 0 yet still lands in the removed list, as the file text below shows.
    EXPECT_EQ(post("/api/custom/remove", {{"id", "ghost"}}), (json{{"ok", true}, {"removed", 0}}));
    // The removed list keeps first-removal order ("logs", then "ghost"), and "logs" has also left
    // the discovered list.
    EXPECT_EQ(sources_text(), file_text(1, {source_text("old", "Old", true, "~/other/*.jsonl", "jsonl-usage")},
                                        "[\n    \"logs\",\n    \"ghost\"\n  ]", "[]"));
    EXPECT_EQ(get("/api/custom")["sources"].size(), 1u);
}

TEST_F(CustomApiWire, ProductNameProbesAndContentSearch)
{
    // One character, three blanks and a repeated `name` parameter are all refused with the same
    // words.
    for (const char* target : {"/api/custom/probe?name=x", "/api/custom/probe?name=%20%20%20",
                               "/api/custom/probe?name=zz-nothing&name=y"})
        EXPECT_EQ(get(target), (json{{"ok", false}, {"error", "give me at least two characters of the product name"}}))
            << target;
    // A name long enough to search but matching nothing gives `ok` false and a null `best`.
    json miss = get("/api/custom/probe?name=zz%20nothing");
    EXPECT_EQ(miss["ok"], false);
    EXPECT_EQ(miss["best"], nullptr);

    // The POST probe uses different words: " x " trims to one character and gets "give me the
    // product name". A built-in product is refused with `builtin` set, and neither call writes
    // sources.json.
    EXPECT_EQ(post("/api/custom/probe", {{"name", " x "}}), (json{{"ok", false}, {"error", "give me the product name"}}));
    EXPECT_EQ(post("/api/custom/probe", {{"name", "Codex"}}),
              (json{{"ok", false}, {"builtin", true}, {"error", "已经内置支持这个数据源了，不用添加"}}));
    EXPECT_FALSE(fs::exists(home / ".veloxa/sources.json"));

    // The content search walks home and reports the candidate path with "~". It scores this file
    // 8, and `visited` is the positive count of what it looked at.
    test::write_file(home / ".config/acme/session-log.jsonl", R"({"input_tokens":3,"usage":{}})" "\n");
    json found = get("/api/custom/find");
    EXPECT_EQ(found["ok"], true);
    ASSERT_EQ(found["candidates"].size(), 1u);
    EXPECT_EQ(found["candidates"][0]["path"], "~/.config/acme/session-log.jsonl");
    EXPECT_EQ(found["candidates"][0]["score"], 8);
    EXPECT_GT(found["visited"].get<int>(), 0);
}

// The added line starts with "[T3] ", names the folder after " ← ", and ends with the file's line
// count, here 5.
TEST_F(CustomApiWire, DiscoverAddsNewFindsOnceAndMarksThemDiscovered)
{
    std::string lines;
    for (int i = 0; i < 5; ++i)
        lines += R"({"model":"m","usage":{"input_tokens":5,"output_tokens":1}})" "\n";
    test::write_file(home / ".config/acmebot/usage.jsonl", lines);

    json first = post("/api/custom/discover", json::object());
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["timed_out"], false);
    ASSERT_EQ(first["added"].size(), 1u) << first.dump();
    const std::string line = first["added"][0];
    EXPECT_TRUE(line.starts_with("[T3] ")) << line;
    EXPECT_NE(line.find(" ← ~/.config/acmebot/"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" (5 行)")) << line;

    json list = get("/api/custom");
    ASSERT_EQ(list["sources"].size(), 1u);
    EXPECT_EQ(list["sources"][0]["discovered"], true);

    // A second discovery finds the same folder but adds nothing, so the list still holds one
    // source.
    json second = post("/api/custom/discover", json::object());
    EXPECT_EQ(second["added"], json::array());
    EXPECT_EQ(get("/api/custom")["sources"].size(), 1u);
}

TEST_F(CustomApiWire, StoredCustomUsageSurvivesAddingAndRemovingSources)
{
    // Distinct lines, so that none is an exact duplicate of another.
    auto write_lines = [&](const std::string& file, int first, int count) {
        // Each line carries its own input count k, so no two lines are identical and none can be
        // dropped as a duplicate.
        std::string text;
        for (int k = first; k < first + count; ++k)
            text += R"({"usage":{"input_tokens":)" + std::to_string(k) + R"(,"output_tokens":1}})" + "\n";
        std::ofstream(home / file, std::ios::app) << text;
    };
    // Waits up to 10 s for `total` records, then one more pass (1.5 s) so that a double read would
    // show as extra records. It returns the record count per agent number "a".
    auto agents = [&](std::size_t total) {
        std::map<int, int> count;
        json records;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            records = get("/api/data")["records"];
            if (records.size() == total)
                break;
        }
        std::this_thread::sleep_for(1500ms); // a pass more: nothing is read twice
        const json data = get("/api/data");
        for (const json& record : data["records"])
            ++count[record["a"].get<int>()];
        return count;
    };
    for (const char* folder : {"logs", "other", "third"})
        fs::create_directories(home / folder);
    write_lines("logs/a.jsonl", 100, 5);
    write_lines("logs/b.jsonl", 200, 2);
    ASSERT_EQ(post("/api/custom", {{"name", "Logs"}, {"path", "~/logs/*.jsonl"}})["ok"], true);
    // Five lines from a and two from b: 7 records, all under agent 10.
    EXPECT_EQ(agents(7), (std::map<int, int>{{10, 7}}));

    // The rotated log is gone from the disk; its usage stays when sources are added.
    fs::remove(home / "logs/a.jsonl");
    // a.jsonl is deleted first, yet agent 10 keeps its 7 records. The new sources take agents 11
    // (1 record) and 12 (2 records).
    write_lines("other/o.jsonl", 300, 1);
    write_lines("third/t.jsonl", 400, 2);
    ASSERT_EQ(post("/api/custom", {{"name", "Other"}, {"path", "~/other/*.jsonl"}})["ok"], true);
    ASSERT_EQ(post("/api/custom", {{"name", "Third"}, {"path", "~/third/*.jsonl"}})["ok"], true);
    EXPECT_EQ(agents(10), (std::map<int, int>{{10, 7}, {11, 1}, {12, 2}}));

    // Removing the middle source drops its own usage only; the third moves to its id and reads on.
    ASSERT_EQ(post("/api/custom/remove", {{"id", "other"}}), (json{{"ok", true}, {"removed", 1}}));
    // After "Other" is removed, "Third" moves to agent 11 and its earlier 2 records follow it.
    // With the new line that makes 3. The total stays 10 (7 + 3) because Other's one record is
    // dropped.
    write_lines("third/t.jsonl", 500, 1);
    EXPECT_EQ(agents(10), (std::map<int, int>{{10, 7}, {11, 3}}));
    json list = get("/api/custom")["sources"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["agent"], 11);
    // `bytes` equals the whole file size, so the moved source kept its read offset rather than
    // starting over.
    EXPECT_EQ(list[1]["files"], 1);
    EXPECT_EQ(list[1]["bytes"], fs::file_size(home / "third/t.jsonl"));

    // The store holds it so: a restart shows the same.
    server.reset();
    server.emplace(home.path(), std::vector<std::string>{"--port", "0"});
    auto bound = server->wait_serving(20s);
    ASSERT_TRUE(bound) << server->err();
    port = *bound;
    // The counts after the restart match those before it, so they come from stored data, not from
    // rereading the files.
    EXPECT_EQ(agents(10), (std::map<int, int>{{10, 7}, {11, 3}}));
}
