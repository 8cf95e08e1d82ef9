// A long transcript is read in pieces on several threads. Wherever the pieces are cut, a pass must give what
// reading every file whole on one thread gives: the same records in the same order, response keys, offsets,
// changed project roots, line ids, file-timed and re-read records, and the same maps afterwards.
#include "ingest/transcript_reader.hpp"

#include "corpus_check.hpp"
#include "parsers/line_parsers.hpp"
#include "env_guard.hpp"
#include "test_support.hpp"
#include "transcript_corpus.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;

// The read split that `in_use` holds for the life of the guard.
class SplitGuard {
public:
    SplitGuard(ReadSplit& in_use, ReadSplit split) : in_use_(in_use), before_(in_use) { in_use_ = split; }
    ~SplitGuard() { in_use_ = before_; }
    SplitGuard(const SplitGuard&) = delete;
    SplitGuard& operator=(const SplitGuard&) = delete;

private:
    ReadSplit& in_use_;
    ReadSplit before_;
};

// Threads for any pass, and every file with more than `piece_bytes` new bytes cut.
ReadSplit pieces_of(std::int64_t piece_bytes)
{
    return {0, piece_bytes};
}
// One thread, every file read whole.
constexpr ReadSplit whole_files{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};

// A file has another identity on every writing: compared, an identity only says whether it is that of the
// file under its path when the pass ended (shown as none) or not (shown as it is).
std::optional<model::FileIdentity> shown_identity(const std::string& path, std::optional<model::FileIdentity> identity)
{
    struct stat status {};
    if (identity && ::stat(path.c_str(), &status) == 0 &&
        *identity == model::FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)})
        return std::nullopt;
    return identity;
}

std::vector<model::FileOffsetUpdate> shown(std::vector<model::FileOffsetUpdate> updates)
{
    for (model::FileOffsetUpdate& update : updates)
        update.identity = shown_identity(update.path, update.identity);
    return updates;
}

model::OffsetMap shown(model::OffsetMap offsets)
{
    offsets.update_each([](std::string_view path, model::FileState& entry) {
        entry.identity = shown_identity(std::string(path), entry.identity);
    });
    return offsets;
}

// What one pass gave, with the maps as it left them.
struct Reading {
    ScanOutput out;
    model::OffsetMap offsets;
    model::CarriedMetaMap meta;
    model::SeenIds seen;
    model::ProjectRoots roots;
    // The pass's offset changes and the offset map, their identities as `shown_identity` gives them.
    std::vector<model::FileOffsetUpdate> shown_offsets;
    std::vector<model::FileOffsetUpdate> shown_unstored;
    model::OffsetMap shown_map;
};

void expect_same(const Reading& pieced, const Reading& whole, const std::string& step)
{
    EXPECT_EQ(pieced.out.records, whole.out.records) << step;
    EXPECT_EQ(pieced.out.responses, whole.out.responses) << step;
    EXPECT_EQ(pieced.shown_offsets, whole.shown_offsets) << step;
    EXPECT_EQ(pieced.shown_unstored, whole.shown_unstored) << step;
    EXPECT_EQ(pieced.out.changed_roots, whole.out.changed_roots) << step;
    EXPECT_EQ(pieced.out.file_timed, whole.out.file_timed) << step;
    EXPECT_EQ(pieced.out.reread, whole.out.reread) << step;
    EXPECT_EQ(pieced.out.carried_meta_changed, whole.out.carried_meta_changed) << step;
    EXPECT_EQ(pieced.shown_map, whole.shown_map) << step;
    EXPECT_EQ(pieced.meta, whole.meta) << step;
    EXPECT_EQ(pieced.seen.by_file, whole.seen.by_file) << step;
    EXPECT_EQ(pieced.roots, whole.roots) << step;
}

constexpr std::int64_t fixed_mtime_s = 1772366400; // 2026-03-01T12:00:00Z

class TranscriptPiecesTest : public ::testing::Test {
protected:
    TranscriptPiecesTest()
        : home_env_("HOME", home_.path().string()), codex_env_("CODEX_HOME", std::nullopt),
          claude_env_("CLAUDE_CONFIG_DIR", std::nullopt)
    {
    }

