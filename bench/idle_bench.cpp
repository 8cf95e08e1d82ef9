// What an ingest pass costs when nothing was written: the start-up pass over a home of transcripts is
// stored in a fresh store, then passes run back to back over the unchanged files, each exactly as the
// ingest loop runs it (the real readers, the store, the shared state), and their CPU time is taken from
// the kernel. The loop runs one pass a second and the watch looks at everything afresh once every refresh
// interval, so such passes and one refresh pass per interval are the share of one core that an idle server
// spends. Run a Release build:
//   build/release/bench/idle_bench files HOME COUNT     writes COUNT small Claude Code transcripts under HOME
//   build/release/bench/idle_bench run HOME [PASSES]     times the passes (default 200) over HOME's transcripts,
//                                                        and a twentieth as many refresh passes
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/pass/ingest_pass.hpp"
#include "model/temp_dir.hpp"
#include "state/app_state.hpp"
#include "state/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t files_per_project = 50;
constexpr std::size_t default_passes = 200;

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_rss_mib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::optional<std::size_t> read_count(std::string_view text)
{
    std::size_t value = 0;
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// COUNT transcripts of three responses each, fifty to a project folder, one in ten a subagent's file.
int write_files(const fs::path& home, std::size_t count)
{
    const fs::path projects = home / ".claude/projects";
    for (std::size_t k = 0; k < count; ++k) {
        const fs::path folder = projects / ("-home-u-src-p" + std::to_string(k / files_per_project));
        const fs::path file = k % 10 == 9 ? folder / ("s" + std::to_string(k)) / "subagents" / "agent-1.jsonl"
                                          : folder / ("s" + std::to_string(k) + ".jsonl");
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (int response = 0; response < 3; ++response)
            out << R"({"type":"assistant","sessionId":"s)" << k << R"(","timestamp":"2026-03-01T12:00:0)" << response
                << R"(Z","cwd":"/home/u/src/p)" << k / files_per_project << R"(","message":{"id":"msg_)" << k << '_'
                << response << R"(","model":"claude-sonnet-4","usage":{"input_tokens":12,"cache_read_input_tokens":)"
                << 1000 + k % 977 << R"(,"output_tokens":)" << 10 + response << R"(}},"requestId":"req_)" << k << '_'
                << response << "\"}\n";
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
    }
    std::printf("wrote %zu transcripts under %s\n", count, projects.c_str());
    return 0;
}

struct PassTimes {
    std::size_t passes = 0;
    double wall_ms = 0;
    double mean_ms = 0;
    double median_ms = 0;
    double max_ms = 0;

    void print(const char* what) const
    {
        std::printf("%zu %s: %.3f ms wall and %.3f ms CPU each on average (median %.3f, max %.3f)\n", passes, what,
                    wall_ms / static_cast<double>(passes), mean_ms, median_ms, max_ms);
    }
};

// CPU time of `passes` loop passes over the unchanged home; nothing when one of them found records.
std::optional<PassTimes> time_idle_passes(veloxa::state::AppState& state, const veloxa::state::PassReaders& readers,
                                          std::size_t passes)
{
    std::vector<double> cpu_ms;
    const auto start = Clock::now();
    for (std::size_t k = 0; k < passes; ++k) {
        const double cpu = cpu_seconds();
        auto pass = veloxa::state::run_ingest_pass(state, readers, veloxa::state::PassKind::loop,
                                                  veloxa::ingest::OpenCodeMode::Records, state.write_ago);
        cpu_ms.push_back((cpu_seconds() - cpu) * 1000.0);
        if (!pass.added.empty()) {
            std::fprintf(stderr, "pass %zu found %zu records: the home is not idle\n", k + 1, pass.added.size());
            return std::nullopt;
        }
    }
    PassTimes times;
    times.passes = passes;
    times.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::sort(cpu_ms.begin(), cpu_ms.end());
    for (double ms : cpu_ms)
        times.mean_ms += ms;
    times.mean_ms /= static_cast<double>(passes);
    times.median_ms = cpu_ms[passes / 2];
    times.max_ms = cpu_ms.back();
    return times;
}

int time_passes(const fs::path& home, std::size_t passes)
{
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
    auto folder = veloxa::model::PrivateTempDir::create(veloxa::model::user_temp_dir(), "veloxa-idle-bench-");
    if (!folder) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    auto opened = veloxa::state::open_store((folder->path() / "veloxa.db").string());
    if (!opened) {
        std::fprintf(stderr, "cannot open a store: %s\n", opened.error().message.c_str());
        return 1;
    }
    auto state = std::make_shared<veloxa::state::AppState>();
    state->store = *opened;
    const veloxa::state::PassReaders readers = veloxa::state::PassReaders::real();

    auto start = Clock::now();
    double cpu = cpu_seconds();
    auto first = veloxa::state::run_ingest_pass(*state, readers, veloxa::state::PassKind::startup,
                                               veloxa::ingest::OpenCodeMode::Records, state->write_ago);
    std::printf("first pass: %zu records stored, %zu files: %.0f ms wall, %.2f CPU-s\n", first.added.size(),
                state->offsets.size(), std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                cpu_seconds() - cpu);

    // The pass after start-up (it finds everything read), passes as the loop runs them between two
    // refreshes, then passes that each look at everything afresh (the watch's refresh).
    veloxa::ingest::TranscriptWatch::Limits refreshing;
    const auto interval = static_cast<double>(refreshing.refresh_interval.count());
    refreshing.refresh_interval = std::chrono::seconds(0);
    std::optional<PassTimes> settling = time_idle_passes(*state, readers, 1);
    std::optional<PassTimes> quiet = time_idle_passes(*state, readers, passes);
    const veloxa::state::PassReaders refreshing_readers = veloxa::state::PassReaders::real(refreshing);
    std::optional<PassTimes> first_look = time_idle_passes(*state, refreshing_readers, 1); // its watches start
    std::optional<PassTimes> refresh =
        time_idle_passes(*state, refreshing_readers, std::max<std::size_t>(passes / 20, 3));
    if (!settling || !quiet || !first_look || !refresh)
        return 1;
    settling->print("pass after start-up");
    quiet->print("idle passes");
    refresh->print("refresh passes");
    const double per_second = ((interval - 1) * quiet->mean_ms + refresh->mean_ms) / interval;
    std::printf("at one pass a second with a refresh every %.0f s: %.3f ms CPU a second, %.3f %% of one core\n",
                interval, per_second, per_second / 10);
    std::printf("peak resident memory %.1f MiB\n", peak_rss_mib());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const char* usage = "usage: idle_bench files HOME COUNT | run HOME [PASSES]\n";
    if (args.size() == 3 && args[0] == "files") {
        if (auto count = read_count(args[2]))
            return write_files(fs::path(args[1]), *count);
    } else if ((args.size() == 2 || args.size() == 3) && args[0] == "run") {
        std::optional<std::size_t> passes = args.size() == 3 ? read_count(args[2]) : default_passes;
        if (passes && *passes > 0)
            return time_passes(fs::path(args[1]), *passes);
    }
    std::fputs(usage, stderr);
    return 2;
}
