#include "ingest/transcript_reader.hpp"

#include "corpus_check.hpp"
#include "ingest/end_hash.hpp"
#include "env_guard.hpp"
#include "line_id_corpus.hpp"
#include "model/time_format.hpp"
#include "reader_passes.hpp"
#include "test_support.hpp"
#include "transcript_corpus.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

using veloxa::model::AgentId;

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;
using model::UsageRecord;
using test::EnvGuard;

constexpr const char* noon = "2026-03-01T12:00:00Z";
constexpr std::int64_t noon_ms = 1772366400000;

std::string claude_line(const std::string& cwd, std::int64_t output, const std::string& message_id = "",
                        const std::string& request_id = "", const char* timestamp = noon)
{
    std::string line = R"({"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-444455556666","timestamp":")";
    line += timestamp;
    line += R"(","cwd":")" + cwd + R"(","message":{)";
    if (!message_id.empty())
        line += R"("id":")" + message_id + R"(",)";
    line += R"("model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":)";
    line += std::to_string(output) + "}}";
    if (!request_id.empty())
        line += R"(,"requestId":")" + request_id + R"(")";
    return line + "}";
}

std::string qwen_line(const std::string& id, std::int64_t input)
{
    return R"({"type":"gemini","id":")" + id + R"(","timestamp":")" + noon + R"(","tokens":{"input":)" +
           std::to_string(input) + R"(,"output":1}})";
}

// A pass's responses as record positions and key texts.
using Listed = std::vector<std::pair<std::size_t, std::string>>;
Listed listed(const ResponseList& responses)
{
    Listed texts;
    std::string key;
    for (std::size_t k = 0; k < responses.size(); ++k)
        texts.emplace_back(responses.record(k), responses.key(k, key));
    return texts;
}

model::FileIdentity identity_of(const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The hash that a read position up to `off` of `file` keeps of the bytes before it.
std::optional<std::uint64_t> end_hash_of(const fs::path& file, std::int64_t off)
{
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::optional<std::uint64_t> hash = hash_before(fd, off);
    ::close(fd);
    return hash;
}

// Puts `content` in place of `file` as another file (a new inode), as a sync tool or an editor's save does.
void replace_file(const fs::path& file, const std::string& content)
{
    fs::path temporary = file.string() + ".new";
    test::write_file(temporary, content);
    fs::rename(temporary, file);
}

void append_file(const fs::path& file, const std::string& content)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << content;
}

// A temporary home with the reader's maps, run pass after pass as the ingest loop would.
class TranscriptReaderTest : public test::ReaderPasses {
protected:
    TranscriptReaderTest()
        : ReaderPasses(999000), home_env_("HOME", home_.path().string()), codex_env_("CODEX_HOME", std::nullopt),
          claude_env_("CLAUDE_CONFIG_DIR", std::nullopt)
    {
    }

    fs::path claude(const std::string& relative) const { return home_ / (".claude/projects/" + relative); }
    std::string key(const fs::path& file) const { return file.string(); }

    test::TempDir home_;
    EnvGuard home_env_;
    EnvGuard codex_env_;
    EnvGuard claude_env_;
};

TEST_F(TranscriptReaderTest, only_complete_lines_are_consumed)
{
    fs::path file = claude("p/s.jsonl");
    std::string l1 = claude_line("/w", 1), l2 = claude_line("/w", 2), l3 = claude_line("/w", 3);
    std::string l4 = claude_line("/w", 4);
    test::write_file(file, l1 + "\n" + l2 + "\n" + l3 + "\n" + l4.substr(0, 40));
    test::write_file(claude("p/empty.jsonl"), "");

    ScanOutput first = pass();
    ASSERT_EQ(first.records.size(), 3u);
    EXPECT_EQ(first.records[2].output, 3);
    std::int64_t end_of_third = static_cast<std::int64_t>(l1.size() + l2.size() + l3.size() + 3);
    EXPECT_EQ(first.offsets, (std::vector<model::FileOffsetUpdate>{{key(file), AgentId{2}, end_of_third,
        identity_of(file), std::nullopt, end_hash_of(file, end_of_third)}}));
    fs::path empty = claude("p/empty.jsonl");
    EXPECT_EQ(offsets_.at(key(empty)), (model::FileState{0, AgentId{2}, identity_of(empty)}));

    // The unfinished line is read again, whole, once its line end arrives.
    EXPECT_TRUE(pass().records.empty());
    append_file(file, l4.substr(40) + "\n");
    ScanOutput second = pass();
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].output, 4);
    EXPECT_EQ(offsets_.at(key(file)).off, static_cast<std::int64_t>(fs::file_size(file)));

    // Nothing new: no offsets reported.
    EXPECT_TRUE(pass().offsets.empty());
}

