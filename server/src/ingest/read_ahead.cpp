#include "ingest/read_ahead.hpp"

#include "model/parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace veloxa::ingest {
namespace {

// Whether pieces of the job's file read apart can give what the whole gives. The lines of every assistant but
// Codex and pi read independently of each other; response keys, line ids and project roots are decided in
// the merge, in order. Codex lines carry the rollout's metadata from one to the next: its pieces' lines are
// read on their own and applied in order by the merge. A pi session's records take its first working
// directory, which the merge carries from piece to piece (`carry_pi_cwd`); the folder name that stands in
// while none is known must be a name, else records depend on it. A file whose metadata key another file of
// the pass shares, and one whose line ids are taken again from the bytes before its new ones, are read whole.
bool reads_in_pieces(const FileJob& job)
{
    if (job.kind != ReadKind::records || job.recalls_line_ids || job.document != nullptr)
        return false;
    if (job.meta_key.empty())
        return true;
    if (job.shares_meta)
        return false;
    if (file_meta(job.source) == FileMeta::first_cwd) {
        const std::filesystem::path folder = std::filesystem::path(job.path).parent_path().filename();
        return !folder.empty() && folder != "." && folder != "..";
    }
    return is_rollout(job.source);
}

// Where the first line end at or after `at` and before `limit` lies; none when there is none or a read fails.
std::optional<std::int64_t> find_line_end(int file, std::int64_t at, std::int64_t limit, char* buffer)
{
    while (at < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(limit - at, line_end_search_bytes));
        const ssize_t got = ::pread(file, buffer, want, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        if (const void* found = std::memchr(buffer, '\n', static_cast<std::size_t>(got)))
            return at + (static_cast<const char*>(found) - buffer);
        at += got;
    }
    return std::nullopt;
}

// How far past a piece's nominal end its line end is looked for. A line end farther on ends a line too long
// to hold, or there is none (a runaway unfinished line): the rest of the file is then one piece, and its
// bytes are scanned once, by its reading, not once more here.
constexpr std::int64_t line_end_search_limit_bytes = 2 * static_cast<std::int64_t>(max_transcript_line_bytes);

// The job's file cut into pieces of about `piece_bytes` new bytes, each cut after the first line end at or
// after that many bytes; none when it is not worth cutting, or when it does not open as the file measured
// (read whole, it is then read as such a file must be).
std::optional<FilePieces> cut_into_pieces(const FileJob& job, std::int64_t piece_bytes)
{
    if (!reads_in_pieces(job) || job.size - job.start <= piece_bytes)
        return std::nullopt;
    const std::optional<OpenFile> file = open_regular_file(job.path);
    if (!file || file->identity != job.identity)
        return std::nullopt;
    FilePieces cut{file->identity, {}};
    const auto buffer = std::make_unique_for_overwrite<char[]>(line_end_search_bytes);
    std::int64_t from = job.start;
    std::int64_t resume_at = job.resume_at; // the bytes before it belong to one overlong line: no line ends there
    while (from + piece_bytes < job.size) {
        const std::int64_t search_from = std::max(from + piece_bytes - 1, resume_at);
        const std::optional<std::int64_t> line_end =
            find_line_end(file->fd.get(), search_from,
                          std::min(job.size, search_from + line_end_search_limit_bytes), buffer.get());
        if (!line_end || *line_end + 1 >= job.size)
            break;
        cut.pieces.push_back({from, *line_end + 1, resume_at});
        from = *line_end + 1;
        resume_at = -1;
    }
    if (cut.pieces.empty())
        return std::nullopt;
    cut.pieces.push_back({from, -1, resume_at});
    return cut;
}

} // namespace

std::vector<ReadUnit> read_units(const std::vector<FileJob>& jobs, const std::vector<std::optional<FilePieces>>& pieces)
{
    std::vector<ReadUnit> units;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const FileJob& job = jobs[k];
        if (job.shares_meta)
            continue;
        if (!pieces[k]) {
            units.push_back({k, nullptr, nullptr, job.size - job.start});
            continue;
        }
        for (const Piece& piece : pieces[k]->pieces)
            units.push_back({k, &*pieces[k], &piece, (piece.to >= 0 ? piece.to : job.size) - piece.from});
    }
    return units;
}

// Threads that may read, on this machine.
unsigned available_threads(unsigned most)
{
    return model::thread_count(most);
}

std::vector<std::optional<FilePieces>> cut_long_files(const std::vector<FileJob>& jobs, std::int64_t to_read,
                                                      const ReadSplit& split)
{
    std::vector<std::optional<FilePieces>> pieces(jobs.size());
    if (to_read >= split.threads_from_bytes && available_threads(split.most_threads) >= 2)
        for (std::size_t k = 0; k < jobs.size(); ++k)
            pieces[k] = cut_into_pieces(jobs[k], std::max<std::int64_t>(split.piece_bytes, 1));
    return pieces;
}

} // namespace veloxa::ingest
