/*
 * Generates a reproducible tree of transcript files under a home directory and returns, per
 * dialect, the tallies a correct reader should reach. Every choice comes from one seeded Random
 * and its Filler, so the seed and the order of calls fix every byte. write covers only the older
 * shapes, through write_assistant and write_session. write_today mixes shares of those with
 * write_today_assistant, whose session writers send lines through Writer and put. Those count
 * bytes and lines and keep copies for forks and branches. Each request that should count enters
 * counted once, through new_message or count; lines that repeat usage raise copies instead.
 */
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
#include "parsers/kimi_roots.hpp"
#include "transcript_corpus.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

namespace veloxa::corpus {

// What a generated line-id corpus holds, per assistant.
struct LineIdFigures {
    // Raised once for each file opened by open_writer, and once for each file or document from
    // write_assistant and write_qwen_document. The lists of write_kimi_lists add bytes but no
    // files.
    std::uint64_t files = 0;
    // Every byte written, each line's newline included.
    std::uint64_t bytes = 0;
    // One per emitted line; a whole document counts its newlines plus one, since it ends without a
    // newline.
    std::uint64_t lines = 0;
    std::uint64_t messages = 0;     // usage-bearing messages, each counted once
    std::uint64_t rewrites = 0;     // lines that repeat an earlier message's id
    std::uint64_t without_id = 0;   // usage-bearing lines with no id
    std::uint64_t without_time = 0; // usage-bearing lines with no time of their own
    // Measured around each call that starts a session, so one figure takes in that session's
    // subagent files and any forks written from it.
    std::uint64_t largest_file = 0; // bytes
    // Today's shapes: usage-bearing lines that must add nothing (a subagent's usage wrapped in its parent's
    // file, a fork's or a branch's copies, telemetry copies, step ends, zero records, null usage).
    std::uint64_t copies = 0;
    std::uint64_t documents = 0; // Qwen's whole session documents
    std::uint64_t forks = 0;     // sessions that begin with a copy of another's lines (forks, branches)
    std::uint64_t subagents = 0; // subagents' files
    // Added to only by new_message and count, once per request, with input, output and cached in
    // that order.
    UsageTally counted;          // every request once, with the figures it counts by
};

struct LineIdCorpusFigures {
    LineIdFigures qwen;
    LineIdFigures iflow;
    LineIdFigures kimi;
};

class LineIdCorpusWriter {
public:
    // filler_ is built from random_, which works only because random_ is declared before it below.
    // All later draws share this one generator.
    LineIdCorpusWriter(std::filesystem::path home, std::uint64_t seed) : home_(std::move(home)), random_(seed), filler_(random_) {}

    // About `megabytes_each` million bytes of transcripts for each of the three assistants.
    LineIdCorpusFigures write(std::uint64_t megabytes_each)
    {
        LineIdCorpusFigures figures;
        // Megabytes here are decimal millions of bytes.
        const std::uint64_t bytes = megabytes_each * 1000000;
        // The three dialects draw from the same random_, so writing them in another order changes
        // every byte that follows.
        write_assistant(Dialect::qwen, bytes, figures.qwen);
        write_assistant(Dialect::iflow, bytes, figures.iflow);
        write_assistant(Dialect::kimi, bytes, figures.kimi);
        return figures;
    }

    // The same, in the shapes the assistants' current releases write beside a share of the older ones (a
    // user's folders hold both): see `write_today_assistant`.
    LineIdCorpusFigures write_today(std::uint64_t megabytes_each);

private:
    enum class Dialect { qwen, iflow, kimi };

    // A file's share of `total` bytes: log-uniform from 20 kB to 4 MB, a marathon of 15 to 60 MB now and then.
    std::uint64_t file_bytes()
    {
        // A marathon gets the 15 MB base plus a draw just under 45 MB.
        if (random_.below(30) == 0)
            return 15000000 + random_.below(45000000);
        return random_.log_between(20000, 4000000);
    }

    std::filesystem::path file_for(Dialect dialect, std::uint64_t project, const std::string& session)
    {
        switch (dialect) {
        case Dialect::qwen:
            // Both the qwen and iflow names begin with "session-", which write_session strips
            // again with substr(8) for the header line.
            return home_ / ".qwen/tmp" / project_hash(project) / "chats" / ("session-" + session + ".jsonl");
        case Dialect::iflow:
            return home_ / ".iflow/projects" / ("-home-dev-work-project-" + std::to_string(project)) /
                   ("session-" + session + ".jsonl");
        case Dialect::kimi:
            // When chance(15) comes up, a kimi session goes to the other home's layout, under
            // agents/main/wire.jsonl.
            if (random_.chance(15))
                return home_ / ".kimi-code/sessions" / ("project-" + std::to_string(project)) / session / "agents" /
                       "main" / "wire.jsonl";
            return home_ / ".kimi/sessions" / ("project-" + std::to_string(project)) / session / "context.jsonl";
        }
        // Reached only with a value outside the three enumerators.
        return {};
    }

    // Qwen names a project's folder by a digest of its path: 64 hexadecimal digits, the same for a project.
    static std::string project_hash(std::uint64_t project)
    {
        // A generator of its own, seeded from a fixed number and the project. The same project
        // always gets the same 64 digits, and drawing them never advances random_.
        Random digest(0x51ed270b27c8f3a5ULL ^ project);
        return digest.hex(64);
    }

    void write_assistant(Dialect dialect, std::uint64_t total, LineIdFigures& figures)
    {
        std::uint64_t written = 0;
        while (written < total) {
            // Sessions are spread over forty project numbers.
            const std::uint64_t project = random_.below(40);
            const std::string session = random_.uuid();
            const std::filesystem::path file = file_for(dialect, project, session);
            const std::uint64_t before = figures.bytes;
            // Capping each session at what is left plus 1000 keeps the final overshoot small. With
            // 10000 bytes still to write, a 3 MB draw becomes 11000.
            write_session(dialect, file, std::min(file_bytes(), total - written + 1000), figures);
            // The size is read back from figures.bytes, because a session stops only after the
            // line that crosses its end.
            const std::uint64_t size = figures.bytes - before;
            figures.largest_file = std::max(figures.largest_file, size);
            written += size;
            ++figures.files;
        }
    }

    void emit(std::ofstream& out, const std::string& line, LineIdFigures& figures)
    {
        out << line << '\n';
        // The + 1 is the newline.
        figures.bytes += line.size() + 1;
        ++figures.lines;
    }