TEST_F(TranscriptReaderTest, crlf_blank_and_unusable_lines_are_consumed)
{
    fs::path file = claude("p/s.jsonl");
    test::write_file(file, claude_line("/w", 7) + "\r\n\r\n\nnot json \"usage\"\n" + R"({"no":"usage"})" + "\n" +
                               claude_line("/w", 8) + "\r\n");
    ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.records[0].output, 7);
    EXPECT_EQ(out.records[1].output, 8);
    EXPECT_EQ(offsets_.at(key(file)).off, static_cast<std::int64_t>(fs::file_size(file)));
}

TEST_F(TranscriptReaderTest, records_need_a_time_and_some_count)
{
    fs::path file = claude("p/s.jsonl");
    test::write_file(file, claude_line("/w", 5, "", "", "1970-01-01T00:00:00Z") + "\n" + claude_line("/w", 5) + "\n");
    ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].t, noon_ms);
    EXPECT_EQ(out.records[0].input, 110);
    EXPECT_EQ(out.records[0].cached, 100);
}

TEST_F(TranscriptReaderTest, truncated_transcript_is_read_again_with_its_ids_forgotten)
{
    fs::path a = home_ / ".qwen/tmp/h1/chats/session-a.jsonl";
    fs::path b = home_ / ".qwen/tmp/h2/chats/session-b.jsonl";
    test::write_file(a, qwen_line("x", 5) + "\n" + qwen_line("x", 6) + "\n");
    test::write_file(b, qwen_line("x", 7) + "\n");

    // One id once per file: the repeat in the same file is dropped, the other file counts it again.
    ScanOutput first = pass();
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[0].input, 5);
    EXPECT_EQ(first.records[1].input, 7);

    // The same file rewritten in place with the very same size is not read.
    std::string same_size = qwen_line("y", 8) + "\n" + qwen_line("z", 9) + "\n";
    ASSERT_EQ(same_size.size(), fs::file_size(a));
    test::write_file(a, same_size);
    EXPECT_TRUE(pass().records.empty());

    // A shorter file is read from its start, and its old ids count again.
    test::write_file(a, qwen_line("x", 3) + "\n");
    ScanOutput again = pass();
    ASSERT_EQ(again.records.size(), 1u);
    EXPECT_EQ(again.records[0].input, 3);
    EXPECT_EQ(offsets_.at(key(a)).off, static_cast<std::int64_t>(fs::file_size(a)));
}

TEST_F(TranscriptReaderTest, replaced_transcript_is_read_again_from_its_start)
{
    // Each replacement holds the lines already read after new ones, so reading on from the old offset would
    // skip the new lines. Lines of equal length keep the old offset on a line end.
    struct Case {
        const char* name;
        int new_lines;
        int old_lines_kept;
    };
    for (const Case& c : {Case{"longer", 5, 5}, Case{"equal", 2, 3}, Case{"shorter", 1, 2}}) {
        SCOPED_TRACE(c.name);
        offsets_.clear();
        seen_.clear();
        fs::path file = home_ / ".qwen/tmp/h/chats" / ("session-" + std::string(c.name) + ".jsonl");
        std::string old_lines;
        for (int k = 0; k < 5; ++k)
            old_lines += qwen_line("old" + std::to_string(k), 10 + k) + "\n";
        test::write_file(file, old_lines);
        ScanOutput first = pass();
        ASSERT_EQ(first.records.size(), 5u);
        EXPECT_TRUE(first.reread.empty());

        std::string replacement;
        for (int k = 0; k < c.new_lines; ++k)
            replacement += qwen_line("new" + std::to_string(k), 20 + k) + "\n";
        replacement += old_lines.substr(0, static_cast<std::size_t>(c.old_lines_kept) * (old_lines.size() / 5));
        replace_file(file, replacement);

        // Every line of the new file, each marked as possibly stored already; the repeated ids count again.
        ScanOutput again = pass();
        const std::size_t lines = static_cast<std::size_t>(c.new_lines + c.old_lines_kept);
        ASSERT_EQ(again.records.size(), lines);
        EXPECT_EQ(again.records[0].input, 20);
        std::vector<std::size_t> every(lines);
        std::iota(every.begin(), every.end(), std::size_t{0});
        EXPECT_EQ(again.reread, every);
        EXPECT_EQ(again.offsets, (std::vector<model::FileOffsetUpdate>{
                                     {key(file), AgentId{3}, static_cast<std::int64_t>(replacement.size()),
                                         identity_of(file),
                                         std::nullopt, end_hash_of(file, static_cast<std::int64_t>(replacement.size()))}}));

        // Growing in place, it is read on from its offset again.
        append_file(file, qwen_line("next", 30) + "\n");
        ScanOutput grown = pass();
        ASSERT_EQ(grown.records.size(), 1u);
        EXPECT_TRUE(grown.reread.empty());
        fs::remove(file);
    }
}

