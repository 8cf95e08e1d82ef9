#pragma once

// A deterministic home of Claude Code and Codex transcripts shaped like a real user's, per GB: about 2,000
// files (1,550 Claude Code transcripts, a tenth of them subagent files under <session>/subagents/, and 500
// Codex rollouts) holding 490,000 lines. Claude Code writes 133,000 responses as 222,000 lines containing
// "usage" (about 1.2 KB each; a response streamed over two or three lines repeats its usage), 116,000 tool
// results carry most of the bytes, about 1,000 of them 80 to 240 kB long. Codex writes 17,000 token counts.
// File sizes spread over three orders of magnitude. The same size and seed give the same bytes on every
// machine. Message and request ids are hexadecimal, or base62 as the API writes them (`ResponseIds`, which
// pack less tightly in memory). Used by the benchmarks and by the reader's equivalence test (on a small
// corpus). The same lines also make single sessions of several GB (`write_long_sessions`).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::corpus {

// splitmix64: the same numbers on every machine and library, unlike the standard distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    bool chance(std::uint64_t percent) { return below(100) < percent; }
    // Log-uniform between `low` and `high`.
    std::uint64_t log_between(std::uint64_t low, std::uint64_t high)
    {
        double fraction = static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53);
        double value = static_cast<double>(low) * std::pow(static_cast<double>(high) / static_cast<double>(low), fraction);
        return static_cast<std::uint64_t>(value);
    }
    std::string hex(std::size_t digits)
    {
        static constexpr char digit[] = "0123456789abcdef";
        std::string out;
        for (std::size_t k = 0; k < digits; ++k)
            out += digit[below(16)];
        return out;
    }
    std::string uuid() { return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12); }
    std::string base62(std::size_t digits)
    {
        static constexpr char digit[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        std::string out;
        for (std::size_t k = 0; k < digits; ++k)
            out += digit[below(62)];
        return out;
    }

private:
    std::uint64_t state_;
};

// Text of the kind tool results and messages carry: code-like words, escaped quotes, line breaks and a
// little non-ASCII, already escaped for a JSON string.
class Filler {
public:
    explicit Filler(Random& random)
    {
        static constexpr const char* words[] = {
            "const", "auto", "return", "std::string", "if", "for", "while", "nullptr", "size()", "config",
            "handler", "request", "=", "{", "}", "(", ")", ";", "\\n", "\\n    ", "\\t", "\\\"path\\\"", "0x1f",
            "user", "error", "value", "index", "buffer", "import", "from", "def", "self", "print", "test", "TODO:",
            "caf\xc3\xa9", "\\u00e9t\\u00e9", "//", "->", "[0]", "<div>", "npm", "ERROR", "42", "ms", "ok",
        };
        constexpr std::size_t pool_bytes = 4 * 1024 * 1024;
        while (pool_.size() < pool_bytes) {
            pool_ += words[random.below(std::size(words))];
            pool_ += ' ';
        }
    }
    // About `bytes` of text starting at a random word (never ending inside an escape).
    std::string take(Random& random, std::size_t bytes)
    {
        bytes = std::max<std::size_t>(std::min(bytes, pool_.size() / 2), 2);
        std::size_t start = random.below(pool_.size() - bytes);
        while (start > 0 && pool_[start - 1] != ' ')
            --start;
        std::string text = pool_.substr(start, bytes);
        while (!text.empty() && text.back() != ' ')
            text.pop_back();
        return text;
    }

private:
    std::string pool_;
};

inline std::string iso_time(std::int64_t ms)
{
    std::time_t seconds = ms / 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
    return out;
}

// What a generated corpus holds.
// What the usage written counts when every response and every turn is counted once: the records of one
// assistant and the sums of their input, output and cached counts.
struct UsageTally {
    std::uint64_t records = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cached = 0;

    void add(std::int64_t in, std::int64_t out, std::int64_t cache)
    {
        ++records;
        input += in;
        output += out;
        cached += cache;
    }
    bool operator==(const UsageTally&) const = default;
};

