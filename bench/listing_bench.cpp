// Times the first listing of a pass: every built-in source's patterns matched under a home, as a first pass
// lists them, one pattern's whole walk per thread against the walks below each pattern's first levels side by
// side (`ingest::glob_in_parallel`). Both must give the same paths and traces; best and median of the rounds.
// Run a Release build over a transcript home (its .claude and .codex folders), page cache warm:
//   build/release/bench/listing_bench /tmp/vx-real-5g 30
#include "ingest/agents.hpp"
#include "ingest/transcript_watch.hpp"
#include "model/glob.hpp"
#include "model/parallel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool same_traces(const std::vector<veloxa::model::GlobTrace>& a, const std::vector<veloxa::model::GlobTrace>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.listed == y.listed && x.missing == y.missing;
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: listing_bench HOME [rounds]\n");
        return 2;
    }
    ::setenv("HOME", argv[1], 1);
    ::unsetenv("CODEX_HOME");
    ::unsetenv("CLAUDE_CONFIG_DIR");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    std::vector<std::string> patterns;
    for (const auto& [source, globs] : veloxa::ingest::builtin_source_globs())
        patterns.insert(patterns.end(), globs.begin(), globs.end());

    std::vector<double> per_pattern;
    std::vector<double> side_by_side;
    std::size_t paths = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        std::vector<std::vector<std::string>> whole(patterns.size());
        std::vector<veloxa::model::GlobTrace> whole_traces(patterns.size());
        veloxa::model::for_each_index(patterns.size(), 1, [&](std::size_t k) {
            whole[k] = veloxa::model::glob_paths(patterns[k], whole_traces[k]);
        });
        per_pattern.push_back(milliseconds_since(start));
        start = Clock::now();
        std::vector<veloxa::model::GlobTrace> traces;
        const std::vector<veloxa::model::PathList> parted = veloxa::ingest::glob_in_parallel(patterns, traces);
        side_by_side.push_back(milliseconds_since(start));
        const bool same_paths = std::equal(parted.begin(), parted.end(), whole.begin(), whole.end(),
                                           [](const auto& list, const auto& alone) { return list == alone; });
        if (!same_paths || !same_traces(traces, whole_traces)) {
            std::fprintf(stderr, "the listings differ\n");
            return 1;
        }
        paths = 0;
        for (const auto& listed : whole)
            paths += listed.size();
    }
    std::sort(per_pattern.begin(), per_pattern.end());
    std::sort(side_by_side.begin(), side_by_side.end());
    std::printf("%zu patterns, %zu paths, %d rounds\n", patterns.size(), paths, rounds);
    std::printf("one pattern per thread: best %.1f ms, median %.1f ms\n", per_pattern.front(),
                per_pattern[per_pattern.size() / 2]);
    std::printf("walks side by side:     best %.1f ms, median %.1f ms\n", side_by_side.front(),
                side_by_side[side_by_side.size() / 2]);
}
