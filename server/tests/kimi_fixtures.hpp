#pragma once

// Kimi CLI and Kimi Code files written the way their releases write them: Kimi CLI's wire lines as Python's
// json.dumps writes them (a space after every ":" and ","), with the time in epoch seconds; Kimi Code's compact
// lines with the time in epoch milliseconds; and the files beside the sessions that name models and work
// directories.
#include <optional>
#include <string>

namespace veloxa::test {

// Kimi CLI's counts of one request (input_other excludes both cache figures).
struct KimiUsage {
    int other = 0;
    int output = 0;
    int cache_read = 0;
    int cache_creation = 0;
};

inline std::string kimi_token_usage(const std::optional<KimiUsage>& usage)
{
    if (!usage)
        return "null";
    return R"({"input_other": )" + std::to_string(usage->other) + R"(, "output": )" + std::to_string(usage->output) +
           R"(, "input_cache_read": )" + std::to_string(usage->cache_read) + R"(, "input_cache_creation": )" +
           std::to_string(usage->cache_creation) + "}";
}

inline std::string kimi_status_payload(const std::optional<KimiUsage>& usage, const std::optional<std::string>& id)
{
    return R"({"context_usage": 0.0421, "token_usage": )" + kimi_token_usage(usage) + R"(, "message_id": )" +
           (id ? "\"" + *id + "\"" : std::string("null")) + "}";
}

// The first line of every wire file.
inline std::string kimi_wire_metadata()
{
    return R"({"type": "metadata", "protocol_version": "1.10"})";
}

// A StatusUpdate at `time` (epoch seconds as Python prints them); no line end.
inline std::string kimi_status(const std::string& time, const std::optional<KimiUsage>& usage,
                               const std::optional<std::string>& id)
{
    return R"({"timestamp": )" + time + R"(, "message": {"type": "StatusUpdate", "payload": )" +
           kimi_status_payload(usage, id) + "}}";
}

// The same update of a subagent, wrapped in its parent's wire file.
inline std::string kimi_subagent_event(const std::string& time, const std::string& agent,
                                       const std::optional<KimiUsage>& usage, const std::optional<std::string>& id)
{
    return R"({"timestamp": )" + time + R"(, "message": {"type": "SubagentEvent", "payload": {"task_tool_call_id": )"
           R"("tool_1", "agent_id": ")" + agent + R"(", "event": {"type": "StatusUpdate", "payload": )" +
           kimi_status_payload(usage, id) + "}}}}";
}

// A wire line without usage that talks about it.
inline std::string kimi_content(const std::string& time)
{
    return R"({"timestamp": )" + time +
           R"(, "message": {"type": "ContentPart", "payload": {"type": "text", "text": "the \"usage\" and \"token_usage\" figures"}}})";
}

// A Kimi Code usage record; no `agentId` for the older builds (an empty `agent`).
inline std::string kimi_code_usage(long long time_ms, const std::string& model, int other, int output, int cache_read,
                                   int cache_creation, const std::string& scope = "turn",
                                   const std::string& agent = "main")
{
    return R"({"type":"usage.record",)" + (agent.empty() ? std::string() : R"("agentId":")" + agent + R"(",)") +
           R"("model":")" + model + R"(","usage":{"inputOther":)" + std::to_string(other) + R"(,"output":)" +
           std::to_string(output) + R"(,"inputCacheRead":)" + std::to_string(cache_read) +
           R"(,"inputCacheCreation":)" + std::to_string(cache_creation) + R"(},"usageScope":")" + scope +
           R"(","time":)" + std::to_string(time_ms) + "}";
}

// The end of a loop step, which repeats the request's usage.
inline std::string kimi_code_step_end(long long time_ms, int other, int output)
{
    return R"({"type":"loop.event","event":"step.end","step":1,"usage":{"inputOther":)" + std::to_string(other) +
           R"(,"output":)" + std::to_string(output) + R"(,"inputCacheRead":0,"inputCacheCreation":0},"time":)" +
           std::to_string(time_ms) + "}";
}

inline std::string kimi_code_context_size(long long time_ms, int tokens)
{
    return R"({"type":"token_counting.updated","usage":{"input_tokens":)" + std::to_string(tokens) + R"(},"time":)" +
           std::to_string(time_ms) + "}";
}

inline std::string kimi_code_forked(const std::string& from_session, long long time_ms)
{
    return R"({"type":"forked","from":")" + from_session + R"(","time":)" + std::to_string(time_ms) + "}";
}

// Kimi CLI's `kimi.json` listing these work directories.
inline std::string kimi_json(const std::string& work_dir)
{
    return R"({"work_dirs": [{"path": ")" + work_dir + R"(", "kaos": "local", "last_session_id": null}]})";
}

} // namespace veloxa::test
