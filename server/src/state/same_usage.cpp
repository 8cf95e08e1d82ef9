// The looser duplicate tests of a re-read: the same usage whatever model and project the record got, and,
// for lines timed by their file, whatever time. The first is a point lookup on the time index (the unique
// index would serve only its agent column and walk every record of the agent); the second reads an agent's
// stored usage once and answers from memory.
#include "state/same_usage.hpp"

#include <functional>

namespace veloxa::state {
namespace {

// "+" keeps the other columns from choosing an index: only idx_records_t narrows the search.
constexpr std::string_view same_usage_sql =
    "SELECT id FROM records WHERE t=?1 AND +a=?2 AND +s=?3 AND +i=?4 AND +o=?5 AND +c=?6 LIMIT 1";
// Served by the unique index alone (its leading column, every column read from the index).
constexpr std::string_view agent_usage_sql = "SELECT s,i,o,c FROM records WHERE a=?1";

} // namespace

RowLookup stored_same_usage(StoreSession& session, const model::UsageRecord& record)
{
    sqlite3_stmt* statement = session.prepared(same_usage_sql);
    if (statement == nullptr)
        return {std::nullopt, true};
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, record.t);
    sqlite3_bind_int(statement, 2, model::agent_number(record.agent));
    bind_text(statement, 3, record.session);
    sqlite3_bind_int64(statement, 4, record.input);
    sqlite3_bind_int64(statement, 5, record.output);
    sqlite3_bind_int64(statement, 6, record.cached);
    switch (sqlite3_step(statement)) {
    case SQLITE_ROW: return {sqlite3_column_int64(statement, 0), false};
    case SQLITE_DONE: return {};
    default: return {std::nullopt, true};
    }
}

std::size_t TimelessUsage::UsageHash::operator()(const Usage& usage) const
{
    std::size_t hash = std::hash<std::uint32_t>{}(usage.session.identity());
    for (std::int64_t count : {usage.input, usage.output, usage.cached})
        hash = hash * 1000003 ^ std::hash<std::int64_t>{}(count);
    return hash;
}

std::optional<bool> TimelessUsage::holds(StoreSession& session, const model::UsageRecord& record)
{
    auto known = by_agent_.find(record.agent);
    if (known == by_agent_.end()) {
        sqlite3_stmt* statement = session.prepared(agent_usage_sql);
        if (statement == nullptr)
            return std::nullopt;
        StatementUse use(statement);
        sqlite3_bind_int(statement, 1, model::agent_number(record.agent));
        UsageSet stored;
        int code;
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
            if (sqlite3_column_type(statement, 0) != SQLITE_TEXT)
                continue;
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
            stored.insert({model::SharedText(std::string_view(text ? text : "", size)),
                           sqlite3_column_int64(statement, 1), sqlite3_column_int64(statement, 2),
                           sqlite3_column_int64(statement, 3)});
        }
        if (code != SQLITE_DONE)
            return std::nullopt;
        known = by_agent_.emplace(record.agent, std::move(stored)).first;
    }
    return known->second.contains({record.session, record.input, record.output, record.cached});
}

} // namespace veloxa::state
