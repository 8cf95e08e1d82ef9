// Forked and spawned Codex rollouts replay their parents' token counts before their own. A replayed event is
// told by content, never by its time or place: its running total and last-turn usage are those of an event
// that the parent's rollout holds. The parents' rollouts are found by file name and read on first need only,
// so a pass over rollouts without parents costs nothing here.
#include "ingest/codex_replays.hpp"

#include "ingest/glob.hpp"

#include <algorithm>

namespace veloxa::ingest {

namespace {

constexpr std::string_view jsonl_suffix = ".jsonl";

} // namespace

std::size_t token_count_hash(std::string_view identity)
{
    return std::hash<std::string_view>{}(identity);
}

bool ParentTokenCounts::contains(std::size_t event) const
{
    return std::any_of(held_.begin(), held_.end(), [&](const TokenCounts* counts) { return counts->contains(event); });
}

CodexReplays::CodexReplays(const std::vector<std::string>& codex_patterns, TokenCountReader read)
    : patterns_(codex_patterns), read_(std::move(read))
{
}

ParentTokenCounts CodexReplays::held_by(const std::vector<std::string>& parents, const std::string& child)
{
    ParentTokenCounts out;
    for (const std::string& thread : parents) {
        for (const std::string* rollout : rollouts_of(thread)) {
            if (*rollout == child)
                continue; // a rollout that names itself replays nothing
            auto [known, inserted] = token_counts_.try_emplace(*rollout);
            if (inserted)
                known->second = read_(*rollout);
            out.held_.push_back(&known->second);
        }
    }
    return out;
}

// The Codex files whose names end with "-" + `thread` + ".jsonl", listed on the first call.
const std::vector<const std::string*>& CodexReplays::rollouts_of(const std::string& thread)
{
    static const std::vector<const std::string*> none;
    if (!files_) {
        files_.emplace();
        for (const std::string& pattern : patterns_)
            for (std::string& path : glob_paths(pattern))
                files_->push_back(std::move(path));
        // Every part of a name after a "-" may be the thread id that the name ends with.
        for (const std::string& path : *files_) {
            std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
            if (!name.ends_with(jsonl_suffix))
                continue;
            name.remove_suffix(jsonl_suffix.size());
            for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1))
                by_thread_[name.substr(dash + 1)].push_back(&path);
        }
    }
    auto found = by_thread_.find(thread);
    return found != by_thread_.end() ? found->second : none;
}

} // namespace veloxa::ingest
