// Times the usage API's computations over a synthetic year of one million records: the live figures, the
// dashboard's body written piece by piece, one records query page, and the event stream's text of a change.
// Run a Release build:
//   build/release/bench/api_bench [record count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/dashboard_data.hpp"
#include "api/event_stream.hpp"
#include "api/records_query.hpp"
#include "live/live_figures.hpp"
#include "model/json_text.hpp"
#include "model/time_format.hpp"
#include "synthetic_records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::int64_t now = veloxa::model::now_ms();
    auto records = veloxa::bench::synthetic_records(count, now);
    std::printf("records: %zu (UsageRecord is %zu bytes; %zu distinct texts shared between them)\n",
                records.size(), sizeof(veloxa::model::UsageRecord), veloxa::model::SharedText::distinct_count());

    // Live figures: the route's whole computation and its text, repeated.
    constexpr int live_rounds = 2'000;
    auto start = Clock::now();
    std::size_t bytes = 0;
    for (int k = 0; k < live_rounds; ++k)
        bytes += veloxa::model::to_json_text(veloxa::live::live_figures(records, now, 1'000)).size();
    std::printf("live figures: %.4f ms per request (%zu bytes)\n", ms_since(start) / live_rounds, bytes / live_rounds);

    // The dashboard's body as the route and the HTTP layer write it: its length summed from a snapshot of
    // the list, then every piece written into the one buffer that they all reuse.
    const veloxa::state::RecordList list(records);
    std::string body;
    for (int round = 1; round <= 3; ++round) {
        start = Clock::now();
        auto pieces = veloxa::api::data_body(veloxa::api::write_data_head(now, veloxa::api::agent_names({})),
                                             list.snapshot());
        const double sized_ms = ms_since(start);
        std::size_t written = 0;
        for (std::size_t k = 0; k < pieces->count(); ++k) {
            pieces->write(k, body);
            written += body.size();
        }
        std::printf("dashboard body, round %d: %.1f ms to sum its length, %.1f ms in all (%.1f MB in %zu pieces)\n",
                    round, sized_ms, ms_since(start), static_cast<double>(written) / 1e6, pieces->count());
    }

    // Records query: the default page and a filtered, input-sorted one.
    for (const char* raw : {"", "agents=2,3&sort=i&models=gpt-5-codex&offset=100"}) {
        auto filter = veloxa::api::make_records_filter(veloxa::api::parse_records_query(raw).value()).value();
        start = Clock::now();
        const std::string text = veloxa::api::select_records(records, filter);
        std::printf("records query \"%s\": %.1f ms (%zu bytes)\n", raw, ms_since(start), text.size());
    }

    // The event stream's text of a change: as an ingest pass sends it (a few new records), and a pass that
    // grew streamed responses (new records, the records they replaced).
    for (std::size_t size : {1, 10, 100}) {
        veloxa::state::RecordChange change;
        change.added.assign(records.end() - static_cast<std::ptrdiff_t>(size), records.end());
        change.replaced.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(size / 2));
        const int rounds = 200'000 / static_cast<int>(size);
        bytes = 0;
        start = Clock::now();
        for (int k = 0; k < rounds; ++k)
            bytes += veloxa::api::change_event_text(change).size();
        std::printf("stream event of %zu new and %zu replaced records: %.2f us (%zu bytes)\n", size, size / 2,
                    ms_since(start) * 1000 / rounds, bytes / static_cast<std::size_t>(rounds));
    }
    return body.empty() ? 1 : 0;
}