    // One pass as the ingest loop runs it, from the maps of `before` (fresh ones when none).
    Reading pass(const Reading* before = nullptr, TranscriptWatch* watch = nullptr)
    {
        Reading reading;
        if (before) {
            reading.offsets = before->offsets;
            reading.meta = before->meta;
            reading.seen = before->seen;
            reading.roots = before->roots;
        }
        std::atomic<std::uint64_t> write_ago{999000};
        reading.out = scan_jsonl_sources({reading.offsets, reading.meta, reading.seen, reading.roots}, write_ago, watch,
                                         0, split_);
        apply_offsets(reading.offsets, reading.out);
        reading.shown_offsets = shown(reading.out.offsets);
        reading.shown_unstored = shown(reading.out.unstored);
        reading.shown_map = shown(reading.offsets);
        return reading;
    }

    fs::path file(const std::string& relative) const { return home_ / relative; }

    void write(const std::string& relative, const std::string& content) const
    {
        test::write_file(file(relative), content);
        pin_mtime(relative);
    }

    void append(const std::string& relative, const std::string& content) const
    {
        std::ofstream(file(relative), std::ios::binary | std::ios::app) << content;
        pin_mtime(relative);
    }

    // The same modification time on every writing, for the records that take their file's time.
    void pin_mtime(const std::string& relative) const
    {
        struct timespec times[2] = {{fixed_mtime_s, 0}, {fixed_mtime_s, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file(relative).c_str(), times, 0), 0);
    }

