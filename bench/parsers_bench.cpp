// Times the per-line work of the transcript readers on a synthetic corpus: the prefilter byte search over
// lines that carry no usage (most of every transcript), and the reading of the lines that do: Claude Code
// lines as the transcript reader reads them (no JSON value built), Codex lines by JSON parsing plus the line
// parser. Given a file of transcript lines (a generated corpus's, say), it also times those: each assistant's
// prefilter over the whole file as the reader runs it over a chunk of lines, and the Claude Code reader over
// each line, best of ten rounds. Run a Release build:
//   build/release/bench/parsers_bench [megabytes of non-usage lines] [file of transcript lines]
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/agents.hpp"
#include "ingest/byte_search.hpp"
#include "parsers/json_line_reader.hpp"
#include "parsers/line_parsers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines shaped like tool output and message content: JSON punctuation, code and prose, no usage keys.
std::vector<std::string> filler_lines(std::size_t total_bytes)
{
    const char* words[] = {"the ",         "function ", "return ",  "\\\"type\\\": ", "self.path", "def ",
                           "x = y; ",      "call_id ",  "output ",  "tokens ",        "use_age ",  "import os\\n",
                           "if (a) { ",    "} else { ", "print(",   "name_of ",       "state ",    "count "};
    std::vector<std::string> lines;
    std::uint64_t seed = 7;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    std::size_t bytes = 0;
    while (bytes < total_bytes) {
        std::string line = R"({"timestamp":"2025-01-02T03:04:05.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")";
        const std::size_t length = 200 + next() % 20000;
        while (line.size() < length)
            line += words[next() % (sizeof words / sizeof words[0])];
        line += R"("}]}})";
        bytes += line.size() + 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

void time_prefilters(const std::vector<std::string>& lines, std::size_t bytes)
{
    for (std::uint8_t number = 0; number < veloxa::model::builtin_agent_count; ++number) {
        const veloxa::model::AgentId agent{number};
        if (veloxa::ingest::prefilter_needles(agent).empty())
            continue;
        const auto start = Clock::now();
        std::size_t passed = 0;
        for (const std::string& line : lines)
            passed += veloxa::ingest::passes_prefilter(agent, line);
        const double s = seconds_since(start);
        std::printf("prefilter %-12s %7.2f GB/s  (%zu of %zu lines pass)\n",
                    std::string(veloxa::model::builtin_agent_names[number]).c_str(), bytes / s / 1e9, passed,
                    lines.size());
    }
}

void print_line_rate(veloxa::model::AgentId agent, const std::string& line, std::size_t count, double s,
                     std::size_t records)
{
    std::printf("parse %-12s %7.0f lines/ms  %6.0f MB/s  (%zu records)\n",
                std::string(veloxa::model::builtin_agent_names[veloxa::model::agent_number(agent)]).c_str(),
                count / s / 1000,
                line.size() * count / s / 1e6, records);
}

void time_usage_lines(veloxa::model::AgentId agent, const char* path, const std::string& line, std::size_t count)
{
    veloxa::model::CarriedMetaMap meta;
    const std::vector<veloxa::model::CustomSource> no_custom_sources;
    const auto start = Clock::now();
    std::size_t records = 0;
    for (std::size_t k = 0; k < count; ++k) {
        auto value = veloxa::parsers::parse_json_line(line);
        if (value && veloxa::ingest::parse_usage_line(agent, *value, path, meta, 1, no_custom_sources))
            ++records;
    }
    print_line_rate(agent, line, count, seconds_since(start), records);
}

void time_claude_code_lines(const std::string& line, std::size_t count)
{
    veloxa::parsers::ClaudeCodeLineReader reader;
    std::string response_key;
    const auto start = Clock::now();
    std::size_t records = 0;
    for (std::size_t k = 0; k < count; ++k)
        records += reader.read(line, response_key).has_value();
    print_line_rate(veloxa::model::AgentId::claude_code, line, count, seconds_since(start), records);
}

// The lines of `path`, prefiltered and read as the transcript reader does, best of `rounds` rounds each.
void time_file_lines(const char* path)
{
    constexpr int rounds = 10;
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string all;
    for (std::string line; std::getline(in, line);) {
        all += line;
        all += '\n';
        lines.push_back(std::move(line));
    }
    std::printf("%s: %zu lines, %.0f MB\n", path, lines.size(), all.size() / 1e6);
    if (lines.empty())
        return;
    auto best_of = [&](auto&& round) {
        double best = 1e300;
        for (int k = 0; k < rounds; ++k) {
            const auto start = Clock::now();
            round();
            best = std::min(best, seconds_since(start));
        }
        return best;
    };
    for (const veloxa::model::AgentId agent : {veloxa::model::AgentId::claude_code, veloxa::model::AgentId::codex}) {
        const auto needles = veloxa::ingest::prefilter_needles(agent);
        std::size_t passed = 0;
        const double s = best_of([&] {
            passed = 0;
            const std::string_view text(all);
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t hit = veloxa::ingest::find_any(text.substr(at), needles);
                if (hit == std::string_view::npos)
                    break;
                ++passed;
                at = text.find('\n', at + hit) + 1;
            }
        });
        std::printf("prefilter %-12s %7.1f ns a line  %6.2f GB/s  (%zu lines pass)\n",
                    std::string(veloxa::model::builtin_agent_names[veloxa::model::agent_number(agent)]).c_str(),
                    s * 1e9 / lines.size(), all.size() / s / 1e9, passed);
    }
    veloxa::parsers::ClaudeCodeLineReader reader;
    std::string response_key;
    std::size_t records = 0;
    const double s = best_of([&] {
        records = 0;
        for (const std::string& line : lines)
            records += reader.read(line, response_key).has_value();
    });
    std::printf("read %-17s %7.1f ns a line  %6.0f MB/s  (%zu records)\n", "Claude Code", s * 1e9 / lines.size(),
                all.size() / s / 1e6, records);
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const auto lines = filler_lines(megabytes << 20);
    std::size_t bytes = 0;
    for (const std::string& line : lines)
        bytes += line.size();
    std::printf("%zu non-usage lines, %.0f MB\n", lines.size(), bytes / 1e6);
    time_prefilters(lines, bytes);

    std::string claude = R"({"parentUuid":"a1","isSidechain":false,"cwd":"/Users/u/src/app","sessionId":"0199a213-81c0-7800-8aa1-bc0a1e3d7f3c","type":"assistant","timestamp":"2025-01-02T03:04:05.678Z","requestId":"req_1","message":{"id":"msg_1","model":"claude-sonnet-4","role":"assistant","content":[{"type":"text","text":")";
    claude += std::string(2000, 'x');
    claude += R"("}],"usage":{"input_tokens":12,"cache_creation_input_tokens":340,"cache_read_input_tokens":25000,"output_tokens":480}}})";
    const std::string codex = R"({"timestamp":"2025-01-02T03:04:05.678Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":90000,"cached_input_tokens":80000,"output_tokens":3000,"total_tokens":93000},"last_token_usage":{"input_tokens":9000,"cached_input_tokens":8000,"output_tokens":300,"total_tokens":9300}}}})";
    time_claude_code_lines(claude, 200000);
    // The same total repeats here, so after the first line the Codex parser skips the record (the work is
    // the same).
    time_usage_lines(veloxa::model::AgentId::codex, "/Users/u/.codex/sessions/2025/01/02/rollout-x.jsonl", codex,
                     200000);
    if (argc > 2)
        time_file_lines(argv[2]);
    return 0;
}
