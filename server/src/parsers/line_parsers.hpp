#pragma once

#include "model/custom_sources.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"
#include "parsers/parse_helpers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::parsers {

// Turns one parsed transcript line of source `source_id` into at most one usage record: the built-in
// assistants each by their own parser, Codex through the rollout parser, ids 10 and up through the custom
// parser with entry `source_id - 10` of `custom_sources` when that entry is enabled. `meta` carries the
// Codex and pi per-file metadata and is changed in place; `mtime_ms` is the file's modification time.
std::optional<model::UsageRecord> parse_usage_line(model::AgentId source_id, const nlohmann::json& value,
                                                   const std::filesystem::path& path,
                                                   model::CodexMetaMap& meta, std::int64_t mtime_ms,
                                                   const std::vector<model::CustomSource>& custom_sources);

// The members of a line of source `source_id` that `parse_usage_line` and the transcript reader read, as a
// filter for `parse_json_line`: the record (and the line id) of a line read with it are those of the whole
// line. Given for Claude Code, Qwen, iFlow, Kimi and Codex, whose lines carry long texts beside a few members
// that count; empty (the whole line is built) for the other sources.
std::span<const MemberFilter> line_members(model::AgentId source_id);

// Claude Code lines read straight from their text, without building a JSON value, for the transcript reader:
// the record that parse_usage_line gives for the line, and its response key (`message.id`, then a NUL and
// `requestId` when there is one; empty when the message has no id). A reader keeps its buffers and the texts
// of the line before, so the lines of a transcript cost no allocation and share their texts.
class ClaudeCodeLineReader {
public:
    ClaudeCodeLineReader();

    // Nothing, and `response_key` empty, for a line that gives no record.
    std::optional<model::UsageRecord> read(std::string_view line, std::string& response_key);

private:
    std::vector<MemberValue> members_;
    model::RecentTexts texts_;  // models and working directories
    std::string session_id_;    // of the line before
    model::SharedText session_; // its shortened form
};

} // namespace veloxa::parsers
