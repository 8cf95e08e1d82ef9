// One pass over the line-per-event transcripts. For every file the reader remembers how many bytes it has
// consumed (always up to a line end), so a pass reads only complete lines appended since. Files are first
// listed and measured in order; their new bytes are then read and parsed, by several threads when there is
// much to read (the first pass), each file on its own and a long one in pieces cut at line ends; last, the
// results are applied in file order, and a file's pieces in their order, so the outcome never depends on the
// threads nor on where the pieces were cut: project roots, repeated ids, repeated responses and the token
// counts that a forked or spawned Codex rollout replays from its parents are decided there. A read position
// belongs to one file (device and inode) and remembers the last bytes it consumed: another file under the
// same path, like one cut below its position or rewritten in place under it, is read again from its start.
// The line ids counted in a file are kept in memory only: a process that meets a file whose ids it does not
// hold (it began after they were read) takes them again from the bytes read before, the first time the file
// grows, so a repeated line is counted once across restarts too.
#include "ingest/transcript_reader.hpp"

#include "model/custom_sources.hpp"
#include "model/file_io.hpp"
#include "ingest/agents.hpp"
#include "ingest/byte_search.hpp"
#include "ingest/claude_code_fixes.hpp"
#include "ingest/codex_replays.hpp"
#include "ingest/end_hash.hpp"
#include "ingest/file_job.hpp"
#include "ingest/file_measure.hpp"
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
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace veloxa::ingest {
namespace {

constexpr unsigned max_read_threads = 8;
// Where the line end after a piece's nominal end is looked for, this many bytes at a time.
constexpr std::size_t line_end_search_bytes = 16 * 1024;
// How far the reading threads may run ahead of the merge, in new bytes of the files read but not merged.
constexpr std::int64_t read_ahead_limit_bytes = 64 * 1024 * 1024;
constexpr std::size_t initial_line_capacity = 4096;
// Room reserved for a pass's records and responses: one per this many new bytes (real transcript folders
// give one per 6 to 7 kB), at most `max_reserved_records`.
constexpr std::int64_t reserved_bytes_per_record = 4096;
constexpr std::int64_t max_reserved_records = 1 << 20;
// Room in the pass's response index: one response per this many new bytes (real folders give one per 7 kB);
// a denser folder grows the index, room never used costs four zeroed bytes a slot.
constexpr std::int64_t indexed_bytes_per_response = 8192;
// How many records ahead of the one being kept the merge fetches the index slot of a response key.
constexpr std::size_t index_fetch_ahead = 8;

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

// Whether a line's record counts: a time, and some tokens (negative counts are counted; the store clamps).
bool counts(const model::UsageRecord& record)
{
    return record.t >= 1 && (record.input != 0 || record.output != 0 || record.cached != 0);
}

model::FileIdentity identity_of(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The file under `path`, when it opens and is a regular file.
std::optional<OpenFile> open_regular_file(const std::string& path)
{
    std::error_code ignored;
    std::optional<model::RegularFile> file = model::open_regular_file(path, ignored);
    if (!file)
        return std::nullopt;
    return OpenFile{std::move(file->fd), identity_of(file->status), static_cast<std::int64_t>(file->status.st_size)};
}

// Whether the rollout's headers, as far as read, name a parent thread.
bool names_parents(const model::CodexMetaMap& meta, const std::string& meta_key)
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

    FileResult read(const FileJob& job, model::CodexMetaMap& meta)
    {
        if (job.document != nullptr)
            return read_document(job);
        std::vector<std::string> recalled;
        if (job.recalls_line_ids)
            recalled = recall_line_ids(job, meta);
        FileResult result;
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
    FileResult read_piece(const FileJob& job, const FilePieces& cut, const Piece& piece, model::CodexMetaMap& meta)
    {
        FileResult result;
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

// Drops the records of the Codex rollout `job` whose token counts count elsewhere: in its parents' rollouts,
// or in the rollout that counted them as a copy of a missing parent's history.
void drop_replays(const FileJob& job, CodexReplays& replays, std::vector<ParsedRecord>& records)
{
    if (std::none_of(records.begin(), records.end(), [](const ParsedRecord& parsed) { return parsed.codex_event; }))
        return;
    RolloutTokenCounts rollout = replays.rollout(job.meta_key, job.path);
    std::vector<ParsedRecord> kept;
    kept.reserve(records.size());
    for (ParsedRecord& parsed : records)
        if (!parsed.codex_event || rollout.counts(*parsed.codex_event))
            kept.push_back(std::move(parsed));
    records = std::move(kept);
}

std::vector<Source> pass_sources(const model::CustomFile& file)
{
    std::vector<Source> sources;
    for (auto& [id, patterns] : builtin_source_globs())
        sources.push_back({id, std::move(patterns)});
    for (std::size_t position = 0; position < file.sources.size(); ++position) {
        const model::CustomSource& source = file.sources[position];
        if (!source.enabled)
            continue;
        std::optional<model::AgentId> id = model::custom_agent_id(file.sources, position);
        if (!id)
            continue; // past the 8-bit ids: it would take a built-in assistant's id
        sources.push_back({*id, {model::expand_tilde_in_pattern(source.path)}});
    }
    return sources;
}

// The source whose rollouts may replay their parents' token counts.
const Source& rollout_source(const std::vector<Source>& sources)
{
    return *std::find_if(sources.begin(), sources.end(), [](const Source& s) { return is_rollout(s.id); });
}

// The new bytes of a pass's files.
std::int64_t pending_bytes(const std::vector<FileJob>& jobs)
{
    std::int64_t pending = 0;
    for (const FileJob& job : jobs)
        pending += job.size - job.start;
    return pending;
}

// The bytes read again for line ids that are not in memory.
std::int64_t recalled_bytes(const std::vector<FileJob>& jobs)
{
    std::int64_t recalled = 0;
    for (const FileJob& job : jobs)
        recalled += job.recalls_line_ids ? job.start : 0;
    return recalled;
}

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

// What one worker reads at a time: a whole file, or one piece of a file read in pieces.
struct ReadUnit {
    std::size_t job = 0;
    const FilePieces* file = nullptr; // the file read in pieces; null for a whole file
    const Piece* piece = nullptr;
    std::int64_t bytes = 0; // new bytes, as measured
};

// The pass's reading in file order, a file's pieces in their order. Jobs whose metadata key another job
// shares have none: they are left to the merge (their metadata passes from one file to the next).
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
unsigned available_threads()
{
    return model::thread_count(max_read_threads);
}

// Reads the jobs on worker threads while the pass merges their results in file order. Workers take the units
// in order and stay at most `read_ahead_limit_bytes` of new bytes ahead of the merge, so a pass over
// gigabytes holds the results of a few files or pieces at a time, not of all.
class ReadAhead {
public:
    // How many threads a pass with these units is worth: none when it has too little to read.
    static unsigned threads_for(std::int64_t pending, std::size_t units, std::int64_t threads_from_bytes)
    {
        const auto threads = static_cast<unsigned>(std::min<std::size_t>(available_threads(), units));
        return pending < threads_from_bytes || threads < 2 ? 0 : threads;
    }

    // `meta` is read here, before the workers start; the merge may change it afterwards.
    ReadAhead(const std::vector<FileJob>& jobs, std::vector<ReadUnit> units, const model::CodexMetaMap& meta,
              const std::vector<model::CustomSource>& custom_sources, unsigned threads)
        : jobs_(jobs), units_(std::move(units)), custom_sources_(custom_sources), slots_(units_.size()),
          units_of_(jobs.size())
    {
        for (std::size_t u = units_.size(); u-- > 0;) {
            const ReadUnit& unit = units_[u];
            units_of_[unit.job] = {u, units_of_[unit.job].second + 1};
            const FileJob& job = jobs[unit.job];
            if (job.meta_key.empty() || (unit.piece != nullptr && unit.piece != &unit.file->pieces.front()))
                continue; // a file read in pieces starts from its metadata in its first piece
            if (auto known = meta.find(job.meta_key); known != meta.end()) {
                slots_[u].result = std::make_unique<FileResult>();
                slots_[u].result->meta.insert(*known);
            }
        }
        for (unsigned k = 0; k < threads; ++k)
            workers_.emplace_back([this] { work(); });
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    ~ReadAhead()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
    }

    // How many units job `index` is read in: 1 for a whole file, its pieces' number, 0 for a job left to the
    // merge.
    std::size_t pieces(std::size_t index) const { return units_of_[index].second; }

    // The result of piece `piece` of job `index` (0 for a whole file), once a worker has read it; nothing for
    // the jobs left to the merge. Called for every piece of every job, in order, or `drop` in its place.
    std::optional<FileResult> take(std::size_t index, std::size_t piece = 0)
    {
        if (piece >= pieces(index))
            return std::nullopt;
        const std::size_t unit = units_of_[index].first + piece;
        std::unique_lock lock(mutex_);
        awaited_ = unit;
        done_.wait(lock, [&] { return slots_[unit].done; });
        std::unique_ptr<FileResult> result = std::move(slots_[unit].result);
        ahead_bytes_ -= units_[unit].bytes;
        lock.unlock();
        room_.notify_one(); // a worker that takes a unit wakes the next one
        return std::move(*result);
    }

    // Takes the pieces of job `index` from `piece` on, for nothing.
    void drop(std::size_t index, std::size_t piece)
    {
        for (; piece < pieces(index); ++piece)
            take(index, piece);
    }

private:
    // A job's result is held on its own: a pass over thousands of files holds a few results at a time.
    struct Slot {
        std::unique_ptr<FileResult> result; // the file's starting metadata, if any, until it is read
        bool done = false;
    };

    void work()
    {
        FileReader reader(custom_sources_);
        while (true) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                // Nothing is handed out beyond the limit unless the merge waits for nothing else.
                room_.wait(lock, [&] {
                    return stopping_ || next_ >= units_.size() || ahead_bytes_ == 0 ||
                           ahead_bytes_ + units_[next_].bytes <= read_ahead_limit_bytes;
                });
                if (stopping_ || next_ >= units_.size())
                    return;
                index = next_++;
                ahead_bytes_ += units_[index].bytes;
            }
            room_.notify_one();
            const ReadUnit& unit = units_[index];
            Slot& slot = slots_[index];
            model::CodexMetaMap file_meta = slot.result ? std::move(slot.result->meta) : model::CodexMetaMap{};
            auto result = std::make_unique<FileResult>(
                unit.piece ? reader.read_piece(jobs_[unit.job], *unit.file, *unit.piece, file_meta)
                           : reader.read(jobs_[unit.job], file_meta));
            result->meta = std::move(file_meta);
            bool awaited = false;
            {
                std::lock_guard lock(mutex_);
                slot.result = std::move(result);
                slot.done = true;
                awaited = index == awaited_;
            }
            if (awaited)
                done_.notify_one();
        }
    }

    const std::vector<FileJob>& jobs_;
    const std::vector<ReadUnit> units_;
    const std::vector<model::CustomSource>& custom_sources_;
    std::vector<Slot> slots_;
    std::vector<std::pair<std::size_t, std::size_t>> units_of_; // per job: its first unit and their number
    std::mutex mutex_;
    std::condition_variable done_; // the slot the merge waits for was filled
    std::condition_variable room_; // the merge took a result, or a worker took a unit
    std::size_t awaited_ = 0;      // the slot the merge waits for, or waited for last
    std::size_t next_ = 0;         // the next unit to hand out
    std::int64_t ahead_bytes_ = 0; // new bytes of the units handed out and not yet taken
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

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
    model::CodexMeta* entry = nullptr; // made by the first line, as the parser makes it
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

// A later piece of a pi session, read without the session's metadata: its records carry the session's first
// working directory, when an earlier piece or pass named it (`meta`); else the piece's own first one, if it
// names one, is the session's.
void carry_pi_cwd(const FileJob& job, model::CodexMetaMap& meta, FileResult& piece)
{
    if (auto known = meta.find(job.meta_key); known != meta.end() && known->second.cwd) {
        const model::SharedText project(parsers::display_path(*known->second.cwd));
        for (ParsedRecord& parsed : piece.records)
            parsed.record.project = project;
        return;
    }
    if (auto named = piece.meta.find(job.meta_key); named != piece.meta.end())
        meta[job.meta_key].cwd = std::move(named->second.cwd);
}

// What the reader notes of a session document, under its path.
std::string document_meta_key(const std::string& key)
{
    return "3|" + key;
}

// The messages of a document read whole that count now: those whose ids are not counted yet, which the merge
// tells; and when the ids counted before are not in memory (`ids_unknown`: the process began after they were
// counted, or a rescan forgot them), only those newer than the newest one counted then, whose ids join the
// file's `line_ids` as counted. The newest time of the document's messages is noted for the next process.
void take_counted_messages(model::CodexMetaMap& meta, const std::string& key, bool ids_unknown,
                           std::vector<ParsedRecord>& records, model::LineIdSet& line_ids)
{
    std::optional<std::int64_t> newest;
    for (const ParsedRecord& parsed : records)
        if (counts(parsed.record))
            newest = std::max(newest.value_or(parsed.record.t), parsed.record.t);
    const std::string meta_key = document_meta_key(key);
    auto noted = meta.find(meta_key);
    if (ids_unknown && noted != meta.end() && noted->second.counted_until) {
        const std::int64_t until = *noted->second.counted_until;
        std::erase_if(records, [&](const ParsedRecord& parsed) {
            if (parsed.record.t > until)
                return false;
            if (!parsed.line_id.empty())
                line_ids.insert(parsed.line_id);
            return true;
        });
    }
    if (!newest)
        return;
    if (noted == meta.end())
        noted = meta.emplace(meta_key, model::CodexMeta{}).first;
    noted->second.counted_until = std::max(noted->second.counted_until.value_or(*newest), *newest);
}

// Milliseconds since `newest_mtime_ms`, when a file's time was after the epoch.
void note_write_age(std::int64_t newest_mtime_ms, std::atomic<std::uint64_t>& write_ago_ms)
{
    if (newest_mtime_ms >= 1)
        write_ago_ms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(model::now_ms() - newest_mtime_ms, 0)),
                           std::memory_order_relaxed);
}

// The patterns of a pass's sources, in order, for the watch to tell whether anything under them changed.
TranscriptWatch::PassPatterns watched_patterns(const std::vector<Source>& sources)
{
    TranscriptWatch::PassPatterns patterns;
    for (const Source& source : sources)
        for (const std::string& pattern : source.patterns)
            patterns.emplace_back(source.id, pattern);
    return patterns;
}

// Marks the jobs whose metadata key another job of the pass shares: their metadata passes from one file to
// the next, so they are read in order, by the merge.
void mark_shared_meta(std::vector<FileJob>& jobs)
{
    std::unordered_map<std::string, std::size_t> meta_keys;
    for (const FileJob& job : jobs) {
        if (!job.meta_key.empty())
            ++meta_keys[job.meta_key];
    }
    for (FileJob& job : jobs)
        job.shares_meta = !job.meta_key.empty() && meta_keys[job.meta_key] > 1;
}

// What the pass's rollouts replay of their parents and copy of missing parents' histories, told by the
// metadata map and, where it asks, by the token counts that `reader` reads of a rollout.
CodexReplays rollout_replays(const Source& rollouts, model::CodexMetaMap& codex_meta, FileReader& reader)
{
    return CodexReplays(rollouts.patterns, codex_meta, [&reader, &rollouts](const std::string& path) {
        model::CodexMetaMap unused;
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

// Codex rollouts read again from their start begin their repeated-total rule anew; those of threads whose
// history other rollouts counted as copies tell their token counts apart from the copies.
void prepare_rollouts(std::vector<FileJob>& jobs, model::CodexMetaMap& codex_meta, CodexReplays& replays)
{
    for (FileJob& job : jobs) {
        if (!is_rollout(job.source))
            continue;
        if (auto entry = codex_meta.find(job.meta_key); job.rereads && entry != codex_meta.end())
            entry->second.restart_read();
        job.copied_thread = replays.copied_from(job.path);
    }
}

// Room for the records and responses of a pass with `pending` new bytes, reserved before they are read: a
// first pass over gigabytes would otherwise grow the lists by doubling, writing every record twice and
// holding both copies at each step. Room that is never written costs no memory.
void reserve_room(ScanOutput& out, std::int64_t pending)
{
    const auto room = static_cast<std::size_t>(std::min(pending / reserved_bytes_per_record, max_reserved_records));
    out.records.reserve(room);
    model::advise_huge_pages(out.records.data(), room * sizeof(model::UsageRecord));
    out.responses.reserve(room);
}

// Each long file of a pass with `to_read` bytes to read cut into pieces, when the pass reads on threads;
// none for the others.
std::vector<std::optional<FilePieces>> cut_long_files(const std::vector<FileJob>& jobs, std::int64_t to_read,
                                                      const ReadSplit& split)
{
    std::vector<std::optional<FilePieces>> pieces(jobs.size());
    if (to_read >= split.threads_from_bytes && available_threads() >= 2)
        for (std::size_t k = 0; k < jobs.size(); ++k)
            pieces[k] = cut_into_pieces(jobs[k], std::max<std::int64_t>(split.piece_bytes, 1));
    return pieces;
}

// Applies the results of a pass's files in file order, a file's pieces in their order, to the pass's
// output and the carried maps: each file's line ids and project roots, its repeated lines and responses
// dropped, the token counts a Codex rollout replays from its parents dropped, and its new position. A file
// the reading threads did not read is read here.
class PassMerge {
public:
    PassMerge(ScanOutput& out, model::CodexMetaMap& codex_meta, model::SeenIds& seen, model::ProjectRoots& roots,
              FileReader& reader, CodexReplays& replays, ReadAhead* read_ahead, std::int64_t pending)
        : out_(out), codex_meta_(codex_meta), seen_(seen), roots_(roots), reader_(reader), replays_(replays),
          read_ahead_(read_ahead), responses_this_pass_(out.responses), side_copies_(out.responses)
    {
        responses_this_pass_.reserve(static_cast<std::size_t>(pending / indexed_bytes_per_response));
        side_copies_.reserve(static_cast<std::size_t>(pending / indexed_bytes_per_response));
    }

    // Job `index` of the pass, `job`, read and applied.
    void merge_file(std::size_t index, FileJob& job)
    {
        std::optional<FileResult> read = read_ahead_ ? read_ahead_->take(index) : std::nullopt;
        // A rollout read in pieces has its lines applied to its metadata by the merge, below; a pi session read
        // in pieces has its first working directory carried from piece to piece. Their metadata is taken after.
        const bool meta_pieces = read && carries_file_meta(job.source) && read_ahead_->pieces(index) > 1;
        const bool codex_pieces = meta_pieces && is_rollout(job.source);
        const bool pi_pieces = meta_pieces && file_meta(job.source) == FileMeta::first_cwd;
        FileResult result;
        if (!read) {
            result = reader_.read(job, codex_meta_);
        } else {
            result = std::move(*read);
            if (!meta_pieces)
                adopt_meta(result.meta);
        }
        if (!result.opened) {
            if (read_ahead_)
                read_ahead_->drop(index, 1);
            return; // not a readable regular file: its offset stays
        }
        FileKeep keep{job, job.rereads || result.restarted, counted_line_ids(job, result), std::nullopt};
        if (reads_responses(job.source))
            keep.learner.emplace(job.path, roots_, out_.changed_roots, out_.undo);
        if (codex_pieces) {
            std::vector<ParsedRecord> held =
                merge_codex_pieces(*read_ahead_, index, job, result,
                                   [&](std::vector<ParsedRecord>& records) { keep_records(keep, records, {}); });
            adopt_meta(result.meta);
            drop_replays(job, replays_, held);
            keep_records(keep, held, {});
        } else {
            if (is_rollout(job.source))
                drop_replays(job, replays_, result.records);
            keep_records(keep, result.records, result.response_keys);
            merge_further_pieces(index, keep, result, pi_pieces);
        }
        if (pi_pieces)
            adopt_meta(result.meta);
        note_position(job, result);
    }

    // Ends the merge: the records of side copies that gave way leave the output.
    void finish() { side_copies_.drop_given_way(out_); }

private:
    // What keeping the records of one file needs of the file.
    struct FileKeep {
        const FileJob& job;
        bool rereads;                // its records are stored under the re-read rule
        model::LineIdSet* line_ids;  // the ids counted in it, for the assistants that repeat lines
        std::optional<ProjectRootLearner> learner; // Claude Code: its records' project roots
    };

    // Metadata read apart from the map goes into it. What earlier rollouts of this pass noted as replayed of
    // a rollout stays.
    void adopt_meta(model::CodexMetaMap& read_meta)
    {
        for (auto& [meta_key, meta] : read_meta) {
            model::CodexMeta& entry = codex_meta_[meta_key];
            meta.replayed = std::move(entry.replayed);
            entry = std::move(meta);
        }
    }

    // The ids counted in the file, for the assistants that repeat lines and for documents; null for the
    // others. A file read from its start forgets those counted before; the ids recalled from the bytes
    // before its new ones join them; of a document, only the messages not counted yet stay in `result`.
    model::LineIdSet* counted_line_ids(const FileJob& job, FileResult& result)
    {
        if (result.restarted)
            drop_line_ids(seen_, job.map_key(), out_.undo);
        if (!dedupes_line_ids(job.source) && job.document == nullptr)
            return nullptr;
        // From here on the file's ids are known, even when none of its lines has one.
        auto [known, made] = seen_.by_file.try_emplace(job.map_key());
        out_.undo.line_ids_from(job.map_key(), made ? std::nullopt : std::optional(known->second.mark()));
        model::LineIdSet* line_ids = &known->second;
        if (!result.restarted)
            for (const std::string& id : result.line_ids)
                line_ids->insert(id);
        if (job.document != nullptr)
            take_counted_messages(codex_meta_, job.map_key(), made, result.records, *line_ids);
        return line_ids;
    }

    // Keeps the records of the file's lines, or of one piece of them, in the order read, with their packed
    // response keys: a record counts once by its line id, of the records of one response the one that shows
    // the most is kept, in the place of the first, and a side copy of a response counts only until the main
    // transcript's line of its message comes (`SideCopies`).
    void keep_records(FileKeep& keep, std::vector<ParsedRecord>& records, std::string_view response_keys)
    {
        // A streamed response repeats on consecutive lines: the last response met is tried before the index.
        std::string_view last_key;
        std::size_t last_record = 0;
        for (std::size_t n = 0; n < records.size(); ++n) {
            // The index slot of a key a few records on is fetched while these are kept.
            if (n + index_fetch_ahead < records.size() && records[n + index_fetch_ahead].key_size > 0)
                responses_this_pass_.prefetch(records[n + index_fetch_ahead].key_fingerprint);
            ParsedRecord& parsed = records[n];
            model::UsageRecord& record = parsed.record;
            if (keep.learner)
                keep.learner->apply(record);
            if (!counts(record))
                continue;
            if (!parsed.line_id.empty() && !keep.line_ids->insert(parsed.line_id))
                continue;
            if (parsed.key_size > 0) {
                const std::string_view key = response_keys.substr(parsed.key_at, parsed.key_size);
                std::optional<std::size_t> earlier;
                if (key == last_key)
                    earlier = last_record;
                else if (std::optional<std::size_t> response = responses_this_pass_.find(key, parsed.key_fingerprint))
                    earlier = out_.responses.record(*response);
                last_key = key;
                if (earlier) {
                    last_record = *earlier;
                    model::UsageRecord& kept = out_.records[*earlier];
                    if (!side_copies_.gave_way(*earlier) && model::shows_more_than(record, kept))
                        kept = std::move(record);
                    continue;
                }
                // A new response: a side line's message counted already is a copy, and a main line's takes the
                // place of its copy.
                if (!side_copies_.admits(key, parsed.message_fingerprint, parsed.side)) {
                    last_key = {}; // the copy's next lines are looked up, and left out, again
                    continue;
                }
                last_record = out_.records.size();
                out_.responses.add(out_.records.size(), key);
                responses_this_pass_.add_next(parsed.key_fingerprint);
                side_copies_.add_next(parsed.message_fingerprint, parsed.side);
            } else if (record.t == keep.job.mtime_ms) {
                out_.file_timed.push_back(out_.records.size());
            }
            if (keep.rereads)
                out_.reread.push_back(out_.records.size());
            out_.records.push_back(std::move(record));
        }
    }

    // The file's further pieces run on from where the one before ended, unless it ended short (the file was
    // cut or replaced meanwhile, or a read failed): the file's reading then ends there, as a whole reading
    // would end where it failed.
    void merge_further_pieces(std::size_t index, FileKeep& keep, FileResult& result, bool pi_pieces)
    {
        if (!read_ahead_)
            return;
        for (std::size_t piece = 1; piece < read_ahead_->pieces(index); ++piece) {
            if (result.short_piece) {
                read_ahead_->drop(index, piece);
                break;
            }
            FileResult next = *read_ahead_->take(index, piece);
            if (pi_pieces)
                carry_pi_cwd(keep.job, result.meta, next);
            keep_records(keep, next.records, next.response_keys);
            result.end = next.end;
            result.end_hash = next.end_hash;
            result.overlong_tail_to = next.overlong_tail_to;
            result.short_piece = next.short_piece;
        }
    }

    // The file's new position, identity and overlong tail, when any of them changed.
    void note_position(FileJob& job, const FileResult& result)
    {
        const bool moved = result.end != job.entry.off || job.took_position;
        std::optional<model::OverlongTail> tail;
        if (result.overlong_tail_to >= 0)
            tail = model::OverlongTail{result.end, result.overlong_tail_to};
        const bool tail_changed = tail != job.entry.tail_at_offset();
        if (moved || tail_changed || job.entry.identity != result.identity) {
            // The identity of a position at 0 needs no storing: such a file is read from its start anyway. A
            // tail is stored, so that no later start scans it again.
            std::vector<model::FileOffsetUpdate>& changes =
                moved || tail_changed || job.entry.off > 0 ? out_.offsets : out_.unstored;
            // The key's last use; every piece of the file was read, so no reading thread needs its path either.
            std::string& key = job.key.empty() ? job.path : job.key;
            changes.push_back({std::move(key), job.entry.agent, result.end, result.identity, tail,
                               result.end_hash});
        }
    }

    ScanOutput& out_;
    model::CodexMetaMap& codex_meta_;
    model::SeenIds& seen_;
    model::ProjectRoots& roots_;
    FileReader& reader_;
    CodexReplays& replays_;
    ReadAhead* read_ahead_;
    ResponseIndex responses_this_pass_;
    SideCopies side_copies_;
};

} // namespace

ScanOutput scan_jsonl_sources(const model::OffsetMap& offsets, model::CodexMetaMap& codex_meta, model::SeenIds& seen,
                              std::atomic<std::uint64_t>& write_ago_ms, model::ProjectRoots& roots,
                              TranscriptWatch* watch, std::uint64_t offsets_version, const ReadSplit& split)
{
    ScanOutput out;
    if (watch)
        watch->begin_pass();

    // 1. The custom sources of this pass and the source list. When the watch vouches that nothing changed
    //    since a pass that found nothing to read, this pass would find nothing either.
    const model::CustomFile custom_file = model::load_custom_file();
    const std::vector<Source> sources = pass_sources(custom_file);
    TranscriptWatch::PassPatterns asked;
    if (watch) {
        asked = watched_patterns(sources);
        if (watch->unchanged(asked, offsets_version)) {
            note_write_age(watch->newest_mtime_ms(), write_ago_ms);
            return out;
        }
    }

    // 2. Every file in source order: its status, its entry, whether it has new bytes.
    PassFiles files = list_files(sources, offsets, seen, watch, out);
    std::vector<FileJob>& jobs = files.jobs;
    if (watch)
        watch->end_pass(jobs.empty() && out.offsets.empty() && out.unstored.empty(), std::move(asked),
                        offsets_version, files.newest_mtime_ms);

    // 3. The jobs made ready: those that share metadata marked, the metadata map kept before the pass changes
    //    it (to be put back when the pass is not stored), the rollouts' replays worked out.
    mark_shared_meta(jobs);
    if (!jobs.empty())
        out.undo.keep_codex_meta(codex_meta);
    FileReader reader(custom_file.sources);
    CodexReplays replays = rollout_replays(rollout_source(sources), codex_meta, reader);
    prepare_rollouts(jobs, codex_meta, replays);

    // 4. The new bytes of every file read and parsed: by threads when there is much to read, a long file in
    //    pieces.
    const std::int64_t pending = pending_bytes(jobs);
    reserve_room(out, pending);
    const std::int64_t to_read = pending + recalled_bytes(jobs);
    const std::vector<std::optional<FilePieces>> pieces = cut_long_files(jobs, to_read, split);
    std::vector<ReadUnit> units = read_units(jobs, pieces);
    std::optional<ReadAhead> read_ahead;
    if (const unsigned threads = ReadAhead::threads_for(to_read, units.size(), split.threads_from_bytes))
        read_ahead.emplace(jobs, std::move(units), codex_meta, custom_file.sources, threads);

    // 5. The results applied in file order, as they come (`PassMerge`): each repeated line and each response
    //    kept once, project roots learned, the token counts a rollout replays from its parents dropped.
    PassMerge merge(out, codex_meta, seen, roots, reader, replays, read_ahead ? &*read_ahead : nullptr, pending);
    for (std::size_t k = 0; k < jobs.size(); ++k)
        merge.merge_file(k, jobs[k]);
    merge.finish();
    if (const auto& before = out.undo.codex_meta_before())
        out.codex_meta_changed = *before != codex_meta;

    // 6. How long ago the newest transcript was written.
    note_write_age(files.newest_mtime_ms, write_ago_ms);
    return out;
}

void apply_offsets(model::OffsetMap& offsets, const ScanOutput& out)
{
    for (const auto* changes : {&out.unstored, &out.offsets}) {
        for (const model::FileOffsetUpdate& update : *changes)
            offsets.insert_or_assign(update.path,
                                     model::FileState{update.off, update.agent, update.identity, update.tail,
                                                      update.end_hash});
    }
}

} // namespace veloxa::ingest
