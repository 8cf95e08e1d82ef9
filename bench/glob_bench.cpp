// Times the glob matcher on two trees: a chain of 40 nested folders matched with one to ten `**`
// components (the cost must grow with the folders, not with the number of `**`), and a transcript folder of
// the real shape (2,000 files in 200 project folders, three levels deep) matched the way sources match it.
// Run a Release build:
//   build/release/bench/glob_bench /tmp/vx-glob 5     # best of 5; the trees are made on the first run
#include "model/glob.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int chain_depth = 40;
constexpr int project_folders = 200;
constexpr int files_per_project = 10;

// d0/d1/.../d39 with a file at depths 9, 19 and 39.
void make_chain(const fs::path& root)
{
    fs::path dir = root;
    for (int depth = 0; depth < chain_depth; ++depth) {
        dir /= "d" + std::to_string(depth);
        fs::create_directories(dir);
        if (depth == 9 || depth == 19 || depth == 39)
            std::ofstream(dir / "f.jsonl") << "{}\n";
    }
}

// projects/p<i>/<session>/<file>.jsonl with a sidecar folder of notes beside each session.
void make_transcripts(const fs::path& root)
{
    for (int p = 0; p < project_folders; ++p) {
        fs::path project = root / "projects" / ("p" + std::to_string(p));
        fs::create_directories(project / "notes");
        for (int f = 0; f < files_per_project; ++f)
            std::ofstream(project / ("s" + std::to_string(f) + ".jsonl")) << "{}\n";
        std::ofstream(project / "notes" / "a.md") << "x\n";
    }
}

double best_seconds(const std::string& pattern, int repeats, std::size_t& found)
{
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        auto start = Clock::now();
        found = veloxa::model::glob_paths(pattern).size();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

std::string recursive(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "/**";
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [repeats]\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!fs::exists(dir / "chain"))
        make_chain(dir / "chain");
    if (!fs::exists(dir / "transcripts"))
        make_transcripts(dir / "transcripts");

    std::size_t found = 0;
    for (int stars : {1, 2, 4, 5, 6, 10}) {
        std::string pattern = (dir / "chain").string() + recursive(stars) + "/f.jsonl";
        double seconds = best_seconds(pattern, repeats, found);
        std::printf("chain of %d folders, %2d x **: %9.3f ms, %zu paths\n", chain_depth, stars, seconds * 1e3, found);
    }
    const std::string transcripts = (dir / "transcripts").string();
    for (const std::string& tail : {std::string("/projects/*/*.jsonl"), std::string("/projects/**/*.jsonl"),
                                    std::string("/**/projects/**/*.jsonl"), recursive(5) + "/*.jsonl"}) {
        double seconds = best_seconds(transcripts + tail, repeats, found);
        std::printf("transcripts%-26s %9.3f ms, %zu paths\n", tail.c_str(), seconds * 1e3, found);
    }
    return 0;
}
