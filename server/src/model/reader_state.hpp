#pragma once

#include "model/line_id_set.hpp"
#include "model/offset_map.hpp"
#include "model/usage_record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veloxa::model {

// One changed read position (offset, identity or overlong tail) that a pass hands back for the store.
struct FileOffsetUpdate {
    std::string path;
    AgentId agent = AgentId::workbuddy;
    std::int64_t off = 0;
    std::optional<FileIdentity> identity;
    std::optional<OverlongTail> tail; // starts at `off`
    std::optional<std::uint64_t> end_hash;

    FileOffsetUpdate() = default;
    FileOffsetUpdate(std::string file_path, AgentId agent_id, std::int64_t off_bytes,
                     std::optional<FileIdentity> file = std::nullopt,
                     std::optional<OverlongTail> overlong = std::nullopt,
                     std::optional<std::uint64_t> hash = std::nullopt)
        : path(std::move(file_path)), agent(agent_id), off(off_bytes), identity(file), tail(overlong),
          end_hash(hash)
    {
    }

    bool operator==(const FileOffsetUpdate&) const = default;
};

// What the reader keeps of one file from pass to pass besides its read position: the header metadata that the
// Codex and pi readers carry from line to line of one transcript (pi's working directory among them), and
// what the reader notes of a session document from one writing to the next (Qwen's).
struct CarriedMeta {
    std::optional<std::string> cwd;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    // Compact JSON of the last cumulative token total seen in this rollout; a repeated total is not counted
    // again. Absent until the first total.
    std::optional<std::string> last_total;
    // The threads that this rollout's session headers name as its parent (the one it was forked from, the one
    // that spawned it, and those its embedded parent header names), in the order first met. A forked or
    // spawned rollout begins with a replay of its parents' token counts.
    std::vector<std::string> parents;
    // The token counts (hashes of their identities, in the order counted) that this rollout counted while
    // the rollout of one of its parents was not on disk: its copy was then the only trace of them. Its
    // siblings, and the parent's rollout should it appear later, count them no more.
    std::vector<std::uint64_t> copies;
    // The token counts of this rollout (hashes of their identities, in the order first met) that rollouts
    // naming its thread as a parent replayed and so did not count. The store holds them under this rollout's
    // session; once the rollout is deleted, the note still tells its children's replays of them.
    std::vector<std::uint64_t> replayed;
    // A session document rewritten whole on every change: the newest time (ms) of a message counted from it.
    // Its messages stand in time order and keep their time when rewritten (also when their figures grow), so a
    // process that does not hold the ids counted before it began, or a rescan that forgot them, knows by this
    // which messages are new. Every reading of a document is one from its start, so it stays.
    std::optional<std::int64_t> counted_until;

    // Forgets what belongs to one reading of the file from its start, for a file read again from there.
    void restart_read() { last_total.reset(); }

    bool operator==(const CarriedMeta&) const = default;
};

// The per-file metadata the reader keeps across passes (and, stored, across restarts), keyed "1|" + rollout
// file name (Codex), "5|" + session file name (pi), "3|" + document path (Qwen's session documents), or
// "probe".
using CarriedMetaMap = std::map<std::string, CarriedMeta>;

// What the transcript reader has already counted, in memory only; `clear()` forgets all of it (rescan, scan
// job).
struct SeenIds {
    // Per transcript path, the top-level line ids already counted (Qwen, Kimi, iFlow). A file has a set once
    // its ids are known: read from its start, or taken again from the bytes read before this process began.
    // A file's set is dropped when the file shrinks.
    std::unordered_map<std::string, LineIdSet> by_file;

    void clear() { by_file.clear(); }
    bool empty() const { return by_file.empty(); }
};

// Claude Code project directory name to the learned project root in `~` form.
using ProjectRoots = std::map<std::string, std::string>;

// The maps the transcript reader carries from one pass to the next. Whoever keeps them between passes lends
// them to one pass at a time: the ingest pass (which takes all but the read positions out of the server's
// state for it), `--scan`, a test. A pass only reads the read positions: their changes come back with its
// output, for the caller to put in once they are stored (`ingest::apply_offsets`). It changes the other three
// in place, and its `ingest::ReaderUndo` takes those changes back.
struct TranscriptMaps {
    const OffsetMap& offsets;
    CarriedMetaMap& carried_meta;
    SeenIds& seen;
    ProjectRoots& roots;
};

// OpenCode session id to the totals last seen: input, output, cache read, and the rules they were counted by
// (the reader stores these four; an entry stored before may hold any number).
using OpenCodeState = std::map<std::string, std::vector<std::int64_t>>;

} // namespace veloxa::model
