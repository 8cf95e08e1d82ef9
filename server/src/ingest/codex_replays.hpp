#pragma once

#include "model/reader_state.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace veloxa::ingest {

class CodexReplays;

// Hash of a token count's identity (`parsers::token_count_identity`), as the reader compares and stores them:
// the same on every machine and build, since `CarriedMeta::copies` keeps them across restarts.
std::uint64_t token_count_hash(std::string_view identity);

// The token counts of one rollout: hashes of their identities.
using TokenCounts = std::unordered_set<std::uint64_t>;

// Per token count, the metadata key of the rollout that counted it as a copy of a missing parent's history.
using CountedCopies = std::unordered_map<std::uint64_t, const std::string*>;

// Decides, token count by token count, what of one rollout counts: see `CodexReplays::rollout`.
class RolloutTokenCounts {
public:
    // Whether the token count `event` of the rollout counts here. A count that the rollout keeps as a copy of
    // a missing parent's history is recorded as such.
    bool counts(std::uint64_t event);

private:
    friend class CodexReplays;
    CodexReplays* replays_ = nullptr;
    const std::string* key_ = nullptr;  // the rollout's metadata key, as the map holds it
    model::CarriedMeta* entry_ = nullptr; // its metadata entry
    // A rollout of one of its parents on disk: its token counts, its metadata entry, and what is noted as
    // replayed of the parent's thread.
    struct Holder {
        const TokenCounts* counts;
        model::CarriedMeta* entry;
        TokenCounts* replayed;
    };

    std::vector<Holder> held_;                      // its parents' rollouts on disk
    std::vector<const TokenCounts*> replayed_;      // what its parents' rollouts noted as replayed
    std::vector<const CountedCopies*> copied_;      // copies counted under its parents' threads and its own
    bool parent_missing_ = false;                   // the rollout of one of its parents is not on disk
};

// A forked or spawned Codex rollout begins by replaying its parents' token counts, with the same running
// totals and last-turn usage; its own events carry totals that run on from theirs. One object serves one
// pass: it finds the rollout of a parent thread among the Codex files by its name, which ends with "-", the
// thread id and ".jsonl", and has each such rollout read whole at most once. Nothing is listed or read
// until a child asks.
//
// When no rollout of a parent is on disk, the first rollout to count a copy of its history keeps it as the
// only trace of that usage and notes its token counts in its metadata (`CarriedMeta::copies`): its siblings,
// the parent's rollout should it appear later, and every later pass and run count them no more, while the
// rollout itself still counts them when it is read again.
//
// The token counts of a parent's rollout that a child replays are noted in the parent's metadata
// (`CarriedMeta::replayed`): the store keeps the parent's records after its rollout is deleted, so a child read
// again then (a rescan), or a sibling met then, does not count them as copies.
class CodexReplays {
public:
    // Reads the hashes of every token count in the rollout at `path` (none when it cannot be read).
    using TokenCountReader = std::function<TokenCounts(const std::string& path)>;
    // The metadata key of the rollout at `path`.
    using MetaKeyOf = std::function<std::string(const std::string& path)>;

    CodexReplays(const std::vector<std::string>& codex_patterns, model::CarriedMetaMap& meta, TokenCountReader read,
                 MetaKeyOf key_of);

    // Whether the rollout at `path` belongs to a thread whose history other rollouts counted as copies: its
    // token counts must then be told apart from those copies.
    bool copied_from(const std::string& path);

    // What of the rollout at `path`, its metadata under `key`, counts: none of the token counts that another
    // rollout counted as a copy; all that it counted so itself; none that its parents' rollouts hold or held
    // (they count there); the rest, and any rollout of a parent missing makes them copies to note.
    RolloutTokenCounts rollout(const std::string& key, const std::string& path);

private:
    friend class RolloutTokenCounts;

    // Per thread, what the metadata notes: the copies of its history that rollouts naming it counted, and
    // the token counts of its rollouts that were replayed (gathered on first need from the entries of the
    // rollouts whose names end with the thread).
    struct Notes {
        std::unordered_map<std::string, CountedCopies> copies;
        std::unordered_map<std::string_view, std::vector<const model::CarriedMeta*>> replayed_by_suffix;
        std::unordered_map<std::string, TokenCounts> replayed;
    };

    const std::vector<const std::string*>& rollouts_of(const std::string& thread);
    Notes& notes();
    TokenCounts& replayed_of(const std::string& thread);
    void note_copy(const RolloutTokenCounts& rollout, std::uint64_t event);
    void note_replayed(const RolloutTokenCounts::Holder& holder, std::uint64_t event);

    const std::vector<std::string>& patterns_;
    model::CarriedMetaMap& meta_;
    TokenCountReader read_;
    MetaKeyOf key_of_;
    std::optional<std::vector<std::string>> files_;
    std::unordered_map<std::string_view, std::vector<const std::string*>> by_thread_;
    std::unordered_map<std::string, TokenCounts> token_counts_;
    std::optional<Notes> notes_; // listed on first need
};

} // namespace veloxa::ingest
