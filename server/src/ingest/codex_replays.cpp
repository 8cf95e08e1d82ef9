// Forked and spawned Codex rollouts replay their parents' token counts before their own. A replayed event is
// told by content, never by its time or place: its running total and last-turn usage are those of an event
// that the parent's rollout holds or held, or of one that a sibling already counted when the parent's rollout
// is gone. The parents' rollouts are found by file name and read on first need only, so a pass over rollouts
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

// Whether the rollout's file name ends with "-" + `thread` + ".jsonl".
bool ends_with_thread(std::string_view path, std::string_view thread)
{
    bool found = false;
    for_each_thread_suffix(path, [&](std::string_view suffix) { found = found || suffix == thread; });
    return found;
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
    // 2. Held by a parent's rollout, now or when it was on disk: it counts there.
    if (std::any_of(replayed_.begin(), replayed_.end(), [&](const TokenCounts* noted) { return noted->contains(event); }))
        return false;
    bool held = false;
    for (const Holder& holder : held_) {
        if (holder.counts->contains(event)) {
            replays_->note_replayed(holder, event);
            held = true;
        }
    }
    if (held)
        return false;
    // 3. The rollout's own, or the only trace of a missing parent's usage.
    if (parent_missing_)
        replays_->note_copy(*this, event);
    return true;
}

CodexReplays::CodexReplays(const std::vector<std::string>& codex_patterns, model::CarriedMetaMap& meta,
                           TokenCountReader read, MetaKeyOf key_of)
    : patterns_(codex_patterns), meta_(meta), read_(std::move(read)), key_of_(std::move(key_of))
{
}

bool CodexReplays::copied_from(const std::string& path)
{
    const auto& copied = notes().copies;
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

    // The copies noted under its parents (where it notes its own) and under its own thread, and what its
    // parents' rollouts noted as replayed.
    Notes& noted = notes();
    auto& copied = noted.copies;
    for (const std::string& thread : entry->second.parents) {
        out.copied_.push_back(&copied[thread]);
        if (!ends_with_thread(path, thread))
            out.replayed_.push_back(&replayed_of(thread));
    }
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
            out.held_.push_back({&known->second, &meta_[key_of_(*file)], &replayed_of(thread)});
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

// Every copy that the metadata notes, under each parent thread of the rollout that counted it; and the
// entries that note replayed token counts, under each thread their rollout's name may end with.
CodexReplays::Notes& CodexReplays::notes()
{
    if (!notes_) {
        notes_.emplace();
        for (const auto& [key, entry] : meta_) {
            for (const std::string& thread : entry.parents)
                for (const std::uint64_t event : entry.copies)
                    notes_->copies[thread].try_emplace(event, &key);
            if (!entry.replayed.empty())
                for_each_thread_suffix(key, [&](std::string_view thread) {
                    notes_->replayed_by_suffix[thread].push_back(&entry);
                });
        }
    }
    return *notes_;
}

// What the rollouts of `thread` noted as replayed, gathered on the first call.
TokenCounts& CodexReplays::replayed_of(const std::string& thread)
{
    Notes& noted = notes();
    auto [replayed, inserted] = noted.replayed.try_emplace(thread);
    if (inserted) {
        if (auto entries = noted.replayed_by_suffix.find(thread); entries != noted.replayed_by_suffix.end())
            for (const model::CarriedMeta* entry : entries->second)
                replayed->second.insert(entry->replayed.begin(), entry->replayed.end());
    }
    return replayed->second;
}

void CodexReplays::note_copy(const RolloutTokenCounts& rollout, std::uint64_t event)
{
    rollout.entry_->copies.push_back(event);
    for (const std::string& thread : rollout.entry_->parents)
        notes_->copies[thread].try_emplace(event, rollout.key_);
}

void CodexReplays::note_replayed(const RolloutTokenCounts::Holder& holder, std::uint64_t event)
{
    if (holder.replayed->insert(event).second)
        holder.entry->replayed.push_back(event);
}

} // namespace veloxa::ingest
