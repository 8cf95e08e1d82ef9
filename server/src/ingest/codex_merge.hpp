// The Codex merge: what a pass's rollouts replay of their parents' token counts, or copy of a missing parent's
// history, is worked out before they are read and dropped as they are merged; a rollout read in pieces has the
// lines of its pieces applied to its metadata in order, as reading it whole would.
#pragma once

#include "ingest/codex_replays.hpp"
#include "ingest/file_job.hpp"
#include "ingest/file_reader.hpp"
#include "ingest/read_ahead.hpp"
#include "model/reader_state.hpp"
#include "parsers/codex_parser.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// Drops the records of the Codex rollout `job` whose token counts count elsewhere: in its parents' rollouts,
// or in the rollout that counted them as a copy of a missing parent's history.
void drop_replays(const FileJob& job, CodexReplays& replays, std::vector<ParsedRecord>& records);

// What the pass's rollouts replay of their parents and copy of missing parents' histories, told by the
// metadata map and, where it asks, by the token counts that `reader` reads of a rollout.
CodexReplays rollout_replays(const Source& rollouts, model::CarriedMetaMap& carried_meta, FileReader& reader);

// Codex rollouts read again from their start begin their repeated-total rule anew; those of threads whose
// history other rollouts counted as copies tell their token counts apart from the copies.
void prepare_rollouts(std::vector<FileJob>& jobs, model::CarriedMetaMap& carried_meta, CodexReplays& replays);

// Takes the further pieces of the Codex rollout `job`, whose first piece is `result`, and applies the lines of
// all of them in order to the rollout's metadata in `result.meta`, as reading it whole would; the end and tail
// come from the last piece merged. The records go to `keep` as they come, until the first that a parent's
// replay may claim: that one and all after it are returned, to be kept once the rollout's every header is
// known.
template <class Keep>
std::vector<ParsedRecord> merge_codex_pieces(ReadAhead& read_ahead, std::size_t index, const FileJob& job,
                                             FileResult& result, Keep&& keep)
{
    std::vector<ParsedRecord> held;
    std::vector<ParsedRecord> kept;
    model::CarriedMeta* entry = nullptr; // made by the first line, as the parser makes it
    auto apply = [&](FileResult& piece) {
        for (const CodexPieceLine& read : piece.codex_lines) {
            if (entry == nullptr)
                entry = &result.meta[job.meta_key];
            std::optional<model::UsageRecord> record = parsers::apply_codex_line(read.line, job.meta_key, *entry);
            if (!record)
                continue;
            const bool identified = read.event && (job.copied_thread || !entry->parents.empty());
            (identified || !held.empty() ? held : kept)
                .push_back(ParsedRecord::of(std::move(*record), {}, identified ? read.event : std::nullopt));
        }
        piece.codex_lines = {};
        keep(kept);
        kept.clear();
    };
    apply(result);
    for (std::size_t piece = 1; piece < read_ahead.pieces(index); ++piece) {
        if (result.short_piece) {
            read_ahead.drop(index, piece);
            break;
        }
        FileResult next = *read_ahead.take(index, piece);
        apply(next);
        result.end = next.end;
        result.end_hash = next.end_hash;
        result.overlong_tail_to = next.overlong_tail_to;
        result.short_piece = next.short_piece;
    }
    return held;
}

} // namespace veloxa::ingest
