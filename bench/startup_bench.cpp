// Times the server's start-up over a large store: a store of a synthetic year (one million records unless
// told otherwise) is written through the store's own calls, the way ingest passes write it (open, repairs,
// then records and read positions in large transactions), closed, and opened afresh for each timed round,
// which runs the server's own start-up steps up to listening (load, first pass, pages, settings) over an
// empty home and prints the time of each phase. The records go in in random time order, as a first pass
// over many transcripts stores them (each file's records in turn, the files' times interleaved), so the
// rows' order in the table says nothing about their times; one record in ten shares its time with the one
// before it, and the loaded list must hold those in insertion order. Last, how much of the load SQLite
// takes. `--home` times the same rounds over a home that a server has stored already (its store and its
// transcripts, unchanged since), as a restart meets it. `--first` times a user's first start over a folder of
// transcripts: each round stores the whole first pass into a new, empty store, and SQLite alone then copies
// what it stored into another one, its own share of that storing. Run a Release build:
//   build/release/bench/startup_bench [record count]            temporary store, timed, then removed
//   build/release/bench/startup_bench --make DIR [record count] only writes the store the server opens
//                                                               when HOME=DIR (DIR/.veloxa/veloxa.db)
//   build/release/bench/startup_bench --home DIR                rounds over DIR's store and transcripts
//   build/release/bench/startup_bench --first CORPUS            first starts over CORPUS's .claude and
//                                                               .codex folders (never written to)
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/transcript_reader.hpp"
#include "main/command_line.hpp"
#include "main/server_startup.hpp"
#include "model/temp_dir.hpp"
#include "model/time_format.hpp"
#include "state/store/log_buffer.hpp"
#include "state/record_list.hpp"
#include "state/store/store.hpp"
#include "synthetic_records.hpp"

#include <sqlite3.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace state = veloxa::state;

constexpr std::size_t default_record_count = 1'000'000;
// A multiple of the session length, so every session's read position is written with its last record.
constexpr std::size_t records_per_transaction = 100'000;
constexpr std::int64_t synthetic_transcript_bytes = 2'048 * static_cast<std::int64_t>(veloxa::bench::records_per_session);
constexpr int timed_rounds = 3;
// Every this many records, one shares its time with the record before it.
constexpr std::size_t records_per_shared_time = 10;

static_assert(records_per_transaction % veloxa::bench::records_per_session == 0);

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this process, all its threads, user and system.
double cpu_ms()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Resident memory of this process in bytes (0 when it cannot be read).
std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t total_pages = 0;
    std::size_t resident_pages = 0;
    if (!(statm >> total_pages >> resident_pages))
        return 0;
    return resident_pages * 4096;
}

std::optional<std::size_t> read_count(const char* text)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0')
        return std::nullopt;
    return static_cast<std::size_t>(value);
}

// 0 .. count-1 in a shuffled order, the same on every run.
std::vector<std::size_t> shuffled_order(std::size_t count)
{
    std::vector<std::size_t> order(count);
    for (std::size_t k = 0; k < count; ++k)
        order[k] = k;
    std::uint64_t seed = 2026;
    for (std::size_t k = count; k > 1; --k) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::swap(order[k - 1], order[(seed >> 33) % k]);
    }
    return order;
}

std::string connection_error(state::StoreSession& session, std::string_view what)
{
    return state::session_failure(session, std::string(what)).message;
}

// A connection of the benchmark's own to a store's file, for what only SQLite does: reading the rows
// without the store, copying them. Opened through the store's buffered log, as the store opens its own, in
// write-ahead mode with synchronous NORMAL and temporary storage in memory; its commits never copy the log.
class FileConnection {
public:
    explicit FileConnection(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &connection_, SQLITE_OPEN_READWRITE, state::buffered_log_file_system()) !=
            SQLITE_OK)
            return;
        sqlite3_rollback_hook(
            connection_, [](void* connection) { state::drop_unwritten_log(static_cast<sqlite3*>(connection)); },
            connection_);
        sqlite3_busy_timeout(connection_, state::store_busy_timeout_ms);
        run("PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA wal_autocheckpoint=0");
    }
    ~FileConnection() { sqlite3_close(connection_); }
    FileConnection(const FileConnection&) = delete;
    FileConnection& operator=(const FileConnection&) = delete;

    sqlite3* get() const { return connection_; }
    bool run(const std::string& sql)
    {
        return sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    std::string error() const { return sqlite3_errmsg(connection_); }

private:
    sqlite3* connection_ = nullptr;
};

