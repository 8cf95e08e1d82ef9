// The looser duplicate test of a re-read: same agent, time, session and counts, whatever model and project
// the record got. Uses the store's index on time.
#include "state/same_usage.hpp"

#include "state/store.hpp"

namespace veloxa::state {

bool store_holds_same_usage(StoreSession& session, const model::UsageRecord& record)
{
    sqlite3_stmt* statement =
        session.prepared("SELECT 1 FROM records WHERE t=?1 AND a=?2 AND s=?3 AND i=?4 AND o=?5 AND c=?6 LIMIT 1");
    if (!statement)
        return false;
    sqlite3_bind_int64(statement, 1, record.t);
    sqlite3_bind_int(statement, 2, record.agent);
    sqlite3_bind_text(statement, 3, record.session.data(), static_cast<int>(record.session.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 4, record.input);
    sqlite3_bind_int64(statement, 5, record.output);
    sqlite3_bind_int64(statement, 6, record.cached);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return found;
}

} // namespace veloxa::state
