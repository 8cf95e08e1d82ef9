// The store's last act before the process ends: every kept statement finalized, an open transaction rolled
// back, the write-ahead log copied into the database file and removed, and the connection closed. The copy is
// a write of the database file, so the lock file's note of that file is bracketed around it as around every
// checkpoint; a failure is returned for the exit to report.
#include "state/store/store_close.hpp"

#include "state/store/store_sqlite.hpp"

namespace veloxa::state {

model::Result<> close_store_for_exit(StoreSession& session)
{
    sqlite3* connection = store_detail::connection_of(session);
    // Every transaction begins and ends within one session, so none should be open here (one whose commit
    // the stop refused is rolled back); a kept statement would keep the close from happening at all.
    while (sqlite3_stmt* statement = sqlite3_next_stmt(connection, nullptr))
        sqlite3_finalize(statement);
    // The store was stopped for the exit (`Store::stop_for_exit`); what is left to do here must not be.
    sqlite3_progress_handler(connection, 0, nullptr, nullptr);
    if (sqlite3_get_autocommit(connection) == 0)
        static_cast<void>(sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr));
    // The last checkpoint, and the close's own (which finds nothing left), are writes of the database file.
    Store& store = session.store();
    store.checkpoint_at_session_end_ = false;
    Store::renew_first_page(connection);
    if (store.database_writes_)
        store.database_writes_(true);
    const int checkpointed = sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    const std::string checkpoint_error = checkpointed == SQLITE_OK ? std::string() : sqlite3_errmsg(connection);
    const int closed = sqlite3_close(connection);
    if (store.database_writes_)
        store.database_writes_(false);
    if (checkpointed != SQLITE_OK)
        return model::Error{checkpointed, checkpoint_error};
    if (closed != SQLITE_OK)
        return model::Error{closed, sqlite3_errstr(closed)};
    return {};
}

} // namespace veloxa::state
