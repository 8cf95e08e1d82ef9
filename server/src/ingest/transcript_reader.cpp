// Incremental reading of line-per-event transcripts (body to follow).
#include "ingest/transcript_reader.hpp"

namespace veloxa::ingest {

ScanOutput scan_jsonl_sources(model::OffsetMap&, model::CodexMetaMap&, model::SeenIds&, std::atomic<std::uint64_t>&,
                              model::ProjectRoots&)
{
    return {};
}

} // namespace veloxa::ingest
