#pragma once

#include "model/reader_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veloxa::state {

// The readers' carried-over state as the compact JSON texts of the store's kv table ("codex_meta",
// "proj_roots", "oc_state"). Writers never fail: text that is not valid UTF-8 is written with U+FFFD.
std::string write_carried_meta(const model::CarriedMetaMap& meta);
std::string write_proj_roots(const model::ProjectRoots& roots);
std::string write_oc_state(const model::OpenCodeState& state);

// Strict readers: a value that does not read in full (invalid JSON, a wrong type anywhere, a member given
// twice inside one carried_meta entry, anything but whitespace after the value) gives nothing.
std::optional<model::CarriedMetaMap> read_carried_meta(std::string_view text);
std::optional<model::ProjectRoots> read_proj_roots(std::string_view text);
std::optional<model::OpenCodeState> read_oc_state(std::string_view text);

} // namespace veloxa::state
