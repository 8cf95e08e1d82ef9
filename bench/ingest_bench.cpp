// The first full ingest pass over a large home. `generate` writes the deterministic corpus of
// transcript_corpus.hpp (the density of a real user's folders: about 2,000 files, 490,000 lines and 133,000
// Claude Code responses per GB). `run` reads it all with fresh reader state, as the first start-up does, and
// prints the time and the peak memory. `generate-ids` writes the Qwen, iFlow and Kimi corpus of
// line_id_corpus.hpp instead (today's shapes with their copies beside a share of the older ones; the size is
// per assistant; `--older` writes the older shapes alone). Build in Release:
//   build/release/bench/ingest_bench generate /tmp/corpus 1000   # about 1000 MB
//   build/release/bench/ingest_bench generate /tmp/corpus 1000 --real-ids   # the same, with base62 response ids
//   build/release/bench/ingest_bench generate-ids /tmp/ids 300   # about 300 MB for each of the three
//   build/release/bench/ingest_bench run /tmp/corpus 5           # best of 5 passes, warm page cache
// `generate-long` writes one long Claude Code session and one long Codex rollout of the corpus's lines instead:
//   build/release/bench/ingest_bench generate-long /tmp/long 2500 1000   # MB of Claude Code, MB of Codex
#include "ingest/transcript_reader.hpp"
#include "main/allocator_thresholds.hpp"
#include "model/reader_state.hpp"
#include "line_id_corpus.hpp"
#include "transcript_corpus.hpp"

#include <malloc.h>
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
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int print_figures(const fs::path& home, const veloxa::corpus::CorpusFigures& f)
{
    std::printf("corpus in %s: %.1f MB, %llu files (%llu Claude Code of which %llu subagents, %llu Codex), "
                "%llu lines; Claude Code %llu responses in %llu usage lines, %llu tool results (%llu of 80-240 kB); "
                "Codex %llu token counts\n",
                home.c_str(), static_cast<double>(f.bytes) / 1e6, static_cast<unsigned long long>(f.files),
                static_cast<unsigned long long>(f.claude_files), static_cast<unsigned long long>(f.subagent_files),
                static_cast<unsigned long long>(f.codex_files), static_cast<unsigned long long>(f.lines),
                static_cast<unsigned long long>(f.responses), static_cast<unsigned long long>(f.usage_lines),
                static_cast<unsigned long long>(f.tool_results), static_cast<unsigned long long>(f.long_lines),
                static_cast<unsigned long long>(f.token_counts));
    // What counting each response and each turn once gives, in the words bench/count_check.sh reads.
    for (const auto& [agent, tally] : {std::pair{2, f.claude_usage}, std::pair{1, f.codex_usage}})
        std::printf("counted once: agent %d, %llu records, input %lld, output %lld, cached %lld\n", agent,
                    static_cast<unsigned long long>(tally.records), static_cast<long long>(tally.input),
                    static_cast<long long>(tally.output), static_cast<long long>(tally.cached));
    return 0;
}

int generate(const fs::path& home, std::uint64_t megabytes, veloxa::corpus::ResponseIds ids)
{
    return print_figures(home, veloxa::corpus::write_transcript_corpus(home, megabytes, 20261215, ids));
}

int generate_long(const fs::path& home, std::uint64_t claude_megabytes, std::uint64_t codex_megabytes)
{
    return print_figures(home, veloxa::corpus::write_long_sessions(home, claude_megabytes, codex_megabytes));
}

void print_line_id_figures(std::FILE* to, const char* name, const veloxa::corpus::LineIdFigures& f)
{
    std::fprintf(to, "%s: %.1f MB in %llu files (largest %.1f MB), %llu lines, %llu messages with usage, %llu rewrites "
                 "under an earlier id, %llu without an id, %llu without a time, %llu copies and lines that add "
                 "nothing, %llu whole documents, %llu forks and branches, %llu subagents' files\n",
                 name, static_cast<double>(f.bytes) / 1e6, static_cast<unsigned long long>(f.files),
                 static_cast<double>(f.largest_file) / 1e6, static_cast<unsigned long long>(f.lines),
                 static_cast<unsigned long long>(f.messages), static_cast<unsigned long long>(f.rewrites),
                 static_cast<unsigned long long>(f.without_id), static_cast<unsigned long long>(f.without_time),
                 static_cast<unsigned long long>(f.copies), static_cast<unsigned long long>(f.documents),
                 static_cast<unsigned long long>(f.forks), static_cast<unsigned long long>(f.subagents));
}

