// The looser duplicate test of a re-read for lines timed by their file: the same usage whatever model,
// project and time the record got. An agent's stored usage is read once and the test answered from memory
// (the test with the time is a point lookup of the store, `stored_same_usage`).
#include "state/store/same_usage.hpp"

#include <functional>

namespace veloxa::state {

std::size_t TimelessUsage::UsageHash::operator()(const Usage& usage) const
{
    std::size_t hash = std::hash<std::uint32_t>{}(usage.session.identity());
    for (std::int64_t count : {usage.input, usage.output, usage.cached})
        hash = hash * 1000003 ^ std::hash<std::int64_t>{}(count);
    return hash;
}

model::Result<bool> TimelessUsage::holds(StoreSession& session, const model::UsageRecord& record)
{
    auto known = by_agent_.find(record.agent);
    if (known == by_agent_.end()) {
        UsageSet stored;
        VELOXA_TRY(read_agent_usage(session, record.agent, [&stored](const StoredUsage& usage) {
            stored.insert({model::SharedText(usage.session), usage.input, usage.output, usage.cached});
        }));
        known = by_agent_.emplace(record.agent, std::move(stored)).first;
    }
    return known->second.contains({record.session, record.input, record.output, record.cached});
}

} // namespace veloxa::state
