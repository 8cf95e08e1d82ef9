#pragma once

#include "model/custom_sources.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"
#include "parsers/json_line_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::parsers {

// What a line parser knows of a line besides its value: the file's path, the per-file metadata map (Codex
// and pi, changed in place) and the file's modification time.
struct LineFile {
    const std::filesystem::path& path;
    model::CarriedMetaMap& meta;
    std::int64_t mtime_ms = 0;
};

// A built-in assistant's parser: one parsed transcript line into at most one usage record.
using LineParse = std::optional<model::UsageRecord> (*)(const nlohmann::json& value, const LineFile& file);

// The parsers of the built-in assistants that write line-per-event transcripts. Each gives a whole record or
// nothing.
std::optional<model::UsageRecord> parse_workbuddy_line(const nlohmann::json& value, const LineFile& file);
std::optional<model::UsageRecord> parse_codex_usage_line(const nlohmann::json& value, const LineFile& file);
std::optional<model::UsageRecord> parse_claude_code_line(const nlohmann::json& value, const LineFile& file);
std::optional<model::UsageRecord> parse_qwen_line(const nlohmann::json& value, const LineFile& file);
std::optional<model::UsageRecord> parse_pi_line(const nlohmann::json& value, const LineFile& file);
std::optional<model::UsageRecord> parse_kimi_line(const nlohmann::json& value, const LineFile& file);
std::optional<model::UsageRecord> parse_iflow_line(const nlohmann::json& value, const LineFile& file);
std::optional<model::UsageRecord> parse_qoder_line(const nlohmann::json& value, const LineFile& file);

// The members those parsers read (and the line id by which the transcript reader counts a line once), as
// filters for `parse_json_line`: the record of a line read with one is that of the whole line. Claude Code
// and Kimi write long texts beside the few members that count (Qwen and iFlow too: `qwen_line_members`,
// `iflow_line_members`).
std::span<const MemberFilter> claude_code_line_members();
std::span<const MemberFilter> kimi_line_members();

// The key by which a pi reply counts once: a fork's session file copies its source's entries up to the fork
// point, and a session file rewritten in pi's newer format keeps them, with the same entry `id`, `timestamp`
// and `usage`. Empty for a line that is no reply with counts, or whose entry has no `id` (the oldest files).
std::string pi_response_key(const nlohmann::json& value);

// The Codex, pi and iFlow parsers keep a file's metadata under these followed by the file's name.
inline constexpr std::string_view codex_meta_prefix = "1|";
inline constexpr std::string_view pi_meta_prefix = "5|";
inline constexpr std::string_view iflow_meta_prefix = "7|";

// The key by which a Qoder response counts once: Qoder CLI writes a response as Claude Code does, over several
// lines of one `message.id` and one `requestId`, its usage repeated. "qoder/" and the message id, then a NUL
// and the request id when there is one; empty for a line whose message has no id.
std::string qoder_response_key(const nlohmann::json& value);

// The last part of the response key of a side line (`isSidechain` true: a subagent's turn, or the copy of the
// conversation that a side question wrote beside it), after its message id and its request id (empty when it
// has none): a side line's key is never that of a main-transcript line, and tells that the line was one.
inline constexpr std::string_view side_key_mark = "side";

// The message id of a response key: the text before its first NUL.
std::string_view message_id_of_key(std::string_view key);

// Whether a response key is that of a side line.
bool is_side_key(std::string_view key);

// Claude Code lines read straight from their text, without building a JSON value, for the transcript reader:
// the record that parse_claude_code_line gives for the line, and its response key (`message.id`, then a NUL and
// `requestId` when there is one; for a side line always the NUL, the request id and then a NUL and
// `side_key_mark`; empty when the message has no id). A reader keeps its buffers and the texts of the line
// before, so the lines of a transcript cost no allocation and share their texts.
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
