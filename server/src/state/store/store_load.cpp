// Loading every stored record at start-up. A large table is read in ranges of ids at once, each over a
// read-only connection of its own while the store's write lock keeps one state of the table; each range's
// rows are sorted by time and the ranges merged into one list in time order, on as many threads. A row
// whose columns have the wrong types or whose text is not valid UTF-8 is skipped; counts are clamped.
#include "state/store/store.hpp"

#include "model/huge_pages.hpp"
#include "model/parallel.hpp"
#include "state/store/store_sqlite.hpp"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <thread>

namespace veloxa::state {

using model::UsageRecord;
using store_detail::connection_of;
using store_detail::integer_column;
using store_detail::prepared;
using store_detail::stop_with_store;
using store_detail::StatementUse;
using store_detail::raw_text_column;

namespace {

// A range of ids in the table's own order (the order of insertion): asking SQLite for time order walks the
// time index and reads the table's pages in random order, several times slower once a store's rows arrived
// out of time order. The rows are sorted in memory instead.
constexpr std::string_view select_records_sql =
    "SELECT a,m,t,i,o,c,s,p FROM records WHERE id BETWEEN ?1 AND ?2 ORDER BY id";
// Each part alone, so that SQLite counts through its smallest index and finds the ends by the primary key.
constexpr std::string_view stored_rows_sql = "SELECT (SELECT count(*) FROM records), (SELECT min(id) FROM records), "
                                             "(SELECT max(id) FROM records)";

std::optional<model::SharedText> known_text(model::RecentTexts& texts, std::string_view text)
{
    if (const model::SharedText* known = texts.find(text))
        return *known;
    return std::nullopt;
}

std::optional<model::SharedText> known_text(model::TextCache& texts, std::string_view text)
{
    return texts.find(text);
}

// A record's text column; texts met in earlier rows come from `texts` without being checked again.
template <typename Texts>
std::optional<model::SharedText> shared_text_column(sqlite3_stmt* row, int column, Texts& texts)
{
    auto text = raw_text_column(row, column);
    if (!text)
        return std::nullopt;
    if (auto known = known_text(texts, *text))
        return known;
    if (!model::is_valid_utf8(*text))
        return std::nullopt;
    return texts.add(*text);
}

template <typename Texts>
std::optional<UsageRecord> record_of_row(sqlite3_stmt* row, Texts& texts, ClampWarning& warning)
{
    auto agent = integer_column(row, 0);
    auto model_name = shared_text_column(row, 1, texts);
    auto t = integer_column(row, 2);
    auto input = integer_column(row, 3);
    auto output = integer_column(row, 4);
    auto cached = integer_column(row, 5);
    auto session = shared_text_column(row, 6, texts);
    auto project = shared_text_column(row, 7, texts);
    if (!agent || !model_name || !t || !input || !output || !cached || !session || !project)
        return std::nullopt;
    UsageRecord record{model::AgentId{static_cast<std::uint8_t>(*agent)}, std::move(*model_name), *t, *input, *output,
                       *cached, std::move(*session), std::move(*project)};
    clamp_token_counts(record, warning);
    return record;
}

} // namespace

std::optional<UsageRecord> store_detail::map_record_row(sqlite3_stmt* row, model::RecentTexts& recent,
                                                       ClampWarning& warning)
{
    return record_of_row(row, recent, warning);
}

namespace {

// The load reads the table in several ranges of ids at once, each over a connection of its own, when there
// are cores for them and each range holds at least this many rows; fewer rows are read sooner than another
// connection is opened.
constexpr std::size_t min_rows_per_load_piece = 50'000;
constexpr std::size_t max_load_pieces = 8;

// How many rows the table holds and the range of their ids (none when the table is empty or cannot be read).
struct StoredRows {
    std::size_t count = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> ids;
};

StoredRows stored_rows(StoreSession& session)
{
    StoredRows stored;
    sqlite3_stmt* statement = prepared(session, stored_rows_sql);
    if (!statement)
        return stored;
    StatementUse use(statement);
    if (const int code = sqlite3_step(statement); code != SQLITE_ROW) {
        session.store().note_failure(code);
        return stored;
    }
    stored.count = static_cast<std::size_t>(std::max<std::int64_t>(0, integer_column(statement, 0).value_or(0)));
    auto first = integer_column(statement, 1);
    auto last = integer_column(statement, 2);
    if (first && last && *first <= *last)
        stored.ids.emplace(*first, *last);
    return stored;
}

// The cores this process may run on.
std::size_t usable_cores()
{
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof(cores), &cores) == 0)
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
    return model::thread_count();
}

