// What the custom sources gave, kept across changes of their list. Their agent ids are positions in the
// sources file, so removing a source moves every source after it one id down: their stored and in-memory
// records and their read offsets are renumbered with them, in one transaction, and only the removed
// source's own rows are deleted. Adding a source or replacing one in place moves no id.
#include "state/pass/custom_data_reset.hpp"

#include "state/app_state.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace veloxa::state {

namespace {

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

model::Result<> move_custom_data(AppState& state, const std::vector<model::CustomSource>& before,
                             const std::vector<model::CustomSource>& after)
{
    const CustomAgentMoves moves = custom_agent_moves(before, after);
    if (moves.empty())
        return {};
    if (state.store)
        VELOXA_TRY(move_agent_rows(*state.store, moves));
    {
        std::lock_guard lock(state.offsets_mutex);
        erase_if(state.offsets, [&](const auto& entry) { return goes(moves, entry.second.agent); });
        state.offsets.update_each(
            [&](std::string_view, model::FileState& entry) { entry.agent = moved(moves, entry.agent); });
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
