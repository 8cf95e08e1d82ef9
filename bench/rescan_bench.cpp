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
#include "state/pass/ingest_pass.hpp"
#include "model/temp_dir.hpp"
#include "model/time_format.hpp"
#include "state/pass/rescan.hpp"
#include "state/store/store.hpp"
#include "state/store/stored_values.hpp"
#include "synthetic_records.hpp"

#include <sqlite3.h>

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

// A connection of the benchmark's own to the store's file, for what the store does not do: writing the
// set-up with a wide page cache, and the earlier form of the check.
class FileConnection {
public:
    explicit FileConnection(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &connection_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            sqlite3_busy_timeout(connection_, state::store_busy_timeout_ms);
    }
    ~FileConnection() { sqlite3_close(connection_); }
    FileConnection(const FileConnection&) = delete;
    FileConnection& operator=(const FileConnection&) = delete;

    sqlite3* get() const { return connection_; }
    bool run(const char* sql) { return sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* connection_ = nullptr;
};

// Writes `records`, in the store's form, to the store file at `path` in a shuffled order, in large
// transactions. The page cache is widened for the writing only (it makes the set-up minutes shorter): the
// earlier check is timed over a connection of its own, with SQLite's default.
bool write_store(const std::string& path, std::vector<model::UsageRecord> records)
{
    std::shuffle(records.begin(), records.end(), std::mt19937_64(7));
    FileConnection file(path);
    if (!file.run("PRAGMA cache_size=-262144; PRAGMA synchronous=NORMAL"))
        return false;
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(file.get(), "INSERT OR IGNORE INTO records(a,m,t,i,o,c,s,p) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                           -1, &insert, nullptr) != SQLITE_OK)
        return false;
    bool written = true;
    auto bind_text = [insert](int index, std::string_view text) {
        sqlite3_bind_text64(insert, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    };
    for (std::size_t begin = 0; written && begin < records.size(); begin += records_per_transaction) {
        written = file.run("BEGIN IMMEDIATE");
        const std::size_t end = std::min(records.size(), begin + records_per_transaction);
        for (std::size_t k = begin; written && k < end; ++k) {
            const model::UsageRecord record = state::stored_form(records[k]);
            sqlite3_bind_int64(insert, 1, model::agent_number(record.agent));
            bind_text(2, record.model.view());
            sqlite3_bind_int64(insert, 3, record.t);
            sqlite3_bind_int64(insert, 4, record.input);
            sqlite3_bind_int64(insert, 5, record.output);
            sqlite3_bind_int64(insert, 6, record.cached);
            bind_text(7, record.session.view());
            bind_text(8, record.project.view());
            written = sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
        }
        written = written && file.run("COMMIT");
    }
    sqlite3_finalize(insert);
    return written;
}

// Milliseconds per record of the earlier check, over a sample of `records`.
double earlier_check_ms(const std::string& path, const std::vector<model::UsageRecord>& records)
{
    FileConnection file(path);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(file.get(), earlier_check_sql, -1, &statement, nullptr) != SQLITE_OK || records.empty()) {
        sqlite3_finalize(statement);
        return 0;
    }
    const std::size_t step = std::max<std::size_t>(1, records.size() / earlier_check_sample);
    std::size_t checked = 0;
    const auto start = Clock::now();
    for (std::size_t k = 0; k < records.size(); k += step, ++checked) {
        const model::UsageRecord& record = records[k];
        sqlite3_bind_int64(statement, 1, record.t);
        sqlite3_bind_int(statement, 2, veloxa::model::agent_number(record.agent));
        sqlite3_bind_text64(statement, 3, record.session.view().data(), record.session.view().size(), SQLITE_STATIC,
                            SQLITE_UTF8);
        sqlite3_bind_int64(statement, 4, record.input);
        sqlite3_bind_int64(statement, 5, record.output);
        sqlite3_bind_int64(statement, 6, record.cached);
        sqlite3_step(statement);
        sqlite3_reset(statement);
    }
    const double per_record_ms = ms_since(start) / static_cast<double>(checked);
    sqlite3_finalize(statement);
    return per_record_ms;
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
    model::Result<std::shared_ptr<state::Store>> opened = state::open_store(store_path);
    if (!opened) {
        std::fprintf(stderr, "cannot open the store: %s\n", opened.error().message.c_str());
        return 1;
    }
    const auto records = veloxa::bench::synthetic_records(count, model::now_ms());
    auto start = Clock::now();
    if (!write_store(store_path, records)) {
        std::fprintf(stderr, "cannot write the store\n");
        return 1;
    }
    std::printf("stored %zu records out of time order in %.0f ms\n", records.size(), ms_since(start));

    // The re-read gives every record back with the project it would get now.
    std::vector<model::UsageRecord> reread = records;
    for (model::UsageRecord& record : reread)
        record.project = "~/learned/root";

    auto app = std::make_shared<state::AppState>();
    app->store = *opened;
    app->records.edit() = state::load_records(**opened);
    app->offsets.insert_or_assign("transcript", {static_cast<std::int64_t>(count) * 2048, veloxa::model::AgentId::claude_code});
    veloxa::state::PassReaders readers;
    readers.transcripts = [&](const model::TranscriptMaps&, std::uint64_t, std::atomic<std::uint64_t>&) {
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
        const nlohmann::json setting = {{"lang", "en"}, {"theme", "auto"}};
        std::thread requests([&] {
            while (!done) {
                const auto asked = Clock::now();
                state::write_value(**opened, state::stored::settings, setting);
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

    const double earlier_ms = earlier_check_ms(store_path, reread);
    std::printf("earlier check (planned on the unique index): %.2f ms a record, %.0f s for all %zu\n", earlier_ms,
                earlier_ms * static_cast<double>(reread.size()) / 1000, reread.size());
    return 0;
}