TEST_F(TranscriptReaderTest, position_stored_without_identity_takes_the_files_own)
{
    // As a store made before identities were kept loads it: the whole file read, no identity.
    fs::path file = claude("p/s.jsonl");
    test::write_file(file, claude_line("/w", 1) + "\n");
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    offsets_.insert_or_assign(key(file), {size, AgentId{2}, std::nullopt});

    ScanOutput out = pass();
    EXPECT_TRUE(out.records.empty());
    EXPECT_EQ(out.offsets, (std::vector<model::FileOffsetUpdate>{{key(file), AgentId{2}, size, identity_of(file)}}));
    EXPECT_TRUE(pass().offsets.empty());

    // From now on a replacement is told apart.
    replace_file(file, claude_line("/w", 2) + "\n");
    ScanOutput replaced = pass();
    ASSERT_EQ(replaced.records.size(), 1u);
    EXPECT_EQ(replaced.records[0].output, 2);
}

TEST_F(TranscriptReaderTest, claude_response_counts_once_per_pass_with_its_key)
{
    using namespace std::string_literals;
    const std::string response_1 = "msg_1\0req_1"s;
    fs::path first_file = claude("p/one.jsonl");
    // One response streamed as three lines: output 1, then 5, then 5 again.
    test::write_file(first_file, claude_line("/w", 1, "msg_1", "req_1") + "\n" + claude_line("/w", 5, "msg_1", "req_1") +
                                     "\n" + claude_line("/w", 5, "msg_1", "req_1") + "\n" +
                                     // another request of the same message id is another response
                                     claude_line("/w", 2, "msg_1", "req_2") + "\n");
    ScanOutput first = pass();
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[0].output, 5);
    EXPECT_EQ(first.records[1].output, 2);
    EXPECT_EQ(listed(first.responses), (Listed{{0, response_1}, {1, "msg_1\0req_2"s}}));
    EXPECT_TRUE(first.file_timed.empty());

    // The response goes on streaming in a later pass: its record comes with its key, for the store to decide.
    append_file(first_file, claude_line("/w", 9, "msg_1", "req_1") + "\n");
    ScanOutput second = pass();
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].output, 9);
    EXPECT_EQ(listed(second.responses), (Listed{{0, response_1}}));

    // A resumed session repeats responses in a new file: each key once, the largest figures kept; lines
    // without a message id are all kept and carry no key.
    test::write_file(claude("p/two.jsonl"), claude_line("/w", 4) + "\n" + claude_line("/w", 9, "msg_1", "req_1") +
                                                "\n" + claude_line("/w", 3, "msg_3") + "\n" +
                                                claude_line("/w", 8, "msg_3") + "\n" + claude_line("/w", 4) + "\n");
    ScanOutput third = pass();
    ASSERT_EQ(third.records.size(), 4u);
    EXPECT_EQ(third.records[2].output, 8);
    EXPECT_EQ(listed(third.responses), (Listed{{1, response_1}, {2, "msg_3"}}));
}

// Enough responses for the pass's index to grow several times, with keys that differ in one character, in
// their request id alone, or beyond ASCII: each response counts once with its largest figures, whether its
// lines repeat in a stream, later in the same file or in another file.
TEST_F(TranscriptReaderTest, near_keys_count_apart_within_and_across_files)
{
    using namespace std::string_literals;
    constexpr int messages = 1000;
    auto message = [](int k) { return (k % 3 == 0 ? "msg_\u00e9"s : "msg_01AbC"s) + std::to_string(k); };
    std::string one;
    std::string two;
    for (int k = 0; k < messages; ++k) {
        one += claude_line("/w", k + 1, message(k), "req_011Ca") + "\n" + claude_line("/w", k + 2, message(k), "req_011Ca") +
               "\n" + claude_line("/w", 1, message(k), "req_011Cb") + "\n";
        two += claude_line("/w", k % 2 == 0 ? k + 5 : 0, message(k), "req_011Ca") + "\n";
    }
    one += claude_line("/w", 3, message(7), "req_011Cb") + "\n"; // later in the same file, more figures
    test::write_file(claude("p/one.jsonl"), one);
    test::write_file(claude("p/two.jsonl"), two);

    const ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 2u * messages);
    ASSERT_EQ(out.responses.size(), 2u * messages);
    for (int k = 0; k < messages; ++k) {
        const auto at = static_cast<std::size_t>(2 * k);
        EXPECT_EQ(out.records[at].output, k % 2 == 0 ? k + 5 : k + 2) << k;
        EXPECT_EQ(out.records[at + 1].output, k == 7 ? 3 : 1) << k;
    }
    const Listed keys = listed(out.responses);
    EXPECT_EQ(keys[6], (std::pair<std::size_t, std::string>{6, "msg_\xc3\xa9" "3\0req_011Ca"s}));
    EXPECT_EQ(keys[21], (std::pair<std::size_t, std::string>{21, "msg_01AbC10\0req_011Cb"s}));
}

// A line of a session's side transcript (a subagent's file), as Claude Code writes it with `isSidechain`.
std::string side_line(const std::string& cwd, std::int64_t output, const std::string& message_id,
                      const std::string& request_id)
{
    return R"({"parentUuid":"u1","isSidechain":true,"userType":"external",)" +
           claude_line(cwd, output, message_id, request_id).substr(1);
}

