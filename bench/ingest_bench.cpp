// The first full ingest pass over a large home. `generate` writes a deterministic corpus of Claude Code and
// Codex transcripts shaped like real ones (mostly large lines without usage: tool results, file contents,
// function outputs; responses streamed over several lines; repeated Codex totals), files of a few KB to tens
// of MB. `run` reads it all with fresh reader state, as the first start-up does, and prints the time and the
// peak memory. Build in Release:
//   build/release/bench/ingest_bench generate /tmp/corpus 1000   # about 1000 MB
//   build/release/bench/ingest_bench run /tmp/corpus 5           # best of 5 passes, warm page cache
#include "ingest/transcript_reader.hpp"
#include "model/reader_state.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
    // Roughly log-uniform between `low` and `high`.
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

private:
    std::uint64_t state_;
};

// Text of the kind tool results carry: code-like words, escaped quotes and line breaks, already escaped for
// a JSON string.
class Filler {
public:
    explicit Filler(Random& random)
    {
        static constexpr const char* words[] = {
            "const", "auto", "return", "std::string", "if", "for", "while", "nullptr", "size()", "config",
            "handler", "request", "=", "{", "}", "(", ")", ";", "\\n", "\\t", "\\\"path\\\"", "0x1f", "user",
            "error", "value", "index", "buffer", "import", "from", "def", "self", "print", "test", "TODO:",
        };
        constexpr std::size_t pool_bytes = 4 * 1024 * 1024;
        while (pool_.size() < pool_bytes) {
            pool_ += words[random.below(std::size(words))];
            pool_ += ' ';
        }
    }
    // `bytes` of text starting at a random place (never ending inside an escape).
    std::string take(Random& random, std::size_t bytes)
    {
        bytes = std::min(bytes, pool_.size() / 2);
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

std::string iso_time(std::int64_t ms)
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

struct Counts {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// One Claude Code session: user turns with tool results (large, no usage), assistant responses of one to
// three lines sharing message id and request id, now and then a task result that mentions "usage".
void write_claude_session(const fs::path& file, std::uint64_t target, Random& random, Filler& filler,
                          const std::string& cwd, Counts& counts)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::string session = random.uuid();
    std::int64_t t = 1767225600000 + static_cast<std::int64_t>(random.below(300LL * 86400 * 1000));
    std::string head = R"(,"sessionId":")" + session + R"(","cwd":")" + cwd + R"(","version":"2.0.1","gitBranch":"main")";
    std::uint64_t written = 0;
    std::int64_t output = 0;
    while (written < target) {
        t += 1000 + static_cast<std::int64_t>(random.below(60000));
        std::string line;
        std::uint64_t kind = random.below(100);
        if (kind < 55) {
            // a tool result: the bulk of the bytes
            line = R"({"parentUuid":")" + random.uuid() + R"(","isSidechain":false,"type":"user")" + head +
                   R"(,"message":{"role":"user","content":[{"tool_use_id":"toolu_)" + random.hex(24) +
                   R"(","type":"tool_result","content":")" + filler.take(random, random.log_between(500, 120000)) +
                   R"("}]},"uuid":")" + random.uuid() + R"(","timestamp":")" + iso_time(t) + "\"}";
        } else if (kind < 58) {
            // a sub-agent's result carries its own usage object, but no message usage
            line = R"({"type":"user")" + head + R"(,"message":{"role":"user","content":[{"type":"tool_result","content":")" +
                   filler.take(random, random.log_between(2000, 40000)) +
                   R"("}]},"toolUseResult":{"totalTokens":5123,"usage":{"input_tokens":12,"output_tokens":340}},"timestamp":")" +
                   iso_time(t) + "\"}";
        } else {
            // one response, streamed as one to three lines: output grows, input and cache stay
            std::string message = "msg_01" + random.hex(22);
            std::string request = "req_011C" + random.hex(18);
            std::int64_t input = 1 + static_cast<std::int64_t>(random.below(40));
            std::int64_t cache_read = static_cast<std::int64_t>(random.below(120000));
            std::int64_t cache_write = static_cast<std::int64_t>(random.below(4000));
            std::uint64_t blocks = 1 + random.below(3);
            output = 0;
            for (std::uint64_t b = 0; b < blocks; ++b) {
                output += 1 + static_cast<std::int64_t>(random.below(800));
                std::string block = b + 1 < blocks
                                        ? R"({"type":"text","text":")" + filler.take(random, random.log_between(100, 6000)) + "\"}"
                                        : R"({"type":"tool_use","id":"toolu_)" + random.hex(24) +
                                              R"(","name":"Edit","input":{"file_path":"/src/a.cpp","new_string":")" +
                                              filler.take(random, random.log_between(100, 8000)) + "\"}}";
                if (!line.empty())
                    line += '\n';
                line += R"({"parentUuid":")" + random.uuid() + R"(","type":"assistant")" + head +
                        R"(,"message":{"id":")" + message + R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[)" +
                        block + R"(],"stop_reason":null,"usage":{"input_tokens":)" + std::to_string(input) +
                        R"(,"cache_creation_input_tokens":)" + std::to_string(cache_write) +
                        R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) + R"(,"output_tokens":)" +
                        std::to_string(output) + R"(,"service_tier":"standard"}},"requestId":")" + request +
                        R"(","uuid":")" + random.uuid() + R"(","timestamp":")" + iso_time(t) + "\"}";
            }
        }
        line += '\n';
        out << line;
        written += line.size();
    }
    counts.files += 1;
    counts.bytes += written;
}

