// Forked and spawned Codex rollouts replay their parents' token counts before their own. A replayed event is
// told by content, never by its time or place: its running total and last-turn usage are those of an event
// that the parent's rollout holds, or of one that a sibling already counted when the parent's rollout is
// gone. The parents' rollouts are found by file name and read on first need only, so a pass over rollouts
// without parents costs nothing here.
#include "ingest/codex_replays.hpp"

#include "model/glob.hpp"

#include <algorithm>

namespace veloxa::ingest {

namespace {

constexpr std::string_view jsonl_suffix = ".jsonl";

// 64-bit FNV-1a.
constexpr std::uint64_t fnv_offset_basis = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;

// Calls `each` with every part of the rollout's file name that follows a "-", up to ".jsonl": the thread id
// that the name ends with is one of them.
template <class Each>
void for_each_thread_suffix(std::string_view path, Each&& each)
{
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (!name.ends_with(jsonl_suffix))
        return;
    name.remove_suffix(jsonl_suffix.size());
    for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1))
        each(name.substr(dash + 1));
}

} // namespace

std::uint64_t token_count_hash(std::string_view identity)
{
    std::uint64_t hash = fnv_offset_basis;
    for (const char byte : identity) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= fnv_prime;
    }
    return hash;
}

bool RolloutTokenCounts::counts(std::uint64_t event)
{
    // 1. Counted already as a copy of a missing parent's history: by this rollout, which goes on counting it,
    //    or by another, which keeps it.
    for (const CountedCopies* copies : copied_) {
        auto found = copies->find(event);
        if (found != copies->end())
            return found->second == key_;
    }
    // 2. Held by a parent's rollout: it counts there.
    if (std::any_of(held_.begin(), held_.end(), [&](const TokenCounts* counts) { return counts->contains(event); }))
        return false;
    // 3. The rollout's own, or the only trace of a missing parent's usage.
    if (parent_missing_)
        replays_->note_copy(*this, event);
    return true;
}

CodexReplays::CodexReplays(const std::vector<std::string>& codex_patterns, model::CodexMetaMap& meta,
                           TokenCountReader read)
    : patterns_(codex_patterns), meta_(meta), read_(std::move(read))
{
}

bool CodexReplays::copied_from(const std::string& path)
{
    const auto& copied = copies();
    bool found = false;
    for_each_thread_suffix(path, [&](std::string_view thread) {
        auto copies_of_thread = copied.find(std::string(thread));
        found = found || (copies_of_thread != copied.end() && !copies_of_thread->second.empty());
    });
    return found;
}

RolloutTokenCounts CodexReplays::rollout(const std::string& key, const std::string& path)
{
    RolloutTokenCounts out;
    out.replays_ = this;
    auto entry = meta_.try_emplace(key).first;
    out.key_ = &entry->first;
    out.entry_ = &entry->second;

    // The copies noted under its parents (where it notes its own) and under its own thread.
    auto& copied = copies();
    for (const std::string& thread : entry->second.parents)
        out.copied_.push_back(&copied[thread]);
    for_each_thread_suffix(path, [&](std::string_view thread) {
        if (auto found = copied.find(std::string(thread)); found != copied.end())
            out.copied_.push_back(&found->second);
    });

    for (const std::string& thread : entry->second.parents) {
        bool on_disk = false;
        for (const std::string* file : rollouts_of(thread)) {
            if (*file == path)
                continue; // a rollout that names itself replays nothing
            on_disk = true;
            auto [known, inserted] = token_counts_.try_emplace(*file);
            if (inserted)
                known->second = read_(*file);
            out.held_.push_back(&known->second);
        }
        out.parent_missing_ = out.parent_missing_ || !on_disk;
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
            for (std::string& path : model::glob_paths(pattern))
                files_->push_back(std::move(path));
        for (const std::string& path : *files_)
            for_each_thread_suffix(path, [&](std::string_view suffix) { by_thread_[suffix].push_back(&path); });
    }
    auto found = by_thread_.find(thread);
    return found != by_thread_.end() ? found->second : none;
}

// Every copy that the metadata notes, under each parent thread of the rollout that counted it.
std::unordered_map<std::string, CountedCopies>& CodexReplays::copies()
{
    if (!copies_) {
        copies_.emplace();
        for (const auto& [key, entry] : meta_)
            for (const std::string& thread : entry.parents)
                for (const std::uint64_t event : entry.copies)
                    (*copies_)[thread].try_emplace(event, &key);
    }
    return *copies_;
}

void CodexReplays::note_copy(const RolloutTokenCounts& rollout, std::uint64_t event)
{
    rollout.entry_->copies.push_back(event);
    for (const std::string& thread : rollout.entry_->parents)
        (*copies_)[thread].try_emplace(event, rollout.key_);
}

} // namespace veloxa::ingest