// A side question used to copy the whole conversation into the session's subagent file under new request ids:
// within a pass a copy adds nothing when its message counts already, and gives way to the main transcript's
// line of its message when that comes later; the subagent's own turns count, once per response.
TEST_F(TranscriptReaderTest, side_copies_of_main_responses_count_once_in_either_order)
{
    using namespace std::string_literals;
    const std::string copy = side_line("/w", 6, "msg_A", "req_9") + "\n" + side_line("/w", 7, "msg_A", "req_9") + "\n";
    const std::string own = side_line("/w", 2, "msg_B", "req_2") + "\n" + side_line("/w", 4, "msg_B", "req_2") + "\n";
    const std::string main = claude_line("/w", 3, "msg_A", "req_1") + "\n" + claude_line("/w", 5, "msg_A", "req_1") + "\n";

    // The main transcript first, as the patterns list a session's files.
    test::write_file(claude("p/s1.jsonl"), main);
    test::write_file(claude("p/s1/subagents/agent-a1.jsonl"), copy + own + side_line("/w", 1, "msg_A", "req_10") + "\n");
    ScanOutput first = pass();
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[0].output, 5);
    EXPECT_EQ(first.records[1].output, 4);
    EXPECT_EQ(listed(first.responses), (Listed{{0, "msg_A\0req_1"s}, {1, "msg_B\0req_2\0side"s}}));

    // The copy first: the main line takes its place, and the copy's later lines add nothing.
    test::write_file(claude("q/a.jsonl"), copy + own);
    test::write_file(claude("q/b.jsonl"), main);
    append_file(claude("q/c.jsonl"), side_line("/w", 8, "msg_A", "req_9") + "\n" + claude_line("/w", 1, "msg_A", "req_3") + "\n");
    ScanOutput second = pass();
    ASSERT_EQ(second.records.size(), 3u);
    EXPECT_EQ(second.records[0].output, 4);
    EXPECT_EQ(second.records[1].output, 5);
    EXPECT_EQ(second.records[2].output, 1); // another request of the main transcript counts as ever
    EXPECT_EQ(listed(second.responses),
              (Listed{{0, "msg_B\0req_2\0side"s}, {1, "msg_A\0req_1"s}, {2, "msg_A\0req_3"s}}));

    // A later pass knows nothing of the earlier ones: a copy line comes with its key for the store to decide.
    append_file(claude("q/a.jsonl"), side_line("/w", 9, "msg_A", "req_9") + "\n");
    EXPECT_EQ(listed(pass().responses), (Listed{{0, "msg_A\0req_9\0side"s}}));
}

TEST_F(TranscriptReaderTest, records_timed_by_their_file_are_marked)
{
    const fs::path context = home_ / ".kimi/sessions/projA/sess1/context.jsonl";
    test::write_file(context, R"({"usage":{"input":1,"output":2}})" "\n"
                              R"({"timestamp":"2026-03-01T12:00:00Z","usage":{"input":3,"output":4}})" "\n"
                              R"({"usage":{"input":5,"output":6}})" "\n");
    ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 3u);
    EXPECT_EQ(out.records[1].t, noon_ms);
    EXPECT_EQ(out.file_timed, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(out.records[0].t, out.records[2].t);

    // A line written in the millisecond in which its file last changed keeps its own time: the file's equals it.
    const fs::path written_then = home_ / ".kimi/sessions/projA/sess2/context.jsonl";
    test::write_file(written_then, R"({"timestamp":"2026-03-01T12:00:00Z","usage":{"input":3,"output":4}})" "\n"
                                   R"({"usage":{"input":5,"output":6}})" "\n");
    test::set_mtime_ms(written_then, noon_ms);
    ScanOutput later = pass();
    ASSERT_EQ(later.records.size(), 2u);
    EXPECT_EQ(later.records[0].t, noon_ms);
    EXPECT_EQ(later.records[1].t, noon_ms);
    EXPECT_EQ(later.file_timed, (std::vector<std::size_t>{1}));
}

TEST_F(TranscriptReaderTest, claude_project_roots_narrow_to_the_common_directory)
{
    std::string h = home_.path().string();
    test::write_file(claude("-proj/one.jsonl"), claude_line(h + "/a/b/c", 1) + "\n");
    test::write_file(claude("-proj/two.jsonl"), claude_line(h + "/a/b/d", 2) + "\n" + claude_line("", 3) + "\n");
    test::write_file(claude("-proj/sub/three.jsonl"), claude_line(h + "/a/b/c/deeper", 4) + "\n");
    ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 4u);
    EXPECT_EQ(out.records[0].project, "~/a/b/c");
    EXPECT_EQ(out.records[1].project, "~/a/b");
    EXPECT_EQ(out.records[2].project, "~/a/b");
    EXPECT_EQ(out.records[3].project, "~/a/b"); // a deeper transcript belongs to the same project directory
    EXPECT_EQ(out.changed_roots, (std::vector<std::pair<std::string, std::string>>{{"-proj", "~/a/b/c"},
                                                                              {"-proj", "~/a/b"}}));
    EXPECT_EQ(roots_.at("-proj"), "~/a/b");
}

