#include "ingest/file_reader.hpp"

#include "ingest/agents.hpp"
#include "ingest/byte_search.hpp"
#include "ingest/end_hash.hpp"
#include "ingest/response_keys.hpp"
#include "model/error.hpp"
#include "model/file_io.hpp"
#include "parsers/json_line_reader.hpp"
#include "parsers/parse_helpers.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace veloxa::ingest {
namespace {

// A document larger than this is consumed unread, as an overlong line is.
constexpr std::int64_t max_document_bytes = static_cast<std::int64_t>(max_transcript_line_bytes);
// Room made for a file's records before its lines are read: one per this many bytes (the shortest usage lines
// are about this long), at most this many.
constexpr std::int64_t bytes_per_record_guess = 256;
constexpr std::int64_t max_records_guess = 16;

model::FileIdentity identity_of(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Whether the rollout's headers, as far as read, name a parent thread.
bool names_parents(const model::CarriedMetaMap& meta, const std::string& meta_key)
{
    auto entry = meta.find(meta_key);
    return entry != meta.end() && !entry->second.parents.empty();
}

} // namespace

std::optional<OpenFile> open_regular_file(const std::string& path, model::PathFolder* folders)
{
    std::error_code ignored;
    const model::PathFolder::At at = folders ? folders->at(path) : model::PathFolder::At{AT_FDCWD, path.c_str()};
    std::optional<model::RegularFile> file = model::open_regular_at(at.folder, at.name, ignored);
    if (!file)
        return std::nullopt;
    return OpenFile{std::move(file->fd), identity_of(file->status), static_cast<std::int64_t>(file->status.st_size)};
}

FileResult FileReader::read(const FileJob& job, model::CarriedMetaMap& meta, FileResult room)
{
    if (job.document != nullptr)
        return read_document(job);
    std::vector<std::string> recalled;
    if (job.recalls_line_ids)
        recalled = recall_line_ids(job, meta);
    FileResult result = std::move(room);
    result.line_ids = std::move(recalled);
    result.end = job.start;
    const std::optional<OpenFile> file = open_regular_file(job.path, &folders_);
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

FileResult FileReader::read_piece(const FileJob& job, const FilePieces& cut, const Piece& piece, model::CarriedMetaMap& meta,
                                  FileResult room)
{
    FileResult result = std::move(room);
    result.end = piece.from;
    result.short_piece = true;
    const std::optional<OpenFile> file = open_regular_file(job.path, &folders_);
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

FileResult FileReader::read_document(const FileJob& job)
{
    FileResult result;
    result.end = job.entry.off;
    std::error_code ignored;
    std::optional<model::RegularFile> file = model::open_regular_at(AT_FDCWD, job.path.c_str(), ignored);
    if (!file)
        return result;
    result.opened = true;
    result.identity = identity_of(file->status);
    const std::int64_t size = file->status.st_size;
    result.end = size;
    if (size > max_document_bytes)
        return result;
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::size_t got = model::read_at(file->fd.get(), text.data(), text.size(), 0);
    text.resize(got);
    result.end = static_cast<std::int64_t>(got);
    model::Result<std::optional<std::vector<parsers::DocumentMessage>>> parsed =
        model::result_of([&] { return job.document(text, job.path); });
    if (!parsed)
        return result; // a document the parser could not take costs only itself
    if (!*parsed)
        return result;
    std::vector<parsers::DocumentMessage>& messages = **parsed;
    result.records.reserve(messages.size());
    for (parsers::DocumentMessage& message : messages)
        result.records.push_back(ParsedRecord::of(std::move(message.record), std::move(message.id)));
    return result;
}

void FileReader::read_lines(const OpenFile& opened, const FileJob& job, const Piece& piece, model::CarriedMetaMap& meta,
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
    if (job.kind == ReadKind::records && result.records.empty()) {
        // Room for the records of a short file before its first line: its list would otherwise grow two or
        // three times for its few lines, each growth an allocation that the merge frees again.
        const std::int64_t bytes = std::min(until, opened.size) - position;
        result.records.reserve(
            static_cast<std::size_t>(std::clamp<std::int64_t>(bytes / bytes_per_record_guess, 1, max_records_guess)));
    }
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

std::optional<std::uint64_t> FileReader::end_hash(int file, std::int64_t end) const
{
    const std::int64_t from = std::max<std::int64_t>(0, end - end_hash_bytes);
    if (end > 0 && !last_chunk_.empty() && from >= last_chunk_at_ &&
        end <= last_chunk_at_ + static_cast<std::int64_t>(last_chunk_.size()))
        return hash_of_window(last_chunk_.substr(static_cast<std::size_t>(from - last_chunk_at_),
                                                 static_cast<std::size_t>(end - from)));
    return hash_before(file, end);
}

std::vector<std::string> FileReader::recall_line_ids(const FileJob& job, model::CarriedMetaMap& meta)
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

void FileReader::append_partial(std::string_view piece, bool& oversized)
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

void FileReader::handle_lines(std::string_view lines, const FileJob& job, model::CarriedMetaMap& meta, FileResult& result)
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

std::span<const std::string_view> FileReader::file_needles(const FileJob& job, const model::CarriedMetaMap& meta)
{
    const BuiltinAgent* row = builtin_agent(job.source);
    if (row == nullptr || row->prefilter_cwd_known.empty() || job.meta_key.empty())
        return prefilter_needles(job.source);
    const auto known = meta.find(job.meta_key);
    return known != meta.end() && known->second.cwd ? row->prefilter_cwd_known : row->prefilter;
}

std::string_view FileReader::without_carriage_return(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

void FileReader::handle_line(std::string_view line, const FileJob& job, model::CarriedMetaMap& meta, FileResult& result)
{
    line = without_carriage_return(line);
    if (passes_prefilter(job.source, line))
        parse_line(line, job, meta, result);
}

void FileReader::parse_line(std::string_view line, const FileJob& job, model::CarriedMetaMap& meta, FileResult& result)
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
                                      .file_timed = false,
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
    model::Result<std::optional<model::UsageRecord>> taken = model::result_of([&] {
        if (!path_)
            path_.emplace(job.path); // made once a file, only for the parsers that take it
        return parse_usage_line(job.source, *value, *path_, meta, job.mtime_ms, custom_sources_);
    });
    if (!taken)
        return; // a line the parser could not take costs only itself
    if (!*taken)
        return;
    model::UsageRecord& record = **taken;
    if (job.kind == ReadKind::line_ids) {
        const std::string* id = parsers::string_member(*value, "id");
        if (id != nullptr && !id->empty() && counts(record))
            result.line_ids.push_back(*id);
        return;
    }
    const bool file_timed = took_file_time(*value, job, meta, record.t);
    ParsedRecord parsed = ParsedRecord::of(std::move(record));
    parsed.file_timed = file_timed;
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

// A line's own time may be its file's to the millisecond: the line was written in the millisecond in which the
// file last changed. Taken for the file's, a record of its own time would be stored under the looser test
// of a re-read, which ignores times, and a request of the same session and counts as an earlier one would
// then count as that one. So a line whose record has the file's time is parsed once more under another file
// time: the time is the file's when it follows. A rollout's parse carries its totals from line to line and
// must not see a line twice; its lines always hold their own time.
bool FileReader::took_file_time(const nlohmann::json& value, const FileJob& job, model::CarriedMetaMap& meta,
                                std::int64_t t)
{
    if (t != job.mtime_ms || is_rollout(job.source))
        return false;
    const std::int64_t other_mtime_ms = job.mtime_ms ^ 1; // differs, and cannot overflow
    const model::Result<std::optional<model::UsageRecord>> again = model::result_of(
        [&] { return parse_usage_line(job.source, value, *path_, meta, other_mtime_ms, custom_sources_); });
    return again && *again && (*again)->t == other_mtime_ms;
}

} // namespace veloxa::ingest
