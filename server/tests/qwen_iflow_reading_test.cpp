// The transcript reader over homes laid out as Qwen Code's and iFlow CLI's releases lay them out: which files
// it reads, the exact records they give, and the session documents that Qwen's oldest releases rewrite whole.
#include "ingest/transcript_reader.hpp"

#include "env_guard.hpp"
#include "qwen_iflow_fixtures.hpp"
#include "reader_passes.hpp"
#include "record_print.hpp"
#include "state/store/reader_state_codec.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;
using model::AgentId;
using model::UsageRecord;
using test::EnvGuard;

const std::string sid = "6c3a5a55-0d5e-4d0e-9a52-3f7a1c2b9e01";
const std::string branch_sid = "1d2e3f40-0000-4000-8000-00000000b0b0";
const std::string iflow_sid = "session-3f0c9a1e-1b2c-4d5e-8f90-0a1b2c3d4e5f";
constexpr std::int64_t t1 = 1763626530123; // 2025-11-20T08:15:30.123Z
const std::string at1 = "2025-11-20T08:15:30.123Z";
const std::string at2 = "2025-11-20T08:16:00.000Z";
const std::string at3 = "2025-11-20T08:17:00.000Z";
constexpr std::int64_t t2 = 1763626560000;
constexpr std::int64_t t3 = 1763626620000;
const std::string doc_path = ".qwen/tmp/9f86d081884c7d659a2feaa0c55ad015/chats/session-2025-06-01T10-00-e7d1a2b3.json";

UsageRecord rec(AgentId a, std::string m, std::int64_t t, std::int64_t i, std::int64_t o, std::int64_t c,
                std::string s, std::string p)
{
    return {a, std::move(m), t, i, o, c, std::move(s), std::move(p)};
}

std::vector<UsageRecord> sorted(std::vector<UsageRecord> records)
{
    std::sort(records.begin(), records.end(), [](const UsageRecord& a, const UsageRecord& b) {
        return std::tie(a.agent, a.t, a.input, a.output) < std::tie(b.agent, b.t, b.input, b.output);
    });
    return records;
}

// A temporary home whose files a case writes, and the reader's maps carried from pass to pass.
class QwenIflowReading : public test::ReaderPasses {
protected:
    QwenIflowReading() : home_env_("HOME", home_.path().string()) {}

    void write(const std::string& relative, const std::string& content) { test::write_file(home_ / relative, content); }

    // Puts `content` in place of the file as another file, as a rewrite through a temporary file does.
    void rewrite(const std::string& relative, const std::string& content)
    {
        const fs::path file = home_ / relative;
        test::write_file(file.string() + ".tmp", content);
        fs::rename(file.string() + ".tmp", file);
    }

    // What a new process holds: the stored positions and reader state, no line ids.
    void restart()
    {
        seen_.clear();
        meta_ = state::read_carried_meta(state::write_carried_meta(meta_)).value();
    }

    test::TempDir home_;
    EnvGuard home_env_;
    EnvGuard qwen_runtime_{"QWEN_RUNTIME_DIR", std::nullopt};
    EnvGuard qwen_home_{"QWEN_HOME", std::nullopt};
    EnvGuard iflow_home_{"IFLOW_HOME", std::nullopt};
};