TEST_F(TranscriptReaderTest, claude_project_root_narrows_within_one_file_and_keeps_its_narrowest)
{
    std::string h = home_.path().string();
    std::string lines;
    int output = 0;
    for (const char* cwd : {"/a/b/c", "/a/b/c", "/a/b/d", "/a/b/d", "/a/b/c", "/a"})
        lines += claude_line(h + cwd, ++output) + "\n";
    test::write_file(claude("-proj/one.jsonl"), lines);
    ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 6u);
    const char* expected[] = {"~/a/b/c", "~/a/b/c", "~/a/b", "~/a/b", "~/a/b", "~/a"};
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_EQ(out.records[k].project, expected[k]) << k;
    EXPECT_EQ(out.changed_roots, (std::vector<std::pair<std::string, std::string>>{
                               {"-proj", "~/a/b/c"}, {"-proj", "~/a/b"}, {"-proj", "~/a"}}));
}

TEST_F(TranscriptReaderTest, claude_config_dir_moves_the_transcripts)
{
    fs::path config = home_ / "elsewhere";
    EnvGuard claude_dir("CLAUDE_CONFIG_DIR", config.string());
    test::write_file(claude("p/ignored.jsonl"), claude_line("/w", 1) + "\n");
    test::write_file(config / "projects/p/s.jsonl", claude_line("/w", 2) + "\n");
    ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].output, 2);
}

TEST_F(TranscriptReaderTest, overlong_line_is_stepped_over_without_being_parsed)
{
    fs::path file = claude("p/s.jsonl");
    // Written block by block: the test itself should not hold the line either.
    auto write_huge = [&](std::size_t bytes) {
        std::string block(transcript_chunk_bytes, 'x');
        append_file(file, R"({"usage":")");
        for (std::size_t done = 0; done < bytes; done += block.size())
            append_file(file, block.substr(0, std::min(block.size(), bytes - done)));
    };
    test::write_file(file, claude_line("/w", 1) + "\n");
    write_huge(max_transcript_line_bytes);
    append_file(file, "\"}\n" + claude_line("/w", 2) + "\n");
    write_huge(3 * transcript_chunk_bytes);
    ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.records[1].output, 2);
    // The unfinished tail is not consumed.
    EXPECT_EQ(offsets_.at(key(file)).off,
              static_cast<std::int64_t>(fs::file_size(file) - 3 * transcript_chunk_bytes - 10));
}

// An unfinished line too long to hold is scanned once. Its offset entry keeps how far (so a restart, which
// loads the entry from the store, does not scan it either): until the file grows it is not read again, and
// then only its new bytes are.
TEST_F(TranscriptReaderTest, overlong_unfinished_line_is_not_read_again_until_the_file_grows)
{
    const fs::path a = claude("p/a.jsonl");
    append_file(a, claude_line("/w", 1) + "\n{\"usage\":\"");
    {
        std::string block(transcript_chunk_bytes, 'x');
        std::ofstream out(a, std::ios::binary | std::ios::app);
        for (std::size_t done = 0; done <= max_transcript_line_bytes; done += block.size())
            out << block;
    }
    const auto line_start = static_cast<std::int64_t>(claude_line("/w", 1).size() + 1);
    const auto size = static_cast<std::int64_t>(fs::file_size(a));
    ScanOutput first = pass();
    ASSERT_EQ(first.records.size(), 1u);
    const model::OverlongTail tail{line_start, size};
    EXPECT_EQ(first.offsets,
              (std::vector<model::FileOffsetUpdate>{
                  {key(a), AgentId{2}, line_start, identity_of(a), tail, end_hash_of(a, line_start)}}));
    EXPECT_EQ(offsets_.at(key(a)).tail_at_offset(), tail);

    // A line break and a usage line written into the scanned part (the size unchanged) are not seen: the
    // tail is not read again.
    const std::string planted = "\n" + claude_line("/w", 2) + "\n";
    {
        int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, planted.data(), planted.size(), line_start + 100),
                  static_cast<ssize_t>(planted.size()));
        ::close(fd);
    }
    ScanOutput unchanged = pass();
    EXPECT_TRUE(unchanged.records.empty());
    EXPECT_TRUE(unchanged.offsets.empty());

    // Grown: the scan goes on where it stopped, the long line ends and the next line counts.
    append_file(a, "yyy\"}\n" + claude_line("/w", 3) + "\n");
    ScanOutput grown = pass();
    ASSERT_EQ(grown.records.size(), 1u);
    EXPECT_EQ(grown.records[0].output, 3);
    const auto end = static_cast<std::int64_t>(fs::file_size(a));
    EXPECT_EQ(grown.offsets, (std::vector<model::FileOffsetUpdate>{
                                 {key(a), AgentId{2}, end, identity_of(a), std::nullopt, end_hash_of(a, end)}}));
    EXPECT_EQ(offsets_.at(key(a)), (model::FileState{end, AgentId{2}, identity_of(a), std::nullopt, end_hash_of(a, end)}));
}

