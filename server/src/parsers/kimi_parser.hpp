#pragma once

#include "model/usage_record.hpp"
#include "parsers/parse_helpers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace veloxa::parsers {

// The lines that the current Kimi programs write: Kimi CLI's wire files (`<root>/sessions/<group>/<session>/
// wire.jsonl` and its subagents' `subagents/<id>/wire.jsonl`), and Kimi Code's (`<root>/sessions/<work dir
// key>/<session id>/agents/<agent>/wire.jsonl`).
enum class KimiLine : std::uint8_t {
    other,      // none of them: the older shapes' rule reads it
    usage,      // a request's usage: a StatusUpdate, or a Kimi Code usage record
    not_usage,  // one of theirs without a request's usage of its own (a status, a copy, a context size)
    fork_mark,  // Kimi Code: the session was forked; the records before this line were copied from its source
};

KimiLine kimi_line_kind(const nlohmann::json& value);

// The record of a line of kind `KimiLine::usage`. Nothing for every other line, and for a request that
// reported no usage. `mtime_ms` stands in for a Kimi Code record without a time.
std::optional<model::UsageRecord> parse_kimi_current_line(const nlohmann::json& value,
                                                          const std::filesystem::path& path, std::int64_t mtime_ms);

// The key by which a request of these lines counts once wherever it is written again (a subagent's usage in
// its parent's file and its own, a fork's copies of its source's lines): Kimi CLI's response id (its time
// when it has none), Kimi Code's time, counts, model and agent. Empty for every other line.
std::string kimi_response_key(const nlohmann::json& value);

} // namespace veloxa::parsers