struct CorpusFigures {
    std::uint64_t files = 0;
    std::uint64_t claude_files = 0;
    std::uint64_t subagent_files = 0;
    std::uint64_t codex_files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t responses = 0;
    std::uint64_t usage_lines = 0;
    std::uint64_t tool_results = 0;
    std::uint64_t long_lines = 0; // 80 to 240 kB
    std::uint64_t token_counts = 0;
    UsageTally claude_usage; // a streamed response once, with the figures of its last line
    UsageTally codex_usage;  // a turn once: a token count that repeats the running total adds nothing
};

// How a corpus writes Claude Code's message and request ids.
enum class ResponseIds {
    hex,    // "msg_01" and 22 hexadecimal digits, "req_011C" and 18
    base62, // as the API writes them: "msg_01" and 22 letters and digits, "req_011C" and 20
};

class CorpusWriter {
public:
    // With `ids` base62 the ids come from a sequence of their own, so every other byte is the one the
    // hexadecimal ids give.
    CorpusWriter(std::filesystem::path home, std::uint64_t seed, ResponseIds ids = ResponseIds::hex)
        : home_(std::move(home)), random_(seed), filler_(random_), ids_(ids), id_random_(seed ^ 0x5eed1d5ULL)
    {
    }

    // About `megabytes` million bytes of transcripts under `home`.
    CorpusFigures write(std::uint64_t megabytes)
    {
        const double scale = static_cast<double>(megabytes) / 1000.0;
        const auto claude_files = std::max<std::uint64_t>(2, static_cast<std::uint64_t>(1550 * scale));
        const auto codex_files = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(500 * scale));
        const auto responses = static_cast<std::uint64_t>(133000 * scale);
        const auto token_counts = static_cast<std::uint64_t>(17000 * scale);

        // Claude Code: every tenth transcript is a subagent of the session before it.
        std::vector<std::uint64_t> claude_share = shares(claude_files, responses);
        std::string parent_dir;
        std::string parent_session;
        for (std::uint64_t k = 0; k < claude_files; ++k) {
            const std::uint64_t project = random_.below(40);
            const std::string project_dir = "-home-dev-work-project-" + std::to_string(project);
            std::string cwd = "/home/dev/work/project-" + std::to_string(project);
            if (random_.chance(20))
                cwd += "/src/module-" + std::to_string(random_.below(4));
            const bool subagent = k % 10 == 9 && !parent_dir.empty();
            std::filesystem::path file;
            std::string session;
            if (subagent) {
                session = parent_session;
                file = home_ / ".claude/projects" / parent_dir / parent_session / "subagents" /
                       ("agent-" + random_.hex(8) + ".jsonl");
                ++figures_.subagent_files;
            } else {
                session = random_.uuid();
                file = home_ / ".claude/projects" / project_dir / (session + ".jsonl");
                parent_dir = project_dir;
                parent_session = session;
            }
            write_claude_transcript(file, claude_share[k], session, cwd, subagent);
            ++figures_.claude_files;
        }

        std::vector<std::uint64_t> codex_share = shares(codex_files, token_counts);
        for (std::uint64_t k = 0; k < codex_files; ++k) {
            char day[32];
            std::snprintf(day, sizeof day, "2026/%02d/%02d", static_cast<int>(1 + random_.below(12)),
                          static_cast<int>(1 + random_.below(28)));
            const std::string cwd = "/home/dev/work/project-" + std::to_string(random_.below(40));
            write_codex_rollout(home_ / ".codex/sessions" / day /
                                    ("rollout-2026-01-01T00-00-00-" + random_.uuid() + ".jsonl"),
                                codex_share[k], cwd);
            ++figures_.codex_files;
        }
        figures_.files = figures_.claude_files + figures_.codex_files;
        return figures_;
    }

    // One Claude Code session of about `claude_megabytes` and one Codex rollout of about `codex_megabytes`
    // million bytes (none for 0), of the corpus's line shapes: the single transcripts of several GB that
    // sessions running for weeks leave.
    CorpusFigures write_long_sessions(std::uint64_t claude_megabytes, std::uint64_t codex_megabytes)
    {
        // The corpus's lines give about 160 responses, or 151 token counts with their turns, per MB.
        constexpr std::uint64_t responses_per_megabyte = 160;
        constexpr std::uint64_t token_counts_per_megabyte = 151;
        if (claude_megabytes > 0) {
            const std::string session = random_.uuid();
            write_claude_transcript(home_ / ".claude/projects/-home-dev-work-marathon" / (session + ".jsonl"),
                                    claude_megabytes * responses_per_megabyte, session, "/home/dev/work/marathon",
                                    false);
            ++figures_.claude_files;
        }
        if (codex_megabytes > 0) {
            write_codex_rollout(home_ / ".codex/sessions/2026/06/01" /
                                    ("rollout-2026-06-01T08-00-00-" + random_.uuid() + ".jsonl"),
                                codex_megabytes * token_counts_per_megabyte, "/home/dev/work/marathon");
            ++figures_.codex_files;
        }
        figures_.files = figures_.claude_files + figures_.codex_files;
        return figures_;
    }