// A file that is one runaway line from its first byte stores its tail too, though its position stays at 0
// (a position at 0 alone needs no storing).
TEST_F(TranscriptReaderTest, overlong_tail_from_the_first_byte_is_stored)
{
    const fs::path a = claude("p/a.jsonl");
    append_file(a, std::string(max_transcript_line_bytes + 1, 'x'));
    ScanOutput first = pass();
    const model::OverlongTail tail{0, static_cast<std::int64_t>(fs::file_size(a))};
    EXPECT_EQ(first.offsets,
              (std::vector<model::FileOffsetUpdate>{{key(a), AgentId{2}, 0, identity_of(a), tail}}));
    EXPECT_EQ(offsets_.at(key(a)).tail_at_offset(), tail);
}

// A tail holds only for the position it was noted at: an offset set back (a rescan keeps the entry's other
// members) reads the file again from there, the long line included.
TEST_F(TranscriptReaderTest, overlong_tail_of_another_position_is_not_taken)
{
    const fs::path a = claude("p/a.jsonl");
    append_file(a, claude_line("/w", 1) + "\n{\"usage\":\"" + std::string(max_transcript_line_bytes, 'x'));
    ASSERT_EQ(pass().records.size(), 1u);
    ASSERT_TRUE(offsets_.at(key(a)).tail_at_offset());
    model::FileState from_start = offsets_.at(key(a));
    from_start.off = 0;
    offsets_.insert_or_assign(key(a), from_start);
    ScanOutput again = pass();
    ASSERT_EQ(again.records.size(), 1u);
    EXPECT_EQ(again.records[0].output, 1);
    const model::FileState& entry = offsets_.at(key(a));
    EXPECT_EQ(entry.tail_at_offset(),
              (model::OverlongTail{static_cast<std::int64_t>(claude_line("/w", 1).size() + 1),
                                   static_cast<std::int64_t>(fs::file_size(a))}));
}

// Folders linked to one another lead to the same transcript under several paths: it is read once, under the
// first path met, by its device and inode.
TEST_F(TranscriptReaderTest, a_file_reached_through_several_folder_links_is_read_once)
{
    const fs::path real = claude("real/s.jsonl");
    test::write_file(real, claude_line("/w", 1) + "\n" + claude_line("/w", 2) + "\n");
    fs::create_directory_symlink(claude("real"), claude("link-a"));
    fs::create_directory_symlink(claude("link-a"), claude("link-b"));
    ScanOutput first = pass();
    ASSERT_EQ(first.records.size(), 2u);
    ASSERT_EQ(first.offsets.size(), 1u);
    EXPECT_EQ(first.offsets[0].path, key(claude("link-a/s.jsonl"))) << "the first path in the listing's order";
    EXPECT_FALSE(offsets_.contains(key(claude("link-b/s.jsonl"))));
    EXPECT_FALSE(offsets_.contains(key(real)));

    append_file(real, claude_line("/w", 3) + "\n");
    ScanOutput grown = pass();
    ASSERT_EQ(grown.records.size(), 1u);
    EXPECT_EQ(grown.records[0].output, 3);
}

// A path that is not valid UTF-8 is read from disk as it stands and known by its text form, invalid bytes
// replaced; a valid path is its own key.
TEST_F(TranscriptReaderTest, a_path_that_is_not_valid_utf8_is_kept_under_its_text_form)
{
    test::write_file(claude("p\xff/s.jsonl"), claude_line("/w", 1) + "\n");
    test::write_file(claude("q/s.jsonl"), claude_line("/w", 2) + "\n");
    ScanOutput first = pass();
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[0].output, 1);
    const std::string odd = key(claude("p")) + "\xEF\xBF\xBD/s.jsonl";
    ASSERT_TRUE(offsets_.contains(odd));
    EXPECT_EQ(offsets_.at(odd).off, static_cast<std::int64_t>(claude_line("/w", 1).size() + 1));
    EXPECT_TRUE(offsets_.contains(key(claude("q/s.jsonl"))));
    EXPECT_TRUE(pass().records.empty());
}

TEST_F(TranscriptReaderTest, only_regular_files_are_read)
{
    fs::path fifo = claude("p/pipe.jsonl");
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    offsets_.insert_or_assign(key(fifo), {5, AgentId{2}}); // a stored offset above its size makes the reader try it
    fs::create_directories(claude("p/dir.jsonl"));
    test::write_file(claude("p/real.jsonl"), claude_line("/w", 3) + "\n");
    ScanOutput out = pass(); // must not block on the pipe
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(offsets_.at(key(fifo)).off, 5);
}

