#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace veloxa::ingest {

// Hash of a token count's identity (`parsers::token_count_identity`), as the reader compares them.
std::size_t token_count_hash(std::string_view identity);

// The token counts of one rollout: hashes of their identities.
using TokenCounts = std::unordered_set<std::size_t>;

// The token counts that the rollouts of a child's parent threads hold.
class ParentTokenCounts {
public:
    bool empty() const { return held_.empty(); }
    bool contains(std::size_t event) const;

private:
    friend class CodexReplays;
    std::vector<const TokenCounts*> held_;
};

// A forked or spawned Codex rollout begins by replaying its parents' token counts, with the same running
// totals and last-turn usage; its own events carry totals that run on from theirs. One object serves one
// pass: it finds the rollout of a parent thread among the Codex files by its name, which ends with "-", the
// thread id and ".jsonl", and has each such rollout read whole at most once. Nothing is listed or read
// until a child asks.
class CodexReplays {
public:
    // Reads the hashes of every token count in the rollout at `path` (none when it cannot be read).
    using TokenCountReader = std::function<TokenCounts(const std::string& path)>;

    CodexReplays(const std::vector<std::string>& codex_patterns, TokenCountReader read);

    // The token counts of the rollouts of `parents`, the child's own rollout `child` left out. Empty when no
    // parent's rollout is on disk: the child's copy is then the only trace of that usage.
    ParentTokenCounts held_by(const std::vector<std::string>& parents, const std::string& child);

private:
    const std::vector<const std::string*>& rollouts_of(const std::string& thread);

    const std::vector<std::string>& patterns_;
    TokenCountReader read_;
    std::optional<std::vector<std::string>> files_;
    std::unordered_map<std::string_view, std::vector<const std::string*>> by_thread_;
    std::unordered_map<std::string, TokenCounts> token_counts_;
};

} // namespace veloxa::ingest