    // One session of about `bytes`: prompts, the model's messages with their tool calls, rewrites of recent
    // messages under their ids, and a few bookkeeping lines that carry no usage.
    void write_session(Dialect dialect, const std::filesystem::path& file, std::uint64_t bytes, LineIdFigures& figures)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        // A fixed base time in milliseconds plus up to 300 days; within the session, times only
        // grow from here.
        std::int64_t t = 1767225600000 + static_cast<std::int64_t>(random_.below(300LL * 86400 * 1000));
        // One model for the whole session, picked per dialect between two names.
        const char* model = dialect == Dialect::kimi ? (random_.chance(70) ? "kimi-k2-0905-preview" : "kimi-k2-turbo-preview")
                            : dialect == Dialect::qwen ? (random_.chance(70) ? "qwen3-coder-plus" : "qwen3-coder-flash")
                                                       : (random_.chance(70) ? "glm-4.6" : "qwen3-coder-plus");
        // Held by value, so a rewrite can change its figures without touching the first write.
        std::vector<Message> recent; // the last few messages, which the recorder may write again
        const std::uint64_t end = figures.bytes + bytes;
        // The non-kimi files open with a header naming the session, a project digest and the start
        // time, without usage.
        if (dialect != Dialect::kimi)
            emit(out, R"({"sessionId":")" + file.stem().string().substr(8) + R"(","projectHash":")" + random_.hex(64) +
                          R"(","startTime":")" + iso_time(t) + "\"}",
                 figures);
        // The inner loop checks the end too, so a session may stop between a prompt and its last
        // message.
        while (figures.bytes < end) {
            t += 1000 + static_cast<std::int64_t>(random_.below(60000));
            emit(out, prompt_line(dialect, t), figures);
            const std::uint64_t steps = 1 + random_.below(4);
            for (std::uint64_t k = 0; k < steps && figures.bytes < end; ++k) {
                t += 500 + static_cast<std::int64_t>(random_.below(20000));
                Message message = new_message(dialect, model, t, figures);
                emit(out, message_line(dialect, message), figures);
                // Only kimi follows a message with a separate tool line; the others carry the
                // tool's result inside the message line.
                if (dialect == Dialect::kimi)
                    emit(out, tool_line(dialect, t), figures);
                recent.push_back(message);
                // Only the six latest messages may be written again, so a rewrite always lands
                // close to its first write.
                if (recent.size() > 6)
                    recent.erase(recent.begin());
            }
            // The recorder writes a recent message again under its id: mostly the same, sometimes grown.
            if (!recent.empty() && random_.chance(45)) {
                Message again = recent[random_.below(recent.size())];
                // A message written without an id cannot be repeated under one, so nothing is
                // written for this draw.
                if (!again.id.empty()) {
                    // A rewrite may grow output and always grows the body. Yet counted keeps the
                    // figures of the message's first line, whatever later rewrites show.
                    if (random_.chance(30))
                        again.output += static_cast<std::int64_t>(random_.below(800));
                    again.body_bytes += random_.below(2000);
                    emit(out, message_line(dialect, again), figures);
                    ++figures.rewrites;
                }
            }
            // An occasional non-kimi bookkeeping line with a summary of filler text and no usage.
            if (dialect != Dialect::kimi && random_.chance(10))
                emit(out, R"({"$set":{"lastUpdated":")" + iso_time(t) + R"(","summary":")" +
                              filler_.take(random_, random_.log_between(20, 200)) + "\"}}",
                     figures);
            // An occasional kimi checkpoint line with a small numeric id and no usage.
            if (dialect == Dialect::kimi && random_.chance(5))
                emit(out, R"({"role":"_checkpoint","id":)" + std::to_string(random_.below(100)) + "}", figures);
        }
    }

    // The figures of one usage-bearing message, kept so the same message can be written again
    // under its id.
    struct Message {
        std::string id; // empty: written without one
        std::int64_t t = 0;
        // False leaves the timestamp out of the line.
        bool timed = true;
        const char* model = "";
        std::int64_t input = 0;
        std::int64_t output = 0;
        std::int64_t cached = 0;
        // Filler size, split between the message's text and its tool result by message_line.
        std::uint64_t body_bytes = 0;
    };

    Message new_message(Dialect dialect, const char* model, std::int64_t t, LineIdFigures& figures)
    {
        Message message;
        // Counted before the id is drawn, so messages written without an id are still in the
        // tally.
        ++figures.messages;
        if (random_.chance(6))
            ++figures.without_id;
        else
            message.id = dialect == Dialect::kimi ? "chatcmpl-" + random_.hex(24) : random_.uuid();
        message.t = t;
        // The qwen dialect is always timed; the others leave the time out when chance(20) comes
        // up.
        message.timed = dialect == Dialect::qwen || !random_.chance(20);
        if (!message.timed)
            ++figures.without_time;
        message.model = model;
        message.input = 2000 + static_cast<std::int64_t>(random_.below(60000));
        // cached is drawn below input, so it never reaches input, and output is at least 1.
        message.cached = static_cast<std::int64_t>(random_.below(static_cast<std::uint64_t>(message.input)));
        message.output = 1 + static_cast<std::int64_t>(random_.below(2000));
        message.body_bytes = random_.log_between(200, 9000);
        // About one message in 150 carries a large body of 60 to 200 kB.
        if (random_.below(150) == 0)
            message.body_bytes = 60000 + random_.below(140000);
        figures.counted.add(message.input, message.output, message.cached); // a rewrite under its id adds nothing
        return message;
    }

    std::string prompt_line(Dialect dialect, std::int64_t t)
    {
        // A kimi prompt carries neither id nor time. The others get a fresh uuid and an ISO time
        // but no usage, so their ids never enter the tally.
        const std::string text = filler_.take(random_, random_.log_between(40, 3000));
        if (dialect == Dialect::kimi)
            return R"({"role":"user","content":")" + text + "\"}";
        return R"({"id":")" + random_.uuid() + R"(","timestamp":")" + iso_time(t) + R"(","type":"user","content":")" +
               text + "\"}";
    }

    std::string tool_line(Dialect, std::int64_t)
    {
        // Both arguments are ignored; kimi, the only caller, gets the same shape every time.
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
            // Kimi joins both parts in content and writes its usage with the cache reads as
            // cache_read_input_tokens.
            line += R"("role":"assistant","content":")" + text + rest +
                    R"(","tool_calls":[{"type":"function","id":"call_)" + random_.hex(24) +
                    R"(","function":{"name":"shell","arguments":")" + filler_.take(random_, 120) + R"("}}],"model":")" +
                    m.model + R"(","usage":{"input_tokens":)" + std::to_string(m.input) + R"(,"output_tokens":)" +
                    std::to_string(m.output) + R"(,"cache_read_input_tokens":)" + std::to_string(m.cached) + "}";
            if (m.timed) {
                char seconds[32];
                // Seconds with three decimals from milliseconds: 5007 prints as "5.007", the %03d
                // keeping the zeros after the point.
                std::snprintf(seconds, sizeof seconds, "%lld.%03d", static_cast<long long>(m.t / 1000),
                              static_cast<int>(m.t % 1000));
                line += R"(,"timestamp":)";
                line += seconds;
            }
            return line + "}";
        }
        if (m.timed)
            line += R"("timestamp":")" + iso_time(m.t) + R"(",)";
        // Qwen writes "gemini" as the type and iflow "assistant". Both put the rest of the body
        // into the tool call's result, with total as input plus output.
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

    // ---- Today's shapes ----

    // A line file being written: its bytes and lines count into the figures, and the ends of its turns are
    // noted, where a fork or a branch may stop copying it.
    struct Writer {
        // Closed when the Writer is destroyed, or earlier by a session about to write its fork.
        std::ofstream out;
        std::string copy; // the lines so far, kept for a fork or a branch of this session
        // Only sessions small enough to be forked keep a copy, so a marathon's bytes are not held
        // in memory.
        bool keeps_copy = false;
        // Each entry is the offset just past the newline of a turn's last line.
        std::vector<std::size_t> turn_ends; // in `copy`
    };

    void open_writer(Writer& w, const std::filesystem::path& file, bool keeps_copy, LineIdFigures& figures)
    {
        // The file counts as soon as it is opened, even if nothing is ever put into it; any
        // earlier copy is cleared.
        ++figures.files;
        std::filesystem::create_directories(file.parent_path());
        w.out.open(file, std::ios::binary);
        w.copy.clear();
        w.turn_ends.clear();
        w.keeps_copy = keeps_copy;
    }

    void put(Writer& w, const std::string& line, LineIdFigures& figures)
    {
        emit(w.out, line, figures);
        if (w.keeps_copy) {
            // copy holds exactly the bytes written, newline included, so any prefix of it can be
            // replayed line by line.
            w.copy += line;
            w.copy += '\n';
        }
    }

    void end_turn(Writer& w)
    {
        // Noted only when a copy is kept. Every prefix cut here ends with a newline, which the
        // copy loops rely on to find each line's end.
        if (w.keeps_copy)
            w.turn_ends.push_back(w.copy.size());
    }

    // A prefix of a session's lines that ends with one of its turns (none when it has no turn yet).
    std::string_view copied_prefix(const Writer& w)
    {
        if (w.turn_ends.empty())
            return {};
        // The turn end is drawn at random. The view points into w.copy, so callers turn it into a
        // std::string before the writer is closed or changed.
        const std::size_t end = w.turn_ends[random_.below(w.turn_ends.size())];
        return std::string_view(w.copy).substr(0, end);
    }

    // One request that should add to the tally once: a message and its figures.
    static void count(LineIdFigures& figures, std::int64_t input, std::int64_t output, std::int64_t cached)
    {
        ++figures.messages;
        figures.counted.add(input, output, cached);
    }

    static std::string number(std::int64_t value) { return std::to_string(value); }

    // Epoch seconds as Python prints `time.time()`: the microseconds, trailing zeros left out.
    static std::string python_seconds(std::int64_t us)
    {
        char text[40];
        std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                      static_cast<long long>(us % 1000000));
        std::string out = text;
        // 1500000 prints as "1.500000" and sheds its zeros to "1.5". 2000000 falls to "2." and
        // gets a "0" back, giving "2.0".
        while (out.back() == '0')
            out.pop_back();
        if (out.back() == '.')
            out += '0';
        return out;
    }

    // work_dir(3) is "/home/dev/work/project-3".
    static std::string work_dir(std::uint64_t project) { return "/home/dev/work/project-" + std::to_string(project); }

    // Qwen's and iFlow's name of a project's folder: the path with every separator turned into '-'.
    static std::string dashed(const std::string& path)
    {
        // "/home/dev/work/project-3" becomes "-home-dev-work-project-3"; dots, colons, spaces and
        // underscores become '-' as well.
        std::string out = path;
        for (char& c : out)
            if (c == '/' || c == '.' || c == ':' || c == ' ' || c == '_')
                c = '-';
        return out;
    }

    // A request's counts: its input besides the cache, its cache reads and writes, its output.
    struct Request {
        std::int64_t other = 0;
        std::int64_t cache_read = 0;
        std::int64_t cache_creation = 0;
        std::int64_t output = 0;
        // Only the qwen writers use this; the kimi and iflow writers leave it out.
        std::int64_t thoughts = 0;
    };

    Request new_request()
    {
        Request r;
        // Each field is drawn on its own. other runs from 50 to 9049, cache reads and writes
        // appear only when their chance comes up, output is at least 1, and thoughts may be zero.
        r.other = 50 + static_cast<std::int64_t>(random_.below(9000));
        r.cache_read = random_.chance(85) ? static_cast<std::int64_t>(random_.below(90000)) : 0;
        r.cache_creation = random_.chance(10) ? static_cast<std::int64_t>(random_.below(4000)) : 0;
        r.output = 1 + static_cast<std::int64_t>(random_.below(2500));
        r.thoughts = random_.chance(40) ? static_cast<std::int64_t>(random_.below(1500)) : 0;
        return r;
    }

    // -- Kimi CLI: wire.jsonl, Python's spaced JSON, epoch seconds --

    static std::string kimi_wire(std::int64_t us, const std::string& type, const std::string& payload)
    {
        // Keys and values spaced as Python's json writes them; the payload goes in as
        // already-formed JSON.
        return R"({"timestamp": )" + python_seconds(us) + R"(, "message": {"type": ")" + type +
               R"(", "payload": )" + payload + "}}";
    }

    static std::string kimi_status_payload(const Request* r, const std::string& message_id)
    {
        // A null request gives token_usage null, and an empty message_id is written as null.
        std::string usage = "null";
        if (r != nullptr)
            usage = R"({"input_other": )" + number(r->other) + R"(, "output": )" + number(r->output) +
                    R"(, "input_cache_read": )" + number(r->cache_read) + R"(, "input_cache_creation": )" +
                    number(r->cache_creation) + "}";
        // context_usage is "0." followed by four digits. A cache_read of 12345 gives 12345 % 9000
        // + 1000 = 4345, or "0.4345"; without a request it is "0.1000".
        return R"({"context_usage": 0.)" + std::to_string(1000 + (r != nullptr ? r->cache_read % 9000 : 0)) +
               R"(, "token_usage": )" + usage + R"(, "message_id": )" +
               (message_id.empty() ? std::string("null") : "\"" + message_id + "\"") + "}";
    }

    // One step of an agent's loop as wire messages (type, payload), its request counted in `figures`.
    std::vector<std::pair<std::string, std::string>> kimi_step(int n, LineIdFigures& figures)
    {
        // Times are left to the caller, which stamps each pair as it writes it.
        std::vector<std::pair<std::string, std::string>> messages;
        messages.emplace_back("StepBegin", R"({"n": )" + std::to_string(n) + "}");
        if (random_.chance(50))
            messages.emplace_back("ContentPart", R"({"type": "think", "think": ")" +
                                                     filler_.take(random_, random_.log_between(40, 1200)) +
                                                     R"(", "encrypted": null})");
        messages.emplace_back("ContentPart", R"({"type": "text", "text": ")" +
                                                 filler_.take(random_, random_.log_between(40, 2500)) + "\"}");
        const std::string call = "tool_" + random_.base62(24);
        messages.emplace_back("ToolCall", R"({"type": "function", "id": ")" + call +
                                              R"(", "function": {"name": "Shell", "arguments": "{\"command\": \")" +
                                              filler_.take(random_, 80) + R"(\"}"}, "extras": null})");
        const Request r = new_request();
        // Some usage-bearing statuses get a null message_id, yet each is still counted once below.
        const std::string id = random_.chance(90) ? "chatcmpl-" + random_.base62(24) : std::string();
        messages.emplace_back("StatusUpdate", kimi_status_payload(&r, id));
        // Input is other plus cache reads plus cache writes, with the reads as cached: other 100,
        // read 900 and creation 50 count as input 1050, cached 900.
        count(figures, r.other + r.cache_read + r.cache_creation, r.output, r.cache_read);
        std::uint64_t body = random_.log_between(100, 12000);
        if (random_.below(120) == 0)
            body = 60000 + random_.below(160000);
        messages.emplace_back("ToolResult", R"({"tool_call_id": ")" + call +
                                                R"(", "return_value": {"is_error": false, "output": ")" +
                                                filler_.take(random_, body) +
                                                R"(", "message": "Command executed successfully.", "display": []}})");
        if (random_.chance(8)) { // a status without usage
            messages.emplace_back("StatusUpdate", kimi_status_payload(nullptr, ""));
            ++figures.copies;
        }
        return messages;
    }

    // One Kimi CLI session: its wire file (with its subagents' files) and its context file beside it.
    void write_kimi_cli_session(const std::filesystem::path& folder, std::uint64_t bytes, LineIdFigures& figures,
                                std::string_view copied, std::int64_t& us)
    {
        Writer wire;
        Writer context;
        // Only wire files of sessions under 5 MB keep a copy, so only those sessions can be
        // forked.
        const bool forkable = bytes < 5000000;
        open_writer(wire, folder / "wire.jsonl", forkable, figures);
        // The context file never keeps a copy; its _usage lines carry a token_count that enters
        // neither the tally nor copies.
        open_writer(context, folder / "context.jsonl", false, figures);
        const std::uint64_t end = figures.bytes + bytes;
        put(wire, R"({"type": "metadata", "protocol_version": "1.10"})", figures);
        if (!copied.empty()) {
            // A fork: its source's lines copied as they stand, then its own.
            std::size_t from = copied.find('\n') + 1; // the source's metadata line
            for (std::size_t at = from; at < copied.size();) {
                const std::size_t line_end = copied.find('\n', at);
                const std::string_view line = copied.substr(at, line_end - at);
                if (line.find(R"("token_usage": {)") != std::string_view::npos)
                    ++figures.copies;
                put(wire, std::string(line), figures);
                at = line_end + 1;
            }
        }
        int checkpoint = 0;
        while (figures.bytes < end) {
            // Each turn starts 2 to about 92 seconds after the last time used.
            us += 2000000 + static_cast<std::int64_t>(random_.below(90000000));
            const std::string prompt = filler_.take(random_, random_.log_between(40, 3000));
            put(wire, kimi_wire(us, "TurnBegin", R"({"user_input": ")" + prompt + "\"}"), figures);
            // Checkpoint numbers run from 0 within this context file.
            put(context, R"({"role": "_checkpoint", "id": )" + std::to_string(checkpoint++) + "}", figures);
            put(context, R"({"role": "user", "content": ")" + prompt + "\"}", figures);
            const int steps = 1 + static_cast<int>(random_.below(5));
            for (int n = 1; n <= steps && figures.bytes < end; ++n) {
                for (auto& [type, payload] : kimi_step(n, figures)) {
                    // Each wire message gets its own time, up to 8 seconds after the one before.
                    us += 1000 + static_cast<std::int64_t>(random_.below(8000000));
                    put(wire, kimi_wire(us, type, payload), figures);
                }
                put(context, R"({"role": "assistant", "content": [{"type": "text", "text": ")" +
                                 filler_.take(random_, random_.log_between(40, 1500)) + R"("}]})",
                    figures);
                put(context, R"({"role": "_usage", "token_count": )" + std::to_string(random_.below(200000)) + "}",
                    figures);
            }
            // A subagent runs inside the turn, before TurnEnd, so its wrapped lines belong to a
            // prefix a fork may copy.
            if (random_.chance(7))
                write_kimi_subagent(wire, folder, us, figures);
            // Stamped 1 ms after the last message without moving us.
            put(wire, kimi_wire(us + 1000, "TurnEnd", "{}"), figures);
            // Marked after TurnEnd, so a fork's prefix always ends on a complete turn.
            end_turn(wire);
        }
        if (forkable && random_.chance(12)) {
            const std::string_view prefix = copied_prefix(wire);
            if (!prefix.empty()) {
                // Copied out of wire.copy before wire's file is closed.
                const std::string source = std::string(prefix);
                wire.out.close();
                ++figures.forks;
                // The fork lives in a sibling folder and carries the clock on through us. At 5 to
                // 400 kB it is forkable in turn, so forks may chain, and all their bytes count
                // into the caller's session size.
                write_kimi_cli_session(folder.parent_path() / random_.uuid(), random_.log_between(5000, 400000), figures,
                                       source, us);
            }
        }
    }

    // A subagent's steps, in its own wire file and wrapped in its parent's.
    void write_kimi_subagent(Writer& parent, const std::filesystem::path& folder, std::int64_t& us,
                             LineIdFigures& figures)
    {
        // One agent name and one task id for every wrapped event, so all of them point at the same
        // task.
        const std::string agent = "agent-" + random_.hex(8);
        const std::string task = "tool_" + random_.base62(24);
        Writer own;
        open_writer(own, folder / "subagents" / agent / "wire.jsonl", false, figures);
        ++figures.subagents;
        put(own, R"({"type": "metadata", "protocol_version": "1.10"})", figures);
        const int steps = 1 + static_cast<int>(random_.below(6));
        for (int n = 1; n <= steps; ++n) {
            for (auto& [type, payload] : kimi_step(n, figures)) {
                us += 1000 + static_cast<std::int64_t>(random_.below(4000000));
                put(own, kimi_wire(us, type, payload), figures);
                // Each message goes to the subagent's own file and, wrapped as a SubagentEvent
                // stamped up to about 3 ms later, into the parent's file, which may keep it for a
                // fork.
                put(parent,
                    kimi_wire(us + 300 + static_cast<std::int64_t>(random_.below(3000)), "SubagentEvent",
                              R"({"task_tool_call_id": ")" + task + R"(", "agent_id": ")" + agent +
                                  R"(", "event": {"type": ")" + type + R"(", "payload": )" + payload + "}}"),
                    figures);
                // The request was already counted in kimi_step; only a wrapped status with usage
                // is tallied as a copy, not the null one.
                if (type == "StatusUpdate" && payload.find(R"("token_usage": {)") != std::string::npos)
                    ++figures.copies;
            }
        }
    }

    // -- Kimi Code: agents/<agent>/wire.jsonl, compact JSON, epoch milliseconds --

    static std::string code_usage(const Request& r)
    {
        // The same four counts as the kimi status, in compact camelCase keys.
        return R"({"inputOther":)" + number(r.other) + R"(,"output":)" + number(r.output) + R"(,"inputCacheRead":)" +
               number(r.cache_read) + R"(,"inputCacheCreation":)" + number(r.cache_creation) + "}";
    }

    std::string code_record(const Request& r, const std::string& alias, const std::string& agent, const char* scope,
                            std::int64_t ms)
    {
        // agentId is left out altogether when agent is empty, which is how untagged sessions write
        // their records.
        return R"({"type":"usage.record",)" + (agent.empty() ? std::string() : R"("agentId":")" + agent + R"(",)") +
               R"("model":")" + alias + R"(","usage":)" + code_usage(r) + R"(,"usageScope":")" + scope +
               R"(","time":)" + number(ms) + "}";
    }

    // One request of a Kimi Code agent: its loop's lines, the step's end and the usage record.
    void write_code_step(Writer& w, const std::string& alias, const std::string& agent, std::int64_t& ms,
                         LineIdFigures& figures)
    {
        // Each step advances the clock by 0.5 to about 20.5 seconds.
        ms += 500 + static_cast<std::int64_t>(random_.below(20000));
        put(w, R"({"type":"message.part","agentId":"main","role":"assistant","text":")" +
                   filler_.take(random_, random_.log_between(40, 2500)) + R"(","time":)" + number(ms) + "}",
            figures);
        const std::string call = "call_" + random_.hex(24);
        put(w, R"({"type":"tool.call","id":")" + call + R"(","name":"Bash","input":{"command":")" +
                   filler_.take(random_, 80) + R"("},"time":)" + number(ms) + "}",
            figures);
        Request r = new_request();
        // An unreported request writes all four counts as zero and is tallied as a copy instead of
        // counted.
        const bool unreported = random_.chance(4); // a request that reported no usage
        if (unreported)
            r = Request{};
        // Some steps end with a line repeating the same usage; since the usage.record carries it
        // as well, it is tallied as a copy.
        if (random_.chance(60)) {
            put(w, R"({"type":"loop.event","event":"step.end","step":1,"usage":)" + code_usage(r) + R"(,"time":)" +
                       number(ms) + "}",
                figures);
            ++figures.copies;
        }
        put(w, code_record(r, alias, agent, "turn", ms), figures);
        if (unreported)
            ++figures.copies;
        else
            count(figures, r.other + r.cache_read + r.cache_creation, r.output, r.cache_read);
        // This line sums some counts but enters neither the tally nor copies.
        put(w, R"({"type":"token_counting.updated","usage":{"input_tokens":)" +
                   number(r.other + r.cache_read + r.output) + R"(},"time":)" + number(ms + 5) + "}",
            figures);
        std::uint64_t body = random_.log_between(100, 12000);
        if (random_.below(120) == 0)
            body = 60000 + random_.below(160000);
        // The result is stamped 900 ms after the step without advancing ms.
        put(w, R"({"type":"tool.result","id":")" + call + R"(","output":")" + filler_.take(random_, body) +
                   R"(","isError":false,"time":)" + number(ms + 900) + "}",
            figures);
    }

    // One session of the .kimi-code layout, with its subagents' files and perhaps a fork. tagged
    // decides whether records carry agentId; copied and from are set only when writing a fork.
    void write_code_session(const std::filesystem::path& folder, std::uint64_t bytes, LineIdFigures& figures,
                            std::string_view copied, const std::string& from, std::int64_t& ms, bool tagged)
    {
        Writer main;
        const bool forkable = bytes < 5000000;
        open_writer(main, folder / "agents/main/wire.jsonl", forkable, figures);
        const std::string alias = random_.chance(80) ? "kimi-code/kimi-for-coding" : "kimi-code/kimi-k2-turbo";
        const std::string agent = tagged ? "main" : "";
        const std::uint64_t end = figures.bytes + bytes;
        int subagents = 0;
        // A fork replays its source from the first line, since these files have no metadata line.
        // usage.record and loop.event lines were counted in the source and are tallied as copies;
        // a forked line then names the source's folder.
        if (!copied.empty()) {
            for (std::size_t at = 0; at < copied.size();) {
                const std::size_t line_end = copied.find('\n', at);
                const std::string_view line = copied.substr(at, line_end - at);
                if (line.starts_with(R"({"type":"usage.record")") || line.starts_with(R"({"type":"loop.event")"))
                    ++figures.copies;
                put(main, std::string(line), figures);
                at = line_end + 1;
            }
            ms += 1000;
            put(main, R"({"type":"forked","from":")" + from + R"(","time":)" + number(ms) + "}", figures);
        }
        while (figures.bytes < end) {
            ms += 2000 + static_cast<std::int64_t>(random_.below(90000));
            put(main, R"({"type":"turn.begin","agentId":"main","input":")" +
                          filler_.take(random_, random_.log_between(40, 3000)) + R"(","time":)" + number(ms) + "}",
                figures);
            const int steps = 1 + static_cast<int>(random_.below(5));
            for (int n = 1; n <= steps && figures.bytes < end; ++n)
                write_code_step(main, alias, agent, ms, figures);
            if (random_.chance(6)) { // a subagent in its own file
                Writer sub;
                const std::string name = "agent-" + std::to_string(++subagents);
                open_writer(sub, folder / "agents" / name / "wire.jsonl", false, figures);
                ++figures.subagents;
                const int sub_steps = 1 + static_cast<int>(random_.below(6));
                // The subagent's clock starts at the session's but advances apart from it, so the
                // main file's times are not moved by the subagent's steps.
                std::int64_t sub_ms = ms;
                for (int n = 1; n <= sub_steps; ++n)
                    write_code_step(sub, alias, tagged ? name : "", sub_ms, figures);
            }
            if (random_.chance(4)) { // compaction or a title: a request of the session's scope
                const Request r = new_request();
                ms += 700;
                put(main, code_record(r, alias, agent, "session", ms), figures);
                count(figures, r.other + r.cache_read + r.cache_creation, r.output, r.cache_read);
            }
            // Stamped 100 ms after the last time without advancing ms.
            put(main, R"({"type":"turn.end","agentId":"main","time":)" + number(ms + 100) + "}", figures);
            // Marked after turn.end, so a fork's prefix always holds whole turns.
            end_turn(main);
        }
        if (forkable && random_.chance(10)) {
            const std::string_view prefix = copied_prefix(main);
            if (!prefix.empty()) {
                const std::string source = std::string(prefix);
                main.out.close();
                ++figures.forks;
                const std::string session = "session_" + random_.uuid();
                // back() is the forking session's own entry, pushed just before it was written, so
                // the fork inherits its work directory. An empty one keeps the fork out of
                // session_index.jsonl.
                code_sessions_.emplace_back(session, code_sessions_.empty() ? std::string() : code_sessions_.back().second);
                // from is the source's folder name, written into the fork's forked line.
                write_code_session(folder.parent_path() / session, random_.log_between(5000, 400000), figures, source,
                                   folder.filename().string(), ms, tagged);
            }
        }
    }

    // -- Qwen Code: projects/<project>/chats/<session>.jsonl, compact records --

    std::string qwen_head(const std::string& uuid, const std::string& parent, const std::string& session,
                          std::int64_t ms, const char* type, const std::string& cwd)
    {
        // The head ends with a comma, so callers append the remaining fields and the closing
        // brace. An empty parent is written as null, starting a new chain.
        return R"({"uuid":")" + uuid + R"(","parentUuid":)" + (parent.empty() ? "null" : "\"" + parent + "\"") +
               R"(,"sessionId":")" + session + R"(","timestamp":")" + iso_time(ms) + R"(","type":")" + type +
               R"(","cwd":")" + cwd + R"(","version":"0.5.2","gitBranch":"main",)";
    }

    static std::string qwen_usage(const Request& r, bool gemini)
    {
        const std::int64_t prompt = r.other + r.cache_read;
        // OpenAI-style providers count the thoughts within the candidates; Gemini's own API beside them.
        const std::int64_t candidates = gemini ? r.output : r.output + r.thoughts;
        // With other 100, read 900, output 50 and thoughts 20, prompt is 1000. Gemini-style gives
        // candidates 50, the other style candidates 70; total is 1070 either way.
        const std::int64_t total = prompt + candidates + (gemini ? r.thoughts : 0);
        return R"({"promptTokenCount":)" + number(prompt) + R"(,"candidatesTokenCount":)" + number(candidates) +
               R"(,"thoughtsTokenCount":)" + number(r.thoughts) + R"(,"cachedContentTokenCount":)" +
               number(r.cache_read) + R"(,"totalTokenCount":)" + number(total) + "}";
    }

    std::string qwen_telemetry(const std::string& session, std::int64_t ms, const std::string& cwd, const Request& r,
                               const std::string& model, const std::string& subagent)
    {
        // A system record with a fresh uuid and no parent. Its input is other plus cache reads,
        // its total leaves thoughts out, and subagent_name appears only for a subagent's step.
        return qwen_head(random_.uuid(), "", session, ms, "system", cwd) +
               R"("subtype":"ui_telemetry","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","event.timestamp":")" +
               iso_time(ms) + R"(",)" + (subagent.empty() ? "" : R"("subagent_name":")" + subagent + R"(",)") +
               R"("model":")" + model + R"(","duration_ms":)" + number(800 + r.output) + R"(,"input_token_count":)" +
               number(r.other + r.cache_read) + R"(,"output_token_count":)" + number(r.output) +
               R"(,"cached_content_token_count":)" + number(r.cache_read) + R"(,"thoughts_token_count":)" +
               number(r.thoughts) + R"(,"total_token_count":)" + number(r.other + r.cache_read + r.output) + "}}}";
    }

    // One model turn: the assistant record with its usage (counted unless it is a branch's copy), the tool's
    // result, and the telemetry copy.
    void write_qwen_step(Writer& w, const std::string& session, const std::string& cwd, const std::string& model,
                         bool gemini, std::int64_t& ms, std::string& parent, const std::string& marks,
                         const std::string& subagent_of, LineIdFigures& figures, Writer* telemetry_to)
    {
        ms += 500 + static_cast<std::int64_t>(random_.below(20000));
        const Request r = new_request();
        const std::string uuid = random_.uuid();
        const std::string call = "call_" + random_.hex(24);
        put(w, qwen_head(uuid, parent, session, ms, "assistant", cwd) + marks + R"("model":")" + model +
                   R"(","message":{"role":"model","parts":[{"text":")" +
                   filler_.take(random_, random_.log_between(40, 2500)) + R"("},{"functionCall":{"id":")" + call +
                   R"(","name":"run_shell_command","args":{"command":")" + filler_.take(random_, 80) +
                   R"("}}}]},"usageMetadata":)" + qwen_usage(r, gemini) + "}",
            figures);
        // Counted as it is first written: input is other plus cache reads, and output adds the
        // thoughts however the usage record splits them.
        count(figures, r.other + r.cache_read, r.output + r.thoughts, r.cache_read);
        parent = uuid;
        if (telemetry_to != nullptr) {
            // Telemetry goes to telemetry_to, the session's own file even for a subagent's steps,
            // stamped 2 ms after the step.
            put(*telemetry_to, qwen_telemetry(session, ms + 2, cwd, r, model, subagent_of), figures);
            ++figures.copies;
        }
        std::uint64_t body = random_.log_between(100, 12000);
        if (random_.below(120) == 0)
            body = 60000 + random_.below(160000);
        const std::string result = random_.uuid();
        put(w, qwen_head(result, parent, session, ms + 800, "tool_result", cwd) + marks +
                   R"("message":{"role":"user","parts":[{"functionResponse":{"id":")" + call +
                   R"(","name":"run_shell_command","response":{"output":")" + filler_.take(random_, body) +
                   R"("}}}]},"toolCallResult":{"callId":")" + call + R"(","status":"success"}})",
            figures);
        // The chain runs prompt, assistant record, tool result, each naming the one before through
        // parentUuid.
        parent = result;
    }

    void write_qwen_session(const std::filesystem::path& project_dir, const std::string& cwd, std::uint64_t bytes,
                            LineIdFigures& figures, std::int64_t& ms)
    {
        const std::string session = random_.uuid();
        // Some sessions are filed under chats/archive; branches of them go to chats.
        const bool archived = random_.chance(15);
        Writer w;
        // Only sessions under 5 MB keep a copy and can be branched.
        const bool branchable = bytes < 5000000;
        open_writer(w, project_dir / (archived ? "chats/archive" : "chats") / (session + ".jsonl"), branchable, figures);
        const bool gemini = random_.chance(30);
        const std::string model = gemini ? (random_.chance(60) ? "gemini-2.5-pro" : "gemini-2.5-flash")
                                         : (random_.chance(70) ? "qwen3-coder-plus" : "qwen3-coder-flash");
        std::string parent;
        const std::uint64_t end = figures.bytes + bytes;
        while (figures.bytes < end) {
            ms += 1000 + static_cast<std::int64_t>(random_.below(60000));
            const std::string uuid = random_.uuid();
            put(w, qwen_head(uuid, parent, session, ms, "user", cwd) + R"("message":{"role":"user","parts":[{"text":")" +
                       filler_.take(random_, random_.log_between(40, 3000)) + R"("}]}})",
                figures);
            parent = uuid;
            const int steps = 1 + static_cast<int>(random_.below(4));
            for (int n = 0; n < steps && figures.bytes < end; ++n)
                write_qwen_step(w, session, cwd, model, gemini, ms, parent, "", "", figures, &w);
            if (random_.chance(6)) { // a subagent: its records in a file of its own, their telemetry in the session's
                Writer sub;
                open_writer(sub, project_dir / "subagents" / session / ("agent-" + random_.hex(12) + ".jsonl"), false,
                            figures);
                ++figures.subagents;
                // sub_parent starts empty, so the subagent's chain begins with a null parent;
                // sub_ms leaves the main clock alone.
                std::string sub_parent;
                std::int64_t sub_ms = ms;
                const int sub_steps = 1 + static_cast<int>(random_.below(6));
                for (int n = 0; n < sub_steps; ++n)
                    write_qwen_step(sub, session, cwd, model, gemini, sub_ms, sub_parent, R"("isSidechain":true,)",
                                    "general-purpose", figures, &w);
            }
            // The turn ends after any subagent, so that subagent's telemetry in w falls within a
            // turn a branch may copy.
            end_turn(w);
        }
        if (branchable && random_.chance(8)) {
            // A branch: the source's records up to a turn copied under their uuids with `forkedFrom`, then its own.
            const std::string source = std::string(copied_prefix(w));
            // Without a complete turn there is nothing to branch from, and no fork is tallied.
            if (source.empty())
                return;
            w.out.close();
            ++figures.forks;
            const std::string branch = random_.uuid();
            Writer b;
            open_writer(b, project_dir / "chats" / (branch + ".jsonl"), false, figures);
            const std::string old_id = R"("sessionId":")" + session + "\"";
            for (std::size_t at = 0; at < source.size();) {
                const std::size_t line_end = source.find('\n', at);
                std::string line = source.substr(at, line_end - at);
                at = line_end + 1;
                // Telemetry lines are left out of the branch entirely, so they are not tallied
                // either.
                if (line.find(R"("subtype":"ui_telemetry")") != std::string::npos)
                    continue;
                if (line.find(R"("usageMetadata")") != std::string::npos)
                    ++figures.copies;
                const std::size_t id_at = line.find(old_id);
                // Every line here came from qwen_head, so old_id is found in each. "sessionId":"S"
                // becomes "forkedFrom":{"sessionId":"S"},"sessionId":"B", with the insert landing
                // before the replaced id.
                line.replace(id_at, old_id.size(), R"("sessionId":")" + branch + "\"");
                line.insert(id_at, R"("forkedFrom":{"sessionId":")" + session + R"("},)");
                put(b, line, figures);
            }
            const int steps = 1 + static_cast<int>(random_.below(8));
            // The branch's own steps carry on the source's clock and parent chain as they stood
            // when the source ended.
            for (int n = 0; n < steps; ++n)
                write_qwen_step(b, branch, cwd, model, gemini, ms, parent, "", "", figures, &b);
        }
    }

    // Qwen's oldest releases: one indented document a session, rewritten whole on every change.
    void write_qwen_document(const std::filesystem::path& chats, std::uint64_t bytes, LineIdFigures& figures,
                             std::int64_t& ms)
    {
        const std::string stamp = iso_time(ms);
        // session-YYYY-MM-DDTHH-MM-<8 characters>.json
        std::string name = "session-" + stamp.substr(0, 13) + "-" + stamp.substr(14, 2) + "-" + random_.hex(8) + ".json";
        std::filesystem::create_directories(chats);
        std::ofstream out(chats / name, std::ios::binary);
        const std::string model = random_.chance(70) ? "qwen3-coder-plus" : "qwen3-coder-flash";
        std::string text = "{\n  \"sessionId\": \"" + random_.uuid() + "\",\n  \"projectHash\": \"" + random_.hex(64) +
                           "\",\n  \"startTime\": \"" + stamp + "\",\n  \"lastUpdated\": \"" + stamp +
                           "\",\n  \"messages\": [";
        bool first = true;
        // The document is built whole in memory and written once. The loop ends after the message
        // that passes bytes, so it may overshoot by one message plus the closing lines.
        while (text.size() < bytes) {
            ms += 1000 + static_cast<std::int64_t>(random_.below(60000));
            // The first message is always the user's; later ones are model turns only when the
            // chance comes up.
            const bool turn = !first && random_.chance(70);
            text += first ? "\n    {\n" : ",\n    {\n";
            first = false;
            text += "      \"id\": \"" + random_.uuid() + "\",\n      \"timestamp\": \"" + iso_time(ms) +
                    "\",\n      \"type\": \"" + (turn ? "qwen" : "user") + "\",\n      \"content\": \"" +
                    filler_.take(random_, random_.log_between(40, 6000)) + "\"";
            if (turn) {
                const std::int64_t input = 2000 + static_cast<std::int64_t>(random_.below(60000));
                const std::int64_t cached = static_cast<std::int64_t>(random_.below(static_cast<std::uint64_t>(input)));
                const std::int64_t output = 1 + static_cast<std::int64_t>(random_.below(2000));
                const std::int64_t thoughts = static_cast<std::int64_t>(random_.below(300));
                text += ",\n      \"thoughts\": [],\n      \"tokens\": {\n        \"input\": " + number(input) +
                        ",\n        \"output\": " + number(output) + ",\n        \"cached\": " + number(cached) +
                        ",\n        \"thoughts\": " + number(thoughts) + ",\n        \"tool\": 0,\n        \"total\": " +
                        number(input + output + thoughts) + "\n      },\n      \"model\": \"" + model + "\"";
                // Counted without the thoughts, though total includes them.
                count(figures, input, output, cached);
            }
            text += "\n    }";
        }
        text += "\n  ]\n}";
        out << text;
        figures.bytes += text.size();
        // The text ends without a newline, hence the + 1.
        figures.lines += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        ++figures.documents;
        ++figures.files;
    }

    // -- iFlow CLI: projects/<project>/session-<uuid>.jsonl, Claude-style lines --

    void write_iflow_session(const std::filesystem::path& file, const std::string& session, const std::string& cwd,
                             std::uint64_t bytes, LineIdFigures& figures, std::int64_t& ms)
    {
        Writer w;
        // No copy is kept, since these sessions are never branched.
        open_writer(w, file, false, figures);
        const std::string model = random_.chance(70) ? "glm-4.6" : (random_.chance(50) ? "qwen3-coder-plus" : "kimi-k2-0905");
        const std::uint64_t end = figures.bytes + bytes;
        std::string parent;
        // Captures parent and ms by reference, so each call stamps the current chain link and
        // time.
        auto head = [&](const std::string& uuid, const char* type) {
            return R"({"uuid":")" + uuid + R"(","parentUuid":)" + (parent.empty() ? "null" : "\"" + parent + "\"") +
                   R"(,"sessionId":")" + session + R"(","timestamp":")" + iso_time(ms) + R"(","type":")" + type +
                   R"(","isSidechain":false,"userType":"external","cwd":")" + cwd + R"(","gitBranch":"main","version":"0.5.3",)";
        };
        while (figures.bytes < end) {
            ms += 1000 + static_cast<std::int64_t>(random_.below(60000));
            std::string uuid = random_.uuid();
            put(w, head(uuid, "user") + R"("message":{"role":"user","content":")" +
                       filler_.take(random_, random_.log_between(40, 3000)) + R"("}})",
                figures);
            parent = uuid;
            if (random_.chance(10)) { // an interactive turn: both counts 0
                uuid = random_.uuid();
                put(w, head(uuid, "assistant") + R"("message":{"id":"msg-)" + random_.hex(24) +
                           R"(","type":"message","role":"assistant","model":")" + model +
                           R"(","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":0,"output_tokens":0}}})",
                    figures);
                ++figures.copies;
                parent = uuid;
            }
            const int steps = 1 + static_cast<int>(random_.below(4));
            for (int n = 0; n < steps && figures.bytes < end; ++n) {
                ms += 500 + static_cast<std::int64_t>(random_.below(20000));
                const Request r = new_request();
                const std::int64_t input = r.other + r.cache_read; // already holds any cache
                uuid = random_.uuid();
                const std::string call = "call_" + random_.hex(24);
                put(w, head(uuid, "assistant") + R"("message":{"id":"msg-)" + random_.hex(24) +
                           R"(","type":"message","role":"assistant","model":")" + model +
                           R"(","content":[{"type":"text","text":")" +
                           filler_.take(random_, random_.log_between(40, 2500)) +
                           R"("},{"type":"tool_use","id":")" + call +
                           R"(","name":"run_shell_command","input":{"command":")" + filler_.take(random_, 80) +
                           R"("}}],"stop_reason":"tool_use","usage":{"input_tokens":)" + number(input) +
                           R"(,"output_tokens":)" + number(r.output) + "}}}",
                    figures);
                // cached is 0 because the line carries no cache field; the input already includes
                // the cache reads.
                count(figures, input, r.output, 0);
                parent = uuid;
                std::uint64_t body = random_.log_between(100, 12000);
                if (random_.below(120) == 0)
                    body = 60000 + random_.below(160000);
                uuid = random_.uuid();
                put(w, head(uuid, "user") + R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
                           call + R"(","content":")" + filler_.take(random_, body) + R"("}]}})",
                    figures);
                parent = uuid;
            }
        }
    }

    // A session's share of the bytes in today's shapes, at a real user's 2,000 files a GB: log-uniform from 4 kB
    // to 1.5 MB, a marathon of 15 to 60 MB now and then.
    std::uint64_t today_session_bytes()
    {
        // About one session in 150 is a marathon.
        if (random_.below(150) == 0)
            return 15000000 + random_.below(45000000);
        return random_.log_between(4000, 1500000);
    }

    // Writes `total` bytes of one assistant's files in today's shapes.
    void write_today_assistant(Dialect dialect, std::uint64_t total, LineIdFigures& figures)
    {
        const std::filesystem::path kimi = home_ / ".kimi";
        const std::filesystem::path code = home_ / ".kimi-code";
        // Progress is measured from here, since figures may already hold bytes of the older
        // shapes.
        const std::uint64_t start = figures.bytes;
        // Kimi: Kimi CLI's wire files for the first 60 %, Kimi Code's for the rest.
        while (figures.bytes - start < total) {
            const std::uint64_t project = random_.below(40);
            const std::uint64_t before = figures.bytes;
            // The same cap as in write_assistant: what is left plus 1000.
            std::uint64_t size = std::min(today_session_bytes(), total - (figures.bytes - start) + 1000);
            // A fresh base time for each session.
            std::int64_t ms = 1767225600000 + static_cast<std::int64_t>(random_.below(300LL * 86400 * 1000));
            switch (dialect) {
            case Dialect::qwen: {
                const std::string cwd = work_dir(project);
                const std::filesystem::path base = home_ / ".qwen/projects" / dashed(cwd);
                write_qwen_session(base, cwd, size, figures, ms);
                break;
            }
            case Dialect::iflow: {
                const std::string cwd = work_dir(project);
                const std::string session = "session-" + random_.uuid();
                write_iflow_session(home_ / ".iflow/projects" / dashed(cwd) / (session + ".jsonl"), session, cwd, size,
                                    figures, ms);
                break;
            }
            case Dialect::kimi:
                // The split is by bytes written so far: with a total of 75 MB, sessions are CLI
                // sessions until 45 MB are written.
                if (figures.bytes - start < total * 6 / 10) {
                    // One project in eight is remote; one in ten is no longer listed in kimi.json.
                    const std::string dir = work_dir(project);
                    // Projects 7, 15, 23 and so on get the "ssh_" prefix; the rest of the group
                    // name is the md5 hex of the work directory.
                    const std::string group = (project % 8 == 7 ? "ssh_" : "") + parsers::md5_hex(dir);
                    // Projects 3, 13, 23 and so on are left out of kimi_dirs_, and so out of
                    // kimi.json.
                    if (project % 10 != 3)
                        kimi_dirs_.insert(dir);
                    // Microseconds: the millisecond time times 1000, plus under a millisecond.
                    std::int64_t us = ms * 1000 + static_cast<std::int64_t>(random_.below(1000));
                    write_kimi_cli_session(kimi / "sessions" / group / random_.uuid(), size, figures, {}, us);
                } else {
                    const std::string name = "project-" + std::to_string(project);
                    // "wd_project-N_" followed by the first 12 hex digits of the work directory's
                    // md5.
                    const std::string key = "wd_" + name + "_" + parsers::md5_hex(work_dir(project)).substr(0, 12);
                    const std::string session = "session_" + random_.uuid();
                    // Pushed before the session is written, so a fork made inside finds this entry
                    // at back().
                    code_sessions_.emplace_back(session, work_dir(project));
                    write_code_session(code / "sessions" / key / session, size, figures, {}, {}, ms,
                                       !random_.chance(20));
                }
                break;
            }
            // One figure per iteration, so it takes in the session's forks and subagent files.
            figures.largest_file = std::max(figures.largest_file, figures.bytes - before);
        }
    }

    // The files beside Kimi's sessions: the models of both programs' configurations, the work directories
    // Kimi CLI lists and the sessions Kimi Code indexes.
    void write_kimi_lists(LineIdFigures& figures)
    {
        // These files add bytes but neither files nor lines to the figures.
        auto write = [&](const std::filesystem::path& file, const std::string& text) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << text;
            figures.bytes += text.size();
        };
        write(home_ / ".kimi/config.toml", "default_model = \"kimi-for-coding\"\n\n[models.kimi-for-coding]\n"
                                           "provider = \"managed:kimi-code\"\nmodel = \"kimi-k2-0905-preview\"\n"
                                           "max_context_size = 262144\n");
        std::string listed = R"({"work_dirs": [)";
        bool first = true;
        // kimi_dirs_ is a set, so each directory is listed once, in sorted order.
        for (const std::string& dir : kimi_dirs_) {
            listed += (first ? "" : ", ") + std::string(R"({"path": ")") + dir +
                      R"(", "kaos": "local", "last_session_id": null})";
            first = false;
        }
        write(home_ / ".kimi/kimi.json", listed + "]}");
        write(home_ / ".kimi-code/config.toml",
              "[models.\"kimi-code/kimi-for-coding\"]\nprovider = \"managed:kimi-code\"\nmodel = \"kimi-for-coding\"\n");
        std::string index;
        // Sessions with an empty work directory are left out of the index.
        for (const auto& [session, dir] : code_sessions_)
            if (!dir.empty())
                index += R"({"sessionId":")" + session + R"(","workDir":")" + dir + R"(","title":"work"})" + "\n";
        write(home_ / ".kimi-code/session_index.jsonl", index);
    }

    // Filled by the CLI sessions and read by write_kimi_lists.
    std::set<std::string> kimi_dirs_;
    std::vector<std::pair<std::string, std::string>> code_sessions_; // session id, work directory

    std::filesystem::path home_;
    Random random_;
    Filler filler_;
};