// One Codex rollout: a session header with long instructions, turn contexts, function calls and their
// large outputs, and token counts, one in five of which repeats the previous total.
void write_codex_rollout(const fs::path& file, std::uint64_t target, Random& random, Filler& filler,
                         const std::string& cwd, Counts& counts)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::int64_t t = 1767225600000 + static_cast<std::int64_t>(random.below(300LL * 86400 * 1000));
    std::string header = R"({"timestamp":")" + iso_time(t) + R"(","type":"session_meta","payload":{"id":")" +
                         random.uuid() + R"(","cwd":")" + cwd +
                         R"(","originator":"codex_cli_rs","cli_version":"0.46.0","model_provider":"openai","instructions":")" +
                         filler.take(random, 9000) + "\"}}\n";
    out << header;
    std::uint64_t written = header.size();
    std::int64_t total = 0;
    std::int64_t last = 0;
    while (written < target) {
        t += 500 + static_cast<std::int64_t>(random.below(30000));
        std::string line;
        std::uint64_t kind = random.below(100);
        if (kind < 5) {
            line = R"({"timestamp":")" + iso_time(t) +
                   R"(","type":"turn_context","payload":{"cwd":")" + cwd +
                   R"(","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write"},"model":"gpt-5-codex","effort":"medium","summary":"auto"}})";
        } else if (kind < 70) {
            line = R"({"timestamp":")" + iso_time(t) +
                   R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"call_)" +
                   random.hex(24) + R"(","output":")" + filler.take(random, random.log_between(300, 80000)) + "\"}}";
        } else if (kind < 85) {
            line = R"({"timestamp":")" + iso_time(t) +
                   R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
                   filler.take(random, random.log_between(100, 4000)) + "\"}]}}";
        } else {
            if (random.below(5) != 0) {
                last = 1000 + static_cast<std::int64_t>(random.below(30000));
                total += last;
            }
            line = R"({"timestamp":")" + iso_time(t) +
                   R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                   std::to_string(total) + R"(,"cached_input_tokens":)" + std::to_string(total / 2) +
                   R"(,"output_tokens":)" + std::to_string(total / 10) +
                   R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(total + total / 10) +
                   R"(},"last_token_usage":{"input_tokens":)" + std::to_string(last) + R"(,"cached_input_tokens":)" +
                   std::to_string(last / 2) + R"(,"output_tokens":)" + std::to_string(last / 10) +
                   R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(last + last / 10) +
                   R"(},"model_context_window":272000},"rate_limits":null}})";
        }
        line += '\n';
        out << line;
        written += line.size();
    }
    counts.files += 1;
    counts.bytes += written;
}

int generate(const fs::path& home, std::uint64_t megabytes)
{
    Random random(20261215);
    Filler filler(random);
    const std::uint64_t target = megabytes * 1000 * 1000;
    Counts counts;
    std::uint64_t project = 0;
    while (counts.bytes < target) {
        std::uint64_t size = std::min<std::uint64_t>(random.log_between(4000, 40000000), target - counts.bytes + 1);
        std::string cwd = "/home/dev/work/project-" + std::to_string(project % 37);
        if (random.below(100) < 60) {
            fs::path file = home / ".claude/projects" / ("-home-dev-work-project-" + std::to_string(project % 37)) /
                            (random.uuid() + ".jsonl");
            write_claude_session(file, size, random, filler, cwd, counts);
        } else {
            char day[32];
            std::snprintf(day, sizeof day, "2026/%02d/%02d", static_cast<int>(1 + random.below(12)),
                          static_cast<int>(1 + random.below(28)));
            fs::path file = home / ".codex/sessions" / day / ("rollout-2026-01-01T00-00-00-" + random.uuid() + ".jsonl");
            write_codex_rollout(file, size, random, filler, cwd, counts);
        }
        ++project;
    }
    std::printf("corpus: %llu files, %.1f MB in %s\n", static_cast<unsigned long long>(counts.files),
                static_cast<double>(counts.bytes) / 1e6, home.c_str());
    return 0;
}

// Reads every file once so the passes measure a warm page cache.
std::uint64_t warm_page_cache(const fs::path& home)
{
    std::uint64_t bytes = 0;
    std::vector<char> buffer(1 << 20);
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            bytes += static_cast<std::uint64_t>(in.gcount());
    }
    return bytes;
}

int run(const fs::path& home, int repeats)
{
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("CODEX_HOME");
    ::unsetenv("CLAUDE_CONFIG_DIR");
    std::uint64_t bytes = warm_page_cache(home);
    double best_ms = 1e300;
    std::size_t records = 0;
    for (int k = 0; k < repeats; ++k) {
        veloxa::model::OffsetMap offsets;
        veloxa::model::CodexMetaMap meta;
        veloxa::model::SeenIds seen;
        veloxa::model::ProjectRoots roots;
        std::atomic<std::uint64_t> write_ago{999000};
        auto start = Clock::now();
        veloxa::ingest::ScanOutput out = veloxa::ingest::scan_jsonl_sources(offsets, meta, seen, write_ago, roots);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best_ms = std::min(best_ms, ms);
        records = out.records.size();
        std::printf("pass %d: %.0f ms, %zu records, %zu files\n", k + 1, ms, records, offsets.size());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("corpus %.1f MB: best first pass %.0f ms (%.0f MB/s), %zu records, peak RSS %.1f MiB\n",
                static_cast<double>(bytes) / 1e6, best_ms, static_cast<double>(bytes) / 1e3 / best_ms, records,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "generate")
        return generate(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1000);
    if (argc >= 3 && std::string(argv[1]) == "run")
        return run(argv[2], argc >= 4 ? std::atoi(argv[3]) : 3);
    std::fprintf(stderr, "usage: ingest_bench generate DIR [MB] | ingest_bench run DIR [passes]\n");
    return 2;
}
