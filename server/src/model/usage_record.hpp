#pragma once

#include "model/agent_id.hpp"
#include "model/shared_text.hpp"

#include <cstdint>

namespace veloxa::model {

// One usage event of one assistant: who, which model, when, and how many tokens.
// Agent ids 0 to 9 are the built-in assistants; 10 and up are the user's custom sources in file order.
// The texts are shared between records (a session's records hold one copy of its name), so a record is
// 48 bytes in memory and its texts cost nothing more once seen.
struct UsageRecord {
    AgentId agent = AgentId::workbuddy;
    SharedText model;
    std::int64_t t = 0; // milliseconds since the epoch
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cached = 0;
    SharedText session;
    SharedText project;

    bool operator==(const UsageRecord&) const = default;
};
static_assert(sizeof(UsageRecord) == 48, "a million records in memory are 48 MB");

// Whether `later` shows one streamed response further along than `earlier`: no count smaller, one larger.
inline bool shows_more_than(const UsageRecord& later, const UsageRecord& earlier)
{
    const bool no_smaller =
        later.input >= earlier.input && later.output >= earlier.output && later.cached >= earlier.cached;
    const bool one_larger =
        later.input > earlier.input || later.output > earlier.output || later.cached > earlier.cached;
    return no_smaller && one_larger;
}

} // namespace veloxa::model
