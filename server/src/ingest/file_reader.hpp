// The reading of one file: its new bytes from its position, or one piece of them, parsed into usage records
// by the parser of its source, with the end of the last complete line consumed, the hash of the bytes before
// it and where an overlong unfinished tail was scanned to. A reader holds no state of the pass but the custom
// sources and the metadata of the file it reads, so several read side by side.
#pragma once

#include "ingest/file_job.hpp"
#include "ingest/transcript_reader.hpp"
#include "model/custom_sources.hpp"
#include "model/file_io.hpp"
#include "ingest/agents.hpp"
#include "ingest/byte_search.hpp"
#include "ingest/codex_replays.hpp"
#include "ingest/end_hash.hpp"
#include "ingest/file_job.hpp"
#include "ingest/moved_transcripts.hpp"
#include "model/glob.hpp"
#include "model/huge_pages.hpp"
#include "model/parallel.hpp"
#include "model/split.hpp"
#include "model/time_format.hpp"
#include "model/unique_fd.hpp"
#include "model/utf8.hpp"
#include "parsers/codex_parser.hpp"
#include "parsers/line_parsers.hpp"
#include "parsers/json_line_reader.hpp"
#include "parsers/parse_helpers.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

namespace veloxa::ingest {

constexpr std::size_t initial_line_capacity = 4096;

// A document larger than this is consumed unread, as an overlong line is.
constexpr std::int64_t max_document_bytes = static_cast<std::int64_t>(max_transcript_line_bytes);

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
    model::CodexMetaMap meta;  // the file's metadata after its lines, for Codex and pi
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

inline model::FileIdentity identity_of(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The file under `path`, when it opens and is a regular file.
inline std::optional<OpenFile> open_regular_file(const std::string& path)
{
    std::error_code ignored;
    std::optional<model::RegularFile> file = model::open_regular_file(path, ignored);
    if (!file)
        return std::nullopt;
    return OpenFile{std::move(file->fd), identity_of(file->status), static_cast<std::int64_t>(file->status.st_size)};
}

// Whether the rollout's headers, as far as read, name a parent thread.
inline bool names_parents(const model::CodexMetaMap& meta, const std::string& meta_key)
{
    auto entry = meta.find(meta_key);
    return entry != meta.end() && !entry->second.parents.empty();
}

// Reads and parses the new lines of one file. Needs no shared state but the custom sources (read only) and
// `meta`, which only this file's lines touch.
class FileReader {
public:
    explicit FileReader(const std::vector<model::CustomSource>& custom_sources) : custom_sources_(custom_sources)
    {
        line_.reserve(initial_line_capacity);
    }

    // `room`: an empty result (`emptied`) whose lists are filled.
    FileResult read(const FileJob& job, model::CodexMetaMap& meta, FileResult room = {})
    {
        if (job.document != nullptr)
            return read_document(job);
        std::vector<std::string> recalled;
        if (job.recalls_line_ids)
            recalled = recall_line_ids(job, meta);
        FileResult result = std::move(room);
        result.line_ids = std::move(recalled);
        result.end = job.start;
        const std::optional<OpenFile> file = open_regular_file(job.path);
        if (!file)
            return result;
        result.opened = true;
        result.identity = file->identity;
        result.restarted = result.identity != job.identity && job.start > 0;

        // A replaced file is read from its start; the rest of an overlong unfinished line is stepped over.
        const bool resumes = job.resume_at >= 0 && !result.restarted;
        result.end = result.restarted ? 0 : job.start;
        read_lines(*file, job, {result.end, -1, resumes ? job.resume_at : -1}, meta, result);
        return result;
    }

    // One piece of a file read in pieces. Another file under its path since it was cut is not read: the
    // piece then ends at once.
    FileResult read_piece(const FileJob& job, const FilePieces& cut, const Piece& piece, model::CodexMetaMap& meta,
                          FileResult room = {})
    {
        FileResult result = std::move(room);
        result.end = piece.from;
        result.short_piece = true;
        const std::optional<OpenFile> file = open_regular_file(job.path);
        if (!file || file->identity != cut.identity)
            return result;
        result.opened = true;
        result.identity = cut.identity;
        reads_apart_ = true;
        read_lines(*file, job, piece, meta, result);
        reads_apart_ = false;
        result.short_piece = piece.to >= 0 && result.end != piece.to;
        return result;
    }

private:
    // A document read whole, as it stands now. Its position becomes the size read, also when it does not
    // parse: a writer that is not done yet leaves another size, which is read again.
    FileResult read_document(const FileJob& job)
    {
        FileResult result;
        result.end = job.entry.off;
        std::error_code ignored;
        std::optional<model::RegularFile> file = model::open_regular_file(job.path, ignored);
        if (!file)
            return result;
        result.opened = true;
        result.identity = identity_of(file->status);
        const std::int64_t size = file->status.st_size;
        result.end = size;
        if (size > max_document_bytes)
            return result;
        std::string text(static_cast<std::size_t>(size), '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t read = ::pread(file->fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (read < 0 && errno == EINTR)
                continue;
            if (read <= 0)
                break;
            got += static_cast<std::size_t>(read);
        }
        text.resize(got);
        result.end = static_cast<std::int64_t>(got);
        std::optional<std::vector<parsers::DocumentMessage>> messages;
        try {
            messages = job.document(text, job.path);
        } catch (const std::exception&) {
            return result; // a document the parser could not take costs only itself
        }
        if (!messages)
            return result;
        result.records.reserve(messages->size());
        for (parsers::DocumentMessage& message : *messages)
            result.records.push_back(ParsedRecord::of(std::move(message.record), std::move(message.id)));
        return result;
    }

    // Reads the lines of `piece` of `opened` into `result`, whose `end` is `piece.from`. A read that comes back
    // short once the size the file had when it was opened is reached met its end: most transcripts are read
    // in one call, without a second one to find nothing more. What is written after is the next pass's.
    void read_lines(const OpenFile& opened, const FileJob& job, const Piece& piece, model::CodexMetaMap& meta,
                    FileResult& result)
    {
        const int file = opened.fd.get();
        path_.reset();
        if (!chunk_)
            chunk_ = std::make_unique_for_overwrite<char[]>(transcript_chunk_bytes);
        std::int64_t position = piece.resume_at >= 0 ? piece.resume_at : piece.from; // next byte to read
        bool oversized = piece.resume_at >= 0; // the line being read passed the limit; its bytes are dropped
        line_.clear();
        last_chunk_ = {};
        // A piece is read up to its end, the line ids of a file up to the bytes read before, the rest to the
        // end of the file.
        const std::int64_t until = piece.to >= 0                    ? piece.to
                                   : job.kind == ReadKind::line_ids ? job.size
                                                                    : std::numeric_limits<std::int64_t>::max();
        while (position < until) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(transcript_chunk_bytes), until - position));
            ssize_t got = ::pread(file, chunk_.get(), want, position);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // end of file, or a read error: the complete lines so far count
            std::string_view data(chunk_.get(), static_cast<std::size_t>(got));
            std::int64_t chunk_start = position;
            last_chunk_ = data;
            last_chunk_at_ = chunk_start;
            position += got;
            std::size_t from = 0;
            if (oversized || !line_.empty()) {
                // The line begun in an earlier chunk ends at this chunk's first line end, if it has one.
                const void* found = std::memchr(data.data(), '\n', data.size());
                if (found == nullptr) {
                    append_partial(data, oversized);
                    continue;
                }
                const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
                append_partial(data.substr(0, newline), oversized);
                if (!oversized) // else stepped over: consumed, never parsed
                    handle_line(line_, job, meta, result);
                oversized = false;
                line_.clear();
                from = newline + 1;
                result.end = chunk_start + static_cast<std::int64_t>(from);
            }
            if (const void* last = memrchr(data.data() + from, '\n', data.size() - from)) {
                const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(last) - data.data()) + 1;
                handle_lines(data.substr(from, end - from), job, meta, result);
                from = end;
                result.end = chunk_start + static_cast<std::int64_t>(end);
            }
            append_partial(data.substr(from), oversized);
            if (static_cast<std::size_t>(got) < want && position >= opened.size)
                break;
        }
        if (oversized)
            result.overlong_tail_to = position;
        if (job.kind == ReadKind::records)
            result.end_hash = end_hash(file, result.end);
    }

    // The hash of the bytes before `end`: taken from the last chunk read when it holds them all, as it mostly
    // does, else read again.
    std::optional<std::uint64_t> end_hash(int file, std::int64_t end) const
    {
        const std::int64_t from = std::max<std::int64_t>(0, end - end_hash_bytes);
        if (end > 0 && !last_chunk_.empty() && from >= last_chunk_at_ &&
            end <= last_chunk_at_ + static_cast<std::int64_t>(last_chunk_.size()))
            return hash_of_window(last_chunk_.substr(static_cast<std::size_t>(from - last_chunk_at_),
                                                     static_cast<std::size_t>(end - from)));
        return hash_before(file, end);
    }

    // The ids of the lines before `job.start` that count, from the file measured for the job (none when
    // another file stands under its path now: it is read from its start then).
    std::vector<std::string> recall_line_ids(const FileJob& job, model::CodexMetaMap& meta)
    {
        FileJob earlier = job;
        earlier.kind = ReadKind::line_ids;
        earlier.recalls_line_ids = false;
        earlier.start = 0;
        earlier.size = job.start;
        earlier.resume_at = -1;
        FileResult ids = read(earlier, meta);
        if (!ids.opened || ids.identity != job.identity)
            return {};
        return std::move(ids.line_ids);
    }

    void append_partial(std::string_view piece, bool& oversized)
    {
        if (oversized)
            return;
        if (line_.size() + piece.size() > max_transcript_line_bytes) {
            oversized = true;
            line_.clear();
            line_.shrink_to_fit();
            line_.reserve(initial_line_capacity);
            return;
        }
        line_.append(piece);
    }

    // Complete lines, each ending in a line end. Where the source has a prefilter, its byte strings are
    // searched for in all the lines at once, and only a line holding one is handled; most lines are never
    // looked at one by one.
    void handle_lines(std::string_view lines, const FileJob& job, model::CodexMetaMap& meta, FileResult& result)
    {
        const std::span<const std::string_view> needles = file_needles(job, meta);
        std::size_t at = 0;
        while (at < lines.size()) {
            std::size_t start = at;
            std::size_t search_from = at;
            if (!needles.empty()) {
                const std::size_t hit = find_any(lines.substr(at), needles);
                if (hit == std::string_view::npos)
                    return;
                if (const void* before = memrchr(lines.data() + at, '\n', hit))
                    start = static_cast<std::size_t>(static_cast<const char*>(before) - lines.data()) + 1;
                search_from = at + hit;
            }
            const auto* newline =
                static_cast<const char*>(std::memchr(lines.data() + search_from, '\n', lines.size() - search_from));
            const auto end = static_cast<std::size_t>(newline - lines.data());
            parse_line(without_carriage_return(lines.substr(start, end - start)), job, meta, result);
            at = end + 1;
        }
    }

    // The prefilter of the job's file now: without the strings that only a line naming the working directory
    // needs once the file's is known.
    static std::span<const std::string_view> file_needles(const FileJob& job, const model::CodexMetaMap& meta)
    {
        const BuiltinAgent* row = builtin_agent(job.source);
        if (row == nullptr || row->prefilter_cwd_known.empty() || job.meta_key.empty())
            return prefilter_needles(job.source);
        const auto known = meta.find(job.meta_key);
        return known != meta.end() && known->second.cwd ? row->prefilter_cwd_known : row->prefilter;
    }

    static std::string_view without_carriage_return(std::string_view line)
    {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    }

    void handle_line(std::string_view line, const FileJob& job, model::CodexMetaMap& meta, FileResult& result)
    {
        line = without_carriage_return(line);
        if (passes_prefilter(job.source, line))
            parse_line(line, job, meta, result);
    }

    // A line that passed the prefilter.
    void parse_line(std::string_view line, const FileJob& job, model::CodexMetaMap& meta, FileResult& result)
    {
        if (line.empty())
            return;
        if (reads_responses(job.source)) {
            // The bulk of a first pass: read for its few members, no JSON value built.
            if (std::optional<model::UsageRecord> record = claude_lines_.read(line, response_key_)) {
                const std::size_t key_at = result.response_keys.size();
                if (!response_key_.empty())
                    append_packed_key(result.response_keys, response_key_);
                const std::string_view packed = std::string_view(result.response_keys).substr(key_at);
                result.records.push_back({.record = std::move(*record),
                                          .line_id = {},
                                          .key_at = key_at,
                                          .key_size = packed.size(),
                                          .key_fingerprint = packed.empty() ? 0 : ResponseIndex::fingerprint_of(packed),
                                          .message_fingerprint = packed.empty() ? 0 : message_fingerprint_of(packed),
                                          .side = parsers::is_side_key(response_key_),
                                          .codex_event = {}});
            }
            return;
        }
        const BuiltinAgent* row = builtin_agent(job.source);
        if (row != nullptr && !row->prefilter_cwd_known.empty() && !contains_any(line, file_needles(job, meta)))
            return; // it only names the working directory, known by now
        std::optional<nlohmann::json> value = parsers::parse_json_line(line, line_members(job.source));
        if (!value)
            return;
        if (job.kind == ReadKind::token_counts) {
            if (std::optional<std::string> identity = parsers::token_count_identity(*value))
                result.token_counts.insert(token_count_hash(*identity));
            return;
        }
        if (reads_apart_ && is_rollout(job.source)) {
            // What the line gives depends on the rollout's lines before it, some of them in earlier pieces.
            std::optional<std::string> identity;
            result.codex_lines.push_back({parsers::read_codex_line(*value, &identity), std::nullopt});
            if (identity)
                result.codex_lines.back().event = token_count_hash(*identity);
            return;
        }
        if (row != nullptr && row->marks_copies_before != nullptr && row->marks_copies_before(*value)) {
            // What this reading took of the file before the mark was copied from another file.
            result.records.clear();
            result.response_keys.clear();
            return;
        }
        std::optional<model::UsageRecord> record;
        try {
            if (!path_)
                path_.emplace(job.path); // made once a file, only for the parsers that take it
            record = parse_usage_line(job.source, *value, *path_, meta, job.mtime_ms, custom_sources_);
        } catch (const std::exception&) {
            return; // a line the parser could not take costs only itself
        }
        if (!record)
            return;
        if (job.kind == ReadKind::line_ids) {
            const std::string* id = parsers::string_member(*value, "id");
            if (id != nullptr && !id->empty() && counts(*record))
                result.line_ids.push_back(*id);
            return;
        }
        ParsedRecord parsed = ParsedRecord::of(std::move(*record));
        if (row != nullptr && row->response_key != nullptr) {
            // Written again in other files: counted once by its key, as a Claude Code response is.
            if (const std::string key = row->response_key(*value); !key.empty()) {
                parsed.key_at = result.response_keys.size();
                append_packed_key(result.response_keys, key);
                const std::string_view packed = std::string_view(result.response_keys).substr(parsed.key_at);
                parsed.key_size = packed.size();
                parsed.key_fingerprint = ResponseIndex::fingerprint_of(packed);
                // Every response of the pass joins the index by message id too: one fingerprint for all of
                // them would put them in one run of slots, searched whole for each one added.
                parsed.message_fingerprint = message_fingerprint_of(packed);
            }
        }
        if (dedupes_line_ids(job.source)) {
            if (const std::string* id = parsers::string_member(*value, "id"))
                parsed.line_id = *id;
        } else if (is_rollout(job.source) && (job.copied_thread || names_parents(meta, job.meta_key))) {
            if (std::optional<std::string> identity = parsers::token_count_identity(*value))
                parsed.codex_event = token_count_hash(*identity);
        }
        result.records.push_back(std::move(parsed));
    }

    const std::vector<model::CustomSource>& custom_sources_;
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
