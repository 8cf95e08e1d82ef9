#pragma once

#include "model/registry_entry.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::discover {

// The things discovery looks for: the compiled-in seed merged with the user's overlay
// ~/.veloxa/registry.json. Assembled afresh on every use.
struct Registry {
    std::uint32_t version = 1;
    std::string updated;
    std::string source_url;
    std::vector<model::RegEntry> sources;

    bool operator==(const Registry&) const = default;
};

// Reads a registry text strictly: one JSON object (or positional array) with `version`, `updated`,
// `source_url` and `sources`; any wrong detail rejects the whole text.
std::optional<Registry> parse_registry_json(std::string_view text);

// The two-space indented text, every member written, no final line break.
std::string registry_to_pretty_json(const Registry& registry);

// The compiled-in seed alone.
Registry seed_registry();

// The most bytes an overlay may hold, as many as one download may bring: a larger one is not loaded, and an
// update never writes one.
inline constexpr std::size_t registry_overlay_max_bytes = 4 * 1024 * 1024;

// The registry of an overlay's text, as `load_registry` takes it: none when the text is larger than
// `registry_overlay_max_bytes`, not UTF-8 or not a registry.
std::optional<Registry> parse_overlay_text(std::string_view text);

// The seed merged with the overlay; a missing, unreadable or invalid overlay is ignored.
Registry load_registry();

// HOME joined with ".veloxa/registry.json" (relative when HOME is unset or not UTF-8).
std::filesystem::path registry_overlay_path();

// VELOXA_REGISTRY_URL when it is UTF-8 and begins with "http"; "" otherwise.
std::string registry_url_from_env();

// Two entries are the same entry when their names are equal under ASCII case folding.
bool same_entry_name(std::string_view a, std::string_view b);

// An entry's path text as a file-system path: "$VAR" and "$VAR/tail" take the variable's value, then a
// leading "~/" becomes the home folder. Only HOME, CODEX_HOME, CLAUDE_CONFIG_DIR and the XDG base folders
// are expanded; any other or unset variable leaves the text as it was.
std::string expand_registry_path(std::string_view path);

// The expanded path when it may be looked at: absolute, with no "." or ".." component. Registries come from
// downloads and hand edits, so nothing else is ever touched.
std::optional<std::string> safe_registry_path(std::string_view path);

} // namespace veloxa::discover
