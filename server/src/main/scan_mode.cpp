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
#include "model/parallel.hpp"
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

// The scan reads long transcripts on up to twelve threads, four more than a pass of the server (short ones on
// as many as the server, `ingest::ReadSplit`), up to 256 MiB ahead of the merge in place of 64: a person waits
// for it, and it holds its records only until it ends. Over 5 GB it then ends a fifth sooner, and sooner on
// a busy machine as well, where the twelve threads 64 MiB ahead waited for one that the system had paused.
constexpr ingest::ReadSplit scan_split{.most_threads = 12, .ahead_bytes = std::int64_t{256} << 20};
// The report goes out in pieces of this many records (about 1.5 MB), several written at once by as many
// threads, at most `report_threads` (the reading is done by then).
constexpr std::size_t report_piece_records = 8192;
constexpr unsigned report_threads = 8;
// The pass's threads share at most this many heaps (the process's first ones among them): one for each of
// the reading threads and one for the merge. Each heap keeps free room of its own: over 5 GB of
// transcripts they hold about 2 MB more at the pass's peak than four heaps did, but on four heaps the eight
// readers of 100,000 short transcripts waited for each other's heap locks at nearly every allocation.
constexpr int scan_heaps = static_cast<int>(scan_split.most_threads) + 1;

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
    scanned.transcripts = std::move(
        ingest::scan_jsonl_sources({offsets, carried_meta, seen, roots}, scratch_write_ago, nullptr, 0, scan_split).records);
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
    std::string head = "{\"generated_at\":";
    model::append_json_string(head, model::format_local(now_ms, "%Y-%m-%dT%H:%M:%S"));
    head += ",\"records\":[";
    if (std::error_code error = model::write_all(fd, head))
        return error;
    const auto pieces = (count + report_piece_records - 1) / report_piece_records;
    const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(pieces, 1, model::thread_count(report_threads)));
    // Each thread writes its pieces with a writer of its own, members in key order.
    std::vector<model::RecordJsonWriter> writers;
    for (unsigned k = 0; k < threads; ++k)
        writers.emplace_back(model::RecordMemberOrder::by_key, count / threads);
    std::vector<std::string> texts(threads);
    for (std::size_t first = 0; first < pieces; first += threads) {
        const auto round = static_cast<unsigned>(std::min<std::size_t>(threads, pieces - first));
        model::run_shares(round, [&](unsigned share) {
            std::string& text = texts[share];
            text.clear();
            const std::size_t from = (first + share) * report_piece_records;
            const std::size_t to = std::min(count, from + report_piece_records);
            for (std::size_t k = from; k < to; ++k) {
                if (k > 0)
                    text += ',';
                writers[share].append(text, record_at(k));
            }
        });
        for (unsigned share = 0; share < round; ++share)
            if (std::error_code error = model::write_all(fd, texts[share]))
                return error;
    }
    return model::write_all(fd, "]}\n");
}

int run_scan()
{
    // 1. Said at once: reading every source from its start takes a while.
    model::log_line("scanning…");
    const auto start = std::chrono::steady_clock::now();

    // 2. Every record found, and their order by time. The records are left to the end of the process, which
    //    gives their memory back at once: freed one by one, the texts of a hundred thousand sessions took
    //    longer than the report's writing. Another scan in this process frees the records of the one before.
    static const ScannedRecords* kept = nullptr;
    delete std::exchange(kept, new ScannedRecords(read_every_source()));
    const ScannedRecords& scanned = *kept;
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
