#pragma once

// A deterministic home of the transcripts of the assistants whose lines are counted once by a top-level line
// id: Qwen, iFlow and Kimi, at a heavy user's scale (a few hundred MB each). Their chat recorders write each
// message as one JSON line with an `id`, and write it again under the same id when the message changes (a
// tool call completed, a session compacted or resumed), sometimes with grown figures; older recorders wrote
// lines without ids. Sessions run long: one file in thirty is a marathon of tens of MB. Qwen and iFlow lines
// carry `tokens` beside the message's content, thoughts and tool calls with their results (most of the
// bytes); Kimi lines carry `usage`. iFlow and Kimi lines leave out their time now and then (the file's
// time then stands in). The same size and seed give the same bytes on every machine; the Claude Code and
// Codex corpus of transcript_corpus.hpp is not touched.
#include "transcript_corpus.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veloxa::corpus {

// What a generated line-id corpus holds, per assistant.
struct LineIdFigures {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t messages = 0;     // usage-bearing messages, each counted once
    std::uint64_t rewrites = 0;     // lines that repeat an earlier message's id
    std::uint64_t without_id = 0;   // usage-bearing lines with no id
    std::uint64_t without_time = 0; // usage-bearing lines with no time of their own
    std::uint64_t largest_file = 0; // bytes
};

struct LineIdCorpusFigures {
    LineIdFigures qwen;
    LineIdFigures iflow;
    LineIdFigures kimi;
};

class LineIdCorpusWriter {
public:
    LineIdCorpusWriter(std::filesystem::path home, std::uint64_t seed) : home_(std::move(home)), random_(seed), filler_(random_) {}

    // About `megabytes_each` million bytes of transcripts for each of the three assistants.
    LineIdCorpusFigures write(std::uint64_t megabytes_each)
    {
        LineIdCorpusFigures figures;
        const std::uint64_t bytes = megabytes_each * 1000000;
        write_assistant(Dialect::qwen, bytes, figures.qwen);
        write_assistant(Dialect::iflow, bytes, figures.iflow);
        write_assistant(Dialect::kimi, bytes, figures.kimi);
        return figures;
    }

private:
    enum class Dialect { qwen, iflow, kimi };

    // A file's share of `total` bytes: log-uniform from 20 kB to 4 MB, a marathon of 15 to 60 MB now and then.
    std::uint64_t file_bytes()
    {
        if (random_.below(30) == 0)
            return 15000000 + random_.below(45000000);
        return random_.log_between(20000, 4000000);
    }

    std::filesystem::path file_for(Dialect dialect, std::uint64_t project, const std::string& session)
    {
        switch (dialect) {
        case Dialect::qwen:
            return home_ / ".qwen/tmp" / project_hash(project) / "chats" / ("session-" + session + ".jsonl");
        case Dialect::iflow:
            return home_ / ".iflow/projects" / ("-home-dev-work-project-" + std::to_string(project)) /
                   ("session-" + session + ".jsonl");
        case Dialect::kimi:
            if (random_.chance(15))
                return home_ / ".kimi-code/sessions" / ("project-" + std::to_string(project)) / session / "agents" /
                       "main" / "wire.jsonl";
            return home_ / ".kimi/sessions" / ("project-" + std::to_string(project)) / session / "context.jsonl";
        }
        return {};
    }

    // Qwen names a project's folder by a digest of its path: 64 hexadecimal digits, the same for a project.
    static std::string project_hash(std::uint64_t project)
    {
        Random digest(0x51ed270b27c8f3a5ULL ^ project);
        return digest.hex(64);
    }

    void write_assistant(Dialect dialect, std::uint64_t total, LineIdFigures& figures)
    {
        std::uint64_t written = 0;
        while (written < total) {
            const std::uint64_t project = random_.below(40);
            const std::string session = random_.uuid();
            const std::filesystem::path file = file_for(dialect, project, session);
            const std::uint64_t before = figures.bytes;
            write_session(dialect, file, std::min(file_bytes(), total - written + 1000), figures);
            const std::uint64_t size = figures.bytes - before;
            figures.largest_file = std::max(figures.largest_file, size);
            written += size;
            ++figures.files;
        }
    }

