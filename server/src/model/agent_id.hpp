#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veloxa::model {

// Agent ids of the ten built-in assistants; ids from 10 up belong to custom sources.
inline constexpr std::uint8_t workbuddy_id = 0;
inline constexpr std::uint8_t codex_id = 1;
inline constexpr std::uint8_t claude_code_id = 2;
inline constexpr std::uint8_t qwen_id = 3;
inline constexpr std::uint8_t opencode_id = 4;
inline constexpr std::uint8_t pi_id = 5;
inline constexpr std::uint8_t kimi_id = 6;
inline constexpr std::uint8_t iflow_id = 7;
inline constexpr std::uint8_t qoder_id = 8;
inline constexpr std::uint8_t antigravity_id = 9;

inline constexpr std::size_t builtin_agent_count = 10;

// Display names, indexed by agent id.
inline constexpr std::array<std::string_view, builtin_agent_count> builtin_agent_names = {
    "WorkBuddy", "Codex", "Claude Code", "Qwen", "OpenCode", "pi", "Kimi", "iFlow", "Qoder", "Antigravity",
};

} // namespace veloxa::model