TEST_F(TranscriptReaderTest, a_file_two_sources_match_is_read_once_by_the_first)
{
    fs::path file = claude("p/s.jsonl");
    test::write_file(file, claude_line("/w", 3) + "\n");
    test::write_file(home_ / ".veloxa/sources.json",
                     R"({"version":1,"sources":[{"id":"mine","name":"Mine","enabled":true,"path":"~/.claude/projects/*/*.jsonl","format":"auto","fields":{}}]})");
    ScanOutput out = pass();
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].agent, AgentId{2});
    EXPECT_EQ(out.offsets.size(), 1u);
    EXPECT_EQ(out.offsets[0].agent, AgentId{2});
}

TEST_F(TranscriptReaderTest, write_age_follows_the_newest_transcript)
{
    EXPECT_TRUE(pass().records.empty());
    EXPECT_EQ(write_ago_.load(), 999000u); // no file seen: unchanged

    fs::path file = claude("p/s.jsonl");
    test::write_file(file, claude_line("/w", 3) + "\n");
    std::int64_t then = model::now_ms() - 60000;
    struct timespec times[2] = {{then / 1000, 0}, {then / 1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    pass();
    EXPECT_GE(write_ago_.load(), 60000u);
    EXPECT_LT(write_ago_.load(), 70000u);
}

// Enough bytes for the first pass to read files on several threads: the outcome must not change.
TEST_F(TranscriptReaderTest, large_first_pass_keeps_file_order_and_carried_metadata)
{
    std::string filler = R"({"type":"user","message":{"content":")" + std::string(4000, 'f') + R"("}})" "\n";
    std::string big;
    while (big.size() < 12 * 1024 * 1024)
        big += filler;
    test::write_file(claude("a/big.jsonl"), big + claude_line("/w", 1) + "\n");
    test::write_file(claude("b/small.jsonl"), claude_line("/w", 2) + "\n");

    fs::path rollout = home_ / ".codex/sessions/2026/03/01/rollout-1.jsonl";
    auto token_count = [](int total, int last) {
        return std::string(R"({"type":"event_msg","timestamp":")") + noon +
               R"(","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
               std::to_string(total) + R"(},"last_token_usage":{"input_tokens":)" + std::to_string(last) +
               R"(,"output_tokens":1}}}})" + "\n";
    };
    test::write_file(rollout, R"({"type":"session_meta","payload":{"cwd":"/work/x","model_provider":"openai"}})" "\n"
                              R"({"type":"turn_context","payload":{"model":"gpt-x"}})" "\n" +
                                  token_count(10, 10) + token_count(10, 10));
    ScanOutput first = pass();
    // Sources in id order (Codex before Claude Code), each one's files in path order.
    ASSERT_EQ(first.records.size(), 3u);
    EXPECT_EQ(first.records[0].agent, AgentId{1});
    EXPECT_EQ(first.records[0].model, "gpt-x");
    EXPECT_EQ(first.records[1].output, 1);
    EXPECT_EQ(first.records[2].output, 2);

    // The rollout's metadata came back from the thread that read it: a later pass still knows the model,
    // and the repeated running total is not counted again.
    append_file(rollout, token_count(10, 10) + token_count(25, 15));
    ScanOutput second = pass();
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].input, 15);
    EXPECT_EQ(second.records[0].model, "gpt-x");
    EXPECT_EQ(second.records[0].project, "/work/x");
}

// A corpus shaped like a real one, large enough for the pass to read on several threads. The digests were
// taken from the reader that built every line whole on one thread: the same records in the same order, the
// same offsets, changed project roots and maps, also once lines are damaged.
TEST_F(TranscriptReaderTest, generated_corpus_gives_the_records_of_the_whole_line_reader)
{
    const corpus::CorpusFigures figures = corpus::write_transcript_corpus(home_.path(), 12, 7);
    ASSERT_GT(figures.bytes, 9'000'000u);
    ScanOutput out = pass();
    EXPECT_EQ(out.records.size(), 1753u);
    EXPECT_EQ(out.offsets.size(), 24u);
    EXPECT_EQ(test::pass_digest(out, meta_, roots_, home_.path()), 13668112272196394478ULL);
    // Against what the writer of the corpus meant: each response and each turn counted once.
    corpus::UsageTally claude;
    corpus::UsageTally codex;
    for (const model::UsageRecord& record : out.records) {
        ASSERT_TRUE(record.agent == model::AgentId::claude_code || record.agent == model::AgentId::codex);
        (record.agent == model::AgentId::codex ? codex : claude).add(record.input, record.output, record.cached);
    }
    EXPECT_EQ(claude, figures.claude_usage);
    EXPECT_EQ(codex, figures.codex_usage);

    // Read again from the start with fresh maps (a rescan): the same again.
    offsets_.clear();
    meta_.clear();
    seen_.clear();
    roots_.clear();
    ScanOutput again = pass();
    EXPECT_EQ(test::pass_digest(again, meta_, roots_, home_.path()), 13668112272196394478ULL);
}

// Qwen, Kimi and iFlow as their current releases write them, beside their older shapes: subagents' usage in
// two files, forks and branches that copy their source's lines, telemetry copies, step ends, zero records,
// archived sessions and whole documents. Each request counts once, in the first pass and after a rescan.
TEST_F(TranscriptReaderTest, todays_qwen_kimi_and_iflow_shapes_count_each_request_once)
{
    const corpus::LineIdCorpusFigures figures =
        corpus::write_line_id_corpus(home_.path(), 3, 11, corpus::LineIdShapes::today);
    // The seed gives every kind of copy.
    ASSERT_GT(figures.qwen.forks, 0u);
    ASSERT_GT(figures.qwen.subagents, 0u);
    ASSERT_GT(figures.qwen.documents, 0u);
    ASSERT_GE(figures.kimi.forks, 2u); // one of Kimi CLI, one of Kimi Code
    ASSERT_GT(figures.kimi.subagents, 0u);
    ASSERT_GT(figures.iflow.copies, 0u);
    const auto tallies = [](const ScanOutput& out) {
        std::map<model::AgentId, corpus::UsageTally> by_agent;
        for (const model::UsageRecord& record : out.records)
            by_agent[record.agent].add(record.input, record.output, record.cached);
        return by_agent;
    };
    const std::map<model::AgentId, corpus::UsageTally> meant = {
        {model::AgentId::qwen, figures.qwen.counted},
        {model::AgentId::kimi, figures.kimi.counted},
        {model::AgentId::iflow, figures.iflow.counted},
    };
    EXPECT_EQ(tallies(pass()), meant);
    EXPECT_TRUE(pass().records.empty());

    offsets_.clear();
    meta_.clear();
    seen_.clear();
    roots_.clear();
    EXPECT_EQ(tallies(pass()), meant);
}

TEST_F(TranscriptReaderTest, damaged_corpus_lines_are_refused_or_read_as_by_the_whole_line_reader)
{
    corpus::write_transcript_corpus(home_.path(), 12, 7);
    test::damage_corpus_lines(home_.path());
    ScanOutput out = pass();
    EXPECT_EQ(out.records.size(), 1737u);
    EXPECT_EQ(test::pass_digest(out, meta_, roots_, home_.path()), 7388702440341563322ULL);
}

// A pass whose results are not stored is taken back: every carried map is as before it, and the same pass
// run again gives the same records.
TEST_F(TranscriptReaderTest, undo_puts_every_carried_map_back)
{
    std::string h = home_.path().string();
    fs::path rollout = home_ / ".codex/sessions/2026/03/01/rollout-1.jsonl";
    fs::path qwen = home_ / ".qwen/tmp/h1/chats/session-a.jsonl";
    fs::path stream = claude("-proj/one.jsonl");
    test::write_file(rollout, R"({"type":"session_meta","payload":{"cwd":"/work/x","model_provider":"openai"}})" "\n");
    test::write_file(qwen, qwen_line("x", 5) + "\n" + qwen_line("y", 6) + "\n");
    test::write_file(stream, claude_line(h + "/a/b/c", 1, "msg_1", "req_1") + "\n");
    pass();

    // The next pass changes each map: metadata, a narrowed root and a new one, a grown response and a new
    // one, the ids of a shrunk file dropped and new ones added.
    append_file(rollout, R"({"type":"turn_context","payload":{"model":"gpt-x"}})" "\n");
    test::write_file(qwen, qwen_line("z", 7) + "\n");
    append_file(stream, claude_line(h + "/a/b/d", 4, "msg_1", "req_1") + "\n" +
                            claude_line(h + "/a/b/d", 2, "msg_2", "req_2") + "\n");
    test::write_file(claude("-other/two.jsonl"), claude_line(h + "/o", 3) + "\n");
    const model::OffsetMap offsets_before = offsets_;
    const model::CarriedMetaMap meta_before = meta_;
    const auto line_ids_before = seen_.by_file;
    const model::ProjectRoots roots_before = roots_;

    ScanOutput taken_back = scan_jsonl_sources({offsets_, meta_, seen_, roots_}, write_ago_);
    ASSERT_EQ(taken_back.records.size(), 4u);
    EXPECT_TRUE(taken_back.carried_meta_changed);
    EXPECT_NE(roots_, roots_before);
    std::move(taken_back.undo).restore({offsets_, meta_, seen_, roots_});
    EXPECT_EQ(offsets_, offsets_before) << "the reader never changes the offset map itself";
    EXPECT_EQ(meta_, meta_before);
    EXPECT_EQ(seen_.by_file, line_ids_before);
    EXPECT_EQ(roots_, roots_before);

    ScanOutput stored = pass();
    EXPECT_EQ(stored.records, taken_back.records);
    EXPECT_EQ(stored.responses, taken_back.responses);
    EXPECT_EQ(stored.offsets, taken_back.offsets);
    EXPECT_EQ(stored.changed_roots, taken_back.changed_roots);
    EXPECT_EQ(offsets_.at(key(qwen)).off, static_cast<std::int64_t>(fs::file_size(qwen)));
}

} // namespace
} // namespace veloxa::ingest
