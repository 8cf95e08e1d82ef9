#pragma once

// Qwen Code and iFlow CLI files written the way their releases write them: Qwen's session records (compact
// JSON, one per line, with the provider's usage), its telemetry copies, its oldest session documents (indented,
// rewritten whole), iFlow's Claude-style lines.
#include <string>
#include <vector>

namespace veloxa::test {

// The provider's usage of one request: OpenAI-style (the candidates hold the thoughts, the total does not add
// them) or Gemini's own (the total adds the thoughts beside the candidates).
inline std::string openai_usage(int prompt, int candidates, int thoughts, int cached)
{
    return R"({"promptTokenCount":)" + std::to_string(prompt) + R"(,"candidatesTokenCount":)" +
           std::to_string(candidates) + R"(,"thoughtsTokenCount":)" + std::to_string(thoughts) +
           R"(,"cachedContentTokenCount":)" + std::to_string(cached) + R"(,"totalTokenCount":)" +
           std::to_string(prompt + candidates) + "}";
}

inline std::string gemini_usage(int prompt, int candidates, int thoughts, int cached)
{
    return R"({"promptTokenCount":)" + std::to_string(prompt) + R"(,"candidatesTokenCount":)" +
           std::to_string(candidates) + R"(,"thoughtsTokenCount":)" + std::to_string(thoughts) +
           R"(,"cachedContentTokenCount":)" + std::to_string(cached) + R"(,"totalTokenCount":)" +
           std::to_string(prompt + candidates + thoughts) + "}";
}

// A Qwen record line (no line end): `extra` members stand before `usageMetadata` (none when `usage` is empty).
inline std::string qwen_record(const std::string& type, const std::string& uuid, const std::string& session_id,
                               const std::string& time, const std::string& cwd, const std::string& usage,
                               const std::string& extra = "")
{
    std::string line = R"({"uuid":")" + uuid + R"(","parentUuid":null,"sessionId":")" + session_id +
                       R"(","timestamp":")" + time + R"(","type":")" + type + R"(","cwd":")" + cwd +
                       R"(","version":"0.5.1",)" + extra;
    line += R"("model":"qwen3-coder-plus","message":{"role":"model","parts":[{"text":"done"}]})";
    if (!usage.empty())
        line += R"(,"usageMetadata":)" + usage;
    return line + "}";
}

// The telemetry copy that Qwen writes of each request (no line end).
inline std::string qwen_telemetry(const std::string& session_id, const std::string& time, const std::string& cwd,
                                  int input, int output, const std::string& subagent = "")
{
    return R"({"uuid":"t-)" + time + R"(","parentUuid":null,"sessionId":")" + session_id + R"(","timestamp":")" +
           time + R"(","type":"system","subtype":"ui_telemetry","cwd":")" + cwd +
           R"(","version":"0.5.1","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response",)" +
           (subagent.empty() ? "" : R"("subagent_name":")" + subagent + R"(",)") +
           R"("model":"qwen3-coder-plus","input_token_count":)" + std::to_string(input) +
           R"(,"output_token_count":)" + std::to_string(output) + R"(,"total_token_count":)" +
           std::to_string(input + output) + "}}}";
}

// One message of an old Qwen session document: a model turn with `tokens`, or (with `type` "user") none.
struct DocumentTurn {
    std::string id;
    std::string time;
    std::string type = "qwen";
    int input = 0;
    int output = 0;
    int cached = 0;
};

// An old Qwen session document as those releases wrote it: two-space indented, the messages in order.
inline std::string qwen_document(const std::vector<DocumentTurn>& turns)
{
    std::string text = "{\n  \"sessionId\": \"e7d1a2b3-0000-4000-8000-000000000000\",\n  \"projectHash\": "
                       "\"9f86d081\",\n  \"startTime\": \"2025-06-01T10:00:00.000Z\",\n  \"messages\": [";
    for (std::size_t k = 0; k < turns.size(); ++k) {
        const DocumentTurn& turn = turns[k];
        text += k > 0 ? ",\n    {\n" : "\n    {\n";
        text += "      \"id\": \"" + turn.id + "\",\n      \"timestamp\": \"" + turn.time + "\",\n      \"type\": \"" +
                turn.type + "\",\n      \"content\": \"text with \\\"tokens\\\" in it\"";
        if (turn.type == "qwen")
            text += ",\n      \"thoughts\": [],\n      \"tokens\": {\n        \"input\": " + std::to_string(turn.input) +
                    ",\n        \"output\": " + std::to_string(turn.output) + ",\n        \"cached\": " +
                    std::to_string(turn.cached) + ",\n        \"thoughts\": 0,\n        \"tool\": 0,\n        \"total\": " +
                    std::to_string(turn.input + turn.output) + "\n      },\n      \"model\": \"qwen3-coder\"";
        text += "\n    }";
    }
    return text + "\n  ],\n  \"lastUpdated\": \"2025-06-01T10:05:00.000Z\"\n}";
}

// An iFlow line in Claude Code's shape (no line end); both counts 0 for an interactive turn. Current releases
// write no `cwd` on it (an empty `cwd` here).
inline std::string iflow_line(const std::string& session_id, const std::string& time, const std::string& cwd,
                              int input, int output)
{
    return R"({"uuid":"u-)" + time + R"(","parentUuid":null,"sessionId":")" + session_id + R"(","timestamp":")" +
           time + R"(","type":"assistant",)" + (cwd.empty() ? std::string() : R"("cwd":")" + cwd + R"(",)") +
           R"("message":{"id":"msg-)" + time + R"(","type":"message","role":"assistant","model":"glm-4.5",)"
           R"("content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}}";
}

// An iFlow user line (no line end): the one kind of line that carries the session's working directory.
inline std::string iflow_user_line(const std::string& session_id, const std::string& time, const std::string& cwd)
{
    return R"({"uuid":"q-)" + time + R"(","parentUuid":null,"sessionId":")" + session_id + R"(","timestamp":")" +
           time + R"(","type":"user","isSidechain":false,"userType":"external","message":{"role":"user",)"
           R"("content":"fix the build"},"cwd":")" + cwd + R"(","gitBranch":"main","version":"0.3.26"})";
}

} // namespace veloxa::test
