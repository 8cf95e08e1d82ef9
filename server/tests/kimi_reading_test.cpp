// The transcript reader over homes laid out as Kimi CLI's and Kimi Code's releases lay them out: the exact
// records their wire files give, the models and work directories named beside the sessions, and the copies
// (a subagent's usage in two files, a fork's copied lines, Kimi Code's repeated usage) that never add one.
#include "ingest/transcript_reader.hpp"

#include "env_guard.hpp"
#include "kimi_fixtures.hpp"
#include "parsers/kimi_roots.hpp"
#include "reader_passes.hpp"
#include "record_print.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;
using model::AgentId;
using model::UsageRecord;
using test::EnvGuard;
using test::KimiUsage;

const std::string sid = "0199a213-81c0-7800-8aa1-bc0a1e3d7f3c";
const std::string fork_sid = "4f1e2d3c-0000-4000-8000-00000000f0f0";
const std::string code_sid = "session_7d2c9e10-3b4a-4c5d-9e6f-a1b2c3d4e5f6";
const std::string code_fork_sid = "session_11112222-3333-4444-5555-666677778888";
constexpr std::int64_t t1 = 1766000000123; // Kimi CLI writes 1766000000.123, just below in binary
// 1766000060.5 seconds in milliseconds, the time of the request without an id.
constexpr std::int64_t t2 = 1766000060500;

// Builds a Kimi record with its fields in this order: model, time in ms, input, output, cache,
// session and project.
UsageRecord rec(std::string m, std::int64_t t, std::int64_t i, std::int64_t o, std::int64_t c, std::string s,
                std::string p)
{
    return {AgentId::kimi, std::move(m), t, i, o, c, std::move(s), std::move(p)};
}

// Orders records by time, input, output and session, so comparisons don't depend on the order the
// files are walked in.
std::vector<UsageRecord> sorted(std::vector<UsageRecord> records)
{
    std::sort(records.begin(), records.end(), [](const UsageRecord& a, const UsageRecord& b) {
        return std::make_tuple(a.t, a.input, a.output, a.session.str()) <
               std::make_tuple(b.t, b.input, b.output, b.session.str());
    });
    return records;
}

// Points HOME at a temporary directory and takes KIMI_SHARE_DIR and KIMI_CODE_HOME out, so both
// tools' roots fall under that home unless a test sets them.
class KimiReading : public test::ReaderPasses {
protected:
    KimiReading() : home_env_("HOME", home_.path().string()) {}

    void write(const std::string& relative, const std::string& content) { test::write_file(home_ / relative, content); }

    // Must stay declared before home_env_: members are built in declaration order, and home_env_'s
    // initializer reads home_.path().
    test::TempDir home_;
    EnvGuard home_env_;
    EnvGuard share_dir_{"KIMI_SHARE_DIR", std::nullopt};
    EnvGuard code_home_{"KIMI_CODE_HOME", std::nullopt};
};

