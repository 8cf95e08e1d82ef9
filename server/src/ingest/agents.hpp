#pragma once

#include "model/agent_id.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// One built-in assistant's transcript patterns, resolved from the environment.
using SourceGlobs = std::pair<model::AgentId, std::vector<std::string>>;

// The ten built-in assistants in id order with their file patterns. HOME, CODEX_HOME and CLAUDE_CONFIG_DIR
// are read on every call; OpenCode (id 4) is present with no pattern.
std::vector<SourceGlobs> builtin_source_globs();

// The byte strings one of which a line of agent `agent` must contain before it is parsed. Empty for
// OpenCode and for custom sources (ids 10 and up): every line is parsed.
std::span<const std::string_view> prefilter_needles(model::AgentId agent);

// Whether `line` (line end removed) passes agent `agent`'s prefilter: a plain byte search, no JSON. The
// transcript reader asks this of every line before it parses it.
bool passes_prefilter(model::AgentId agent, std::string_view line);

} // namespace veloxa::ingest
