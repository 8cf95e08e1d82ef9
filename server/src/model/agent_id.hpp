#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace veloxa::model {

// Whose usage a record is: one of the built-in assistants, or a custom source (ids from `first_custom_agent`
// up: that id plus its position in the sources file). Stored as its 8-bit number: the SQLite column, the JSON
// number and the reader state all hold that byte.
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

// What the pages, the source registry's seed and the content search show of a built-in assistant. Lists hold
// up to four entries; the empty ones after the last are unused.
struct BuiltinAgentFacts {
    using List = std::array<std::string_view, 4>;

    std::string_view name;   // as the pages, the app and the API name it
    std::string_view colour; // the pages draw its figures in this colour (CSS hex)
    // Its entry in the registry's seed: the product discovery looks for, the places its data lies (every
    // folder its reader reads lies in one of them), a note.
    std::string_view product;
    List product_paths;
    std::string_view product_note;
    List data_folders; // folder names (compared exactly) that hold its data: the content search never enters them
};

// The built-in assistants, indexed by agent number: the one list that their count, the first custom id and
// what the pages, the registry's seed and the content search show of them are taken from.
inline constexpr auto builtin_agent_facts = std::to_array<BuiltinAgentFacts>({
    {"WorkBuddy", "#4a8fff", "WorkBuddy", {"~/.workbuddy", "~/.workbuddy-ai"}, "projects/*/*.jsonl",
     {".workbuddy", ".workbuddy-ai"}},
    {"Codex", "#ff7329", "Codex", {"$CODEX_HOME", "~/.codex"},
     "covers both the command-line tool and the desktop app (bundle id com.openai.codex); "
     "sessions/YYYY/MM/DD/rollout-*.jsonl, one rollout file per task",
     {".codex"}},
    {"Claude Code", "#38c759", "Claude Code", {"$CLAUDE_CONFIG_DIR", "~/.claude", "~/.config/claude"},
     "transcripts under projects/, three depths", {".claude"}},
    {"Qwen", "#8c66ff", "Qwen Code", {"~/.qwen"}, "gemini-cli fork", {".qwen"}},
    {"OpenCode", "#e64d8c", "OpenCode", {"$XDG_DATA_HOME/opencode", "~/.local/share/opencode"},
     "SQLite: session.tokens_*", {}},
    {"pi", "#33b3bf", "pi", {"~/.pi"}, "agent/sessions/*/*.jsonl", {".pi"}},
    {"Kimi", "#d97805", "Kimi Code", {"~/.kimi-code", "~/.kimi"}, "wire.jsonl / context.jsonl",
     {".kimi", ".kimi-code"}},
    {"iFlow", "#e01c47", "iFlow", {"~/.iflow"}, "gemini-cli fork", {".iflow"}},
    {"Qoder", "#4f45e6", "Qoder", {"~/.qoder"}, "projects/ + logs/sessions/", {".qoder"}},
    {"Antigravity", "#66a308", "Antigravity",
     {"~/.gemini/antigravity", "~/.gemini/antigravity-ide", "~/.gemini/antigravity-cli"},
     "one SQLite per conversation; usage is protobuf, mapping unconfirmed", {".gemini", "Antigravity"}},
});

inline constexpr std::size_t builtin_agent_count = builtin_agent_facts.size();
static_assert(builtin_agent_count == static_cast<std::size_t>(AgentId::antigravity) + 1,
              "every built-in assistant has its row of facts, in id order");

// The order in which the registry's seed lists the built-in assistants, before the other tools.
inline constexpr std::array<AgentId, builtin_agent_count> builtin_seed_order = {
    AgentId::codex, AgentId::claude_code, AgentId::workbuddy, AgentId::opencode, AgentId::pi,
    AgentId::qwen,  AgentId::kimi,        AgentId::iflow,     AgentId::qoder,    AgentId::antigravity,
};
static_assert(
    [] {
        std::array<bool, builtin_agent_count> listed{};
        for (AgentId agent : builtin_seed_order)
            listed[static_cast<std::size_t>(agent)] = true;
        for (bool once : listed)
            if (!once)
                return false;
        return true;
    }(),
    "the registry's seed lists every built-in assistant once");

// The agent id of the first custom source: the one after the built-in assistants.
inline constexpr AgentId first_custom_agent{builtin_agent_count};

// How many custom sources an 8-bit agent id leaves room for.
inline constexpr std::size_t custom_agent_count = 256 - builtin_agent_count;

// The id that sampled or checked lines are parsed under: that of a custom source, never stored.
inline constexpr AgentId probe_agent{builtin_agent_count + 1};

// The number an agent id is stored and written as.
constexpr std::uint8_t agent_number(AgentId agent)
{
    return static_cast<std::uint8_t>(agent);
}

constexpr bool is_custom(AgentId agent)
{
    return agent_number(agent) >= builtin_agent_count;
}

// The entries of one of the lists of a row of facts.
constexpr std::span<const std::string_view> listed(const BuiltinAgentFacts::List& list)
{
    std::size_t count = 0;
    while (count < list.size() && !list[count].empty())
        ++count;
    return {list.data(), count};
}

// Display names of the built-in assistants, indexed by agent number.
inline constexpr std::array<std::string_view, builtin_agent_count> builtin_agent_names = [] {
    std::array<std::string_view, builtin_agent_count> names{};
    for (std::size_t number = 0; number < builtin_agent_count; ++number)
        names[number] = builtin_agent_facts[number].name;
    return names;
}();

} // namespace veloxa::model