void print_line_id_corpus(std::FILE* to, const fs::path& home, const veloxa::corpus::LineIdCorpusFigures& f)
{
    std::fprintf(to, "line-id corpus in %s\n", home.c_str());
    print_line_id_figures(to, "Qwen", f.qwen);
    print_line_id_figures(to, "iFlow", f.iflow);
    print_line_id_figures(to, "Kimi", f.kimi);
    // Each message once (the first line of an id, a copy never), in the words bench/count_check.sh reads.
    for (const auto& [agent, figures] : {std::pair{3, &f.qwen}, std::pair{6, &f.kimi}, std::pair{7, &f.iflow}}) {
        const veloxa::corpus::UsageTally& tally = figures->counted;
        std::fprintf(to, "counted once: agent %d, %llu records, input %lld, output %lld, cached %lld\n", agent,
                     static_cast<unsigned long long>(tally.records), static_cast<long long>(tally.input),
                     static_cast<long long>(tally.output), static_cast<long long>(tally.cached));
    }
}

// The figures are also written into the corpus's folder (`figures.txt`, beside the assistants' folders), where
// bench/line_id_server.sh reads them.
int generate_line_ids(const fs::path& home, std::uint64_t megabytes_each, veloxa::corpus::LineIdShapes shapes)
{
    const veloxa::corpus::LineIdCorpusFigures f =
        veloxa::corpus::write_line_id_corpus(home, megabytes_each, 20261216, shapes);
    print_line_id_corpus(stdout, home, f);
    std::FILE* file = std::fopen((home / "figures.txt").c_str(), "w");
    if (file == nullptr) {
        std::perror("figures.txt");
        return 1;
    }
    print_line_id_corpus(file, home, f);
    return std::fclose(file) == 0 ? 0 : 1;
}

// What the pass's line ids hold: files, ids, and the heap they take (what freeing them gives back).
void print_seen_ids(veloxa::model::SeenIds& seen)
{
    std::size_t files = seen.by_file.size();
    std::size_t ids = 0;
    for (const auto& [file, set] : seen.by_file)
        ids += set.size();
    const std::size_t before = ::mallinfo2().uordblks;
    seen.clear();
    const std::size_t after = ::mallinfo2().uordblks;
    std::printf("seen line ids: %zu files, %zu ids, %.1f MiB of heap (%.0f B per id)\n", files, ids,
                static_cast<double>(before - after) / 1048576.0,
                ids > 0 ? static_cast<double>(before - after) / static_cast<double>(ids) : 0.0);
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
        veloxa::model::CarriedMetaMap meta;
        veloxa::model::SeenIds seen;
        veloxa::model::ProjectRoots roots;
        std::atomic<std::uint64_t> write_ago{999000};
        auto start = Clock::now();
        veloxa::ingest::ScanOutput out = veloxa::ingest::scan_jsonl_sources({offsets, meta, seen, roots}, write_ago);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best_ms = std::min(best_ms, ms);
        records = out.records.size();
        std::printf("pass %d: %.0f ms, %zu records, %zu files\n", k + 1, ms, records, out.unstored.size());
        if (k + 1 == repeats)
            print_seen_ids(seen);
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
    veloxa::main::fix_allocator_thresholds(); // as the server does
    if (argc >= 3 && std::string(argv[1]) == "generate")
        return generate(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1000,
                        argc >= 5 && std::string(argv[4]) == "--real-ids" ? veloxa::corpus::ResponseIds::base62
                                                                         : veloxa::corpus::ResponseIds::hex);
    if (argc >= 3 && std::string(argv[1]) == "generate-ids")
        return generate_line_ids(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 300,
                                 argc >= 5 && std::string(argv[4]) == "--older" ? veloxa::corpus::LineIdShapes::older
                                                                                : veloxa::corpus::LineIdShapes::today);
    if (argc >= 3 && std::string(argv[1]) == "generate-long")
        return generate_long(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 2500,
                             argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 1000);
    if (argc >= 3 && std::string(argv[1]) == "run")
        return run(argv[2], argc >= 4 ? std::atoi(argv[3]) : 3);
    std::fprintf(stderr, "usage: ingest_bench generate DIR [MB [--real-ids]] | ingest_bench generate-ids DIR [MB each [--older]] | "
                         "ingest_bench generate-long DIR [CLAUDE_MB] [CODEX_MB] | ingest_bench run DIR [passes]\n");
    return 2;
}
