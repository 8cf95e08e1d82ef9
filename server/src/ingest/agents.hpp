#pragma once

#include "model/agent_id.hpp"
#include "model/custom_sources.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"
#include "parsers/json_line_reader.hpp"
#include "parsers/line_parsers.hpp"
#include "parsers/qwen_parser.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::ingest {

struct BaseFolder;

// How the value of a folder's variable is taken.
enum class VariableForm : std::uint8_t {
    literal, // as it stands, even when empty
    shell,   // an empty value counts as unset, and a leading `~` (alone or before a "/") is the home folder
};

// A member of an assistant's own settings file (JSON, comments allowed) that moves a folder: the text at the
// member names of `member`, in the file `file` below folder `base`. A leading `~` is the home folder; a value
// that is empty or not absolute names no folder (the assistant takes a relative one from the project it runs
// in).
struct FolderSetting {
    const BaseFolder* base;
    std::string_view file;
    std::span<const std::string_view> member;
};

// A folder an assistant keeps its files under: the value of the first variable of `env` that is set and
// valid UTF-8, taken as `form` says; else the folder `setting` names; else folder `otherwise`; else the home
// folder followed by `under_home`. While one of the variables of `unless` is set, the folder is not looked at.
struct BaseFolder {
    std::span<const char* const> env;
    std::string_view under_home;
    VariableForm form = VariableForm::literal;
    const FolderSetting* setting = nullptr;
    const BaseFolder* otherwise = nullptr;
    std::span<const char* const> unless{};
};

// SQLite databases an assistant keeps its usage in: the files of `names` (wildcards allowed) in the folder
// `folder` (beginning with "/") below `base`, and the file each of `variables` names when set (absolute, or
// relative to that folder).
struct DatabaseFiles {
    const BaseFolder* base;
    std::string_view folder;
    std::span<const std::string_view> names;
    std::span<const char* const> variables;
};

// Reads the usage of a file that holds one JSON document, rewritten whole on every change: its messages
// with usage, each with the id by which it counts once; nothing when the text is not such a document.
using DocumentParser = std::optional<std::vector<parsers::DocumentMessage>> (*)(std::string_view text,
                                                                                const std::filesystem::path& path);

// One transcript pattern: a base folder followed directly by `suffix`, whose wildcards are the only ones.
// Its files are read line by line from where the last pass stopped, or, with `document`, whole by that parser
// each time they change.
struct TranscriptPattern {
    const BaseFolder* base;
    std::string_view suffix;
    DocumentParser document = nullptr;
};

// What the parser of an assistant carries from one line of a file to the next, kept in the metadata map
// under the parser's prefix and the file's name.
enum class FileMeta : std::uint8_t {
    none,
    rollout,   // Codex: the rollout's headers, and the token counts its forks and spawns replay
    first_cwd, // pi, iFlow: the session's first working directory, the project of all its records
};

// One built-in assistant: where its transcripts lie, which lines are worth parsing, how a line becomes a
// record, and how the reader tells the copies among its lines.
struct BuiltinAgent {
    model::AgentId id{};
    std::span<const TranscriptPattern> patterns{};
    std::span<const std::string_view> prefilter{}; // a line must hold one of these; none: every line is parsed
    parsers::LineParse parse = nullptr;          // null: no record comes from its lines
    std::span<const parsers::MemberFilter> members{}; // what `parse` reads; empty: the whole line is built
    // Claude Code: lines read by their members alone, with no JSON value, each giving the key of the response
    // it belongs to; the store keeps one record per key. Records take the project roots learned per folder.
    bool reads_responses = false;
    bool counts_line_ids_once = false; // a top-level `id` repeated in one file is counted once
    FileMeta meta = FileMeta::none;
    std::string_view meta_prefix{};    // with `meta`: the metadata key is this followed by the file's name
    // With `first_cwd`: the prefilter once the file's working directory is known, without the strings that only
    // the lines naming it need; empty: `prefilter` throughout.
    std::span<const std::string_view> prefilter_cwd_known{};
    // The assistant moves transcripts between its folders under the same file name (into an archive and
    // back): the name that tells such a transcript wherever it lies, given its path; none for a file that
    // does not move. Null: no file moves.
    std::optional<std::string_view> (*moved_name)(std::string_view path) = nullptr;
    // The assistant writes a request again in other files (a subagent's usage in its parent's file, a fork's
    // copies of its source's lines): the key that the request's lines share, empty for a line without one.
    // The reader and the store keep one record per key, as for Claude Code's responses. Null: none.
    std::string (*response_key)(const nlohmann::json& value) = nullptr;
    // A line that says the lines before it in its file were copied from another file (a fork's mark): the
    // records read before it in the file are dropped. Null: no such line.
    bool (*marks_copies_before)(const nlohmann::json& value) = nullptr;
    // The assistant keeps its files in a hidden folder of the home folder that other products share (Google's
    // ~/.gemini): the folder under the home folder that it claims there, as a plain prefix of paths, so every
    // folder whose name begins with it is its own. Empty: the whole hidden folder is its own.
    std::string_view own_folder{};
    // Read from databases rather than transcripts: where they lie. Null: none.
    const DatabaseFiles* databases = nullptr;
};

