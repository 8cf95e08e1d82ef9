// What a pass's new records cost the record list while a reader holds a snapshot of it (a dashboard writing
// its records array, a records query): a synthetic year of records, then passes of a few records each,
// newer than all the others, each while a snapshot taken just before is held. Compared with the same
// passes with no snapshot held, with the passes merged through `edit()` as they were before `add()` (a copy
// of the whole list whenever a snapshot is held), and with records older than the last one (still a copy).
// Run a Release build:
//   build/release/bench/record_list_bench [record count] [passes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "model/time_format.hpp"
#include "state/record_list.hpp"
#include "synthetic_records.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using veloxa::model::UsageRecord;
using veloxa::state::RecordList;

constexpr std::size_t records_per_pass = 8;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The process's peak resident memory in MB.
long peak_mb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
    return 0;
}

std::vector<UsageRecord> pass_batch(std::int64_t t)
{
    std::vector<UsageRecord> batch;
    for (std::size_t k = 0; k < records_per_pass; ++k)
        batch.push_back({veloxa::model::AgentId::codex, "claude-sonnet-4", t + static_cast<std::int64_t>(k), 100, 10,
                         1000, "live", "~/src/live"});
    return batch;
}

enum class Merge { add, edit };

// What passes did before: the batch merged into the list that `edit()` gives.
void merge_through_edit(RecordList& records, const std::vector<UsageRecord>& batch)
{
    auto by_time = [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; };
    RecordList::List& list = records.edit();
    const auto old_size = static_cast<std::ptrdiff_t>(list.size());
    list.insert(list.end(), batch.begin(), batch.end());
    std::stable_sort(list.begin() + old_size, list.end(), by_time);
    std::inplace_merge(list.begin(), list.begin() + old_size, list.end(), by_time);
}

// `passes` passes of newer records; with `held`, each while a snapshot taken just before it is held.
void run(const char* name, std::size_t count, int passes, bool held, Merge merge, std::int64_t first_t)
{
    RecordList records(veloxa::bench::synthetic_records(count, first_t - 1));
    std::vector<double> times;
    std::int64_t t = first_t;
    for (int pass = 0; pass < passes; ++pass, t += 1000) {
        RecordList::Snapshot snapshot = held ? records.snapshot() : RecordList::Snapshot();
        const std::vector<UsageRecord> batch = pass_batch(t);
        const auto start = Clock::now();
        if (merge == Merge::add)
            records.add(batch);
        else
            merge_through_edit(records, batch);
        times.push_back(ms_since(start));
    }
    // The first pass finds a list loaded without room: it grows (or, with a snapshot held, copies) it once.
    double later = 0;
    double worst = 0;
    for (std::size_t k = 1; k < times.size(); ++k) {
        later += times[k];
        worst = std::max(worst, times[k]);
    }
    std::printf("%s: first pass %.2f ms; the %d others %.4f ms on average, worst %.2f ms; %zu records\n", name,
                times.front(), passes - 1, later / (passes - 1), worst, records.size());
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int passes = std::max(2, argc > 2 ? std::atoi(argv[2]) : 200);
    const std::int64_t now = veloxa::model::now_ms();
    std::printf("%zu records of %zu bytes, %zu new records a pass\n", count, sizeof(UsageRecord), records_per_pass);
    run("add(), no snapshot held", count, passes, false, Merge::add, now);
    run("add(), a snapshot held in every pass", count, passes, true, Merge::add, now);
    run("through edit() as before, a snapshot held in every pass", count, passes, true, Merge::edit, now);

    // Records older than the last one while a snapshot is held: the list is copied, as every change was.
    RecordList records(veloxa::bench::synthetic_records(count, now));
    std::vector<double> times;
    for (int pass = 0; pass < 5; ++pass) {
        RecordList::Snapshot snapshot = records.snapshot();
        const std::vector<UsageRecord> batch = pass_batch(now - 86'400'000);
        const auto start = Clock::now();
        records.add(batch);
        times.push_back(ms_since(start));
    }
    std::printf("older records, a snapshot held (a copy of the list):");
    for (double ms : times)
        std::printf(" %.1f", ms);
    std::printf(" ms\npeak resident memory: %ld MB\n", peak_mb());
    return 0;
}