    void emit(std::ofstream& out, const std::string& line, LineIdFigures& figures)
    {
        out << line << '\n';
        figures.bytes += line.size() + 1;
        ++figures.lines;
    }

    // One session of about `bytes`: prompts, the model's messages with their tool calls, rewrites of recent
    // messages under their ids, and a few bookkeeping lines that carry no usage.
    void write_session(Dialect dialect, const std::filesystem::path& file, std::uint64_t bytes, LineIdFigures& figures)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        std::int64_t t = 1767225600000 + static_cast<std::int64_t>(random_.below(300LL * 86400 * 1000));
        const char* model = dialect == Dialect::kimi ? (random_.chance(70) ? "kimi-k2-0905-preview" : "kimi-k2-turbo-preview")
                            : dialect == Dialect::qwen ? (random_.chance(70) ? "qwen3-coder-plus" : "qwen3-coder-flash")
                                                       : (random_.chance(70) ? "glm-4.6" : "qwen3-coder-plus");
        std::vector<Message> recent; // the last few messages, which the recorder may write again
        const std::uint64_t end = figures.bytes + bytes;
        if (dialect != Dialect::kimi)
            emit(out, R"({"sessionId":")" + file.stem().string().substr(8) + R"(","projectHash":")" + random_.hex(64) +
                          R"(","startTime":")" + iso_time(t) + "\"}",
                 figures);
        while (figures.bytes < end) {
            t += 1000 + static_cast<std::int64_t>(random_.below(60000));
            emit(out, prompt_line(dialect, t), figures);
            const std::uint64_t steps = 1 + random_.below(4);
            for (std::uint64_t k = 0; k < steps && figures.bytes < end; ++k) {
                t += 500 + static_cast<std::int64_t>(random_.below(20000));
                Message message = new_message(dialect, model, t, figures);
                emit(out, message_line(dialect, message), figures);
                if (dialect == Dialect::kimi)
                    emit(out, tool_line(dialect, t), figures);
                recent.push_back(message);
                if (recent.size() > 6)
                    recent.erase(recent.begin());
            }
            // The recorder writes a recent message again under its id: mostly the same, sometimes grown.
            if (!recent.empty() && random_.chance(45)) {
                Message again = recent[random_.below(recent.size())];
                if (!again.id.empty()) {
                    if (random_.chance(30))
                        again.output += static_cast<std::int64_t>(random_.below(800));
                    again.body_bytes += random_.below(2000);
                    emit(out, message_line(dialect, again), figures);
                    ++figures.rewrites;
                }
            }
            if (dialect != Dialect::kimi && random_.chance(10))
                emit(out, R"({"$set":{"lastUpdated":")" + iso_time(t) + R"(","summary":")" +
                              filler_.take(random_, random_.log_between(20, 200)) + "\"}}",
                     figures);
            if (dialect == Dialect::kimi && random_.chance(5))
                emit(out, R"({"role":"_checkpoint","id":)" + std::to_string(random_.below(100)) + "}", figures);
        }
    }

    struct Message {
        std::string id; // empty: written without one
        std::int64_t t = 0;
        bool timed = true;
        const char* model = "";
        std::int64_t input = 0;
        std::int64_t output = 0;
        std::int64_t cached = 0;
        std::uint64_t body_bytes = 0;
    };

    Message new_message(Dialect dialect, const char* model, std::int64_t t, LineIdFigures& figures)
    {
        Message message;
        ++figures.messages;
        if (random_.chance(6))
            ++figures.without_id;
        else
            message.id = dialect == Dialect::kimi ? "chatcmpl-" + random_.hex(24) : random_.uuid();
        message.t = t;
        message.timed = dialect == Dialect::qwen || !random_.chance(20);
        if (!message.timed)
            ++figures.without_time;
        message.model = model;
        message.input = 2000 + static_cast<std::int64_t>(random_.below(60000));
        message.cached = static_cast<std::int64_t>(random_.below(static_cast<std::uint64_t>(message.input)));
        message.output = 1 + static_cast<std::int64_t>(random_.below(2000));
        message.body_bytes = random_.log_between(200, 9000);
        if (random_.below(150) == 0)
            message.body_bytes = 60000 + random_.below(140000);
        return message;
    }

    std::string prompt_line(Dialect dialect, std::int64_t t)
    {
        const std::string text = filler_.take(random_, random_.log_between(40, 3000));
        if (dialect == Dialect::kimi)
            return R"({"role":"user","content":")" + text + "\"}";
        return R"({"id":")" + random_.uuid() + R"(","timestamp":")" + iso_time(t) + R"(","type":"user","content":")" +
               text + "\"}";
    }

    std::string tool_line(Dialect, std::int64_t)
    {
        return R"({"role":"tool","content":")" + filler_.take(random_, random_.log_between(100, 9000)) +
               R"(","tool_call_id":"call_)" + random_.hex(24) + "\"}";
    }

    std::string message_line(Dialect dialect, const Message& m)
    {
        // The message's text, a third or a quarter of it before the tool call and the rest in its result.
        const std::uint64_t lead = m.body_bytes / (dialect == Dialect::kimi ? 3 : 4);
        const std::string text = filler_.take(random_, lead);
        const std::string rest = filler_.take(random_, m.body_bytes - lead);
        std::string line = "{";
        if (!m.id.empty())
            line += R"("id":")" + m.id + R"(",)";
        if (dialect == Dialect::kimi) {
            line += R"("role":"assistant","content":")" + text + rest +
                    R"(","tool_calls":[{"type":"function","id":"call_)" + random_.hex(24) +
                    R"(","function":{"name":"shell","arguments":")" + filler_.take(random_, 120) + R"("}}],"model":")" +
                    m.model + R"(","usage":{"input_tokens":)" + std::to_string(m.input) + R"(,"output_tokens":)" +
                    std::to_string(m.output) + R"(,"cache_read_input_tokens":)" + std::to_string(m.cached) + "}";
            if (m.timed) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%lld.%03d", static_cast<long long>(m.t / 1000),
                              static_cast<int>(m.t % 1000));
                line += R"(,"timestamp":)";
                line += seconds;
            }
            return line + "}";
        }
        if (m.timed)
            line += R"("timestamp":")" + iso_time(m.t) + R"(",)";
        line += std::string(R"("type":")") + (dialect == Dialect::qwen ? "gemini" : "assistant") + R"(","content":")" +
                text + R"(","thoughts":[{"subject":"Planning","description":")" +
                filler_.take(random_, random_.log_between(40, 800)) + R"("}],"tokens":{"input":)" +
                std::to_string(m.input) + R"(,"output":)" + std::to_string(m.output) + R"(,"cached":)" +
                std::to_string(m.cached) + R"(,"thoughts":0,"tool":0,"total":)" + std::to_string(m.input + m.output) +
                R"(},"model":")" + m.model + R"(","toolCalls":[{"id":"call_)" + random_.hex(24) +
                R"(","name":"run_shell_command","args":{"command":"make test"},"result":[{"functionResponse":{"name":"run_shell_command","response":{"output":")" +
                rest + R"("}}}],"status":"success"}]})";
        return line;
    }

    std::filesystem::path home_;
    Random random_;
    Filler filler_;
};

// Writes about `megabytes_each` million bytes of Qwen, iFlow and Kimi transcripts under `home`.
inline LineIdCorpusFigures write_line_id_corpus(const std::filesystem::path& home, std::uint64_t megabytes_each,
                                                std::uint64_t seed = 20261216)
{
    return LineIdCorpusWriter(home, seed).write(megabytes_each);
}

} // namespace veloxa::corpus