// The built-in assistants in id order.
std::span<const BuiltinAgent> builtin_agents();

// The row of a built-in assistant; none for custom sources (ids from `first_custom_agent` up).
const BuiltinAgent* builtin_agent(model::AgentId agent);

// One built-in assistant's transcript patterns, resolved from the environment.
using SourceGlobs = std::pair<model::AgentId, std::vector<std::string>>;

// The folder that built-in assistant `agent` claims in a hidden folder it shares with other products
// (`own_folder` under the home folder now); none for the others and for custom sources.
std::optional<std::string> builtin_own_folder(model::AgentId agent);

// The built-in assistants in id order with their file patterns, those of folders not looked at now left
// out. The environment (and a settings file that moves a folder) is read on every call; OpenCode (id 4) is
// present with no pattern.
std::vector<SourceGlobs> builtin_source_globs();

// The database files of agent `agent` as file patterns, resolved from the environment: each name of its row
// in its folder, then the file each of its variables names. Empty for an assistant without databases.
std::vector<std::string> database_patterns(model::AgentId agent);

// The folder those databases lie in, resolved from the environment (the base and the folder joined as paths,
// so an empty base leaves it relative); empty for an assistant without databases.
std::string database_folder(model::AgentId agent);

// The byte strings one of which a line of agent `agent` must contain before it is parsed. Empty for
// OpenCode and for custom sources: every line is parsed.
std::span<const std::string_view> prefilter_needles(model::AgentId agent);

// The name that tells the transcript at `path` of `agent` wherever the assistant moves it (`moved_name`);
// none for a file that does not move, and for custom sources.
std::optional<std::string_view> moved_transcript_name(model::AgentId agent, std::string_view path);

// Whether `line` (line end removed) passes agent `agent`'s prefilter: a plain byte search, no JSON. The
// transcript reader asks this of every line before it parses it.
bool passes_prefilter(model::AgentId agent, std::string_view line);

// The document parser of pattern `pattern` (its place among the patterns `builtin_source_globs` gives now) of
// agent `agent`; none for a pattern of line files and for custom sources.
DocumentParser document_parser(model::AgentId agent, std::size_t pattern);

// The metadata key of `path` for a parser that carries per-file metadata; empty for the others.
std::string meta_key_of(const BuiltinAgent* agent, const std::string& path);

// Turns one parsed transcript line of source `source_id` into at most one usage record: the built-in
// assistants each by the parser of their row, custom sources through the custom parser with entry
// `source_id - first_custom_agent` of `custom_sources` when that entry is enabled. `meta` carries the
// per-file metadata of Codex and pi and is changed in place; `mtime_ms` is the file's modification time.
std::optional<model::UsageRecord> parse_usage_line(model::AgentId source_id, const nlohmann::json& value,
                                                   const std::filesystem::path& path,
                                                   model::CarriedMetaMap& meta, std::int64_t mtime_ms,
                                                   const std::vector<model::CustomSource>& custom_sources);

// The members of a line of source `source_id` that `parse_usage_line` and the transcript reader read, as a
// filter for `parse_json_line`: the record (and the line id) of a line read with it are those of the whole
// line. Empty (the whole line is built) for the sources whose row names none.
std::span<const parsers::MemberFilter> line_members(model::AgentId source_id);

} // namespace veloxa::ingest
