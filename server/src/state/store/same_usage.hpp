#pragma once

#include "model/shared_text.hpp"
#include "model/usage_record.hpp"
#include "state/store/store_rows.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace veloxa::state {

// The test of `stored_same_usage` without the time, for records whose time is their file's modification time: that time moves
// whenever the file is written, so a re-read gives every such line the newest one. The agent's stored usage
// is read once, on the first question about that agent, and kept for the re-read it serves.
class TimelessUsage {
public:
    // Whether the store holds a record of the same agent and session with the same three counts. A failing
    // read gives the error; the agent is then read again at the next question.
    model::Result<bool> holds(StoreSession& session, const model::UsageRecord& record);

private:
    struct Usage {
        model::SharedText session;
        std::int64_t input = 0;
        std::int64_t output = 0;
        std::int64_t cached = 0;

        bool operator==(const Usage&) const = default;
    };
    struct UsageHash {
        std::size_t operator()(const Usage& usage) const;
    };
    using UsageSet = std::unordered_set<Usage, UsageHash>;

    std::unordered_map<model::AgentId, UsageSet> by_agent_;
};

} // namespace veloxa::state