// A record's time and its position in its piece.
using TimeAndPosition = std::pair<std::int64_t, std::size_t>;

// One range of ids of the load: its records in id order, and once read their order in time.
struct LoadPiece {
    std::int64_t first_id = 0;
    std::int64_t last_id = 0;
    std::size_t expected_rows = 0;
    std::vector<UsageRecord> records;
    // Sorted: time order, records of one time in id order. Empty when the records are in time order already.
    std::vector<TimeAndPosition> by_time;
    bool complete = false; // every row was stepped; false when a step failed
    int failure = SQLITE_OK; // the failed step's code
};

// `stored`'s ids cut into `count` ranges of about equal width, in id order. One piece reads every id.
std::vector<LoadPiece> plan_pieces(const StoredRows& stored, std::size_t count)
{
    constexpr std::int64_t lowest_id = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest_id = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t width = stored.ids ? static_cast<std::uint64_t>(stored.ids->second) -
                                                 static_cast<std::uint64_t>(stored.ids->first)
                                           : 0;
    if (width < count)
        count = static_cast<std::size_t>(width) + 1;
    if (count <= 1) {
        std::vector<LoadPiece> whole(1);
        whole[0].first_id = lowest_id;
        whole[0].last_id = highest_id;
        whole[0].expected_rows = stored.count;
        return whole;
    }
    std::vector<LoadPiece> pieces(count);
    for (std::size_t k = 0; k < count; ++k) {
        // first + width * k / count, without overflowing
        const std::uint64_t offset = width / count * k + width % count * k / count;
        pieces[k].first_id = static_cast<std::int64_t>(static_cast<std::uint64_t>(stored.ids->first) + offset);
        if (k > 0)
            pieces[k - 1].last_id = pieces[k].first_id - 1;
    }
    pieces.back().last_id = stored.ids->second;
    // Deleted rows leave gaps in the ids: a piece holds at most as many rows as it has ids.
    for (LoadPiece& piece : pieces) {
        const auto ids = static_cast<std::uint64_t>(piece.last_id) - static_cast<std::uint64_t>(piece.first_id) + 1;
        piece.expected_rows = static_cast<std::size_t>(std::min<std::uint64_t>(ids, stored.count));
    }
    return pieces;
}

// Reads the rows of `piece`'s ids with `statement` (select_records_sql), each text checked and shared once
// per piece, then sorts their times when they are out of order. Sorting (time, position) pairs costs a
// fraction of sorting the records themselves; each record is then moved once, straight into the loaded list.
void read_piece(sqlite3_stmt* statement, LoadPiece& piece, ClampWarning& warning)
{
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, piece.first_id);
    sqlite3_bind_int64(statement, 2, piece.last_id);
    reserve_with_room(piece.records, piece.expected_rows);
    model::TextCache texts;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        if (auto record = record_of_row(statement, texts, warning))
            piece.records.push_back(std::move(*record));
    }
    piece.complete = code == SQLITE_DONE;
    piece.failure = piece.complete ? SQLITE_OK : code;

    auto by_time = [](const UsageRecord& a, const UsageRecord& b) { return a.t < b.t; };
    if (std::is_sorted(piece.records.begin(), piece.records.end(), by_time))
        return;
    std::vector<TimeAndPosition>& order = piece.by_time;
    order.resize(piece.records.size());
    model::advise_huge_pages(order.data(), order.size() * sizeof(TimeAndPosition));
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = {piece.records[k].t, k};
    std::sort(order.begin(), order.end());
}

