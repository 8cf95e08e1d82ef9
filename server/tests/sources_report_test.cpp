/*
 * Checks the JSON that api::handle_api_sources builds for a temporary home. Each built-in agent
 * gets a row, then each custom source does, with its glob patterns, one base folder per pattern
 * and whether that folder exists. File and byte counts come from AppState offsets and record
 * counts from AppState records, and a list of eight probes follows. The helpers in the anonymous
 * namespace build that home: ReportHome points HOME at a temporary folder, and write_conversation
 * fills SQLite databases with protobuf-encoded rows for api::probe_antigravity. The report reads
 * the environment again on each call, so tests change variables with ScopedEnv and call report_of
 * again.
 */
#include "api/sources_report.hpp"

#include "api/scan_routes.hpp"
#include "discover/known_roots.hpp"
#include "model/custom_sources.hpp"
#include "discover_fixture.hpp"
#include "state/app_state.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

using veloxa::model::AgentId;

using namespace veloxa;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

namespace {

// Protobuf bytes as Antigravity writes them: a varint or a length-delimited field.
std::string varint(std::uint64_t value)
{
    // Base-128 encoding with the low seven bits first and the high bit set on every byte but the
    // last: 300 gives 0xAC 0x02. The do-while still emits one 0x00 byte for 0.
    std::string out;
    do {
        unsigned char byte = value & 0x7f;
        value >>= 7;
        out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
    } while (value);
    return out;
}
std::string varint_field(int number, std::uint64_t value)
{
    // The key is the field number shifted left by three with wire type 0, so varint_field(2, 10)
    // is the two bytes 0x10 0x0A.
    return varint(static_cast<std::uint64_t>(number) << 3) + varint(value);
}
std::string bytes_field(int number, const std::string& contents)
{
    // Wire type 2 puts a length varint between key and contents, so bytes_field(4, x) starts with
    // 0x22 followed by x.size().
    return varint((static_cast<std::uint64_t>(number) << 3) | 2) + varint(contents.size()) + contents;
}
// One generation's metadata: field 1 holds field 4, whose fields 2, 5 and 3 are prompt, cached and output.
std::string generation(const std::string& usage)
{
    // Field 1 carries field 7 = 1 ahead of field 4, so the usage bytes are not the first thing
    // inside the outer field.
    return bytes_field(1, varint_field(7, 1) + bytes_field(4, usage));
}

struct Row {
    // kind chooses the SQLite type that is bound for the row. data is used only for blob and text
    // rows, and an integer row always stores 7.
    enum Kind { blob, text, integer } kind;
    std::string data;
};

// A conversation database with the table gen_metadata holding `rows`.
void write_conversation(const fs::path& file, const std::vector<Row>& rows)
{
    // A failing ASSERT in this void helper returns from the helper only, so the database may be
    // left partly written while the test goes on with the failure recorded.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The data column has no declared type, so SQLite keeps each value with the type it was bound
    // with, and one table can hold blob, text and integer rows.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE gen_metadata(id INTEGER PRIMARY KEY, data)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO gen_metadata(data) VALUES (?)", -1, &insert, nullptr), SQLITE_OK);
    for (const Row& row : rows) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes when they are bound, so row.data need not
        // outlive the step.
        if (row.kind == Row::blob)
            sqlite3_bind_blob(insert, 1, row.data.data(), static_cast<int>(row.data.size()), SQLITE_TRANSIENT);
        else if (row.kind == Row::text)
            sqlite3_bind_text(insert, 1, row.data.c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_int64(insert, 1, 7);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // Resetting lets the same prepared statement run again for the next row, and the next bind
        // replaces the previous value.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

void set_mtime(const fs::path& file, std::int64_t seconds)
{
    // Access and modification times both get the same whole second. utimensat sets them without
    // opening the file, so it also works on the FIFO.
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::uint64_t size_of(const fs::path& path)
{
    struct stat status {};
    // A path that cannot be stat-ed counts as 0 bytes instead of failing the test.
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Members are built in declaration order, so dir exists before home reads its path. Unsetting the
// three variables makes those agents fall back to their folders under this home, as the expected
// ~/.codex and ~/.claude patterns show.
struct ReportHome {
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv codex{"CODEX_HOME", std::nullopt};
    ScopedEnv claude{"CLAUDE_CONFIG_DIR", std::nullopt};
    // The two folders the database probe reads; tests place their .db files here.
    fs::path conversations = dir / ".gemini/antigravity/conversations";
    fs::path cli_conversations = dir / ".gemini/antigravity-cli/conversations";
};

json report_of(state::AppState& app)
{
    // The no-op deleter lets the handler share the caller's stack AppState without deleting it
    // when the last shared_ptr is dropped.
    api::Response response = api::handle_api_sources({}, std::shared_ptr<state::AppState>(&app, [](auto*) {}));
    EXPECT_EQ(response.status, 200u);
    // Every report is expected with status 200 and exactly two headers. The body is parsed so that
    // fields compare as JSON values.
    EXPECT_EQ(response.headers.size(), 2u);
    return json::parse(response.body);
}

// Probe names in the order report["probes"] lists them; the first test compares them index by
// index.
const char* const skipped_names[] = {"Cursor",       "Trae CN",      "Trae",     "TRAE SOLO CN",
                                     "CodeBuddy CN", "Qoder (桌面版)", "Windsurf", "Codex (桌面版数据目录)"};

} // namespace

// Every known folder exists here, so every base of a built-in row reports true. Counts come from
// app.offsets and app.records, except the database probe row, which measures the disk.
TEST(SourcesReport, HomeWithEveryLocationPresent)
{
    ReportHome h;
    for (const char* folder : {".workbuddy/projects", ".workbuddy-ai/projects", ".codex/sessions",
                               ".codex/archived_sessions", ".claude/projects", ".config/claude/projects", ".qwen/tmp", ".local/share/opencode/storage", ".pi/agent/sessions", ".kimi/sessions", ".kimi-code/sessions",
                               ".iflow/projects", ".qoder/logs/sessions", ".gemini/antigravity/conversations",
                               ".gemini/antigravity-cli/conversations"})
        fs::create_directories(h.dir / folder);
    // Ten and three bytes, which probes[0] and probes[6] report as their sizes.
    write_file(h.dir / ".config/Cursor/User/globalStorage/state.vscdb", "0123456789");
    write_file(h.dir / "Library/Application Support/Windsurf/User/globalStorage/state.vscdb", "abc");

    // Antigravity: one database with every kind of row, one that is no database, a FIFO that must never be
    // opened, and names that do not count.
    write_conversation(h.conversations / "c1.db",
                       {{Row::blob, generation(varint_field(2, 10) + varint_field(5, 5) + varint_field(3, 3))},
                        {Row::blob, generation(varint_field(3, 120))},
                        {Row::blob, generation(varint_field(2, 0) + varint_field(9, 4))}, // all zero: not counted
                        {Row::blob, bytes_field(1, varint_field(2, 50))},                  // no field 4
                        {Row::blob, bytes_field(2, bytes_field(4, varint_field(2, 50)))},  // no field 1
                        {Row::text, generation(varint_field(2, 70))},
                        {Row::integer, ""}});
    // A file with a .db name that is not SQLite still counts as a file and adds its size.
    write_file(h.conversations / "c2.db", "not a database at all");
    ASSERT_EQ(::mkfifo((h.conversations / "pipe.db").c_str(), 0600), 0);
    // Neither another extension, nor a name that is only the extension, nor an upper-case
    // extension counts as a database file.
    write_file(h.conversations / "notes.txt", "x");
    write_file(h.conversations / ".db", "x");
    write_file(h.conversations / "c3.DB", "x");
    // The FIFO gets the oldest time. c2 is newer than c1, but k1, set below, is newer than both
    // and becomes newest.
    set_mtime(h.conversations / "c1.db", 1700000000);
    set_mtime(h.conversations / "c2.db", 1700000100);
    set_mtime(h.conversations / "pipe.db", 1600000000);
    // The Antigravity CLI's conversations, beside the IDE's: the newest of all is one of them.
    write_conversation(h.cli_conversations / "k1.db", {{Row::blob, generation(varint_field(2, 4) + varint_field(3, 6))}});
    set_mtime(h.cli_conversations / "k1.db", 1700000200);

    // The custom-sources file is written into the temporary home with three sources: one enabled
    // with a format, one disabled, and one enabled with an empty format. Only the first is listed
    // as discovered. The test requires save_custom_file to return a false value.
    model::CustomFile file;
    file.version = 1;
    file.sources = {{"a", "App Logs", true, "~/logs/app/usage-*.jsonl", "auto", {}},
                    {"b", "Off", false, h.dir.path().string() + "/off/*.jsonl", "auto", {}},
                    {"c", "No Format", true, "~/c/*.jsonl", "", {}}};
    file.discovered = {"a"};
    ASSERT_FALSE(model::save_custom_file(file));

    // The AppState is filled by hand, so the report's counts do not depend on any scan.
    state::AppState app;
    // Offsets carry a byte count per read file. The two agent-2 files give 2 files and 150 bytes,
    // and the custom file gives 7 bytes. The 999 bytes under agent 9 never appear, because that
    // row takes its bytes from disk.
    app.offsets = {{"/t/1.jsonl", {100, AgentId{2}}}, {"/t/2.jsonl", {50, AgentId{2}}},
                   {"/t/3.jsonl", {7, test::custom_agent(0)}}, {"/t/4.db", {999, AgentId{9}}}};
    // Two records for agent 2 and one for the first custom source give records of 2 and 1.
    app.records = {{AgentId{2}, "m", 1, 1, 1, 1, "s", "p"}, {AgentId{2}, "m", 2, 1, 1, 1, "s", "p"},
                   {test::custom_agent(0), "m", 3, 1, 1, 1, "s", "p"}};

    json report = report_of(app);
    // The report has exactly two top-level keys, sources and probes.
    ASSERT_EQ(report.size(), 2u);
    const json& sources = report["sources"];
    // Ten built-in rows come first, then the three custom sources, numbered 10 to 12 in file
    // order.
    ASSERT_EQ(sources.size(), 13u);
    for (std::size_t agent = 0; agent < 10; ++agent) {
        SCOPED_TRACE(agent);
        EXPECT_EQ(sources[agent]["agent"], agent);
        EXPECT_EQ(sources[agent]["name"], model::builtin_agent_names[agent]);
        for (const json& base : sources[agent]["bases"])
            EXPECT_EQ(base["exists"], true) << base;
    }
    // dump() prints keys sorted, because nlohmann::json keeps objects in a std::map, so this
    // string fixes the whole row. Each pattern has its own base entry, repeated when patterns
    // share a folder.
    EXPECT_EQ(sources[2].dump(),
              R"({"agent":2,"bases":[{"exists":true,"path":"~/.claude"},{"exists":true,"path":"~/.claude"},)"
              R"({"exists":true,"path":"~/.claude"},{"exists":true,"path":"~/.config/claude"},)"
              R"({"exists":true,"path":"~/.config/claude"},{"exists":true,"path":"~/.config/claude"}],)"
              R"("bytes":150,"files":2,"name":"Claude Code","parseable":true,)"
              R"("patterns":["~/.claude/projects/*/*.jsonl","~/.claude/projects/*/*/*.jsonl",)"
              R"("~/.claude/projects/*/*/*/*.jsonl","~/.config/claude/projects/*/*.jsonl",)"
              R"("~/.config/claude/projects/*/*/*.jsonl","~/.config/claude/projects/*/*/*/*.jsonl"],"records":2})");
    // There are three patterns with one base each. The storage pattern's base is the storage
    // folder; the two database patterns share the data folder.
    EXPECT_EQ(sources[4]["patterns"], json::array({"~/.local/share/opencode/opencode.db",
                                                   "~/.local/share/opencode/opencode-*.db",
                                                   "~/.local/share/opencode/storage/message/*/*.json"}));
    EXPECT_EQ(sources[4]["bases"], json::parse(R"([{"exists":true,"path":"~/.local/share/opencode"},)"
                                               R"({"exists":true,"path":"~/.local/share/opencode"},)"
                                               R"({"exists":true,"path":"~/.local/share/opencode/storage"}])"));
    EXPECT_EQ(sources[1]["patterns"], json::array({"~/.codex/sessions/*/*/*/rollout-*.jsonl",
                                                   "~/.codex/archived_sessions/rollout-*.jsonl"}));
    EXPECT_EQ(sources[8]["bases"], json::parse(R"([{"exists":true,"path":"~/.qoder"},{"exists":true,"path":"~/.qoder/logs"},)"
                                               R"({"exists":true,"path":"~/.qoder"}])"));

    const json& antigravity = sources[9];
    EXPECT_EQ(antigravity["parseable"], false);
    EXPECT_EQ(antigravity["files"], 4); // c1, c2, the FIFO and the CLI's k1
    EXPECT_EQ(antigravity["bytes"], size_of(h.conversations / "c1.db") + size_of(h.conversations / "c2.db") +
                                        size_of(h.cli_conversations / "k1.db"));
    // The generations are the first two rows of c1 and the single row of k1. The all-zero row, the
    // two rows missing a field, the text row and the integer row are not counted.
    EXPECT_EQ(antigravity["generations"], 3);
    // Sums: prompt 10 + 4 = 14, cached 5, output 3 + 120 + 6 = 129. The text row's prompt of 70 is
    // left out.
    EXPECT_EQ(antigravity["candidate"], json::parse(R"({"cached":5,"output":129,"prompt":14})"));
    // t is k1's mtime in milliseconds, 1700000200 × 1000, and id is the file name without .db.
    EXPECT_EQ(antigravity["newest"], json::parse(R"({"id":"k1","t":1700000200000})"));
    EXPECT_EQ(antigravity["patterns"], json::array({"~/.gemini/antigravity/conversations/*.db",
                                                    "~/.gemini/antigravity-cli/conversations/*.db"}));
    EXPECT_EQ(antigravity["bases"], json::parse(R"([{"exists":true,"path":"~/.gemini/antigravity/conversations"},)"
                                                R"({"exists":true,"path":"~/.gemini/antigravity-cli/conversations"}])"));

    // The custom row adds the keys custom, discovered and format. Its base shows as missing
    // because ~/logs/app was never created, yet files and bytes still come from the offset of 7.
    EXPECT_EQ(sources[10].dump(),
              R"({"agent":10,"bases":[{"exists":false,"path":"~/logs/app"}],"bytes":7,"custom":true,)"
              R"("discovered":true,"files":1,"format":"auto","name":"App Logs","parseable":true,)"
              R"("patterns":["~/logs/app/usage-*.jsonl"],"records":1})");
    EXPECT_EQ(sources[11]["parseable"], false); // disabled
    EXPECT_EQ(sources[11]["discovered"], false);
    // A pattern given as an absolute path under HOME is shown with ~ in place of the home folder.
    EXPECT_EQ(sources[11]["patterns"], json::array({"~/off/*.jsonl"}));
    EXPECT_EQ(sources[12]["parseable"], false); // no format
    EXPECT_EQ(sources[12]["agent"], 12);

    const json& probes = report["probes"];
    // Probes are listed even when their stores are absent; exists and bytes tell the two cases
    // apart.
    ASSERT_EQ(probes.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(probes[i]["name"], skipped_names[i]);
    EXPECT_EQ(probes[0].dump(), R"({"bytes":10,"exists":true,"name":"Cursor",)"
                                R"("path":"~/.config/Cursor/User/globalStorage/state.vscdb","reason":"sparse"})");
    EXPECT_EQ(probes[6]["path"], "~/Library/Application Support/Windsurf/User/globalStorage/state.vscdb");
    EXPECT_EQ(probes[6]["bytes"], 3);
    // An absent store reports exists false and 0 bytes but keeps its path and reason.
    EXPECT_EQ(probes[2].dump(), R"({"bytes":0,"exists":false,"name":"Trae",)"
                                R"("path":"~/.config/Trae/ModularData/ai-agent/database.db","reason":"encrypted"})");
}

TEST(SourcesReport, EmptyHomeStillHasEveryRow)
{
    // With no folders and no custom-sources file there are only the ten built-in rows. Every count
    // is zero, yet every row still lists at least one pattern, with one base per pattern.
    ReportHome h;
    state::AppState app;
    json report = report_of(app);
    const json& sources = report["sources"];
    ASSERT_EQ(sources.size(), 10u);
    for (const json& row : sources) {
        SCOPED_TRACE(row["name"]);
        EXPECT_EQ(row["files"], 0);
        EXPECT_EQ(row["bytes"], 0);
        EXPECT_EQ(row["records"], 0);
        EXPECT_FALSE(row["patterns"].empty());
        EXPECT_EQ(row["patterns"].size(), row["bases"].size());
        for (const json& base : row["bases"])
            EXPECT_EQ(base["exists"], false);
    }
    EXPECT_EQ(sources[9]["generations"], 0);
    EXPECT_EQ(sources[9]["candidate"], json::parse(R"({"cached":0,"output":0,"prompt":0})"));
    // With no database, newest has an empty id and a time of 0.
    EXPECT_EQ(sources[9]["newest"], json::parse(R"({"id":"","t":0})"));
    for (const json& probe : report["probes"]) {
        EXPECT_EQ(probe["exists"], false);
        EXPECT_EQ(probe["bytes"], 0);
    }
    EXPECT_EQ(report["probes"][7]["path"], "~/.config/Codex");
}

TEST(SourcesReport, HomeAndDataFolderFromTheEnvironment)
{
    {
        ReportHome h;
        // What is read: an empty data folder leaves OpenCode's folder relative to the working directory.
        ScopedEnv empty_data("XDG_DATA_HOME", "");
        // OPENCODE_DB adds its file as the third pattern, with the file's folder as that pattern's
        // base.
        ScopedEnv named("OPENCODE_DB", "/elsewhere/o.db");
        state::AppState app;
        json opencode = report_of(app)["sources"][4];
        EXPECT_EQ(opencode["patterns"], json::array({"opencode/opencode.db", "opencode/opencode-*.db",
                                                     "/elsewhere/o.db", "opencode/storage/message/*/*.json"}));
        // With the data folder empty, the bases are relative as well, so the first one is just
        // opencode.
        EXPECT_EQ(opencode["bases"][0]["path"], "opencode");
        EXPECT_EQ(opencode["bases"][2]["path"], "/elsewhere");
    }
    {
        // With HOME unset, patterns and probe paths still start with ~/ and keep their default
        // folders.
        ScopedEnv no_home("HOME", std::nullopt);
        ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
        ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
        state::AppState app;
        json report = report_of(app);
        EXPECT_EQ(report["sources"][2]["patterns"][0], "~/.claude/projects/*/*.jsonl");
        EXPECT_EQ(report["sources"][4]["patterns"][0], "~/.local/share/opencode/opencode.db");
        EXPECT_EQ(report["sources"][9]["bases"][0]["path"], "~/.gemini/antigravity/conversations");
        EXPECT_EQ(report["sources"][9]["bases"][1]["path"], "~/.gemini/antigravity-cli/conversations");
        EXPECT_EQ(report["probes"][0]["path"], "~/.config/Cursor/User/globalStorage/state.vscdb");
    }
}

// Kimi CLI, Kimi Code, Qwen Code and iFlow CLI keep their files where their variables say: the report watches
// those places, and discovery counts them as known.
TEST(SourcesReport, AssistantFoldersFromTheirVariables)
{
    ReportHome h;
    const std::string d = h.dir.path().string();
    // A folder inside the temporary home is shown with ~, while the one outside it stays absolute.
    ScopedEnv share("KIMI_SHARE_DIR", d + "/kimi-share");
    ScopedEnv code("KIMI_CODE_HOME", "/nowhere/kimi-code");
    ScopedEnv runtime("QWEN_RUNTIME_DIR", std::nullopt);
    ScopedEnv qwen("QWEN_HOME", d + "/.qwen-data");
    ScopedEnv iflow("IFLOW_HOME", d + "/iflow");
    // Only kimi-share/sessions is created, so the three bases under it exist and the outside one
    // does not.
    fs::create_directories(h.dir / "kimi-share/sessions");
    state::AppState app;
    const json sources = report_of(app)["sources"];
    EXPECT_EQ(sources[6]["patterns"],
              json::array({"~/kimi-share/sessions/*/*/context.jsonl", "/nowhere/kimi-code/sessions/*/*/agents/*/wire.jsonl",
                           "~/kimi-share/sessions/*/*/wire.jsonl", "~/kimi-share/sessions/*/*/subagents/*/wire.jsonl"}));
    EXPECT_EQ(sources[6]["bases"], json::parse(R"([{"exists":true,"path":"~/kimi-share"},)"
                                               R"({"exists":false,"path":"/nowhere/kimi-code"},)"
                                               R"({"exists":true,"path":"~/kimi-share"},)"
                                               R"({"exists":true,"path":"~/kimi-share"}])"));
    // With the runtime variable unset, QWEN_HOME decides the folder of the second pattern.
    EXPECT_EQ(sources[3]["patterns"][1], "~/.qwen-data/projects/*/chats/*.jsonl");
    EXPECT_EQ(sources[7]["patterns"], json::array({"~/iflow/projects/*/*.jsonl"}));

    std::vector<std::string> kimi_roots;
    // known_source_roots lists one root per pattern of that label, in the report's pattern order
    // with duplicates kept, as absolute paths rather than with ~.
    for (const discover::KnownRoot& root : discover::known_source_roots())
        if (root.label == "Kimi")
            kimi_roots.push_back(root.root);
    EXPECT_EQ(kimi_roots, (std::vector<std::string>{d + "/kimi-share/sessions", "/nowhere/kimi-code/sessions",
                                                    d + "/kimi-share/sessions", d + "/kimi-share/sessions"}));
}

// The folders the releases of the last year moved to: WorkBuddy 5.5's beside the old one, both with their
// subagents' files; Claude Code's XDG folder while CLAUDE_CONFIG_DIR is unset; pi's PI_CODING_AGENT_DIR; Qwen's
// runtime folder named by its settings. The report watches them, and discovery counts them as known.
TEST(SourcesReport, FoldersTheLatestReleasesMovedTo)
{
    ReportHome h;
    const std::string d = h.dir.path().string();
    // The leading ~ in the variable's own value is expanded against HOME, as the expected
    // ~/pi-agent pattern shows.
    ScopedEnv pi("PI_CODING_AGENT_DIR", "~/pi-agent");
    ScopedEnv runtime("QWEN_RUNTIME_DIR", std::nullopt);
    ScopedEnv qwen("QWEN_HOME", std::nullopt);
    // With both variables unset, runtimeOutputDir from the settings file becomes the folder of the
    // second pattern.
    write_file(h.dir / ".qwen/settings.json", R"({"advanced":{"runtimeOutputDir":"~/qwen-out"}})");
    fs::create_directories(h.dir / ".workbuddy-ai/projects");
    state::AppState app;
    json sources = report_of(app)["sources"];
    EXPECT_EQ(sources[0]["patterns"],
              json::array({"~/.workbuddy/projects/*/*.jsonl", "~/.workbuddy/projects/*/*/subagents/agent-*.jsonl",
                           "~/.workbuddy-ai/projects/*/*.jsonl", "~/.workbuddy-ai/projects/*/*/subagents/agent-*.jsonl"}));
    // The newer folder exists, and its subagent pattern shares the same base.
    EXPECT_EQ(sources[0]["bases"][2], json::parse(R"({"exists":true,"path":"~/.workbuddy-ai"})"));
    EXPECT_EQ(sources[0]["bases"][3], sources[0]["bases"][2]);
    EXPECT_EQ(sources[2]["patterns"][3], "~/.config/claude/projects/*/*.jsonl");
    EXPECT_EQ(sources[5]["patterns"], json::array({"~/pi-agent/sessions/*/*.jsonl"}));
    EXPECT_EQ(sources[3]["patterns"][1], "~/qwen-out/projects/*/chats/*.jsonl");
    EXPECT_EQ(sources[8]["patterns"][2], "~/.qoder/projects/*/transcript/*.jsonl");

    // claimed_by returns the label of the source whose folder holds the path, even for a file
    // outside every pattern such as logs/x.jsonl.
    EXPECT_EQ(discover::claimed_by(d + "/.workbuddy-ai/logs/x.jsonl"), "WorkBuddy");
    EXPECT_EQ(discover::claimed_by(d + "/.config/claude/projects/-w/s.jsonl"), "Claude Code");
    EXPECT_EQ(discover::claimed_by(d + "/pi-agent/sessions/--w--/s.jsonl"), "pi");
    EXPECT_EQ(discover::claimed_by(d + "/qwen-out/projects/-w/chats/s.jsonl"), "Qwen");

    // The next report picks up the change: the three patterns move under ~/cc, and the XDG folder
    // is no longer claimed at all.
    ScopedEnv claude("CLAUDE_CONFIG_DIR", d + "/cc");
    sources = report_of(app)["sources"];
    EXPECT_EQ(sources[2]["patterns"],
              json::array({"~/cc/projects/*/*.jsonl", "~/cc/projects/*/*/*.jsonl", "~/cc/projects/*/*/*/*.jsonl"}));
    EXPECT_EQ(discover::claimed_by(d + "/.config/claude/projects/-w/s.jsonl"), std::nullopt);
}

TEST(SourcesReport, AntigravityReadsTheFortyNewestDatabasesAndSaturatesItsSums)
{
    TempDir dir;
    for (int i = 0; i < 50; ++i)
        write_conversation(dir / ("c" + std::to_string(i) + ".db"), {{Row::blob, generation(varint_field(3, 1))}});
    // Fifty databases of one generation each: all fifty count as files and bytes, but only forty
    // are read, so generations and output stop at 40.
    api::AntigravityProbe probe = api::probe_antigravity({dir.path()});
    EXPECT_EQ(probe.files, 50u);
    EXPECT_EQ(probe.generations, 40u);
    EXPECT_EQ(probe.output, 40);
    std::uint64_t bytes = 0;
    for (int i = 0; i < 50; ++i)
        bytes += size_of(dir / ("c" + std::to_string(i) + ".db"));
    EXPECT_EQ(probe.bytes, bytes);

    // With two folders, the forty newest databases of both are read: the CLI's thirty and the IDE's ten
    // newest, none of the IDE's older ones.
    TempDir ide, cli;
    for (int i = 0; i < 30; ++i) {
        const fs::path older = ide / ("c" + std::to_string(i) + ".db");
        // c0 to c19 carry 1000 output each and are the oldest of the sixty, so reading any of them
        // would push output far past 40. The forty newest are k0 to k29 and c20 to c29, each with
        // output 1.
        write_conversation(older, {{Row::blob, generation(varint_field(3, i < 20 ? 1000 : 1))}});
        set_mtime(older, 1700000000 + i);
        const fs::path newer = cli / ("k" + std::to_string(i) + ".db");
        write_conversation(newer, {{Row::blob, generation(varint_field(3, 1))}});
        set_mtime(newer, 1700001000 + i);
    }
    probe = api::probe_antigravity({ide.path(), cli.path()});
    EXPECT_EQ(probe.files, 60u);
    EXPECT_EQ(probe.generations, 40u);
    EXPECT_EQ(probe.output, 40);
    // k29 has the latest mtime, 1700001000 + 29 seconds, reported in milliseconds.
    EXPECT_EQ(probe.newest_id, "k29");
    EXPECT_EQ(probe.newest_ms, 1700001029000);

    TempDir huge;
    // Each row's prompt alone exceeds INT64_MAX, and the two cached values of 2^62 add to 2^63,
    // one past INT64_MAX, so both sums stop at INT64_MAX. There is no field 3, so output stays 0.
    const std::string big = generation(varint_field(2, UINT64_MAX) + varint_field(5, 1ULL << 62));
    write_conversation(huge / "h.db", {{Row::blob, big}, {Row::blob, big}});
    probe = api::probe_antigravity({huge.path()});
    EXPECT_EQ(probe.generations, 2u);
    EXPECT_EQ(probe.prompt, INT64_MAX);
    EXPECT_EQ(probe.cached, INT64_MAX);
    EXPECT_EQ(probe.output, 0);
}

TEST(SourcesReport, PatternBaseDirectories)
{
    // The cases cover a wildcard in a middle component, one in the last component, no wildcard, an
    // empty component before a wildcard, a name with no slash, and a lone wildcard whose base is
    // empty.
    const std::pair<const char*, const char*> cases[] = {
        {"~/.claude/projects/*/*.jsonl", "~/.claude"},
        {"/h/logs/app/usage-*.jsonl", "/h/logs/app"},
        {"/h/a/b.jsonl", "/h/a"},
        {"/h/a/b//*", "/h/a"},
        {"plain", "plain"},
        {"*", ""},
    };
    for (const auto& [pattern, base] : cases)
        EXPECT_EQ(api::pattern_base_directory(pattern), base) << pattern;
}
