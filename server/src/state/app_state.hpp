#pragma once

#include "ingest/opencode_reader.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"
#include "state/record_broadcast.hpp"
#include "state/record_list.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace veloxa::state {

class Store;

// Progress of the scan job, served by the scan routes. Idle at start: everything empty, 0 or false.
struct ScanStatus {
    // The phase and the log in Chinese, and the same in English line for line.
    std::string phase;
    std::vector<std::string> log;
    std::string phase_en;
    std::vector<std::string> log_en;
    nlohmann::json report; // null until a job ends
    std::int64_t started_ms = 0;
    std::int64_t finished_ms = 0;
    std::uint64_t files_reset = 0;
    std::int64_t records_before = 0;
    std::int64_t records_after = 0;
    bool running = false;
};

// The records that passes the store refused put into the record list meanwhile (unstored_records.hpp).
struct UnstoredRecords {
    std::vector<model::UsageRecord> shown; // sorted by time
    // The shown record of each Claude Code response that a shown record counts, by the response's key.
    std::unordered_map<std::string, model::UsageRecord> responses;
    // Stored records that a shown response's grown record took out of the list.
    std::vector<model::UsageRecord> hidden;

    bool empty() const { return shown.empty() && hidden.empty(); }
};

inline constexpr std::uint64_t initial_write_age_ms = 999000;
inline constexpr std::string_view chart_asset_key = "vendor/chart.umd.min.js";
inline constexpr std::string_view data_reader_key = "data_reader.js";

// Runs a job on the pool for blocking work.
using BlockingExecutor = std::function<void(std::function<void()>)>;

// The one state of the server process, shared by every handler and loop through a shared_ptr. Members
// marked "fixed" are set at start-up and never written again, so they are read without a lock. Every other
// member has its own mutex next to it, except the two atomics.
//
// Lock order where several are held: pass_mutex before everything; then the five reader maps in the order
// offsets, carried_meta, seen_ids, opencode, project_roots; the offset map before the record list; the scan
// status before the record list; settings_store_mutex before settings_mutex and the store's. Nobody waits
// for another lock while holding the store's.
struct AppState {
    // Fixed: the four pages, the dashboard's records reader (the script of its worker; empty when missing)
    // and the asset map (key "vendor/chart.umd.min.js").
    std::string dashboard_page;
    std::string settings_page;
    std::string about_page;
    std::string sources_page;
    std::string data_reader_script;
    std::map<std::string, std::string, std::less<>> assets;

    // Fixed: the store connection (it has its own mutex) and the pool for blocking work.
    std::shared_ptr<Store> store;
    BlockingExecutor run_blocking;

    // Fixed: the sending side of the broadcast of accepted batches; event streams subscribe to it.
    std::shared_ptr<RecordBroadcast> broadcast = RecordBroadcast::create();

    std::mutex scan_mutex;
    ScanStatus scan;

    // Sorted by `t` ascending; records of equal time in the order they were added.
    std::mutex records_mutex;
    RecordList records;
    // Guarded by records_mutex: the list holds no record older than this (ms) since it was last pruned.
    std::int64_t pruned_before = std::numeric_limits<std::int64_t>::min();

    // +1 after each change of `records`.
    std::atomic<std::uint64_t> change_counter{0};

    // Held by an ingest pass from taking the reader maps until its records are appended, and by every other
    // writer of the reader maps (rescan, scan job, a custom source's removal) around its change, so
    // no change is lost to a pass that puts its maps back.
    std::mutex pass_mutex;
    // Guarded by pass_mutex: set by a reset of every offset (rescan, scan job). The pass that re-reads the
    // transcripts then skips each record whose usage the store already holds (StoreRule::reread), and
    // clears it once what it read is stored; other passes store by the exact-duplicate rule alone.
    bool reread_pending = false;
    // Guarded by pass_mutex: how many passes in a row the store refused. The first of a run is logged, and
    // the pass that stores again.
    std::uint64_t refused_passes = 0;
    // Guarded by pass_mutex: the records that passes the store refused put into `records` meanwhile.
    UnstoredRecords unstored;
    // Guarded by pass_mutex: how many records a store rebuilt from its damaged file took over, until the pass
    // that reads every transcript again has stored what it read (and said how many records that recovered).
    std::optional<std::size_t> rebuilt_store_records;
    // Guarded by pass_mutex: a damaged store could not be rebuilt, and is not tried again in this run.
    bool rebuild_failed = false;

    // Changed only by holders of both pass_mutex and offsets_mutex, so a holder of pass_mutex (an ingest pass)
    // may read it without offsets_mutex while handlers read it under offsets_mutex.
    std::mutex offsets_mutex;
    model::OffsetMap offsets;
    // Guarded like `offsets`: moves with every change of it but an ingest pass's own (a rescan, a scan job, a
    // custom source's move), so that a pass can tell the map is the one its previous pass read.
    std::uint64_t offsets_version = 0;
    // The maps below are used only by ingest passes and by resets that hold pass_mutex; a pass moves them out
    // (and back) under their mutexes.
    std::mutex carried_meta_mutex;
    model::CarriedMetaMap carried_meta;
    std::mutex seen_ids_mutex;
    model::SeenIds seen_ids;
    std::mutex opencode_mutex;
    model::OpenCodeState opencode;
    ingest::OpenCodeWatch opencode_watch; // what OpenCode's database looked like at the last reading
    std::mutex project_roots_mutex;
    model::ProjectRoots project_roots;

    // Milliseconds since the newest transcript was last written; stored by the transcript reader.
    std::atomic<std::uint64_t> write_ago{initial_write_age_ms};

    std::mutex settings_mutex;
    nlohmann::json settings = default_settings();
    // Held by a settings change from reading the settings until the changed value is stored and in memory,
    // so the store receives the changes in the order memory takes them and memory holds only what was
    // stored. Taken before settings_mutex; settings_mutex itself is let go before the store is waited for.
    std::mutex settings_store_mutex;

    // {"lang":"sys","theme":"auto"}
    static nlohmann::json default_settings();
};

} // namespace veloxa::state