TEST_F(QwenIflowReading, FixtureHomesGiveTheirExactRecords)
{
    const std::string cwd = home_.path().string() + "/app";
    const std::string chats = ".qwen/projects/-home-bob-app/chats/";
    const std::string main_session =
        test::qwen_record("user", "u1", sid, at1, cwd, "") + "\n" +
        test::qwen_record("assistant", "a1", sid, at1, cwd, test::openai_usage(1200, 300, 50, 800)) + "\n" +
        test::qwen_telemetry(sid, at1, cwd, 1200, 300) + "\n" +
        test::qwen_telemetry(sid, at2, cwd, 400, 90, "reviewer") + "\n";
    struct File {
        std::string path;
        std::string content;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::vector<UsageRecord> expected;
    };
    const Case cases[] = {
        {"a session with its copies and a subagent",
         {{chats + sid + ".jsonl", main_session},
          {".qwen/projects/-home-bob-app/subagents/" + sid + "/agent-reviewer-1.jsonl",
           test::qwen_record("assistant", "s1", sid, at2, cwd, test::gemini_usage(400, 60, 30, 100),
                             R"("isSidechain":true,)") + "\n"}},
         {rec(AgentId::qwen, "qwen3-coder-plus", t1, 1200, 300, 800, "3f7a1c2b9e01", "~/app"),
          rec(AgentId::qwen, "qwen3-coder-plus", t2, 400, 90, 100, "3f7a1c2b9e01", "~/app")}},
        {"a branched session counts only its own requests",
         {{chats + branch_sid + ".jsonl",
           test::qwen_record("assistant", "a1", branch_sid, at1, cwd, test::openai_usage(1200, 300, 50, 800),
                             R"("forkedFrom":{"sessionId":")" + sid + R"(","uuid":"a1"},)") + "\n" +
               test::qwen_record("assistant", "b2", branch_sid, at3, cwd, test::openai_usage(50, 5, 0, 0)) + "\n"}},
         {rec(AgentId::qwen, "qwen3-coder-plus", t3, 50, 5, 0, "00000000b0b0", "~/app")}},
        {"an archived session",
         {{chats + "archive/" + sid + ".jsonl", main_session}},
         {rec(AgentId::qwen, "qwen3-coder-plus", t1, 1200, 300, 800, "3f7a1c2b9e01", "~/app")}},
        {"an old session document",
         {{doc_path, test::qwen_document({{.id = "m1", .time = "2025-06-01T10:00:00.000Z", .type = "user"},
                                          {.id = "m2", .time = "2025-06-01T10:00:05.250Z", .input = 900,
                                           .output = 120, .cached = 600}})}},
         {rec(AgentId::qwen, "qwen3-coder", 1748772005250, 900, 120, 600, "e7d1a2b3", "9f86d081884c7d65")}},
        {"iFlow with an interactive turn",
         {{".iflow/projects/-home-bob-app/" + iflow_sid + ".jsonl",
           test::iflow_line(iflow_sid, at1, cwd, 0, 0) + "\n" + test::iflow_line(iflow_sid, at2, cwd, 900, 120) + "\n"}},
         {rec(AgentId::iflow, "glm-4.5", t2, 900, 120, 0, "0a1b2c3d4e5f", "~/app")}},
    };
    for (const Case& c : cases) {
        fs::remove_all(home_.path() / ".qwen");
        fs::remove_all(home_.path() / ".iflow");
        for (const File& file : c.files)
            write(file.path, file.content);
        offsets_.clear();
        meta_.clear();
        seen_.clear();
        EXPECT_EQ(sorted(pass().records), c.expected) << c.what;
    }
}

TEST_F(QwenIflowReading, BasesFromTheEnvironment)
{
    const fs::path qwen_base = home_.path() / "qwen-data";
    const fs::path iflow_base = home_.path() / "iflow-data";
    EnvGuard qwen_home("QWEN_HOME", qwen_base.string());
    EnvGuard iflow_home("IFLOW_HOME", iflow_base.string());
    const std::string line = test::qwen_record("assistant", "a1", sid, at1, "/w", test::openai_usage(5, 1, 0, 0));
    write("qwen-data/projects/-w/chats/" + sid + ".jsonl", line + "\n");
    write(".qwen/projects/-w/chats/" + sid + ".jsonl", line + "\n"); // not the base now
    write("iflow-data/projects/-w/" + iflow_sid + ".jsonl", test::iflow_line(iflow_sid, at1, "/w", 7, 1) + "\n");
    EXPECT_EQ(sorted(pass().records),
              (std::vector<UsageRecord>{rec(AgentId::qwen, "qwen3-coder-plus", t1, 5, 1, 0, "3f7a1c2b9e01", "/w"),
                                        rec(AgentId::iflow, "glm-4.5", t1, 7, 1, 0, "0a1b2c3d4e5f", "/w")}));

    // Another session: one of the same id is one session wherever it lies.
    EnvGuard runtime("QWEN_RUNTIME_DIR", (home_.path() / "runtime").string());
    write("runtime/projects/-w/chats/" + branch_sid + ".jsonl",
          test::qwen_record("assistant", "a1", branch_sid, at1, "/w", test::openai_usage(5, 1, 0, 0)) + "\n");
    EXPECT_EQ(pass().records.size(), 1u);
}

// A session moved to the archive is the same session: read on from where it was read, in a pass, across
// passes and in a new process. Subagents' files share their names across sessions and are never taken for
// one another.
TEST_F(QwenIflowReading, ArchivedSessionIsReadOnFromWhereItWas)
{
    const std::string chats = ".qwen/projects/-w/chats/";
    auto request = [](const std::string& uuid, const std::string& at, int input) {
        return test::qwen_record("assistant", uuid, sid, at, "/w", test::openai_usage(input, 1, 0, 0)) + "\n";
    };
    auto inputs = [](const ScanOutput& out) {
        std::vector<std::int64_t> found;
        for (const UsageRecord& record : out.records)
            found.push_back(record.input);
        std::sort(found.begin(), found.end());
        return found;
    };
    write(chats + sid + ".jsonl", request("a1", at1, 10));
    EXPECT_EQ(inputs(pass()), std::vector<std::int64_t>{10});

    fs::create_directories(home_ / chats / "archive");
    fs::rename(home_ / chats / (sid + ".jsonl"), home_ / chats / "archive" / (sid + ".jsonl"));
    write(chats + "archive/" + sid + ".jsonl", request("a1", at1, 10) + request("a2", at2, 20));
    EXPECT_EQ(inputs(pass()), std::vector<std::int64_t>{20}) << "archived, with one more request";
    restart();
    write(chats + "archive/" + sid + ".jsonl", request("a1", at1, 10) + request("a2", at2, 20) + request("a3", at3, 30));
    EXPECT_EQ(inputs(pass()), std::vector<std::int64_t>{30}) << "a new process";

    // Caught in both folders at once (restored while the archive copy is still there): one session.
    offsets_.clear();
    seen_.clear();
    write(chats + sid + ".jsonl", request("a1", at1, 10));
    EXPECT_EQ(inputs(pass()), (std::vector<std::int64_t>{10, 20, 30}));

    // Two sessions' subagents of one name are two files.
    write(".qwen/projects/-w/subagents/" + sid + "/agent-reviewer-1.jsonl", request("s1", at1, 40));
    write(".qwen/projects/-w/subagents/" + branch_sid + "/agent-reviewer-1.jsonl", request("s2", at2, 50));
    EXPECT_EQ(inputs(pass()), (std::vector<std::int64_t>{40, 50}));
}