// md5_hex gives 32 lowercase hex digits; the session group directories in these tests are named
// with it.
TEST(KimiRoots, Md5OfWorkDirectories)
{
    EXPECT_EQ(parsers::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(parsers::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(KimiReading, FixtureHomesGiveTheirExactRecords)
{
    // The work directory that kimi.json lists. Its md5 names the session group, and when it is
    // listed the project shows as "~/app"; otherwise the project is the group hash.
    const std::string work_dir = home_.path().string() + "/app";
    const std::string group = parsers::md5_hex(work_dir);
    const std::string session = ".kimi/sessions/" + group + "/" + sid + "/";
    const std::string fork_session = ".kimi/sessions/" + group + "/" + fork_sid + "/";
    // default_model names a table whose model field, kimi-k2-0905, becomes the record's model.
    const std::string config = "default_model = \"kimi-for-coding\"\n\n[models.kimi-for-coding]\n"
                               "provider = \"managed:kimi-code\"\nmodel = \"kimi-k2-0905\"\nmax_context_size = 262144\n";
    // Input is other plus both cache figures, 100 + 800 + 50 = 950, with output 20 and cache the
    // 800 read. The session becomes the id's last group, bc0a1e3d7f3c.
    const std::string request = test::kimi_status("1766000000.123", KimiUsage{100, 20, 800, 50}, "chatcmpl-a1");
    const std::string code_session = ".kimi-code/sessions/wd_app_0123456789ab/" + code_sid + "/agents/main/";
    const std::string code_config = "[models.\"kimi-code/kimi-for-coding\"]\nprovider = \"managed:kimi-code\"\n"
                                    "model = \"kimi-for-coding\"\n";
    struct File {
        std::string path;
        std::string content;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::vector<UsageRecord> expected;
    };
    // Without config the model is "kimi". A default model without a table is used as named, and an
    // ssh_ group still resolves to the listed directory. A subagent copy with an id takes the
    // parent's time, 1766000061.0, while the id-less pair counts once with the subagent file's
    // 1766000061.9. A fork's own request takes the fork id's last group. In Kimi Code the zero
    // record, step end and context size add nothing, an unknown alias stays as written, and
    // without an index the project is the wd_ directory name.
    const Case cases[] = {
        {"Kimi CLI: spaced lines, a status without usage, the model and work directory from beside the sessions",
         {{".kimi/config.toml", config},
          {".kimi/kimi.json", test::kimi_json(work_dir)},
          {session + "context.jsonl", "{\"role\": \"_usage\", \"token_count\": 4200}\n"},
          {session + "wire.jsonl", test::kimi_wire_metadata() + "\n" + test::kimi_content("1766000000.01") + "\n" +
                                       test::kimi_status("1766000000.05", std::nullopt, std::nullopt) + "\n" +
                                       request + "\n" +
                                       test::kimi_status("1766000060.5", KimiUsage{7, 3, 0, 0}, std::nullopt) + "\n"}},
         {rec("kimi-k2-0905", t1, 950, 20, 800, "bc0a1e3d7f3c", "~/app"),
          rec("kimi-k2-0905", t2, 7, 3, 0, "bc0a1e3d7f3c", "~/app")}},
        {"Kimi CLI: no configuration, no listed work directory",
         {{session + "wire.jsonl", request + "\n"}},
         {rec("kimi", t1, 950, 20, 800, "bc0a1e3d7f3c", group)}},
        {"Kimi CLI: a default model without a table of its own, a remote work directory",
         {{".kimi/config.toml", "default_model = \"moonshot-v1\"\n"},
          {".kimi/kimi.json", test::kimi_json(work_dir)},
          {".kimi/sessions/ssh_" + group + "/" + sid + "/wire.jsonl", request + "\n"}},
         {rec("moonshot-v1", t1, 950, 20, 800, "bc0a1e3d7f3c", "~/app")}},
        {"Kimi CLI: a subagent's usage in its parent's file and its own counts once",
         {{session + "wire.jsonl",
           request + "\n" +
               test::kimi_subagent_event("1766000061.0", "agent-1", KimiUsage{10, 1, 0, 0}, "chatcmpl-s1") + "\n" +
               test::kimi_subagent_event("1766000062.0", "agent-1", KimiUsage{11, 1, 0, 0}, std::nullopt) + "\n"},
          {session + "subagents/agent-1/wire.jsonl",
           test::kimi_wire_metadata() + "\n" + test::kimi_status("1766000060.9", KimiUsage{10, 1, 0, 0}, "chatcmpl-s1") +
               "\n" + test::kimi_status("1766000061.9", KimiUsage{11, 1, 0, 0}, std::nullopt) + "\n"}},
         {rec("kimi", t1, 950, 20, 800, "bc0a1e3d7f3c", group),
          rec("kimi", 1766000061000, 10, 1, 0, "bc0a1e3d7f3c", group),
          rec("kimi", 1766000061900, 11, 1, 0, "bc0a1e3d7f3c", group)}},
        {"Kimi CLI: a fork's copies of its source's lines count once",
         {{session + "wire.jsonl",
           request + "\n" + test::kimi_status("1766000060.5", KimiUsage{7, 3, 0, 0}, std::nullopt) + "\n"},
          {fork_session + "wire.jsonl",
           request + "\n" + test::kimi_status("1766000060.5", KimiUsage{7, 3, 0, 0}, std::nullopt) + "\n" +
               test::kimi_status("1766000070.0", KimiUsage{5, 5, 0, 0}, "chatcmpl-f1") + "\n"}},
         {rec("kimi", t1, 950, 20, 800, "bc0a1e3d7f3c", group), rec("kimi", t2, 7, 3, 0, "bc0a1e3d7f3c", group),
          rec("kimi", 1766000070000, 5, 5, 0, "00000000f0f0", group)}},
        {"Kimi Code: usage records of both scopes only, the model through its alias, the project from the index",
         {{".kimi-code/config.toml", code_config},
          {".kimi-code/session_index.jsonl",
           R"({"sessionId":")" + code_sid + R"(","workDir":")" + work_dir + R"(","title":"x"})" + "\n"},
          {code_session + "wire.jsonl",
           test::kimi_code_usage(1766000000123, "kimi-code/kimi-for-coding", 0, 0, 0, 0) + "\n" +
               test::kimi_code_step_end(1766000000123, 100, 20) + "\n" +
               test::kimi_code_context_size(1766000000200, 4200) + "\n" +
               test::kimi_code_usage(1766000000123, "kimi-code/kimi-for-coding", 100, 20, 800, 50) + "\n" +
               test::kimi_code_usage(1766000060500, "kimi-code/other", 7, 3, 0, 0, "session", "") + "\n"}},
         {rec("kimi-for-coding", t1, 950, 20, 800, "a1b2c3d4e5f6", "~/app"),
          rec("kimi-code/other", t2, 7, 3, 0, "a1b2c3d4e5f6", "~/app")}},
        {"Kimi Code: a fork counts only what follows its last mark",
         {{".kimi-code/sessions/wd_app_0123456789ab/" + code_fork_sid + "/agents/main/wire.jsonl",
           test::kimi_code_usage(1766000000123, "k", 100, 20, 800, 50) + "\n" + test::kimi_code_forked(code_sid, 1) +
               "\n" + test::kimi_code_usage(1766000000124, "k", 1, 1, 0, 0) + "\n" +
               test::kimi_code_forked(code_sid, 2) + "\n" + test::kimi_code_usage(1766000060500, "k", 7, 3, 0, 0) +
               "\n"}},
         {rec("k", t2, 7, 3, 0, "666677778888", "wd_app_0123456789ab")}},
    };
    // Both roots are removed so each case sees only its own files.
    for (const Case& c : cases) {
        fs::remove_all(home_.path() / ".kimi");
        fs::remove_all(home_.path() / ".kimi-code");
        for (const File& file : c.files)
            write(file.path, file.content);
        // Cleared so this case's pass does not start from whatever earlier cases' passes left in
        // them.
        offsets_.clear();
        seen_.clear();
        EXPECT_EQ(sorted(pass().records), c.expected) << c.what;
    }
}

// The records of a fork met in a later pass are copies too: the reader gives them again under their key, and
// the store keeps one record per key.
TEST_F(KimiReading, CopiesCarryTheKeyOfTheirRequest)
{
    // Any group directory name serves here; the project is not checked.
    const std::string session = ".kimi/sessions/g/" + sid + "/wire.jsonl";
    const std::string request = test::kimi_status("1766000000.123", KimiUsage{100, 20, 800, 50}, "chatcmpl-a1");
    write(session, request + "\n");
    const ScanOutput first = pass();
    ASSERT_EQ(first.records.size(), 1u);
    ASSERT_EQ(first.responses.size(), 1u);
    write(".kimi/sessions/g/" + fork_sid + "/wire.jsonl", request + "\n");
    // The fork file holds only the copied line, yet the second pass gives one response for it, and
    // its key must equal the first pass's.
    const ScanOutput second = pass();
    ASSERT_EQ(second.responses.size(), 1u);
    std::string a;
    std::string b;
    EXPECT_EQ(first.responses.key(0, a), second.responses.key(0, b));
}

TEST_F(KimiReading, BasesFromTheEnvironment)
{
    // With both variables set, Kimi CLI's root is share/ and Kimi Code's is code/. The file under
    // .kimi is therefore ignored, and the model comes from share/config.toml.
    EnvGuard share("KIMI_SHARE_DIR", (home_.path() / "share").string());
    EnvGuard code("KIMI_CODE_HOME", (home_.path() / "code").string());
    const std::string request = test::kimi_status("1766000000.123", KimiUsage{100, 20, 800, 50}, "chatcmpl-a1");
    write("share/config.toml", "default_model = \"m\"\n");
    write("share/sessions/g/" + sid + "/wire.jsonl", request + "\n");
    write(".kimi/sessions/g/" + fork_sid + "/wire.jsonl", // not the root now
          test::kimi_status("1766000001.0", KimiUsage{1, 1, 0, 0}, "other") + "\n");
    // A file under an agent directory other than main is read too; without an index its project is
    // the wd_ directory name.
    write("code/sessions/wd_x_0123456789ab/" + code_sid + "/agents/agent-1/wire.jsonl",
          test::kimi_code_usage(1766000060500, "k", 7, 3, 0, 0) + "\n");
    // There is no kimi.json, so the project is the group directory name "g", and the model m comes
    // from default_model alone.
    EXPECT_EQ(sorted(pass().records), (std::vector<UsageRecord>{rec("m", t1, 950, 20, 800, "bc0a1e3d7f3c", "g"),
                                                                rec("k", t2, 7, 3, 0, "a1b2c3d4e5f6", "wd_x_0123456789ab")}));
}

} // namespace
} // namespace veloxa::ingest
