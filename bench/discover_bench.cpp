// Times discovery's walks on a synthetic home folder: the candidate scan of one wide tree (directory limit,
// file budget, 64 KiB samples) and a whole report-mode discovery run (every seed entry searched by name,
// the content scan over the standard folders). Run a Release build:
//   build/release/bench/discover_bench generate /tmp/vx-home 20000   # about 20000 folders, a file in each
//   build/release/bench/discover_bench run /tmp/vx-home 3            # best of 3
#include "discover/candidate_scan.hpp"
#include "discover/discovery.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Folders of tools under ~/.local/state, each with logs: one in four holds usage lines, the others plain
// JSON lines without counts, which are opened and sampled for nothing.
void generate(const fs::path& home, int folders)
{
    const std::string usage = R"({"timestamp":"2026-01-01T00:00:00Z","model":"m","usage":{"input_tokens":120,"output_tokens":30}})";
    const std::string noise = R"({"level":"info","msg":"request finished","path":"/api/items","ms":12})";
    for (int i = 0; i < folders; ++i) {
        fs::path dir = home / ".local/state" / ("tool" + std::to_string(i % 500)) / "logs" / ("run" + std::to_string(i));
        fs::create_directories(dir);
        std::ofstream out(dir / "events.jsonl", std::ios::binary);
        const std::string& line = i % 4 == 0 ? usage : noise;
        for (int k = 0; k < 200; ++k)
            out << line << '\n';
    }
}

void run(const fs::path& home, int repeats)
{
    ::setenv("HOME", home.c_str(), 1);
    double best_scan = 1e9;
    double best_run = 1e9;
    std::size_t groups = 0;
    std::size_t found = 0;
    for (int r = 0; r < repeats; ++r) {
        auto start = Clock::now();
        groups = veloxa::discover::scan_dir_candidates((home / ".local/state").string(), 40000).size();
        best_scan = std::min(best_scan, seconds_since(start));
        start = Clock::now();
        found = veloxa::discover::discover_sources(veloxa::discover::DiscoveryMode::report).size();
        best_run = std::min(best_run, seconds_since(start));
    }
    std::printf("candidate scan of ~/.local/state: %.3f s, %zu groups\n", best_scan, groups);
    std::printf("discovery run (report mode):     %.3f s, %zu groups\n", best_run, found);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s generate DIR [folders] | run DIR [repeats]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    int count = argc > 3 ? std::atoi(argv[3]) : 0;
    if (mode == "generate")
        generate(argv[2], count > 0 ? count : 20000);
    else
        run(argv[2], count > 0 ? count : 3);
    return 0;
}
