#pragma once

// pi session files written the way pi writes them: one compact JSON.stringify line per entry, the session
// header first (`version` 2 or 3, `parentSession` in a fork's), then entries with their `id`, `parentId` and
// ISO `timestamp`; an assistant's reply carries its `usage` (with the cost pi works out) inside `message`.
// pi's older format (2) gives an extension's messages the role "hookMessage", the current one (3) "custom":
// converting a session rewrites its file whole, each such line five bytes shorter.
#include <cstdint>
#include <string>
#include <vector>

namespace veloxa::test {

// The counts of one reply, as pi's usage names them.
struct PiUsage {
    int input = 0;
    int output = 0;
    int cache_read = 0;
    int cache_write = 0;
};

// The time `seconds` (below an hour) after 2025-12-01T10:00:00Z, as pi writes its entries' times.
inline std::string pi_time(int seconds)
{
    const auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    return "2025-12-01T10:" + two(seconds / 60) + ":" + two(seconds % 60) + ".000Z";
}

inline std::string pi_header(const std::string& id, const std::string& time, const std::string& cwd, int version,
                             const std::string& parent_session = {})
{
    std::string line = R"({"type":"session","version":)" + std::to_string(version) + R"(,"id":")" + id +
                       R"(","timestamp":")" + time + R"(","cwd":")" + cwd + "\"";
    if (!parent_session.empty())
        line += R"(,"parentSession":")" + parent_session + "\"";
    return line + "}";
}

inline std::string pi_entry_start(const std::string& id, const std::string& parent, const std::string& time)
{
    return R"({"type":"message","id":")" + id + R"(","parentId":)" +
           (parent.empty() ? std::string("null") : "\"" + parent + "\"") + R"(,"timestamp":")" + time + "\"";
}

inline std::string pi_user(const std::string& id, const std::string& parent, const std::string& time,
                           const std::string& text)
{
    return pi_entry_start(id, parent, time) + R"(,"message":{"role":"user","content":[{"type":"text","text":")" +
           text + R"("}],"timestamp":1764583200000}})";
}

inline std::string pi_reply(const std::string& id, const std::string& parent, const std::string& time,
                            const std::string& model, const PiUsage& usage)
{
    const int total = usage.input + usage.output + usage.cache_read + usage.cache_write;
    return pi_entry_start(id, parent, time) +
           R"(,"message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"api":"anthropic-messages",)"
           R"("provider":"anthropic","model":")" +
           model + R"(","usage":{"input":)" + std::to_string(usage.input) + R"(,"output":)" +
           std::to_string(usage.output) + R"(,"cacheRead":)" + std::to_string(usage.cache_read) + R"(,"cacheWrite":)" +
           std::to_string(usage.cache_write) + R"(,"totalTokens":)" + std::to_string(total) +
           R"(,"cost":{"input":0.000003,"output":0.000015,"cacheRead":0,"cacheWrite":0,"total":0.000018}},)"
           R"("stopReason":"stop","timestamp":1764583201000}})";
}

// An extension's message in the context: role "hookMessage" in format 2, "custom" in format 3.
inline std::string pi_extension_message(const std::string& id, const std::string& parent, const std::string& time,
                                        int version)
{
    return pi_entry_start(id, parent, time) + R"(,"message":{"role":")" + (version < 3 ? "hookMessage" : "custom") +
           R"(","customType":"todo","content":"Todo list updated","display":false,"timestamp":1764583200500}})";
}

inline std::string pi_lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace veloxa::test
