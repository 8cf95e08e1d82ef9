/*
 * Filters out Codex rollout records whose token counts already count elsewhere, and sets up the
 * pass's replay tracking. `rollout_replays` builds the tracker, `prepare_rollouts` marks rollout
 * jobs before they are read, and `drop_replays` filters each rollout's parsed records afterwards.
 */
#include "ingest/codex_merge.hpp"

#include "ingest/agents.hpp"

#include <algorithm>
#include <string>

namespace veloxa::ingest {

void drop_replays(const FileJob& job, CodexReplays& replays, std::vector<ParsedRecord>& records)
{
    // With no Codex event among the records, nothing can be a replay, so `rollout()` is never
    // called: it would add a metadata entry and could list and read the parents' rollouts.
    if (std::none_of(records.begin(), records.end(), [](const ParsedRecord& parsed) { return parsed.codex_event; }))
        return;
    RolloutTokenCounts rollout = replays.rollout(job.meta_key, job.path);
    std::vector<ParsedRecord> kept;
    kept.reserve(records.size());
    // Records without an event always stay. `counts` may note copies or replays in the metadata,
    // so each event is asked once, in record order.
    for (ParsedRecord& parsed : records)
        if (!parsed.codex_event || rollout.counts(*parsed.codex_event))
            kept.push_back(std::move(parsed));
    records = std::move(kept);
}

CodexReplays rollout_replays(const Source& rollouts, model::CarriedMetaMap& carried_meta, FileReader& reader)
{
    return CodexReplays(rollouts.patterns, carried_meta, [&reader, &rollouts](const std::string& path) {
        // The token-count read writes its metadata into this throwaway map, leaving the pass's
        // carried metadata as it was.
        model::CarriedMetaMap unused;
        const FileJob job{.source = rollouts.id,
                          .path = path,
                          .key = path,
                          .entry = {},
                          .start = 0,
                          .size = 0,
                          .mtime_ms = 0,
                          .identity = {},
                          .rereads = false,
                          .resume_at = -1,
                          .meta_key = {},
                          .shares_meta = false,
                          .kind = ReadKind::token_counts,
                          .copied_thread = false,
                          .recalls_line_ids = false};
        return reader.read(job, unused).token_counts;
    }, [&rollouts](const std::string& path) { return meta_key_of(builtin_agent(rollouts.id), path); });
}

void prepare_rollouts(std::vector<FileJob>& jobs, model::CarriedMetaMap& carried_meta, CodexReplays& replays)
{
    for (FileJob& job : jobs) {
        if (!is_rollout(job.source))
            continue;
        // A rollout reread from its start restarts its carried read state only if it already has a
        // metadata entry; none is created here.
        if (auto entry = carried_meta.find(job.meta_key); job.rereads && entry != carried_meta.end())
            entry->second.restart_read();
        // `merge_codex_pieces` reads this flag to hold such a rollout's events back for
        // `drop_replays`.
        job.copied_thread = replays.copied_from(job.path);
    }
}

} // namespace veloxa::ingest
