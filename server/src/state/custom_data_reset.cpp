// What the custom sources gave, kept across changes of their list. Their agent ids are positions in the
// sources file, so removing a source moves every source after it one id down: their stored and in-memory
// records and their read offsets are renumbered with them, in one transaction, and only the removed
// source's own rows are deleted. Adding a source or replacing one in place moves no id.
#include "state/custom_data_reset.hpp"

#include "state/app_state.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace veloxa::state {

namespace {

// Renumbered rows pass through ids above every 8-bit agent id, so that no row ever meets another source's
// row under the same id on the way (the records' uniqueness covers the agent id).
constexpr std::int64_t parked_agent_offset = 256;

constexpr std::string_view delete_records_sql = "DELETE FROM records WHERE a=?1";
constexpr std::string_view delete_offsets_sql = "DELETE FROM file_state WHERE agent=?1";
constexpr std::string_view move_records_sql = "UPDATE records SET a=?2 WHERE a=?1";
constexpr std::string_view move_offsets_sql = "UPDATE file_state SET agent=?2 WHERE agent=?1";

// Runs one of the statements above with its one or two agent ids.
StoreStatus run(StoreSession& session, std::string_view sql, std::int64_t from, std::optional<std::int64_t> to = {})
{
    sqlite3* connection = session.connection();
    sqlite3_stmt* statement = session.prepared(sql);
    if (!statement)
        return {sqlite3_errcode(connection), sqlite3_errmsg(connection)};
    sqlite3_bind_int64(statement, 1, from);
    if (to)
        sqlite3_bind_int64(statement, 2, *to);
    const int code = sqlite3_step(statement);
    StoreStatus status;
    if (code != SQLITE_DONE)
        status = {code, sqlite3_errmsg(connection)};
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return status;
}

StoreStatus move_in_store(Store& store, const CustomAgentMoves& moves)
{
    StoreSession session = store.session();
    StoreStatus status = begin_immediate(session);
    // 1. The sources that are gone lose their rows.
    for (const auto& [from, to] : moves) {
        for (std::string_view sql : {delete_records_sql, delete_offsets_sql})
            if (status.ok() && !to)
                status = run(session, sql, model::agent_number(from));
    }
    // 2. The others' rows go to their new ids, each by way of a parked id.
    for (const auto& [from, to] : moves) {
        for (std::string_view sql : {move_records_sql, move_offsets_sql})
            if (status.ok() && to)
                status = run(session, sql, model::agent_number(from), model::agent_number(*to) + parked_agent_offset);
    }
    for (const auto& [from, to] : moves) {
        for (std::string_view sql : {move_records_sql, move_offsets_sql})
            if (status.ok() && to)
                status = run(session, sql, model::agent_number(*to) + parked_agent_offset, model::agent_number(*to));
    }
    if (status.ok())
        status = commit(session);
    if (!status.ok())
        rollback(session);
    return status;
}

bool goes(const CustomAgentMoves& moves, model::AgentId agent)
{
    auto found = moves.find(agent);
    return found != moves.end() && !found->second;
}

// The agent id after the moves of an id whose data stays.
model::AgentId moved(const CustomAgentMoves& moves, model::AgentId agent)
{
    auto found = moves.find(agent);
    return found == moves.end() ? agent : *found->second;
}

} // namespace

CustomAgentMoves custom_agent_moves(const std::vector<model::CustomSource>& before,
                                    const std::vector<model::CustomSource>& after)
{
    CustomAgentMoves moves;
    for (std::size_t position = 0; position < before.size(); ++position) {
        std::optional<model::AgentId> from = model::custom_agent_id(before, position);
        if (!from || *from != model::agent_id_for_position(position))
            continue; // no id of its own: beyond the 8-bit ids, or a repeat of an earlier entry's id
        auto same = std::find_if(after.begin(), after.end(),
                                 [&](const model::CustomSource& source) { return source.id == before[position].id; });
        std::optional<model::AgentId> to;
        if (same != after.end())
            to = model::custom_agent_id(after, static_cast<std::size_t>(same - after.begin()));
        if (to != from)
            moves.emplace(*from, to);
    }
    return moves;
}

StoreStatus move_custom_data(AppState& state, const std::vector<model::CustomSource>& before,
                             const std::vector<model::CustomSource>& after)
{
    const CustomAgentMoves moves = custom_agent_moves(before, after);
    if (moves.empty())
        return {};
    if (state.store) {
        if (StoreStatus status = move_in_store(*state.store, moves); !status.ok())
            return status;
    }
    {
        std::lock_guard lock(state.offsets_mutex);
        std::erase_if(state.offsets, [&](const auto& entry) { return goes(moves, entry.second.agent); });
        for (auto& [path, entry] : state.offsets)
            entry.agent = moved(moves, entry.agent);
        ++state.offsets_version;
    }
    {
        std::lock_guard lock(state.records_mutex);
        auto& records = state.records.edit();
        std::erase_if(records, [&](const model::UsageRecord& record) { return goes(moves, record.agent); });
        for (model::UsageRecord& record : records)
            record.agent = moved(moves, record.agent);
    }
    state.change_counter.fetch_add(1);
    // The stream's clients cannot follow this change record by record: they fetch the list again.
    state.broadcast->send(RecordChange::reload_all());
    return {};
}

} // namespace veloxa::state