// Each message of a document counts once however often the document is rewritten: in live passes, in a process
// that began after some were counted (also when a counted message's figures grew meanwhile), and after a
// rescan.
TEST_F(QwenIflowReading, RewrittenDocumentsCountEachMessageOnce)
{
    std::vector<test::DocumentTurn> turns = {
        {.id = "m1", .time = "2025-06-01T10:00:00.000Z", .type = "user"},
        {.id = "m2", .time = "2025-06-01T10:00:05.250Z", .input = 900, .output = 120, .cached = 600},
    };
    auto inputs = [](const ScanOutput& out) {
        std::vector<std::int64_t> found;
        for (const UsageRecord& record : out.records)
            found.push_back(record.input);
        return found;
    };
    write(doc_path, test::qwen_document(turns));
    EXPECT_EQ(inputs(pass()), std::vector<std::int64_t>{900});
    const ScanOutput unchanged = pass();
    EXPECT_TRUE(unchanged.records.empty());
    EXPECT_TRUE(unchanged.offsets.empty());

    // Rewritten through a temporary file with one more message, then in place with another.
    turns.push_back({.id = "m3", .time = "2025-06-01T10:01:00.000Z", .input = 950, .output = 40});
    rewrite(doc_path, test::qwen_document(turns));
    EXPECT_EQ(inputs(pass()), std::vector<std::int64_t>{950});
    turns.push_back({.id = "m4", .time = "2025-06-01T10:02:00.000Z", .input = 1000, .output = 10});
    write(doc_path, test::qwen_document(turns));
    EXPECT_EQ(inputs(pass()), std::vector<std::int64_t>{1000});
    EXPECT_EQ(offsets_.at((home_ / doc_path).string()).off, static_cast<std::int64_t>(fs::file_size(home_ / doc_path)));

    // Caught half written: nothing; once whole, the new message.
    turns.push_back({.id = "m5", .time = "2025-06-01T10:03:00.000Z", .input = 1100, .output = 10});
    const std::string five = test::qwen_document(turns);
    write(doc_path, five.substr(0, five.size() - 40));
    EXPECT_TRUE(pass().records.empty());
    write(doc_path, five);
    EXPECT_EQ(inputs(pass()), std::vector<std::int64_t>{1100});

    // A new process: m4's figures grew while it was down, m6 is new.
    restart();
    turns[3].output = 20;
    turns.push_back({.id = "m6", .time = "2025-06-01T10:04:00.000Z", .input = 1200, .output = 10});
    rewrite(doc_path, test::qwen_document(turns));
    const ScanOutput after_restart = pass();
    EXPECT_EQ(inputs(after_restart), std::vector<std::int64_t>{1200});
    turns.push_back({.id = "m7", .time = "2025-06-01T10:05:00.000Z", .input = 1300, .output = 10});
    rewrite(doc_path, test::qwen_document(turns));
    EXPECT_EQ(inputs(pass()), std::vector<std::int64_t>{1300});

    // A rescan reads it again and finds every message counted, m4's grown figures too.
    offsets_.update_each([](std::string_view, model::FileState& entry) { entry.off = 0; });
    seen_.clear();
    for (auto& [key, entry] : meta_)
        entry.restart_read();
    EXPECT_TRUE(pass().records.empty());
}

// A document larger than the reader holds is stepped over, as an overlong line is, until it changes.
TEST_F(QwenIflowReading, OversizedDocumentIsSteppedOver)
{
    const fs::path file = home_ / doc_path;
    write(doc_path, "");
    fs::resize_file(file, 64 * 1024 * 1024 + 1); // sparse: costs no disk
    const ScanOutput out = pass();
    EXPECT_TRUE(out.records.empty());
    EXPECT_EQ(offsets_.at(file.string()).off, static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_TRUE(pass().offsets.empty());
}

} // namespace
} // namespace veloxa::ingest
