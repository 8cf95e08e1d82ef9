// Times the re-read after a rescan: every transcript read again from its start gives back the records the
// store already holds, and the pass must skip each of them. A store of a synthetic year (one million
// records unless told otherwise, inserted out of time order) is written first; then one ingest pass, marked
// as a re-read, is handed all of its records again with another project (as re-read lines get once project
// roots were learned since), so none is an exact duplicate. While the pass stores, another thread writes a
// setting every 20 ms, as a request would, and the longest wait for the store is reported. Last, how long
// the earlier form of the check took per record: its query was planned on the unique index. With `keyed`,
// every record is a Claude Code response with a key of its own, stored before keys were kept: the re-read
// runs twice, the first giving each stored row its key, the second finding the keys. Run a Release build:
//   build/release/bench/rescan_bench [record count] [keyed]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ingest/response_keys.hpp"
#include "state/ingest_pass.hpp"
#include "model/temp_dir.hpp"
#include "model/time_format.hpp"
#include "state/rescan.hpp"
#include "state/store.hpp"
#include "synthetic_records.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace state = veloxa::state;
namespace model = veloxa::model;

constexpr std::size_t default_record_count = 1'000'000;
constexpr std::size_t records_per_transaction = 100'000;
constexpr auto setting_interval = std::chrono::milliseconds(20);
constexpr std::size_t earlier_check_sample = 200;
constexpr const char* earlier_check_sql =
    "SELECT 1 FROM records WHERE t=?1 AND a=?2 AND s=?3 AND i=?4 AND o=?5 AND c=?6 LIMIT 1";

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Writes `records` to the store in a shuffled order, in large transactions. The page cache is widened for
// the writing only (it makes the set-up minutes shorter) and put back to SQLite's default for the timing.
bool write_store(state::Store& store, std::vector<model::UsageRecord> records)
{
    std::shuffle(records.begin(), records.end(), std::mt19937_64(7));
    auto cache_size = [&store](const char* pragma) {
        state::StoreSession session = store.session();
        return sqlite3_exec(session.connection(), pragma, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    if (!cache_size("PRAGMA cache_size=-262144"))
        return false;
    for (std::size_t begin = 0; begin < records.size(); begin += records_per_transaction) {
        state::StoreSession session = store.session();
        if (!state::begin_immediate(session).has_value())
            return false;
        const std::size_t end = std::min(records.size(), begin + records_per_transaction);
        for (std::size_t k = begin; k < end; ++k) {
            if (state::insert_record(session, records[k]) == state::InsertResult::failed)
                return false;
        }
        if (!state::commit(session).has_value())
            return false;
    }
    return cache_size("PRAGMA cache_size=-2000");
}

// Milliseconds per record of the earlier check, over a sample of `records`.
double earlier_check_ms(state::Store& store, const std::vector<model::UsageRecord>& records)
{
    state::StoreSession session = store.session();
    sqlite3_stmt* statement = session.prepared(earlier_check_sql);
    if (statement == nullptr || records.empty())
        return 0;
    const std::size_t step = std::max<std::size_t>(1, records.size() / earlier_check_sample);
    std::size_t checked = 0;
    const auto start = Clock::now();
    for (std::size_t k = 0; k < records.size(); k += step, ++checked) {
        state::StatementUse use(statement);
        const model::UsageRecord& record = records[k];
        sqlite3_bind_int64(statement, 1, record.t);
        sqlite3_bind_int(statement, 2, veloxa::model::agent_number(record.agent));
        state::bind_text(statement, 3, record.session);
        sqlite3_bind_int64(statement, 4, record.input);
        sqlite3_bind_int64(statement, 5, record.output);
        sqlite3_bind_int64(statement, 6, record.cached);
        sqlite3_step(statement);
    }
    return ms_since(start) / static_cast<double>(checked);
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : default_record_count;
    const bool keyed = argc > 2 && std::string_view(argv[2]) == "keyed";
    auto folder = model::PrivateTempDir::create(model::user_temp_dir(), "veloxa-rescan-bench-");
    if (!folder) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string store_path = (folder->path() / "veloxa.db").string();
    state::OpenedStore opened = state::open_store(store_path);
    if (!opened.store) {
        std::fprintf(stderr, "cannot open the store: %s\n", opened.error.c_str());
        return 1;
    }
    state::run_migrations(*opened.store);
    const auto records = veloxa::bench::synthetic_records(count, model::now_ms());
    auto start = Clock::now();
    if (!write_store(*opened.store, records)) {
        std::fprintf(stderr, "cannot write the store\n");
        return 1;
    }
    std::printf("stored %zu records out of time order in %.0f ms\n", records.size(), ms_since(start));

    // The re-read gives every record back with the project it would get now.
    std::vector<model::UsageRecord> reread = records;
    for (model::UsageRecord& record : reread)
        record.project = "~/learned/root";

    auto app = std::make_shared<state::AppState>();
    app->store = opened.store;
    app->records.edit() = state::load_records(*opened.store);
    app->offsets["transcript"] = {static_cast<std::int64_t>(count) * 2048, veloxa::model::AgentId::claude_code};
    veloxa::state::PassReaders readers;
    readers.transcripts = [&](const model::OffsetMap&, std::uint64_t, model::CodexMetaMap&, model::SeenIds&,
                              std::atomic<std::uint64_t>&, model::ProjectRoots&) {
        veloxa::ingest::ScanOutput out;
        out.records = reread;
        if (keyed) {
            std::string packed;
            for (std::size_t k = 0; k < reread.size(); ++k) {
                packed.clear();
                veloxa::ingest::append_packed_key(packed, "msg_" + std::to_string(k));
                out.responses.add(k, packed);
            }
        }
        out.offsets.push_back({"transcript", veloxa::model::AgentId::claude_code,
            static_cast<std::int64_t>(count) * 2048});
        return out;
    };
    readers.opencode = [](model::OpenCodeState&, veloxa::ingest::OpenCodeMode, veloxa::ingest::OpenCodeWatch&) {
        return veloxa::ingest::OpenCodeScan{};
    };

    for (int round = 0; round < (keyed ? 2 : 1); ++round) {
        state::reset_offsets_for_reread(*app);
        std::atomic<bool> done{false};
        double longest_wait_ms = 0;
        std::size_t settings_written = 0;
        std::thread requests([&] {
            while (!done) {
                const auto asked = Clock::now();
                state::kv_set(*opened.store, "prefs", R"({"lang":"en","theme":"auto"})");
                longest_wait_ms = std::max(longest_wait_ms, ms_since(asked));
                ++settings_written;
                std::this_thread::sleep_for(setting_interval);
            }
        });
        start = Clock::now();
        const auto result = veloxa::state::run_ingest_pass(*app, readers, veloxa::state::PassKind::loop,
                                                          veloxa::ingest::OpenCodeMode::Records, app->write_ago);
        const double pass_ms = ms_since(start);
        done = true;
        requests.join();
        std::printf("re-read of %zu stored records%s: %.0f ms (%.2f us a record), %zu added, stored %s\n",
                    reread.size(), keyed ? (round == 0 ? ", keys given" : ", keys found") : "", pass_ms,
                    pass_ms * 1000 / static_cast<double>(std::max<std::size_t>(1, reread.size())),
                    result.added.size(), result.stored ? "yes" : "no");
        std::printf("settings written meanwhile: %zu, longest wait for the store %.0f ms\n", settings_written,
                    longest_wait_ms);
    }

    const double earlier_ms = earlier_check_ms(*opened.store, reread);
    std::printf("earlier check (planned on the unique index): %.2f ms a record, %.0f s for all %zu\n", earlier_ms,
                earlier_ms * static_cast<double>(reread.size()) / 1000, reread.size());
    return 0;
}
