// The renumbering a new built-in assistant asks of a store: custom sources take the ids after the built-in
// assistants, so each of their ids moves one up.
#include "state/store/custom_id_shift.hpp"

#include "state/store/store_rows.hpp"

namespace veloxa::state {

model::Result<> shift_custom_ids_up(Store& store, model::AgentId from)
{
    constexpr unsigned last = 255;
    AgentMoves moves;
    for (unsigned number = model::agent_number(from); number < last; ++number)
        moves.emplace(model::AgentId{static_cast<std::uint8_t>(number)},
                      model::AgentId{static_cast<std::uint8_t>(number + 1)});
    moves.emplace(model::AgentId{last}, std::nullopt);
    return move_agent_rows(store, moves);
}

} // namespace veloxa::state
