#pragma once

#include "model/agent_id.hpp"
#include "model/reader_state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veloxa::ingest {

// Some assistants move a transcript between folders under the same file name (into an archive folder, and
// back when it is restored). For them a file name is one transcript, whichever folder holds it: a file met
// under a new path goes on from the furthest read position that any path of that name reached, so what was
// read before the move is not read again, in a pass, across passes or across a restart (the positions are
// stored per path, and the old path's stays). Two paths of one name met in one pass are one transcript too:
// the second goes on from where the pass reads the first to. One object serves one pass over the offset map
// it was given.
class MovedTranscripts {
public:
    explicit MovedTranscripts(const model::OffsetMap& offsets) : offsets_(offsets) {}

    // The read position of another path of the same file name and agent when it lies further than `own_off`
    // (the file's own position, 0 when it has none): stored, or the end to which this pass reads that path.
    std::optional<model::FileState> further_position(model::AgentId agent, std::string_view key,
                                                     std::int64_t own_off);

    // Notes that this pass reads the file at `key` up to `end` (its size), or found nothing new up to there.
    void note_in_pass(model::AgentId agent, const std::string& key, std::int64_t end);

private:
    // The name that tells the transcript at `key` wherever it lies, prefixed by the agent.
    static std::string name_key(model::AgentId agent, std::string_view key);
    void index();

    // A position and the path it belongs to.
    struct Furthest {
        std::string_view path;
        model::FileState state;
    };

    const model::OffsetMap& offsets_;
    // Per name key, the furthest position stored under any of its paths (which the map holds). Built on first
    // need.
    std::optional<std::unordered_map<std::string, Furthest>> stored_;
    // Per name key, the furthest end this pass reads to, of the files met so far, and their paths.
    std::unordered_map<std::string, Furthest> in_pass_;
    std::unordered_map<std::string, std::string> in_pass_paths_;
};

} // namespace veloxa::ingest
