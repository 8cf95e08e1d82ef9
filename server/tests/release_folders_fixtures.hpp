#pragma once

// Lines as the releases of the last year write them, for the folders they moved to: Claude Code's (and Qoder
// CLI's, which writes the same shape) content-block lines of one response, WorkBuddy's, and pi's session header
// and assistant messages. None has a line end.
#include <string>

namespace veloxa::test {

// The counts of one response line.
struct LineUsage {
    int input = 0;
    int cache_read = 0;
    int cache_write = 0;
    int output = 0;
};

inline std::string usage_members(const LineUsage& usage)
{
    return R"({"input_tokens":)" + std::to_string(usage.input) + R"(,"cache_creation_input_tokens":)" +
           std::to_string(usage.cache_write) + R"(,"cache_read_input_tokens":)" + std::to_string(usage.cache_read) +
           R"(,"output_tokens":)" + std::to_string(usage.output) + R"(,"service_tier":"standard"})";
}

// One content-block line of a response as Claude Code writes it (Qoder CLI too): every block of a response
// repeats its message id, request id and usage, the last one with the final output.
inline std::string response_line(const std::string& session_id, const std::string& cwd, const std::string& time,
                                 const std::string& message_id, const std::string& request_id,
                                 const std::string& model, const LineUsage& usage, const std::string& block = "text")
{
    return R"({"parentUuid":"p-)" + message_id + R"(","isSidechain":false,"userType":"external","cwd":")" + cwd +
           R"(","sessionId":")" + session_id + R"(","version":"1.0.51","gitBranch":"main","message":{"id":")" +
           message_id + R"(","type":"message","role":"assistant","model":")" + model + R"(","content":[{"type":")" +
           block + R"(","text":"ok"}],"stop_reason":null,"stop_sequence":null,"usage":)" + usage_members(usage) +
           R"(},"requestId":")" + request_id + R"(","type":"assistant","uuid":"u-)" + message_id + "-" + block +
           R"(","timestamp":")" + time + R"("})";
}

// A WorkBuddy line with the usage of one response; `cwd` empty for none.
inline std::string workbuddy_line(const std::string& time, const std::string& cwd, const std::string& model,
                                  int input, int output, int cache_read)
{
    return R"({"type":"assistant","timestamp":")" + time + R"(",)" +
           (cwd.empty() ? std::string() : R"("cwd":")" + cwd + R"(",)") + R"("message":{"id":"msg-)" + time +
           R"(","role":"assistant","model":")" + model + R"(","content":[{"type":"text","text":"ok"}],"usage":)" +
           R"({"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) +
           R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) + "}}}";
}

// The header of a pi session file (format 3).
inline std::string pi_header(const std::string& session_id, const std::string& time, const std::string& cwd)
{
    return R"({"type":"session","version":3,"id":")" + session_id + R"(","timestamp":")" + time + R"(","cwd":")" +
           cwd + R"("})";
}

// A pi assistant message.
inline std::string pi_message(const std::string& id, const std::string& time, int input, int output, int cache_read)
{
    return R"({"type":"message","id":")" + id + R"(","parentId":null,"timestamp":")" + time +
           R"(","message":{"role":"assistant","content":[{"type":"text","text":"ok"}],"api":"anthropic-messages",)"
           R"("provider":"anthropic","model":"claude-sonnet-4-5","usage":{"input":)" +
           std::to_string(input) + R"(,"output":)" + std::to_string(output) + R"(,"cacheRead":)" +
           std::to_string(cache_read) + R"(,"cacheWrite":0,"totalTokens":)" +
           std::to_string(input + output + cache_read) + R"(},"stopReason":"stop"}})";
}

} // namespace veloxa::test