// Writes `count` synthetic records to a new store at `store_path`, plus one read position per session
// (a transcript below `home` that need not exist). Returns the error text on failure.
std::optional<std::string> write_store(const std::string& store_path, std::size_t count, const std::string& home)
{
    veloxa::model::Result<std::shared_ptr<state::Store>> opened = state::open_store(store_path);
    if (!opened)
        return opened.error().message;
    state::Store& store = **opened;
    // Opening took the store's steps, as at every start-up, so no repair ever removes the records written below.

    auto records = veloxa::bench::synthetic_records(count, veloxa::model::now_ms());
    for (std::size_t k = records_per_shared_time - 1; k < records.size(); k += records_per_shared_time)
        records[k].t = records[k - 1].t;
    const std::vector<std::size_t> order = shuffled_order(records.size());
    const auto start = Clock::now();
    std::size_t added = 0;
    for (std::size_t begin = 0; begin < records.size(); begin += records_per_transaction) {
        const std::size_t end = std::min(records.size(), begin + records_per_transaction);
        state::StoreSession session = store.session();
        if (!state::begin_immediate(session).has_value())
            return connection_error(session, "begin");
        std::vector<veloxa::model::FileOffsetUpdate> offsets;
        for (std::size_t position = begin; position < end; ++position) {
            const std::size_t k = order[position];
            const veloxa::model::Result<state::Insertion> insertion = state::insert_record(session, records[k]);
            if (!insertion) {
                std::string error = connection_error(session, "storing records");
                state::rollback(session);
                return error;
            }
            if (*insertion == state::Insertion::added)
                ++added;
            if (k % veloxa::bench::records_per_session == 0)
                offsets.push_back({home + "/.claude/projects/-bench/" + veloxa::bench::synthetic_session(k) + ".jsonl",
                                   records[k].agent, synthetic_transcript_bytes});
        }
        if (!state::save_file_offsets(session, offsets).has_value() || !state::commit(session).has_value()) {
            std::string error = connection_error(session, "saving read positions");
            state::rollback(session);
            return error;
        }
    }
    // The write-ahead journal may still hold the newest pages.
    std::uintmax_t file_bytes = 0;
    for (const std::string& file : {store_path, store_path + "-wal"}) {
        std::error_code missing;
        const std::uintmax_t size = std::filesystem::file_size(file, missing);
        file_bytes += missing ? 0 : size;
    }
    std::printf("stored %zu of %zu records in random time order in %.0f ms (transactions of %zu); store files "
                "%.1f MB\n",
                added,
                records.size(), ms_since(start), records_per_transaction, static_cast<double>(file_bytes) / 1e6);
    return std::nullopt;
}

// One timed start-up over the closed store: open and repair, then the server's own steps up to listening.
struct RoundFigures {
    double open_ms = 0;
    std::vector<veloxa::model::PhaseTimes::Phase> phases;
    std::vector<veloxa::model::PhaseTimes::Phase> first_pass_steps;
    std::size_t records = 0;
    std::size_t offsets = 0;
    std::size_t resident_growth = 0;
    double cpu_ms = 0; // of the start-up steps, on every thread
    // The loaded list, kept from the round for the order check.
    veloxa::state::RecordSnapshot list;

    double total_ms() const
    {
        double total = open_ms;
        for (const auto& phase : phases)
            total += std::chrono::duration<double, std::milli>(phase.elapsed).count();
        return total;
    }
};

std::optional<RoundFigures> timed_start(const std::string& store_path, boost::asio::thread_pool& blocking)
{
    RoundFigures figures;
    auto start = Clock::now();
    veloxa::model::Result<std::shared_ptr<state::Store>> opened = state::open_store(store_path);
    if (!opened) {
        std::fprintf(stderr, "cannot open the store again: %s\n", opened.error().message.c_str());
        return std::nullopt;
    }
    figures.open_ms = ms_since(start);

    const std::size_t resident_before = resident_bytes();
    const double cpu_before = cpu_ms();
    veloxa::main::PreparedServer server =
        veloxa::main::prepare_server({store_path, 0, std::move(*opened), blocking.get_executor(), nullptr});
    figures.cpu_ms = cpu_ms() - cpu_before;
    const std::size_t resident_after = resident_bytes();
    figures.resident_growth = resident_after > resident_before ? resident_after - resident_before : 0;
    figures.phases = server.times.phases();
    figures.first_pass_steps = server.first_pass_steps.phases();
    figures.records = server.state->records.size();
    figures.offsets = server.state->offsets.size();
    figures.list = server.state->records.snapshot();
    return figures;
}

