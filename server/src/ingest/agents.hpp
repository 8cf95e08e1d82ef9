#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::ingest {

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

// One built-in assistant's transcript patterns, resolved from the environment.
using SourceGlobs = std::pair<std::uint8_t, std::vector<std::string>>;

// The ten built-in assistants in id order with their file patterns. HOME, CODEX_HOME and CLAUDE_CONFIG_DIR
// are read on every call; OpenCode (id 4) is present with no pattern.
std::vector<SourceGlobs> builtin_source_globs();

// The byte strings one of which a line of agent `agent` must contain before it is parsed. Empty for
// OpenCode and for custom sources (ids 10 and up): every line is parsed.
std::span<const std::string_view> prefilter_needles(std::uint8_t agent);

// Whether `line` (line end removed) passes agent `agent`'s prefilter: a plain byte search, no JSON.
bool passes_prefilter(std::uint8_t agent, std::string_view line);

} // namespace veloxa::ingest