struct ConnectionCloser {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// A read-only connection of a piece of the load to the store's file, with the load's statement; it stops
// with the store.
struct PieceReader {
    std::unique_ptr<sqlite3, ConnectionCloser> connection;
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement;
};

std::optional<PieceReader> open_piece_reader(Store& store, const char* file)
{
    sqlite3* connection = nullptr;
    const int code = sqlite3_open_v2(file, &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    PieceReader reader{std::unique_ptr<sqlite3, ConnectionCloser>(connection), nullptr};
    if (code != SQLITE_OK || sqlite3_busy_timeout(connection, store_busy_timeout_ms) != SQLITE_OK)
        return std::nullopt;
    stop_with_store(store, connection);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, select_records_sql.data(), static_cast<int>(select_records_sql.size()),
                           &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    reader.statement.reset(statement);
    return reader;
}

// Holds the store's write lock while the pieces are read over connections of their own: with every writer
// kept out, each of them reads the table as it is now, one state of it.
class WriteLockHeld {
public:
    explicit WriteLockHeld(StoreSession& session)
        : session_(session)
        , held_(sqlite3_get_autocommit(connection_of(session)) != 0 && begin_immediate(session).has_value())
    {
    }
    ~WriteLockHeld()
    {
        if (held_)
            rollback(session_);
    }
    WriteLockHeld(const WriteLockHeld&) = delete;
    WriteLockHeld& operator=(const WriteLockHeld&) = delete;

    explicit operator bool() const { return held_; }

private:
    StoreSession& session_;
    bool held_;
};

// A piece's records in time order: the k-th of them, its time and where it stands in the piece.
struct TimeOrder {
    LoadPiece* piece;

    std::size_t size() const { return piece->records.size(); }
    std::size_t position(std::size_t k) const { return piece->by_time.empty() ? k : piece->by_time[k].second; }
    std::int64_t time(std::size_t k) const
    {
        return piece->by_time.empty() ? piece->records[k].t : piece->by_time[k].first;
    }
    // How many of the records come before time `t`.
    std::size_t before(std::int64_t t) const
    {
        std::size_t low = 0;
        std::size_t high = size();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (time(middle) < t)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }
};

// Moves the records of each piece from its `begin` up to its `end` (positions in time order) into `out`, in
// time order. Of two records of one time the one of the earlier piece comes first: ids ascend from piece to
// piece.
void merge_runs(std::span<const TimeOrder> pieces, std::span<const std::size_t> begin, std::span<const std::size_t> end,
                UsageRecord* out)
{
    struct Head {
        TimeOrder order;
        std::size_t k;
        std::size_t end;
    };
    std::vector<Head> heads;
    for (std::size_t p = 0; p < pieces.size(); ++p)
        if (begin[p] < end[p])
            heads.push_back({pieces[p], begin[p], end[p]});
    while (!heads.empty()) {
        std::size_t next = 0;
        for (std::size_t h = 1; h < heads.size(); ++h)
            if (heads[h].order.time(heads[h].k) < heads[next].order.time(heads[next].k))
                next = h;
        Head& head = heads[next];
        *out++ = std::move(head.order.piece->records[head.order.position(head.k)]);
        if (++head.k == head.end)
            heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(next));
    }
}

// Times that cut the pieces' records into `parts` runs of about equal length, ascending.
std::vector<std::int64_t> cutting_times(std::span<const TimeOrder> pieces, std::size_t parts)
{
    std::vector<std::int64_t> samples;
    for (const TimeOrder& order : pieces)
        for (std::size_t j = 1; j < parts && order.size() > 0; ++j)
            samples.push_back(order.time(order.size() * j / parts));
    std::sort(samples.begin(), samples.end());
    std::vector<std::int64_t> cuts;
    for (std::size_t j = 1; j < parts && !samples.empty(); ++j)
        cuts.push_back(samples[samples.size() * j / parts]);
    return cuts;
}

// The pieces' records in one list in time order, merged on as many threads as there are pieces, each
// thread the records of one run of times. A step that failed ends the load with the rows read up to it, as
// a single reading in id order would.
std::vector<UsageRecord> merge_pieces(std::vector<LoadPiece>& pieces)
{
    auto failed = std::find_if(pieces.begin(), pieces.end(), [](const LoadPiece& piece) { return !piece.complete; });
    if (failed != pieces.end())
        pieces.erase(failed + 1, pieces.end());
    if (pieces.size() == 1 && pieces.front().by_time.empty())
        return std::move(pieces.front().records);

    std::vector<TimeOrder> orders;
    std::size_t total = 0;
    for (LoadPiece& piece : pieces) {
        orders.push_back({&piece});
        total += piece.records.size();
    }
    std::vector<UsageRecord> records;
    reserve_with_room(records, total);
    records.resize(total);

    // Run r holds the times from cuts[r - 1] (the first from the earliest) up to cuts[r] (the last to the end):
    // starts[r][p] is where it begins in piece p.
    const std::vector<std::int64_t> cuts = cutting_times(orders, pieces.size());
    std::vector<std::vector<std::size_t>> starts(cuts.size() + 2, std::vector<std::size_t>(orders.size(), 0));
    for (std::size_t p = 0; p < orders.size(); ++p) {
        for (std::size_t run = 1; run <= cuts.size(); ++run)
            starts[run][p] = orders[p].before(cuts[run - 1]);
        starts.back()[p] = orders[p].size();
    }
    auto merge_run = [&](std::size_t run) {
        const std::vector<std::size_t>& begin = starts[run];
        const std::size_t out = std::accumulate(begin.begin(), begin.end(), std::size_t{0});
        merge_runs(orders, begin, starts[run + 1], records.data() + out);
    };
    model::run_shares(static_cast<unsigned>(cuts.size() + 1), merge_run);
    return records;
}

// The load of `stored` in `pieces` ranges of ids at once: the session's connection reads the first, a
// connection and a thread of their own each of the others.
std::vector<UsageRecord> load_in_pieces(StoreSession& session, const StoredRows& stored, std::size_t pieces)
{
    sqlite3_stmt* statement = prepared(session, select_records_sql);
    if (!statement)
        return {};
    std::vector<LoadPiece> plan = plan_pieces(stored, pieces);
    std::optional<WriteLockHeld> write_lock;
    std::vector<PieceReader> readers;
    if (plan.size() > 1) {
        const char* file = sqlite3_db_filename(connection_of(session), "main");
        if (file && *file)
            write_lock.emplace(session);
        while (write_lock && *write_lock && readers.size() + 1 < plan.size()) {
            auto reader = open_piece_reader(session.store(), file);
            if (!reader)
                break;
            readers.push_back(std::move(*reader));
        }
        // Without a state that every connection sees, or without the connections, one connection reads it all.
        if (readers.size() + 1 < plan.size()) {
            readers.clear();
            write_lock.reset();
            plan = plan_pieces(stored, 1);
        }
    }
    model::run_shares(static_cast<unsigned>(plan.size()), [&](unsigned k) {
        read_piece(k == 0 ? statement : readers[k - 1].statement.get(), plan[k], session.clamp_warning());
    });
    // What a connection of its own could not read (it could not start, the system refused it memory) is read
    // again on the session's: only a step that fails there ends the load.
    for (std::size_t k = 1; k < plan.size(); ++k) {
        if (!plan[k].complete) {
            plan[k].records.clear();
            plan[k].by_time.clear();
            read_piece(statement, plan[k], session.clamp_warning());
        }
    }
    write_lock.reset();
    for (const LoadPiece& piece : plan)
        session.store().note_failure(piece.failure);
    return merge_pieces(plan);
}

} // namespace

std::vector<UsageRecord> load_records(StoreSession& session, std::size_t pieces)
{
    return load_in_pieces(session, stored_rows(session), pieces);
}

std::vector<UsageRecord> load_records(StoreSession& session)
{
    const StoredRows stored = stored_rows(session);
    const std::size_t pieces = std::min({stored.count / min_rows_per_load_piece, usable_cores(), max_load_pieces});
    return load_in_pieces(session, stored, std::max<std::size_t>(pieces, 1));
}

std::vector<UsageRecord> load_records(Store& store)
{
    StoreSession session = store.session();
    return load_records(session);
}

} // namespace veloxa::state
