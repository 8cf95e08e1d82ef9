// The reading of one file: its new bytes from its position, or one piece of them, parsed into usage records
// by the parser of its source, with the end of the last complete line consumed, the hash of the bytes before
// it and where an overlong unfinished tail was scanned to. A reader holds no state of the pass but the custom
// sources and the metadata of the file it reads, so several read side by side.
#pragma once

#include "ingest/codex_replays.hpp"
#include "ingest/file_job.hpp"
#include "ingest/transcript_reader.hpp"
#include "model/custom_sources.hpp"
#include "model/file_io.hpp"
#include "model/reader_state.hpp"
#include "model/unique_fd.hpp"
#include "model/usage_record.hpp"
#include "parsers/codex_parser.hpp"
#include "parsers/line_parsers.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::ingest {

constexpr std::size_t initial_line_capacity = 4096;

// One piece of a file read in pieces: its lines from `from` up to `to` (the start of a line, or -1 for the
// end of the file). `resume_at` as in `FileJob`, for the first piece only.
struct Piece {
    std::int64_t from = 0;
    std::int64_t to = -1;
    std::int64_t resume_at = -1;
};

// A transcript opened for reading, with the identity of the file it is and its size when it was opened.
struct OpenFile {
    model::UniqueFd fd;
    model::FileIdentity identity;
    std::int64_t size = 0;
};

// A file read in pieces. Each piece opens it anew and is read only from the file that was cut.
struct FilePieces {
    model::FileIdentity identity;
    std::vector<Piece> pieces;
};

struct ParsedRecord {
    model::UsageRecord record;
    std::string line_id; // top-level `id` for the assistants that repeat lines
    // Claude Code: where the packed key (message id and request id) lies in the file's `response_keys`
    std::size_t key_at = 0;
    std::size_t key_size = 0;
    std::uint32_t key_fingerprint = 0; // the key's `ResponseIndex::fingerprint_of`, taken by the reading thread
    std::uint32_t message_fingerprint = 0; // its `message_fingerprint_of`, the same way
    bool side = false;                     // a side line's response (`parsers::is_side_key`)
    bool file_timed = false; // the line has no time of its own: the record took the file's modification time
    // Codex rollout with parents, or of a copied thread: hash of the token count's identity
    std::optional<std::uint64_t> codex_event;

    // A record read, with no response key yet (the reader fills one in where the line holds one).
    static ParsedRecord of(model::UsageRecord record, std::string line_id = {},
                           std::optional<std::uint64_t> codex_event = std::nullopt)
    {
        return {.record = std::move(record),
                .line_id = std::move(line_id),
                .key_at = 0,
                .key_size = 0,
                .key_fingerprint = 0,
                .message_fingerprint = 0,
                .side = false,
                .file_timed = false,
                .codex_event = codex_event};
    }
};

// A line of a Codex rollout read in pieces, read on its own for the merge to apply in order: with the hash
// of its token count's identity, when it has one.
struct CodexPieceLine {
    parsers::CodexLine line;
    std::optional<std::uint64_t> event;
};

struct FileResult {
    bool opened = false;
    model::FileIdentity identity; // of the file opened
    bool restarted = false;       // it was replaced since it was measured, so it was read from its start
    std::int64_t end = 0;         // offset after the last complete line consumed
    std::optional<std::uint64_t> end_hash; // of the bytes before `end` (`hash_before`), for a file of lines
    std::int64_t overlong_tail_to = -1; // the file ends in an unfinished line too long to hold, scanned to here
    std::vector<ParsedRecord> records;
    std::string response_keys; // the records' packed response keys, one after the other
    std::vector<CodexPieceLine> codex_lines; // a piece of a Codex rollout: its lines, for the merge to apply
    model::CarriedMetaMap meta;  // the file's metadata after its lines, for Codex and pi
    TokenCounts token_counts; // ReadKind::token_counts: the file's token counts
    // ReadKind::line_ids, and a job that recalls its line ids: the ids of the lines before its start that count
    std::vector<std::string> line_ids;
    bool short_piece = false; // a piece that ended before its end: the file was cut short meanwhile, or a read failed
};

