// The measure of a pass: every file its sources list, in source order, with its status taken and held against
// its offset entry. A file with new bytes gives the job that reads them, from its position or, when it was
// replaced, cut short or rewritten under it, from its start; a file whose overlong unfinished line did not
// grow gives none; a file without new bytes gives at most the offset change its identity or a moved position
// asks for.
#pragma once

#include "ingest/file_job.hpp"
#include "ingest/transcript_reader.hpp"
#include "ingest/transcript_watch.hpp"
#include "model/reader_state.hpp"

#include <cstdint>
#include <vector>

namespace veloxa::ingest {

// The files a pass reads, in source order, and the newest modification time of all it listed.
struct PassFiles {
    std::vector<FileJob> jobs;
    std::int64_t newest_mtime_ms = 0;
};

// Every file of every source, measured in source order. Every pattern is listed at once, and each pattern's
// files' status calls are made side by side; what they found is then gone through in order. A file that
// several sources match is read once, by the first; so is a file reached under several paths (through
// linked folders, or hard links): by its device and inode, under the first path met.
PassFiles list_files(const std::vector<Source>& sources, const model::OffsetMap& offsets, model::SeenIds& seen,
                     TranscriptWatch* watch, ScanOutput& out);

} // namespace veloxa::ingest
