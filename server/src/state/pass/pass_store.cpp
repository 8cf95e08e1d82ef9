// Storing one pass: its records, OpenCode's, the reader state and the read positions go to the store in one
// transaction, so that they commit together or not at all. A re-read of every transcript stores its records
// in bounded transactions ahead of that one, so that the store is free for others in between. When any
// transaction fails, what the committed ones stored is still handed back, for the record list.
#include "state/pass/pass_store.hpp"

#include "state/store/record_writer.hpp"
#include "state/store/stored_values.hpp"

#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

namespace veloxa::state {
namespace {

// A re-read stores its transcript records in transactions of at most this many records and about this
// long, ahead of the pass's last one, so that the store is free for others in between. That is safe for a
// re-read alone: what a committed chunk stored is usage that the next attempt skips.
constexpr std::size_t reread_chunk_records = 20000;
constexpr auto reread_chunk_time = std::chrono::milliseconds(250);
constexpr std::size_t records_between_clock_reads = 256;

// The writes of one pass, step by step. Each step that fails rolls its transaction back and gives the
// error; what the transactions before it committed is then in `write`.
class PassStorer {
public:
    PassStorer(Store& store, PassWrite& write)
        : store_(store), write_(write), records_(write.scan.records), record_count_(records_.size()),
          writer_(write.rereading ? StoreRule::reread : StoreRule::exact)
    {
        writer_.look_first_in(write_.held, write_.unstored);
        opencode_writer_.look_first_in(write_.held);
        writer_.keep_in(records_);
        writer_.reserve(record_count_, write_.scan.responses.size());
    }

    model::Result<> run()
    {
        while (write_.rereading && record_count_ - next_ > reread_chunk_records) {
            VELOXA_TRY(store_reread_chunk());
            // Nothing of a re-read is published before its last transaction: its log is copied on the way.
            checkpoint_log_if_due(store_);
        }
        return store_last_transaction();
    }

private:
    using Clock = std::chrono::steady_clock;

    // The next chunk of a re-read's records, in a transaction of its own.
    model::Result<> store_reread_chunk()
    {
        StoreSession session(store_);
        if (!begin_immediate(session).has_value())
            return fail(session, "begin");
        const BulkPageCache cache(session);
        if (!store_records(session, next_ + reread_chunk_records, Clock::now() + reread_chunk_time).has_value() ||
            !writer_.flush(session).has_value())
            return fail(session, "storing records");
        if (!commit(session).has_value())
            return fail(session, "commit");
        last_commit_ = writer_.mark();
        return {};
    }

    // The rest of the pass in one transaction: the reader state, the records, OpenCode's records, the read
    // positions. The log is copied after the pass (by the loop), not before what it stored is in use.
    model::Result<> store_last_transaction()
    {
        StoreSession session(store_);
        if (!begin_immediate(session).has_value())
            return fail(session, "begin");
        std::optional<BulkPageCache> cache;
        if (record_count_ - next_ >= bulk_write_records)
            cache.emplace(session);
        // The time order is worked out on other cores while the store takes the reader state. Records that go
        // in the pass's order are moved into the store from the first on, so nothing else may read them
        // meanwhile.
        const bool in_time_order = write_.origins.time_order_started() && next_ == 0 &&
                                   writer_.takes_time_order(session, !write_.scan.responses.empty());
        if (!in_time_order)
            write_.origins.finish();
        VELOXA_TRY(save_reader_state(session));
        if (in_time_order)
            write_.origins.start_moving_into_time_order(write_.scan);
        if (!store_records(session, record_count_).has_value())
            return fail(session, "storing records");
        write_.origins.finish();
        if (!writer_.flush(session).has_value() || !store_opencode_records(session).has_value())
            return fail(session, "storing records");
        // The read positions go last, the reader state first: a first start's thousands of positions change
        // pages all over their table, which would otherwise push the records' pages out of SQLite's cache, and
        // a page that goes to the log and is changed again later (the kv page) makes the commit read and write
        // every frame after it once more.
        if (!write_.scan.offsets.empty() && !save_file_offsets(session, write_.scan.offsets).has_value())
            return fail(session, "saving read positions");
        if (!commit_leaving_checkpoint(session).has_value())
            return fail(session, "commit");
        last_commit_ = writer_.mark();
        take_committed();
        std::vector<model::UsageRecord> opencode_added = opencode_writer_.take_added();
        write_.added.insert(write_.added.end(), std::make_move_iterator(opencode_added.begin()),
                            std::make_move_iterator(opencode_added.end()));
        std::vector<model::UsageRecord> opencode_met = opencode_writer_.take_met();
        write_.met.insert(write_.met.end(), std::make_move_iterator(opencode_met.begin()),
                          std::make_move_iterator(opencode_met.end()));
        return {};
    }

    // The reader state that the pass changed: project roots, OpenCode's totals, Codex's metadata; and the end of
    // the re-read after a rebuild.
    model::Result<> save_reader_state(StoreSession& session)
    {
        if (!write_.scan.changed_roots.empty() &&
            !write_value(session, stored::project_roots, write_.maps.project_roots).has_value())
            return fail(session, "saving project roots");
        if (write_.opencode.changed && !write_value(session, stored::opencode_totals, write_.maps.opencode).has_value())
            return fail(session, "saving OpenCode totals");
        if (write_.write_carried_meta &&
            !write_value(session, stored::carried_meta, write_.maps.carried_meta).has_value())
            return fail(session, "saving Codex metadata");
        if (write_.ends_rebuild_reread && !end_rebuild_reread(session).has_value())
            return fail(session, "ending the re-read after the store's rebuild");
        return {};
    }

    // The transcript records from the next one up to `end`, or up to the first clock reading at or after
    // `until`.
    model::Result<> store_records(StoreSession& session, std::size_t end,
                                  Clock::time_point until = Clock::time_point::max())
    {
        for (std::size_t stored = 1; next_ < end; ++next_, ++stored) {
            write_.origins.wait_until_placed(next_);
            VELOXA_TRY(writer_.store(session, std::move(records_[next_]), write_.origins.of(next_)));
            if (stored % records_between_clock_reads == 0 && Clock::now() >= until) {
                ++next_;
                break;
            }
        }
        return {};
    }

    // OpenCode's totals are not reset by a re-read, so its records are always new usage.
    model::Result<> store_opencode_records(StoreSession& session)
    {
        for (const model::UsageRecord& record : write_.opencode.records)
            VELOXA_TRY(opencode_writer_.store(session, record));
        return opencode_writer_.flush(session);
    }

    // Rolls the transaction back and gives the error: `what` failed, with SQLite's message and code.
    model::Error fail(StoreSession& session, std::string what)
    {
        write_.origins.finish();
        model::Error error = session_failure(session, std::move(what));
        rollback(session);
        take_committed();
        return error;
    }

    // What the committed transactions stored goes into `write`.
    void take_committed()
    {
        writer_.rewind(last_commit_);
        write_.added = writer_.take_added();
        write_.replaced = writer_.take_replaced();
        write_.met = writer_.take_met();
    }

    Store& store_;
    PassWrite& write_;
    std::vector<model::UsageRecord>& records_;
    const std::size_t record_count_;
    RecordWriter writer_;
    RecordWriter opencode_writer_{StoreRule::exact};
    RecordWriter::Mark last_commit_;
    std::size_t next_ = 0; // the next transcript record to store
};

} // namespace

model::Result<> store_pass(Store& store, PassWrite& write)
{
    return PassStorer(store, write).run();
}

} // namespace veloxa::state
