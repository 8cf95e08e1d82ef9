// What the parts of the transcript reader share of a pass: the sources it reads, what the assistant table
// says of each, and the job of a file with new bytes, as the measure of the pass makes it and the reading and
// the merge take it.
#pragma once

#include "ingest/agents.hpp"
#include "ingest/reader_undo.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// What the assistant table says of a source; custom sources have no row and none of these.
inline bool dedupes_line_ids(model::AgentId source)
{
    const BuiltinAgent* row = builtin_agent(source);
    return row != nullptr && row->counts_line_ids_once;
}

inline FileMeta file_meta(model::AgentId source)
{
    const BuiltinAgent* row = builtin_agent(source);
    return row != nullptr ? row->meta : FileMeta::none;
}

inline bool carries_file_meta(model::AgentId source)
{
    return file_meta(source) != FileMeta::none;
}

inline bool is_rollout(model::AgentId source)
{
    return file_meta(source) == FileMeta::rollout;
}

inline bool reads_responses(model::AgentId source)
{
    const BuiltinAgent* row = builtin_agent(source);
    return row != nullptr && row->reads_responses;
}

struct Source {
    model::AgentId id;
    std::vector<std::string> patterns;
};

enum class ReadKind {
    records,      // the file's usage records
    token_counts, // only the identities of a Codex rollout's token counts (a parent of a replaying child)
    line_ids,     // only the line ids of the lines that count, up to the job's size (see `recalls_line_ids`)
};

// A file with new bytes to read in this pass.
struct FileJob {
    model::AgentId source;
    std::string path;  // as found on disk
    std::string key;   // its text form, the offset map's key; empty when it is the path, held once
    model::FileState entry; // its offset entry as the pass found it
    std::int64_t start;
    std::int64_t size;
    std::int64_t mtime_ms;
    model::FileIdentity identity; // as measured in this pass
    bool rereads = false; // read again from its start after other bytes of this path were consumed
    // An unfinished line too long to hold starts at `start` and was scanned up to here by an earlier pass:
    // the scan goes on from here, stepping over the rest of that line. -1 when there is none.
    std::int64_t resume_at = -1;
    std::string meta_key; // Codex and pi: the parser's metadata key; empty otherwise
    bool shares_meta = false; // another file of this pass has the same metadata key
    ReadKind kind = ReadKind::records;
    bool copied_thread = false; // Codex: other rollouts counted copies of this rollout's thread's history
    // Qwen, Kimi, iFlow: the line ids counted before `start` are not in memory (the process began after they
    // were read), so they are taken again from those bytes before the new ones are read.
    bool recalls_line_ids = false;
    // A file that holds one document, rewritten whole on every change: read whole by this parser (its
    // position is the size read), its messages counted once by their ids. None for a file of lines.
    DocumentParser document = nullptr;
    // Its position was taken from another path of the same transcript (moved between folders): stored under
    // this path even when nothing new is read.
    bool took_position = false;

    const std::string& map_key() const { return key.empty() ? path : key; }
};

// The file's line ids are forgotten: it is read again from its start, or no longer grows.
inline void drop_line_ids(model::SeenIds& seen, const std::string& key, ReaderUndo& undo)
{
    if (auto dropped = seen.by_file.extract(key))
        undo.line_ids_dropped(key, std::move(dropped.mapped()));
}

} // namespace veloxa::ingest