    std::string claude_line(const std::string& cwd, int output, const std::string& response,
                            const char* timestamp = "2026-03-01T12:00:00Z") const
    {
        std::string line = R"({"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-444455556666","timestamp":")";
        line += std::string(timestamp) + R"(","cwd":")" + cwd + R"(","message":{)";
        if (!response.empty())
            line += R"("id":"msg_)" + response + R"(",)";
        line += R"("model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":)" +
                std::to_string(output) + "}}";
        if (!response.empty())
            line += R"(,"requestId":"req_)" + response + R"(")";
        return line + "}";
    }

    // Transcripts of every assistant, with every kind of line: repeated responses and ids, CRLF and blank
    // lines, lines that do not parse or give nothing, and an unfinished last line. The Codex rollouts carry
    // their state from line to line: a provider and then turn contexts changing the model, state and settings
    // events naming one, totals that repeat, a fork that replays its parent's token counts and header, a
    // subagent whose parent's rollout is not on disk (its copies count), and an unfinished last line. The pi
    // sessions name their working directory late, twice, or only in a later pass.
    void write_every_shape() const
    {
        const std::string h = home_.path().string();
        write(".claude/projects/-proj/a.jsonl",
              claude_line(h + "/a/b/c", 1, "1") + "\r\n\n\r\n" + R"({"type":"user","message":{"content":"hi"}})" +
                  "\n" + claude_line(h + "/a/b/c", 5, "1") + "\n" + claude_line(h + "/a/b/d", 2, "2") + "\n" +
                  "{\"usage\": broken\n" + claude_line(h + "/a/b/d", 4, "", "1970-01-01T00:00:00Z") + "\n" +
                  claude_line(h + "/a/b/d", 7, "1") + "\n" + claude_line("", 3, "") + "\n" +
                  claude_line(h + "/x", 9, "3"));
        write(".claude/projects/-proj/b.jsonl",
              claude_line(h + "/a", 6, "2") + "\n" + claude_line(h + "/a/e", 8, "4") + "\n");
        const std::string qwen = R"({"type":"gemini","timestamp":"2026-03-01T12:00:00Z","tokens":{"input":)";
        write(".qwen/tmp/h1/chats/session-a.jsonl",
              qwen + R"(5,"output":1},"id":"x"})" "\n" + qwen + R"(6,"output":1},"id":"y"})" "\r\n" + qwen +
                  R"(5,"output":2},"id":"x"})" "\n" + qwen + R"(4,"output":1}})" "\n" + qwen +
                  R"(4,"output":1}})" "\n" + qwen + R"(7,"output":1},"id":""})" "\n");
        write(".iflow/projects/p1/session-b.jsonl",
              R"({"id":"i1","tokens":{"input":3}})" "\n" R"({"id":"i1","tokens":{"input":4}})" "\n"
              R"({"id":"i2","model":"m","timestamp":"2026-03-01T12:00:01Z","tokens":{"input":3,"output":2}})" "\n"
              R"({"$set":{"x":1},"tokens":{"input":9}})" "\n");
        write(".qoder/projects/q/f.jsonl", R"({"usage":{"input_tokens":2}})" "\n"
                                           R"({"message":{"usage":{"output_tokens":3}},"sessionId":"abc"})" "\n");
        write(".veloxa/sources.json",
              R"({"version":1,"sources":[{"id":"mine","name":"Mine","enabled":true,"path":"~/logs/*.jsonl","format":"auto","fields":{}}]})");
        write("logs/a.jsonl",
              R"({"usage":{"input_tokens":3,"output_tokens":2},"timestamp":"2026-03-01T12:00:00Z","session_id":"s1"})"
              "\nnot json\n\n"
              R"({"usage":{"input_tokens":4},"model":"m2"})" "\n");
        write(".codex/sessions/2026/03/01/rollout-2026-03-01T12-00-00-5973b6c0-94b8-487b-a530-2aeb6098ae0e.jsonl",
              R"({"type":"session_meta","payload":{"cwd":"/work/x","model_provider":"openai"}})" "\n" +
                  codex_count(10, 10) + R"({"type":"turn_context","payload":{"model":"gpt-x"}})" "\n" +
                  codex_count(10, 10) + codex_count(25, 15));
        write(codex_parent, codex_header(parent_thread, "/work/p", "") + codex_count(5, 5) +
                                R"({"type":"turn_context","payload":{"model":"gpt-p"}})" "\n" + codex_count(12, 7) +
                                codex_count(12, 7) + codex_count(20, 8));
        write(codex_fork, codex_header("f0f0f0f0-0000-4000-8000-000000000002", "/work/f",
                                       R"(,"forked_from_id":")" + parent_thread + "\"") +
                              codex_header(parent_thread, "/work/p", "") + codex_count(5, 5) +
                              R"({"type":"turn_context","payload":{"model":"gpt-p"}})" "\n" + codex_count(12, 7) +
                              codex_count(20, 8) + R"({"type":"turn_context","payload":{"model":"gpt-f"}})" "\n" +
                              codex_count(20, 8) + "not json\n" + codex_count(29, 9) + codex_count(29, 9) +
                              R"({"type":"turn_context","payload":{"cwd":"/elsewhere"}})" "\n" + codex_count(33, 4) +
                              R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":4)");
        write(codex_spawned,
              R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_settings":{"model":"gpt-s"}}})" "\n" +
                  codex_count(3, 3) + R"({"type":"world_state","payload":{"state":{"model":"gpt-w"}}})" "\n" +
                  codex_header("5a5a5a5a-0000-4000-8000-000000000003", "/work/s",
                               R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":"0e0e0e0e-0000-4000-8000-00000000dead"}}})") +
                  codex_count(9, 6) + codex_count(9, 6) + codex_count(14, 5));
        write(pi_session, pi_line(1) + pi_line(2) + R"({"cwd":"/work/pi"})" "\n" + pi_line(3) +
                              R"({"type":"session","cwd":"/work/other"})" "\n" + pi_line(4) +
                              R"({"type":"message","message":{"role":"assistant","usage":{"input":5)");
        write(".pi/agent/sessions/q/t.jsonl", pi_line(6) + pi_line(7));
    }

    // The next writings: the unfinished line ends and more follows, a Qwen file is cut short (its ids are
    // forgotten), an iFlow file is replaced by another, and the rest grow.
    void change_every_shape() const
    {
        const std::string h = home_.path().string();
        append(".claude/projects/-proj/a.jsonl", "\n" + claude_line(h + "/a/b", 11, "1") + "\n" +
                                                     claude_line(h + "/a/b/c", 12, "5") + "\n");
        write(".qwen/tmp/h1/chats/session-a.jsonl",
              R"({"type":"gemini","timestamp":"2026-03-01T12:00:00Z","id":"x","tokens":{"input":8,"output":1}})" "\n");
        const fs::path iflow = file(".iflow/projects/p1/session-b.jsonl");
        write(".iflow/projects/p1/session-b.new", R"({"id":"i1","tokens":{"input":5}})" "\n"
                                                  R"({"id":"i3","tokens":{"input":6}})" "\n");
        fs::rename(file(".iflow/projects/p1/session-b.new"), iflow);
        append("logs/a.jsonl", R"({"usage":{"input_tokens":5},"session":"t"})" "\n");
        append(".codex/sessions/2026/03/01/rollout-2026-03-01T12-00-00-5973b6c0-94b8-487b-a530-2aeb6098ae0e.jsonl",
               codex_count(25, 15) + codex_count(40, 15));
        append(codex_fork, R"(2}}}})" "\n" + codex_count(42, 9) + codex_count(42, 9) +
                               R"({"type":"turn_context","payload":{"model":"gpt-g"}})" "\n" + codex_count(50, 8));
        append(codex_spawned, codex_count(14, 5) + codex_count(21, 7));
        append(pi_session, R"(,"output":1}}})" "\n" + pi_line(8));
        append(".pi/agent/sessions/q/t.jsonl", R"({"cwd":"/work/late"})" "\n" + pi_line(9));
    }

    static constexpr const char* pi_session = ".pi/agent/sessions/p/s.jsonl";

    static std::string pi_line(int input)
    {
        return R"({"type":"message","timestamp":"2026-03-01T12:00:00Z","message":{"role":"assistant","model":"pm","usage":{"input":)" +
               std::to_string(input) + R"(,"output":1}}})" "\n";
    }

    inline static const std::string parent_thread = "0a0a0a0a-0000-4000-8000-000000000001";
    static constexpr const char* codex_parent =
        ".codex/sessions/2026/03/01/rollout-2026-03-01T11-00-00-0a0a0a0a-0000-4000-8000-000000000001.jsonl";
    static constexpr const char* codex_fork =
        ".codex/sessions/2026/03/01/rollout-2026-03-01T12-30-00-f0f0f0f0-0000-4000-8000-000000000002.jsonl";
    static constexpr const char* codex_spawned =
        ".codex/sessions/2026/03/01/rollout-2026-03-01T12-40-00-5a5a5a5a-0000-4000-8000-000000000003.jsonl";

    // A session header of `thread`, with `more` members in its payload.
    static std::string codex_header(const std::string& thread, const std::string& cwd, const std::string& more)
    {
        return R"({"type":"session_meta","timestamp":"2026-03-01T11:00:00Z","payload":{"id":")" + thread +
               R"(","cwd":")" + cwd + R"(","model_provider":"openai")" + more + "}}\n";
    }

    static std::string codex_count(int total, int last)
    {
        return R"({"type":"event_msg","timestamp":"2026-03-01T12:00:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
               std::to_string(total) + R"(},"last_token_usage":{"input_tokens":)" + std::to_string(last) +
               R"(,"output_tokens":1}}}})" "\n";
    }

    void remove_transcripts() const
    {
        for (const char* folder : {".claude", ".qwen", ".iflow", ".qoder", "logs", ".codex", ".pi"})
            fs::remove_all(file(folder));
    }

    test::TempDir home_;
    test::EnvGuard home_env_;
    test::EnvGuard codex_env_;
    test::EnvGuard claude_env_;
    ReadSplit split_; // how `pass` shares its reading
};

// Piece sizes that put a cut of the Claude Code transcript, of the forked rollout and of a pi session on each
// side of every line end of it (the search for a line end begins in the line, on its end, just after it), pieces of a line
// or two each, and pieces as long as the longest file; the last piece of a file then often holds only its
// unfinished last line.
TEST_F(TranscriptPiecesTest, every_cut_gives_the_whole_reading)
{
    Reading whole_first;
    Reading whole_second;
    {
        SplitGuard split(split_, whole_files);
        write_every_shape();
        whole_first = pass();
        change_every_shape();
        whole_second = pass(&whole_first);
    }
    ASSERT_EQ(whole_first.out.records.size(), 31u);
    ASSERT_EQ(whole_second.out.records.size(), 13u);
    std::int64_t longest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
        if (entry.is_regular_file())
            longest = std::max(longest, static_cast<std::int64_t>(entry.file_size()));
    std::set<std::int64_t> piece_sizes{1, 2, 3, longest};
    write_every_shape();
    for (const char* cut : {".claude/projects/-proj/a.jsonl", codex_fork, pi_session}) {
        const std::string text = test::read_file(file(cut));
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', end + 1))
            for (std::int64_t piece : {0, 1, 2})
                piece_sizes.insert(static_cast<std::int64_t>(end) + piece);
    }

    for (const std::int64_t piece : piece_sizes) {
        remove_transcripts();
        SplitGuard split(split_, pieces_of(piece));
        write_every_shape();
        const Reading first = pass();
        expect_same(first, whole_first, "first pass, pieces of " + std::to_string(piece));
        change_every_shape();
        expect_same(pass(&first), whole_second, "second pass, pieces of " + std::to_string(piece));
        if (HasFailure())
            break;
    }
}

// A corpus shaped like a real one, its lines whole and then damaged, cut into pieces of a line each, of one
// read chunk less a byte, of a little more than a page and of several chunks: the digests of the reader that
// read every line whole on one thread.
TEST_F(TranscriptPiecesTest, generated_corpus_in_pieces_gives_the_digests_of_the_whole_line_reader)
{
    constexpr auto chunk = static_cast<std::int64_t>(transcript_chunk_bytes);
    corpus::write_transcript_corpus(home_.path(), 12, 7);
    for (const std::int64_t piece : {std::int64_t{1}, chunk - 1}) {
        SplitGuard split(split_, pieces_of(piece));
        const Reading reading = pass();
        EXPECT_EQ(test::pass_digest(reading.out, reading.meta, reading.roots, home_.path()), 13668112272196394478ULL)
            << "pieces of " << piece;
    }
    test::damage_corpus_lines(home_.path());
    for (const std::int64_t piece : {std::int64_t{4099}, 3 * chunk}) {
        SplitGuard split(split_, pieces_of(piece));
        const Reading reading = pass();
        EXPECT_EQ(test::pass_digest(reading.out, reading.meta, reading.roots, home_.path()), 7388702440341563322ULL)
            << "pieces of " << piece << ", damaged lines";
    }
}

// Base62 response ids, as the API writes them, pack in another form than hexadecimal ones: read whole or in
// pieces, the corpus gives the records of its twin with hexadecimal ids (every other byte is the same), its
// responses at the same places, and each key as written.
TEST_F(TranscriptPiecesTest, base62_response_ids_give_the_records_of_hexadecimal_ones_whole_and_in_pieces)
{
    corpus::write_transcript_corpus(home_.path(), 12, 7);
    Reading hex;
    {
        SplitGuard split(split_, whole_files);
        hex = pass();
    }
    fs::remove_all(home_ / ".claude");
    fs::remove_all(home_ / ".codex");
    corpus::write_transcript_corpus(home_.path(), 12, 7, corpus::ResponseIds::base62);
    Reading whole;
    {
        SplitGuard split(split_, whole_files);
        whole = pass();
    }
    EXPECT_EQ(whole.out.records, hex.out.records);
    ASSERT_EQ(whole.out.responses.size(), hex.out.responses.size());
    ASSERT_GT(whole.out.responses.size(), 1000u);
    std::string key;
    for (std::size_t k = 0; k < whole.out.responses.size(); ++k) {
        EXPECT_EQ(whole.out.responses.record(k), hex.out.responses.record(k));
        whole.out.responses.key(k, key);
        // A subagent's response key ends in the side mark.
        const bool side = parsers::is_side_key(key);
        const std::string_view text = std::string_view(key).substr(0, side ? 57 : key.size());
        ASSERT_EQ(text.size(), 57u) << k;
        EXPECT_EQ(key.substr(57), side ? std::string("\0side", 5) : std::string()) << k;
        EXPECT_TRUE(text.starts_with("msg_01") && text[28] == '\0' && text.substr(29, 8) == "req_011C") << k;
        for (const std::string_view rest : {text.substr(6, 22), text.substr(37)})
            EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) << k;
    }
    for (const std::int64_t piece : {std::int64_t{1}, static_cast<std::int64_t>(transcript_chunk_bytes) - 1}) {
        SplitGuard split(split_, pieces_of(piece));
        expect_same(pass(), whole, "pieces of " + std::to_string(piece));
    }
}

// One long session and one long rollout as the benchmarks write them (turn contexts, totals that repeat),
// in pieces of a few lines, of a read chunk and of a megabyte.
TEST_F(TranscriptPiecesTest, long_generated_transcripts_in_pieces_give_the_whole_reading)
{
    corpus::write_long_sessions(home_.path(), 1, 3);
    Reading whole;
    {
        SplitGuard split(split_, whole_files);
        whole = pass();
    }
    ASSERT_GT(whole.out.records.size(), 500u);
    constexpr auto chunk = static_cast<std::int64_t>(transcript_chunk_bytes);
    for (const std::int64_t piece : {std::int64_t{4099}, chunk, std::int64_t{1} << 20}) {
        SplitGuard split(split_, pieces_of(piece));
        expect_same(pass(), whole, "pieces of " + std::to_string(piece));
    }
}

// Hundreds of short transcripts, which the reading threads take several at a time, with a long one among them
// read whole or in pieces, and each file's last response written again, showing more, in the file numbered
// after it: what one thread gives reading every file whole, also on as many threads as a scan takes.
TEST_F(TranscriptPiecesTest, many_short_transcripts_taken_in_runs_give_the_whole_reading)
{
    const std::string h = home_.path().string();
    std::string long_text;
    for (int n = 0; n < 2000; ++n)
        long_text += claude_line(h + "/long", n % 9 + 1, "long" + std::to_string(n)) + "\n";
    for (int n = 0; n < 300; ++n) {
        const std::string folder = ".claude/projects/-p" + std::to_string(n % 7) + "/";
        const std::string id = std::to_string(n);
        write(folder + "s" + id + ".jsonl", claude_line(h + "/p", 1, id) + "\n" + claude_line(h + "/p", 2, id + "b") +
                                                "\n" + claude_line(h + "/p", 3, std::to_string(n - 1) + "b") + "\n");
        if (n == 150)
            write(folder + "long.jsonl", long_text);
    }
    Reading whole;
    {
        SplitGuard split(split_, whole_files);
        whole = pass();
    }
    ASSERT_EQ(whole.out.records.size(), 2000u + 2 * 300u + 1u);
    for (const std::int64_t piece : {std::int64_t{4096}, std::int64_t{1} << 20}) {
        SplitGuard split(split_, pieces_of(piece));
        expect_same(pass(), whole, "pieces of " + std::to_string(piece));
    }
    SplitGuard split(split_, {.threads_from_bytes = 0, .piece_bytes = 4096, .most_threads = 12, .long_unit_bytes = 0});
    expect_same(pass(), whole, "pieces of 4096 on twelve threads");
}

// Lines too long to hold: one stepped over in the middle of the file, one unfinished at its end and read on
// by a later pass from where the earlier one stopped scanning (so that a line end written meanwhile into the
// part scanned is not seen). Cuts fall inside them and at their ends.
TEST_F(TranscriptPiecesTest, overlong_lines_in_pieces_give_the_whole_reading)
{
    const std::string h = home_.path().string();
    const std::string name = ".claude/projects/-proj/long.jsonl";
    const std::string block(transcript_chunk_bytes, 'x');
    std::uintmax_t tail_start = 0;
    {
        write(name, claude_line(h + "/a", 1, "1") + "\n{\"usage\":\"");
        std::ofstream out(file(name), std::ios::binary | std::ios::app);
        for (std::size_t done = 0; done <= max_transcript_line_bytes; done += block.size())
            out << block;
        out << "\"}\n" << claude_line(h + "/a/b", 2, "1") << "\n" << claude_line(h + "/a", 3, "2") << "\n";
        tail_start = static_cast<std::uintmax_t>(out.tellp());
        out << "{\"usage\":\"";
        for (std::size_t done = 0; done <= max_transcript_line_bytes; done += block.size())
            out << block;
    }
    const auto written = fs::file_size(file(name));
    const std::string planted = "\n" + claude_line(h + "/a", 6, "4") + "\n";
    auto write_over_tail = [&](const std::string& bytes) {
        const int fd = ::open(file(name).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(tail_start + 100)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    // Each reading begins with the file as written.
    auto as_written = [&] {
        fs::resize_file(file(name), written);
        write_over_tail(std::string(planted.size(), 'x'));
        pin_mtime(name);
    };
    auto grow = [&] {
        write_over_tail(planted);
        append(name, "yyy\"}\n" + claude_line(h + "/a", 4, "2") + "\n" + claude_line(h, 5, "3") + "\n");
    };

    Reading whole_first;
    Reading whole_second;
    {
        SplitGuard split(split_, whole_files);
        TranscriptWatch watch;
        as_written();
        whole_first = pass(nullptr, &watch);
        grow();
        whole_second = pass(&whole_first, &watch);
    }
    ASSERT_EQ(whole_first.out.records.size(), 2u);
    ASSERT_EQ(whole_second.out.records.size(), 2u);
    // Cuts after every line or two, and one inside the first long line.
    for (const std::int64_t piece : {std::int64_t{100}, static_cast<std::int64_t>(max_transcript_line_bytes) + 200}) {
        SplitGuard split(split_, pieces_of(piece));
        TranscriptWatch watch;
        as_written();
        const Reading first = pass(nullptr, &watch);
        expect_same(first, whole_first, "first pass, pieces of " + std::to_string(piece));
        grow();
        expect_same(pass(&first, &watch), whole_second, "second pass, pieces of " + std::to_string(piece));
    }
}

} // namespace
} // namespace veloxa::ingest
