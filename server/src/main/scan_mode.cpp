// The scan mode shows a person at a terminal what the server would find, without starting it: every reader
// runs once from the first byte with empty state, and every record found is printed as it came from the
// readers, sorted by time; of a custom source's records that are equal in every member one is printed, as the
// store keeps one. Nothing is stored and no state is kept.
#include "main/scan_mode.hpp"

#include "ingest/opencode_reader.hpp"
#include "ingest/transcript_reader.hpp"
#include "model/file_io.hpp"
#include "model/json_text.hpp"
#include "model/log.hpp"
#include "model/reader_state.hpp"
#include "model/record_json.hpp"
#include "model/time_format.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veloxa::main {
namespace {

// The report goes out in pieces of about this size.
constexpr std::size_t report_piece_bytes = 1024 * 1024;
// The pass's reading threads share at most this many heaps (the process's first ones among them). Each heap
// keeps free room of its own: over 5 GB of transcripts, one per thread held about 3 MB more at the pass's
// peak than four, and four read as fast.
constexpr int scan_heaps = 4;

// The records of a scan: the transcripts', then OpenCode's, as one sequence.
struct ScannedRecords {
    std::vector<model::UsageRecord> transcripts;
    std::vector<model::UsageRecord> opencode;

    std::size_t size() const { return transcripts.size() + opencode.size(); }
    const model::UsageRecord& at(std::size_t position) const
    {
        return position < transcripts.size() ? transcripts[position] : opencode[position - transcripts.size()];
    }
};

// Every reader from the start, with state that is dropped afterwards. Only the records are kept of each
// reading: the transcripts' response keys and the rest go before the sort needs room.
ScannedRecords read_every_source()
{
    mallopt(M_ARENA_MAX, scan_heaps);
    model::OffsetMap offsets;
    model::CarriedMetaMap carried_meta;
    model::SeenIds seen;
    std::atomic<std::uint64_t> scratch_write_ago{0};
    model::ProjectRoots roots;
    ScannedRecords scanned;
    scanned.transcripts =
        std::move(ingest::scan_jsonl_sources({offsets, carried_meta, seen, roots}, scratch_write_ago).records);
    model::OpenCodeState opencode_state;
    scanned.opencode = std::move(ingest::read_opencode_db(opencode_state, ingest::OpenCodeMode::Records).records);
    return scanned;
}

// Records equal in every member, as the store tells a duplicate.
struct EqualRecords {
    std::size_t operator()(const model::UsageRecord* record) const noexcept
    {
        std::size_t hash = std::hash<std::string_view>{}(record->session.view());
        for (std::int64_t value : {record->t, record->input, record->output, record->cached})
            hash = hash * 1000003 ^ std::hash<std::int64_t>{}(value);
        return hash;
    }
    bool operator()(const model::UsageRecord* a, const model::UsageRecord* b) const noexcept { return *a == *b; }
};

// Each record's time and position, sorted by time: ties stay in the records' order, and the records
// themselves are neither copied nor moved. A custom source's lines carry no id to tell a copy by, so the
// store keeps one of the records equal in every member; those are left out here as well.
std::vector<std::pair<std::int64_t, std::size_t>> time_order(const ScannedRecords& scanned)
{
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(scanned.size());
    std::unordered_set<const model::UsageRecord*, EqualRecords, EqualRecords> custom;
    for (std::size_t k = 0; k < scanned.size(); ++k) {
        const model::UsageRecord& record = scanned.at(k);
        if (model::is_custom(record.agent) && !custom.insert(&record).second)
            continue;
        order.emplace_back(record.t, k);
    }
    std::sort(order.begin(), order.end());
    return order;
}

} // namespace

std::error_code write_scan_report(int fd, std::int64_t now_ms, std::size_t count,
                                  const std::function<const model::UsageRecord&(std::size_t)>& record_at)
{
    std::string piece = "{\"generated_at\":";
    model::append_json_string(piece, model::format_local(now_ms, "%Y-%m-%dT%H:%M:%S"));
    piece += ",\"records\":[";
    piece.reserve(report_piece_bytes + 4096);
    // Each record's members in key order.
    model::RecordJsonWriter writer(model::RecordMemberOrder::by_key, count);
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0)
            piece += ',';
        writer.append(piece, record_at(k));
        if (piece.size() >= report_piece_bytes) {
            if (std::error_code error = model::write_all(fd, piece))
                return error;
            piece.clear();
        }
    }
    piece += "]}\n";
    return model::write_all(fd, piece);
}

int run_scan()
{
    // 1. Said at once: reading every source from its start takes a while.
    model::log_line("scanning…");
    const auto start = std::chrono::steady_clock::now();

    // 2. Every record found, and their order by time.
    const ScannedRecords scanned = read_every_source();
    const std::vector<std::pair<std::int64_t, std::size_t>> order = time_order(scanned);

    // 3. How many, and how long it took.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    model::log_line("loaded " + std::to_string(order.size()) + " records in " + std::to_string(elapsed.count()) +
                    " ms");

    // 4. The report.
    if (write_scan_report(STDOUT_FILENO, model::now_ms(), order.size(),
                          [&](std::size_t k) -> const model::UsageRecord& { return scanned.at(order[k].second); }))
        return EXIT_FAILURE;
    return 0;
}

} // namespace veloxa::main