// The first pass's steps, as "first pass's steps: take the maps 0.1 ms, read the transcripts 512.0 ms, …".
void print_first_pass_steps(const RoundFigures& figures)
{
    std::printf("first pass's steps:");
    const char* separator = " ";
    for (const auto& step : figures.first_pass_steps) {
        std::printf("%s%.*s %.1f ms", separator, static_cast<int>(step.name.size()), step.name.data(),
                    std::chrono::duration<double, std::milli>(step.elapsed).count());
        separator = ", ";
    }
    std::printf("\n");
}

// Whether `list` holds the stored records in time order, records of one time in insertion order, each in
// the store's form.
bool in_time_then_insertion_order(const std::string& store_path, std::span<const veloxa::model::UsageRecord> list)
{
    FileConnection file(store_path);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(file.get(), "SELECT a,m,t,i,o,c,s,p FROM records ORDER BY t, id", -1, &statement,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    auto text = [&](int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    };
    std::size_t k = 0;
    bool same = true;
    while (same && sqlite3_step(statement) == SQLITE_ROW) {
        const veloxa::model::UsageRecord row{
            veloxa::model::AgentId{static_cast<std::uint8_t>(sqlite3_column_int64(statement, 0))}, text(1),
            sqlite3_column_int64(statement, 2), sqlite3_column_int64(statement, 3), sqlite3_column_int64(statement, 4),
            sqlite3_column_int64(statement, 5), text(6), text(7)};
        same = k < list.size() && state::stored_form(row) == list[k];
        ++k;
    }
    sqlite3_finalize(statement);
    return same && k == list.size();
}

// How much of load_records' time SQLite takes: the rows stepped alone in the table's order, as the load
// reads them, their columns read but no records built; and, for comparison, in time order through the
// time index.
double sqlite_stepping_ms(const std::string& store_path, const char* order)
{
    FileConnection file(store_path);
    const auto start = Clock::now();
    std::size_t text_bytes = 0;
    const std::string query = std::string("SELECT a,m,t,i,o,c,s,p FROM records ORDER BY ") + order;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(file.get(), query.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            for (int column = 0; column < 8; ++column)
                if (sqlite3_column_type(statement, column) == SQLITE_TEXT && sqlite3_column_text(statement, column))
                    text_bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    }
    sqlite3_finalize(statement);
    const double elapsed_ms = ms_since(start);
    std::printf("SQLite stepping \"%s\" alone: %.1f ms (%zu bytes of text)\n", query.c_str(), elapsed_ms, text_bytes);
    return elapsed_ms;
}

int make_store(const std::string& home, std::size_t count)
{
    const std::string store_path = veloxa::main::default_store_path(home);
    std::error_code error;
    if (std::filesystem::exists(store_path, error)) {
        std::fprintf(stderr, "refusing to write into an existing store: %s\n", store_path.c_str());
        return 1;
    }
    std::filesystem::create_directories(std::filesystem::path(store_path).parent_path(), error);
    if (error) {
        std::fprintf(stderr, "cannot create the folder of %s: %s\n", store_path.c_str(), error.message().c_str());
        return 1;
    }
    if (auto failure = write_store(store_path, count, home)) {
        std::fprintf(stderr, "cannot write the store %s: %s\n", store_path.c_str(), failure->c_str());
        return 1;
    }
    std::printf("store ready: %s\n", store_path.c_str());
    return 0;
}

// Three start-ups over the closed store at `store_path` with HOME=`home`, each timed by phase; then whether
// the list was in order and how much of the load SQLite takes.
int time_rounds(const std::string& store_path, const std::string& home)
{
    ::setenv("HOME", home.c_str(), 1);
    boost::asio::thread_pool blocking(1);
    // Every round opens the file afresh (the page cache stays warm).
    std::optional<RoundFigures> best;
    veloxa::state::RecordSnapshot first_list;
    for (int round = 1; round <= timed_rounds; ++round) {
        auto figures = timed_start(store_path, blocking);
        if (!figures)
            return 1;
        std::printf("round %d: open + repair %.1f ms", round, figures->open_ms);
        for (const auto& phase : figures->phases)
            std::printf(", %.*s %.1f ms", static_cast<int>(phase.name.size()), phase.name.data(),
                        std::chrono::duration<double, std::milli>(phase.elapsed).count());
        std::printf(" (%zu records, %zu read positions); whole %.1f ms, start-up steps' CPU %.0f ms\n",
                    figures->records, figures->offsets, figures->total_ms(), figures->cpu_ms);
        print_first_pass_steps(*figures);
        // Later rounds reuse the memory the previous list gave back, so only the first growth means much.
        if (round == 1) {
            const double records = static_cast<double>(std::max<std::size_t>(figures->records, 1));
            std::printf("resident memory grew by %.1f MB during start-up (%.0f bytes per record)\n",
                        static_cast<double>(figures->resident_growth) / 1e6,
                        static_cast<double>(figures->resident_growth) / records);
            first_list = figures->list;
        } else if (figures->records != first_list.size()) {
            std::fprintf(stderr, "round %d loaded %zu records, round 1 %zu\n", round, figures->records,
                         first_list.size());
            return 1;
        }
        figures->list.reset();
        if (!best || figures->total_ms() < best->total_ms())
            best = std::move(figures);
    }
    const bool ordered = in_time_then_insertion_order(store_path, first_list.records());
    std::printf("loaded list in time order, records of one time in insertion order: %s\n", ordered ? "yes" : "NO");
    const double sqlite_ms = sqlite_stepping_ms(store_path, "id");
    sqlite_stepping_ms(store_path, "t");
    const double load_ms = std::chrono::duration<double, std::milli>(best->phases.front().elapsed).count();
    std::printf("best of %d: loading the store %.1f ms (%.1f ms beyond SQLite's stepping); open + repair + start-up "
                "steps %.1f ms for %zu records\n",
                timed_rounds, load_ms, load_ms - sqlite_ms, best->total_ms(), best->records);
    return ordered ? 0 : 1;
}

int time_start_up(std::size_t count)
{
    auto folder = veloxa::model::PrivateTempDir::create(veloxa::model::user_temp_dir(), "veloxa-startup-bench-");
    if (!folder) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string store_path = (folder->path() / "veloxa.db").string();
    if (auto failure = write_store(store_path, count, folder->path().string())) {
        std::fprintf(stderr, "cannot write the store: %s\n", failure->c_str());
        return 1;
    }
    // The first pass of each round reads an empty home, beside the read positions' transcripts that are not
    // there.
    return time_rounds(store_path, folder->path().string());
}

// Start-ups of a home that a server has already stored (its store and its transcripts), as a restart
// meets them.
int time_start_up_of(const std::string& home)
{
    const std::string store_path = veloxa::main::default_store_path(home);
    std::error_code error;
    if (!std::filesystem::is_regular_file(store_path, error)) {
        std::fprintf(stderr, "no store at %s: run the server there once first\n", store_path.c_str());
        return 1;
    }
    return time_rounds(store_path, home);
}

// A home of our own in `folder` that sees the corpus's transcripts through links, so that nothing is written
// into the corpus (the first pass only reads there; the store lives beside the home).
std::optional<std::string> link_corpus_home(const std::filesystem::path& folder, const std::filesystem::path& corpus)
{
    const std::filesystem::path home = folder / "home";
    std::error_code error;
    std::filesystem::create_directories(home / ".claude" / "projects", error);
    if (std::filesystem::is_directory(corpus / ".codex", error))
        std::filesystem::create_directory_symlink(corpus / ".codex", home / ".codex", error);
    for (const auto& project : std::filesystem::directory_iterator(corpus / ".claude" / "projects", error))
        std::filesystem::create_directory_symlink(project.path(), home / ".claude" / "projects" / project.path().filename(),
                                                  error);
    if (error)
        return std::nullopt;
    return home.string();
}

// SQLite's own share of storing a first pass: the rows and response keys that a round stored, copied by
// SQLite alone (one statement each, in the order they were stored) into another new store, which the store's
// own open and repairs made, and committed as a first start commits. No binding and none of our work: only
// SQLite's inserts into the table, its two indexes and the key table, and its reading of the round's store.
// Prints the time of each step, or why the copy failed.
void time_sqlite_copy(int round, const std::string& from, const std::string& to)
{
    veloxa::model::Result<std::shared_ptr<state::Store>> opened = state::open_store(to);
    if (!opened) {
        std::fprintf(stderr, "cannot open %s: %s\n", to.c_str(), opened.error().message.c_str());
        return;
    }
    opened->reset();
    FileConnection file(to);
    sqlite3* connection = file.get();
    auto run = [&file](const std::string& sql) {
        if (file.run(sql))
            return true;
        std::fprintf(stderr, "copying the stored rows: %s\n", file.error().c_str());
        return false;
    };
    sqlite3_stmt* attach = nullptr;
    sqlite3_prepare_v2(connection, "ATTACH DATABASE ?1 AS stored", -1, &attach, nullptr);
    sqlite3_bind_text(attach, 1, from.c_str(), -1, SQLITE_TRANSIENT);
    const bool attached = sqlite3_step(attach) == SQLITE_DONE;
    sqlite3_finalize(attach);
    if (!attached) {
        std::fprintf(stderr, "cannot attach %s: %s\n", from.c_str(), sqlite3_errmsg(connection));
        return;
    }
    if (!run("BEGIN IMMEDIATE"))
        return;
    const auto start = Clock::now();
    if (!run("INSERT INTO main.records SELECT * FROM stored.records ORDER BY id"))
        return;
    const double rows_ms = ms_since(start);
    if (!run("INSERT INTO main.response_keys SELECT * FROM stored.response_keys ORDER BY k"))
        return;
    const double keys_ms = ms_since(start) - rows_ms;
    // The log is left for the ingest loop to copy, as after a first start.
    if (!run("COMMIT"))
        return;
    const double all_ms = ms_since(start);
    std::printf("round %d: SQLite alone, copying those rows and keys into another new store: %.0f ms (rows %.0f ms, "
                "keys %.0f ms, commit %.0f ms)\n",
                round, all_ms, rows_ms, keys_ms, all_ms - rows_ms - keys_ms);
}

// First starts over a corpus: every round opens a new, empty store and runs the server's start-up steps,
// whose first pass stores everything the corpus holds. The same pass's reading is timed alone first, so the
// rest of the first pass is what storing it costs.
int time_first_starts(const std::filesystem::path& corpus)
{
    auto folder = veloxa::model::PrivateTempDir::create(veloxa::model::user_temp_dir(), "veloxa-first-start-bench-");
    if (!folder) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    auto home = link_corpus_home(folder->path(), corpus);
    if (!home) {
        std::fprintf(stderr, "cannot link the corpus %s into a home\n", corpus.c_str());
        return 1;
    }
    ::setenv("HOME", home->c_str(), 1);
    boost::asio::thread_pool blocking(1);
    for (int round = 1; round <= timed_rounds; ++round) {
        double reading_ms = 0;
        {
            veloxa::model::OffsetMap offsets;
            veloxa::model::CarriedMetaMap meta;
            veloxa::model::SeenIds seen;
            veloxa::model::ProjectRoots roots;
            std::atomic<std::uint64_t> write_age{0};
            const auto start = Clock::now();
            veloxa::ingest::ScanOutput scan =
                veloxa::ingest::scan_jsonl_sources({offsets, meta, seen, roots}, write_age);
            reading_ms = ms_since(start);
        }
        const std::string store_path = (folder->path() / ("round-" + std::to_string(round) + ".db")).string();
        auto figures = timed_start(store_path, blocking);
        if (!figures)
            return 1;
        double first_pass_ms = 0;
        std::printf("round %d: open + repair %.1f ms", round, figures->open_ms);
        for (const auto& phase : figures->phases) {
            const double phase_ms = std::chrono::duration<double, std::milli>(phase.elapsed).count();
            if (phase.name == "first pass")
                first_pass_ms = phase_ms;
            std::printf(", %.*s %.1f ms", static_cast<int>(phase.name.size()), phase.name.data(), phase_ms);
        }
        std::printf(" (%zu records); the pass's reading alone %.1f ms, so storing about %.0f ms\n", figures->records,
                    reading_ms, first_pass_ms - reading_ms);
        print_first_pass_steps(*figures);
        figures->list.reset();
        const std::string copy_path = store_path + ".copy";
        time_sqlite_copy(round, store_path, copy_path);
        for (const std::string& path : {store_path, copy_path})
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(path + suffix);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    constexpr const char* usage =
        "usage: startup_bench [record count] | --make DIR [record count] | --home DIR | --first CORPUS\n";
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--home" && !args[1].empty())
        return time_start_up_of(std::string(args[1]));
    if (args.size() == 2 && args[0] == "--first" && !args[1].empty())
        return time_first_starts(std::filesystem::path(args[1]));
    std::optional<std::string> make_home;
    if (!args.empty() && args.front() == "--make") {
        if (args.size() < 2 || args[1].empty()) {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
        make_home = std::string(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    std::size_t count = default_record_count;
    if (!args.empty()) {
        auto parsed = read_count(argv[argc - 1]);
        if (args.size() > 1 || !parsed) {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
        count = *parsed;
    }
    return make_home ? make_store(*make_home, count) : time_start_up(count);
}