// `spent`, a result the merge is done with, made empty for another reading: its lists keep their room, so a
// reading thread that reuses it allocates none of them again, and the records left in it are destroyed by
// that thread rather than by the merge.
inline FileResult emptied(FileResult spent)
{
    spent.records.clear();
    spent.response_keys.clear();
    spent.codex_lines.clear();
    FileResult empty;
    empty.records = std::move(spent.records);
    empty.response_keys = std::move(spent.response_keys);
    empty.codex_lines = std::move(spent.codex_lines);
    return empty;
}

// Whether a line's record counts: a time, and some tokens (negative counts are counted; the store clamps).
inline bool counts(const model::UsageRecord& record)
{
    return record.t >= 1 && (record.input != 0 || record.output != 0 || record.cached != 0);
}

// The file under `path`, when it opens and is a regular file; looked up from its folder as `folders` holds it,
// when given.
std::optional<OpenFile> open_regular_file(const std::string& path, model::PathFolder* folders = nullptr);

// Reads and parses the new lines of one file. Needs no shared state but the custom sources (read only) and
// `meta`, which only this file's lines touch.
class FileReader {
public:
    explicit FileReader(const std::vector<model::CustomSource>& custom_sources) : custom_sources_(custom_sources)
    {
        line_.reserve(initial_line_capacity);
    }

    // The new lines of the job's file (for a session document, the document as it stands now), parsed.
    // `room`: an empty result (`emptied`) whose lists are filled.
    FileResult read(const FileJob& job, model::CarriedMetaMap& meta, FileResult room = {});

    // One piece of a file read in pieces. Another file under its path since it was cut is not read: the
    // piece then ends at once.
    FileResult read_piece(const FileJob& job, const FilePieces& cut, const Piece& piece, model::CarriedMetaMap& meta,
                          FileResult room = {});

private:
    // A document read whole, as it stands now. Its position becomes the size read, also when it does not
    // parse: a writer that is not done yet leaves another size, which is read again.
    FileResult read_document(const FileJob& job);

    // Reads the lines of `piece` of `opened` into `result`, whose `end` is `piece.from`. A read that comes back
    // short once the size the file had when it was opened is reached met its end: most transcripts are read
    // in one call, without a second one to find nothing more. What is written after is the next pass's.
    void read_lines(const OpenFile& opened, const FileJob& job, const Piece& piece, model::CarriedMetaMap& meta,
                    FileResult& result);

    // The hash of the bytes before `end`: taken from the last chunk read when it holds them all, as it mostly
    // does, else read again.
    std::optional<std::uint64_t> end_hash(int file, std::int64_t end) const;

    // The ids of the lines before `job.start` that count, from the file measured for the job (none when
    // another file stands under its path now: it is read from its start then).
    std::vector<std::string> recall_line_ids(const FileJob& job, model::CarriedMetaMap& meta);

    void append_partial(std::string_view piece, bool& oversized);

    // Complete lines, each ending in a line end. Where the source has a prefilter, its byte strings are
    // searched for in all the lines at once, and only a line holding one is handled; most lines are never
    // looked at one by one.
    void handle_lines(std::string_view lines, const FileJob& job, model::CarriedMetaMap& meta, FileResult& result);

    // The prefilter of the job's file now: without the strings that only a line naming the working directory
    // needs once the file's is known.
    static std::span<const std::string_view> file_needles(const FileJob& job, const model::CarriedMetaMap& meta);

    static std::string_view without_carriage_return(std::string_view line);

    void handle_line(std::string_view line, const FileJob& job, model::CarriedMetaMap& meta, FileResult& result);

    // A line that passed the prefilter.
    void parse_line(std::string_view line, const FileJob& job, model::CarriedMetaMap& meta, FileResult& result);
    bool took_file_time(const nlohmann::json& value, const FileJob& job, model::CarriedMetaMap& meta,
                        std::int64_t t);

    const std::vector<model::CustomSource>& custom_sources_;
    model::PathFolder folders_; // the files read in a row mostly share a folder
    std::unique_ptr<char[]> chunk_;
    std::string_view last_chunk_;     // the bytes of the last chunk read by `read_lines`, in `chunk_`
    std::int64_t last_chunk_at_ = 0; // where in its file they were read from
    std::string line_;
    std::optional<std::filesystem::path> path_; // the file being read, as the parsers take it
    parsers::ClaudeCodeLineReader claude_lines_;
    std::string response_key_;
    bool reads_apart_ = false; // reading a piece of a file: Codex lines are left for the merge to apply
};

} // namespace veloxa::ingest