// With megabytes_each 100, qwen gets 20 MB of older lines, about 10 MB of documents and 70 MB of
// today's sessions. Iflow gets 30 plus 70, and kimi 25 plus 75, then the lists.
inline LineIdCorpusFigures LineIdCorpusWriter::write_today(std::uint64_t megabytes_each)
{
    LineIdCorpusFigures figures;
    const std::uint64_t bytes = megabytes_each * 1000000;
    // Qwen: a fifth in the older lines under tmp/, a tenth in the oldest whole documents.
    write_assistant(Dialect::qwen, bytes / 5, figures.qwen);
    const std::uint64_t documents_end = figures.qwen.bytes + bytes / 10;
    while (figures.qwen.bytes < documents_end) {
        std::int64_t ms = 1767225600000 + static_cast<std::int64_t>(random_.below(300LL * 86400 * 1000));
        // Documents run 5 kB to 2 MB each, so the last may pass documents_end by up to one
        // document.
        write_qwen_document(home_ / ".qwen/tmp" / project_hash(random_.below(40)) / "chats",
                            random_.log_between(5000, 2000000), figures.qwen, ms);
    }
    write_today_assistant(Dialect::qwen, bytes * 7 / 10, figures.qwen);
    // iFlow: three tenths in the older `tokens` lines.
    write_assistant(Dialect::iflow, bytes * 3 / 10, figures.iflow);
    write_today_assistant(Dialect::iflow, bytes * 7 / 10, figures.iflow);
    // Kimi: a quarter in the older context and Kimi Code lines.
    write_assistant(Dialect::kimi, bytes / 4, figures.kimi);
    write_today_assistant(Dialect::kimi, bytes * 3 / 4, figures.kimi);
    // Runs last, because the lists are collected while the kimi sessions are written.
    write_kimi_lists(figures.kimi);
    return figures;
}

// Which shapes a line-id corpus is written in.
enum class LineIdShapes {
    older, // the shapes of the assistants' older releases alone
    today, // today's shapes beside a share of the older ones, as a user's folders hold them
};

// Writes about `megabytes_each` million bytes of Qwen, iFlow and Kimi transcripts under `home`.
inline LineIdCorpusFigures write_line_id_corpus(const std::filesystem::path& home, std::uint64_t megabytes_each,
                                                std::uint64_t seed = 20261216,
                                                LineIdShapes shapes = LineIdShapes::older)
{
    // For a given size, the default seed gives the same bytes on every run.
    LineIdCorpusWriter writer(home, seed);
    return shapes == LineIdShapes::today ? writer.write_today(megabytes_each) : writer.write(megabytes_each);
}

} // namespace veloxa::corpus