private:
    // `total` split over `count` files with log-uniform weights (each file gets at least one).
    std::vector<std::uint64_t> shares(std::uint64_t count, std::uint64_t total)
    {
        std::vector<double> weights(count);
        double sum = 0;
        for (double& weight : weights) {
            // A long tail: one file in two hundred is a marathon session of tens of MB.
            weight = static_cast<double>(random_.log_between(1000, 2000000)) * (random_.below(200) == 0 ? 20 : 1);
            sum += weight;
        }
        std::vector<std::uint64_t> out(count);
        for (std::uint64_t k = 0; k < count; ++k)
            out[k] = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(total) * weights[k] / sum));
        return out;
    }

    std::int64_t start_time() { return 1767225600000 + static_cast<std::int64_t>(random_.below(300LL * 86400 * 1000)); }

    void emit(std::ofstream& out, const std::string& line)
    {
        out << line << '\n';
        figures_.bytes += line.size() + 1;
        ++figures_.lines;
    }

    void write_claude_transcript(const std::filesystem::path& file, std::uint64_t responses,
                                 const std::string& session, const std::string& cwd, bool subagent)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        std::int64_t t = start_time();
        const std::string head = std::string(R"({"parentUuid":")") + random_.uuid() + R"(","isSidechain":)" +
                                 (subagent ? "true" : "false") + R"(,"userType":"external","cwd":")" + cwd +
                                 R"(","sessionId":")" + session + R"(","version":"2.0.14","gitBranch":"main")";
        const char* model = random_.chance(70) ? "claude-sonnet-4-5-20250929" : "claude-opus-4-1-20250805";
        for (std::uint64_t r = 0; r < responses; ++r) {
            t += 1000 + static_cast<std::int64_t>(random_.below(60000));
            // Between responses: a prompt or a system line now and then, and tool results.
            if (random_.chance(55))
                emit(out, other_claude_line(head, t));
            if (random_.chance(87))
                emit(out, tool_result_line(head, t));
            write_response(out, head, model, t);
        }
    }

    std::string other_claude_line(const std::string& head, std::int64_t t)
    {
        switch (random_.below(3)) {
        case 0:
            return head + R"(,"type":"user","message":{"role":"user","content":")" +
                   filler_.take(random_, random_.log_between(60, 4000)) + R"("},"uuid":")" + random_.uuid() +
                   R"(","timestamp":")" + iso_time(t) + "\"}";
        case 1:
            return head + R"(,"type":"system","subtype":"compact_boundary","content":")" +
                   filler_.take(random_, random_.log_between(40, 600)) +
                   R"(","isMeta":false,"level":"info","uuid":")" + random_.uuid() + R"(","timestamp":")" +
                   iso_time(t) + "\"}";
        default:
            return R"({"type":"file-history-snapshot","messageId":")" + random_.uuid() +
                   R"(","snapshot":{"messageId":")" + random_.uuid() + R"(","trackedFileBackups":{"src/main.cpp":{"backupFileName":")" +
                   random_.hex(16) + R"(@v2","version":2,"backupTime":")" + iso_time(t) +
                   R"("}},"timestamp":")" + iso_time(t) + R"("},"isSnapshotUpdate":false})";
        }
    }

    // A tool result: the text is sent to the model and kept again in `toolUseResult`; one in a hundred is
    // a subagent's result that carries its own "usage" (it passes the prefilter and gives nothing).
    std::string tool_result_line(const std::string& head, std::int64_t t)
    {
        ++figures_.tool_results;
        std::uint64_t bytes = random_.log_between(100, 9000);
        if (random_.below(116) == 0) {
            bytes = 80000 + random_.below(160000);
            ++figures_.long_lines;
        }
        const std::string text = filler_.take(random_, bytes);
        std::string line = head + R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
                           random_.hex(24) + R"(","type":"tool_result","content":")" + text +
                           R"(","is_error":false}]},"uuid":")" + random_.uuid() + R"(","timestamp":")" + iso_time(t) + "\"";
        if (random_.chance(1)) {
            line += R"(,"toolUseResult":{"status":"completed","totalDurationMs":48211,"totalTokens":5123,"usage":{"input_tokens":12,"cache_read_input_tokens":4100,"output_tokens":340}})";
        } else if (bytes < 80000 && random_.chance(50)) {
            line += R"(,"toolUseResult":{"type":"text","file":{"filePath":"/home/dev/src/file.cpp","content":")" + text +
                    R"(","numLines":120,"startLine":1,"totalLines":120}})";
        } else {
            line += R"(,"toolUseResult":{"stdout":"","stderr":"","interrupted":false,"isImage":false})";
        }
        return line + "}";
    }

    // One response streamed as one to three lines that share its message and request ids; the usage is
    // repeated on every line and the output count of the last one may be larger.
    void write_response(std::ofstream& out, const std::string& head, const char* model, std::int64_t t)
    {
        ++figures_.responses;
        const std::uint64_t roll = random_.below(100);
        const std::uint64_t lines = roll < 50 ? 1 : roll < 83 ? 2 : 3;
        std::string message = "msg_01" + random_.hex(22);
        std::string request = "req_011C" + random_.hex(18);
        if (ids_ == ResponseIds::base62) {
            message = "msg_01" + id_random_.base62(22);
            request = "req_011C" + id_random_.base62(20);
        }
        const auto input = static_cast<std::int64_t>(1 + random_.below(40));
        const auto cache_read = static_cast<std::int64_t>(random_.below(120000));
        const auto cache_write = static_cast<std::int64_t>(random_.below(4000));
        std::int64_t output = 1 + static_cast<std::int64_t>(random_.below(30));
        for (std::uint64_t b = 0; b < lines; ++b) {
            if (b + 1 == lines && random_.chance(60))
                output += static_cast<std::int64_t>(random_.below(1500));
            std::string block;
            switch (b + 1 < lines ? random_.below(2) : 2) {
            case 0:
                block = R"({"type":"thinking","thinking":")" + filler_.take(random_, random_.log_between(60, 1500)) +
                        R"(","signature":")" + random_.hex(96) + "\"}";
                break;
            case 1:
                block = R"({"type":"text","text":")" + filler_.take(random_, random_.log_between(30, 1200)) + "\"}";
                break;
            default:
                block = R"({"type":"tool_use","id":"toolu_)" + random_.hex(24) +
                        R"(","name":"Bash","input":{"command":")" + filler_.take(random_, random_.log_between(30, 900)) +
                        R"(","description":"Run the build"}})";
                break;
            }
            emit(out, head + R"(,"message":{"id":")" + message + R"(","type":"message","role":"assistant","model":")" +
                          model + R"(","content":[)" + block +
                          R"(],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" + std::to_string(input) +
                          R"(,"cache_creation_input_tokens":)" + std::to_string(cache_write) +
                          R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) +
                          R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" + std::to_string(cache_write) +
                          R"(,"ephemeral_1h_input_tokens":0},"output_tokens":)" + std::to_string(output) +
                          R"(,"service_tier":"standard"}},"requestId":")" + request +
                          R"(","type":"assistant","uuid":")" + random_.uuid() + R"(","timestamp":")" + iso_time(t) +
                          "\"}");
            ++figures_.usage_lines;
        }
        figures_.claude_usage.add(input + cache_read + cache_write, output, cache_read);
    }

    // One Codex rollout: a session header, then turns of a prompt, a turn context, and model steps each of
    // reasoning, a function call, its output and a token count (one in five repeats the previous total).
    void write_codex_rollout(const std::filesystem::path& file, std::uint64_t token_counts, const std::string& cwd)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        std::int64_t t = start_time();
        auto stamp = [&] { return R"({"timestamp":")" + iso_time(t) + "\""; };
        emit(out, stamp() + R"(,"type":"session_meta","payload":{"id":")" + random_.uuid() + R"(","timestamp":")" +
                      iso_time(t) + R"(","cwd":")" + cwd +
                      R"(","originator":"codex_cli_rs","cli_version":"0.46.0","instructions":")" +
                      filler_.take(random_, 9000) +
                      R"(","source":"cli","model_provider":"openai","git":{"commit_hash":")" + random_.hex(40) +
                      R"(","branch":"main"}}})");
        std::int64_t total = 0;
        std::int64_t last = 0;
        for (std::uint64_t k = 0; k < token_counts; ++k) {
            t += 500 + static_cast<std::int64_t>(random_.below(30000));
            if (k % 4 == 0) {
                emit(out, stamp() + R"(,"type":"event_msg","payload":{"type":"user_message","message":")" +
                              filler_.take(random_, random_.log_between(40, 1500)) + R"(","kind":"plain"}})");
                emit(out, stamp() + R"(,"type":"turn_context","payload":{"cwd":")" + cwd +
                              R"(","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write","network_access":false},"model":"gpt-5-codex","effort":"medium","summary":"auto"}})");
            }
            emit(out, stamp() + R"(,"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":")" +
                          filler_.take(random_, random_.log_between(40, 400)) +
                          R"("}],"content":null,"encrypted_content":"gAAAAA)" + random_.hex(random_.log_between(400, 3000)) + "\"}}");
            const std::string call = "call_" + random_.hex(24);
            emit(out, stamp() + R"(,"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\")" +
                          filler_.take(random_, random_.log_between(20, 300)) + R"(\"]}","call_id":")" + call + "\"}}");
            emit(out, stamp() + R"(,"type":"response_item","payload":{"type":"function_call_output","call_id":")" + call +
                          R"(","output":")" + filler_.take(random_, random_.log_between(200, 16000)) + "\"}}");
            if (random_.below(5) != 0) {
                last = 1000 + static_cast<std::int64_t>(random_.below(30000));
                total += last;
                figures_.codex_usage.add(last, last / 10, last / 2);
            }
            emit(out, stamp() + R"(,"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                          std::to_string(total) + R"(,"cached_input_tokens":)" + std::to_string(total / 2) +
                          R"(,"output_tokens":)" + std::to_string(total / 10) +
                          R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(total + total / 10) +
                          R"(},"last_token_usage":{"input_tokens":)" + std::to_string(last) + R"(,"cached_input_tokens":)" +
                          std::to_string(last / 2) + R"(,"output_tokens":)" + std::to_string(last / 10) +
                          R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(last + last / 10) +
                          R"(},"model_context_window":272000},"rate_limits":{"primary":{"used_percent":12.0,"window_minutes":300,"resets_in_seconds":9000},"secondary":null}}})");
            ++figures_.token_counts;
            if (k % 4 == 3)
                emit(out, stamp() + R"(,"type":"event_msg","payload":{"type":"agent_message","message":")" +
                              filler_.take(random_, random_.log_between(40, 1500)) + "\"}}");
        }
    }

    std::filesystem::path home_;
    Random random_;
    Filler filler_;
    ResponseIds ids_;
    Random id_random_;
    CorpusFigures figures_;
};

// Writes about `megabytes` million bytes of transcripts under `home` (its .claude and .codex folders).
inline CorpusFigures write_transcript_corpus(const std::filesystem::path& home, std::uint64_t megabytes,
                                             std::uint64_t seed = 20261215, ResponseIds ids = ResponseIds::hex)
{
    return CorpusWriter(home, seed, ids).write(megabytes);
}

// Writes one long Claude Code session and one long Codex rollout under `home` (see `write_long_sessions`).
inline CorpusFigures write_long_sessions(const std::filesystem::path& home, std::uint64_t claude_megabytes,
                                         std::uint64_t codex_megabytes, std::uint64_t seed = 20261216)
{
    return CorpusWriter(home, seed).write_long_sessions(claude_megabytes, codex_megabytes);
}

} // namespace veloxa::corpus
