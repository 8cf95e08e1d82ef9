// The scan mode shows a person at a terminal what the server would find, without starting it: every reader
// runs once from the first byte with empty state, and every record found is printed as it came from the
// readers, sorted by time. Nothing is stored and no state is kept.
#include "main/scan_mode.hpp"

#include "api/dashboard_data.hpp"
#include "ingest/opencode_reader.hpp"
#include "ingest/transcript_reader.hpp"
#include "model/file_io.hpp"
#include "model/json_text.hpp"
#include "model/log.hpp"
#include "model/reader_state.hpp"
#include "model/time_format.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace veloxa::main {
namespace {

constexpr int exit_output_failed = 1;

} // namespace

std::string scan_report_text(std::int64_t now_ms, const std::vector<model::UsageRecord>& records)
{
    // Written piece by piece, members in key order, so a large scan never builds one huge JSON value.
    std::string out = "{\"generated_at\":";
    model::append_json_string(out, model::format_utc8(now_ms, "%Y-%m-%dT%H:%M:%S"));
    out += ",\"records\":[";
    for (std::size_t k = 0; k < records.size(); ++k) {
        if (k > 0)
            out += ',';
        model::append_json_text(out, api::record_to_json(records[k]));
    }
    out += "]}\n";
    return out;
}

int run_scan()
{
    // 1.
    model::log_line("scanning…");
    auto start = std::chrono::steady_clock::now();

    // 2. Every reader from the start, with state that is dropped afterwards.
    model::OffsetMap offsets;
    model::CodexMetaMap codex_meta;
    model::SeenIds seen;
    std::atomic<std::uint64_t> scratch_write_ago{0};
    model::ProjectRoots roots;
    ingest::ScanOutput transcripts = ingest::scan_jsonl_sources(offsets, codex_meta, seen, scratch_write_ago, roots);
    model::OpenCodeState opencode_state;
    ingest::OpenCodeScan opencode = ingest::read_opencode_db(opencode_state, ingest::OpenCodeMode::Records);

    // 3. Transcript records, then OpenCode's, sorted by time.
    std::vector<model::UsageRecord> records = std::move(transcripts.records);
    records.insert(records.end(), std::make_move_iterator(opencode.records.begin()),
                   std::make_move_iterator(opencode.records.end()));
    if (records.size() > 1)
        std::stable_sort(records.begin(), records.end(),
                         [](const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; });

    // 4.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    model::log_line("loaded " + std::to_string(records.size()) + " records in " + std::to_string(elapsed.count()) +
                    " ms");

    // 5.
    if (model::write_all(STDOUT_FILENO, scan_report_text(model::now_ms(), records)))
        return exit_output_failed;
    return 0;
}

} // namespace veloxa::main
