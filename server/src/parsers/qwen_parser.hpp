#pragma once

#include "model/usage_record.hpp"
#include "parsers/json_line_reader.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::parsers {

// A Qwen session line of the current releases (`<base>/projects/<project>/chats/<session id>.jsonl`, its
// archive and its subagents' files): an "assistant" record with `usageMetadata`. Nothing for every other
// line: telemetry copies of a request, records a branched session copied from its source (`forkedFrom`), and
// the older line shape, which `parse_usage_line` reads by its own rule.
std::optional<model::UsageRecord> parse_qwen_session_line(const nlohmann::json& value,
                                                          const std::filesystem::path& path);

// The members of a Qwen line that either shape's rule reads, and its line id (`id`).
std::span<const MemberFilter> qwen_line_members();

// The session key of an older Qwen session file: "session-<id>" gives the first 8 characters of <id>, and a
// name "session-<YYYY-MM-DDTHH-MM>-<8 characters>" those 8 characters (not the date, which every session of
// a month shares).
std::string qwen_file_session_key(std::string_view file_name);

// One usage message of a session document, with its id (empty when it has none).
struct DocumentMessage {
    model::UsageRecord record;
    std::string id;
};

// The model's turns with usage in an older Qwen session document (`<base>/tmp/<hash>/chats/session-*.json`),
// which the assistant rewrites whole on every change: one JSON object whose `messages` holds them, in the
// document's order. Nothing when the text is not one such object. A message's record does not depend on the
// rest of the document, so each rewrite gives the same record for it again.
std::optional<std::vector<DocumentMessage>> parse_qwen_document(std::string_view text,
                                                               const std::filesystem::path& path);

} // namespace veloxa::parsers
