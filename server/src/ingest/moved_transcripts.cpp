// A transcript that its assistant moves to another folder keeps its file name and its content, so the name
// tells it, and the furthest position stored under any of its paths is how far it was read. Only the
// assistants whose table row says so are looked at this way; the index of names is built once per pass, and
// only when a file of theirs has something to read.
#include "ingest/moved_transcripts.hpp"

#include "ingest/agents.hpp"

namespace veloxa::ingest {

std::string MovedTranscripts::name_key(model::AgentId agent, std::string_view key)
{
    std::string joined(1, static_cast<char>(model::agent_number(agent)));
    joined += moved_transcript_name(agent, key).value_or(key);
    return joined;
}

void MovedTranscripts::index()
{
    stored_.emplace();
    for (const auto& [path, state] : offsets_) {
        if (!moved_transcript_name(state.agent, path))
            continue;
        auto [entry, added] = stored_->try_emplace(name_key(state.agent, path), Furthest{path, state});
        if (!added && state.off > entry->second.state.off)
            entry->second = {path, state};
    }
}

std::optional<model::FileState> MovedTranscripts::further_position(model::AgentId agent, std::string_view key,
                                                                   std::int64_t own_off)
{
    if (!stored_)
        index();
    const std::string name = name_key(agent, key);
    std::optional<model::FileState> further;
    for (const auto* known : {&*stored_, &in_pass_}) {
        auto found = known->find(name);
        if (found == known->end() || found->second.path == key || found->second.state.off <= own_off)
            continue;
        if (!further || found->second.state.off > further->off)
            further = found->second.state;
    }
    return further;
}

void MovedTranscripts::note_in_pass(model::AgentId agent, const std::string& key, std::int64_t end)
{
    std::string name = name_key(agent, key);
    auto known = in_pass_.find(name);
    if (known != in_pass_.end() && end <= known->second.state.off)
        return;
    const std::string& path = in_pass_paths_.insert_or_assign(name, key).first->second;
    in_pass_.insert_or_assign(std::move(name), Furthest{path, model::FileState{end, agent}});
}

} // namespace veloxa::ingest
