#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veloxa::model {

// Whose usage a record is: one of the ten built-in assistants, or a custom source (ids from 10 up, 10 + its
// position in the sources file). Stored as its 8-bit number: the SQLite column, the JSON number and the
// reader state all hold that byte.
enum class AgentId : std::uint8_t {
    workbuddy = 0,
    codex = 1,
    claude_code = 2,
    qwen = 3,
    opencode = 4,
    pi = 5,
    kimi = 6,
    iflow = 7,
    qoder = 8,
    antigravity = 9,
};

inline constexpr std::size_t builtin_agent_count = 10;

// The agent id of the first custom source; an 8-bit id leaves room for 246 of them.
inline constexpr AgentId first_custom_agent{builtin_agent_count};

// The id that sampled or checked lines are parsed under: that of a custom source, never stored.
inline constexpr AgentId probe_agent{11};

// The number an agent id is stored and written as.
constexpr std::uint8_t agent_number(AgentId agent)
{
    return static_cast<std::uint8_t>(agent);
}

constexpr bool is_custom(AgentId agent)
{
    return agent_number(agent) >= builtin_agent_count;
}

// Display names of the built-in assistants, indexed by agent number.
inline constexpr std::array<std::string_view, builtin_agent_count> builtin_agent_names = {
    "WorkBuddy", "Codex", "Claude Code", "Qwen", "OpenCode", "pi", "Kimi", "iFlow", "Qoder", "Antigravity",
};

} // namespace veloxa::model
