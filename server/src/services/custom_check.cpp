// The check a custom source passes before it is saved: rules on the path pattern, then a probe of what
// the pattern matches (how many files, how large, which is newest) and of what the line parsers make of the
// first 400 lines of the newest file, so the user sees a sample record before saving. The lines go through
// ingest's own line reader: the check accepts a line exactly when ingest would read it.
#include "services/custom_check.hpp"

#include "model/agent_id.hpp"
#include "model/custom_sources.hpp"
#include "discover/known_roots.hpp"
#include "ingest/agents.hpp"
#include "discover/orderings.hpp"
#include "model/glob.hpp"
#include "model/file_io.hpp"
#include "model/reader_state.hpp"
#include "model/unicode_text.hpp"
#include "model/utf8.hpp"
#include "parsers/codex_parser.hpp"
#include "parsers/custom_parser.hpp"
#include "parsers/line_parsers.hpp"
#include "parsers/json_line_reader.hpp"
#include "parsers/parse_helpers.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <sys/stat.h>

namespace veloxa::services {

namespace {

std::string text_member(const nlohmann::json& body, const char* key)
{
    if (!body.is_object())
        return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json refusal(std::string message) { return {{"ok", false}, {"error", std::move(message)}}; }

// The folder part of a pattern: the text before its first wildcard, up to its last "/".
std::string base_directory(std::string_view path)
{
    std::string_view fixed = path.substr(0, path.find_first_of("*?["));
    std::size_t slash = fixed.rfind('/');
    return std::string(slash == std::string_view::npos ? fixed : fixed.substr(0, slash));
}

// The kernel's own folders. Their files are made up as they are read and some never end; a source there
// holds no usage and would keep a core busy for as long as it exists.
constexpr std::array<std::string_view, 3> system_folders{"/proc", "/sys", "/dev"};

bool is_in_folder(std::string_view path, std::string_view folder)
{
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether the existing folder `base` (expanded) lies in one of the system folders, as written or once its
// links are followed.
bool in_system_folder(const std::string& base)
{
    std::error_code error;
    const std::string real = std::filesystem::canonical(base, error).string();
    return std::any_of(system_folders.begin(), system_folders.end(), [&](std::string_view folder) {
        return is_in_folder(base, folder) || (!error && is_in_folder(real, folder));
    });
}

std::int64_t newest_ms_of(const std::string& path)
{
    auto time = discover::file_mtime(path);
    if (!time || time->seconds < 0)
        return 0;
    return time->seconds * 1000 + time->nanoseconds / 1'000'000;
}

nlohmann::json sample_of(const model::UsageRecord& record)
{
    return {{"model", record.model},     {"input", record.input},     {"output", record.output},
            {"cached", record.cached},   {"time_ms", record.t},       {"session", record.session},
            {"project", record.project}};
}

// Lines end at a line feed; text after the last one is a line too. At most `limit` lines.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t limit)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size() && lines.size() < limit) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

nlohmann::json probe(const std::string& pattern, const model::CustomSource& source)
{
    // 1-2. The matches, newest first; those without a time last.
    std::vector<std::string> matches = model::glob_paths(model::expand_tilde_in_pattern(pattern));
    discover::sort_paths_by_mtime(matches);
    std::reverse(matches.begin(), matches.end());

    // 3. The figures.
    std::uint64_t bytes = 0;
    for (const std::string& match : matches) {
        struct stat info {};
        if (::stat(match.c_str(), &info) == 0)
            bytes += static_cast<std::uint64_t>(info.st_size);
    }
    nlohmann::json sample_files = nlohmann::json::array();
    for (std::size_t i = 0; i < matches.size() && i < probe_sample_files; ++i)
        sample_files.push_back(model::utf8_lossy(matches[i]));

    // 4-5. The first lines of the newest match through the parser of the chosen format.
    std::string content;
    if (!matches.empty()) {
        content = model::read_regular_file_prefix(matches.front(), probe_max_file_bytes).value_or("");
        if (content.size() == probe_max_file_bytes) {
            std::size_t last_break = content.rfind('\n');
            content.resize(last_break == std::string::npos ? 0 : last_break + 1); // no cut line at the cap
        }
    }
    const std::filesystem::path newest = matches.empty() ? std::string() : matches.front();
    model::CarriedMetaMap meta;
    std::uint64_t parsed_lines = 0;
    nlohmann::json sample_keys = nlohmann::json::array();
    bool keys_taken = false;
    nlohmann::json sample = nullptr;
    nlohmann::json detected_format = nullptr;
    for (std::string_view line : first_lines(content, probe_max_lines)) {
        if (line.empty())
            continue;
        std::optional<nlohmann::json> parsed = parsers::parse_json_line(line);
        if (!parsed)
            continue;
        const nlohmann::json& value = *parsed;
        if (!keys_taken && value.is_object() && !value.empty()) {
            for (auto it = value.begin(); it != value.end() && sample_keys.size() < probe_max_sample_keys; ++it)
                sample_keys.push_back(it.key());
            keys_taken = true;
        }
        std::optional<model::UsageRecord> record;
        if (source.format == "claude-transcript")
            record = ingest::parse_usage_line(model::AgentId::claude_code, value, newest, meta, 0, {});
        else if (source.format == "codex-rollout")
            record = parsers::parse_codex_line(value, "probe", meta);
        else
            record = parsers::parse_custom_line(model::probe_agent, value, newest, 0, source);
        if (!record)
            continue;
        ++parsed_lines;
        if (sample.is_null()) {
            sample = sample_of(*record);
            detected_format = source.format.empty() ? std::string("jsonl-usage") : source.format;
        }
    }

    // 6. The report.
    nlohmann::json newest_file = nullptr;
    if (!matches.empty())
        newest_file = model::utf8_lossy(matches.front());
    return {{"ok", true},
            {"files", matches.size()},
            {"bytes", bytes},
            {"newest_ms", matches.empty() ? 0 : newest_ms_of(matches.front())},
            {"newest_file", std::move(newest_file)},
            {"sample_files", std::move(sample_files)},
            {"parsed_lines", parsed_lines},
            {"sample_keys", std::move(sample_keys)},
            {"sample", std::move(sample)},
            {"detected_format", std::move(detected_format)}};
}

} // namespace

std::map<std::string, std::string> fields_member(const nlohmann::json& body)
{
    std::map<std::string, std::string> fields;
    if (!body.is_object())
        return fields;
    auto it = body.find("fields");
    if (it == body.end() || !it->is_object())
        return fields;
    for (const auto& [key, value] : it->items())
        if (value.is_string())
            fields[key] = value.get<std::string>();
    return fields;
}

nlohmann::json check_custom_source(const nlohmann::json& body)
{
    // 1. Something to check.
    const std::string path(model::trim_unicode_white_space(text_member(body, "path")));
    if (path.empty())
        return refusal("path is empty");
    // The file system ends a path at its first NUL: what would be checked is not what would be stored.
    if (path.find('\0') != std::string::npos)
        return refusal("path must not contain a NUL character");
    // 2. No way out of the folders it names.
    if (path.find("..") != std::string::npos)
        return refusal("path must not contain `..`");
    // 3. Not relative to wherever the server happens to run.
    if (!path.starts_with("/") && !path.starts_with("~/"))
        return refusal("path must be absolute or start with `~/`");
    // 4. Never a private store.
    if (discover::is_privacy_store(model::expand_tilde(path)))
        return refusal("that is a macOS privacy store (contacts, mail, messages, …) — Veloxa never reads it");
    // 5. The folder must be there.
    const std::string base = base_directory(path);
    struct stat info {};
    if (::stat(model::expand_tilde(base).c_str(), &info) != 0)
        return refusal("directory does not exist: " + base);
    if (in_system_folder(model::expand_tilde(base)))
        return refusal("path must not be in /proc, /sys or /dev: those hold the system's live files, not usage");
    // 6. Not something already counted.
    if (auto owner = discover::claimed_by(path))
        return {{"ok", false},
                {"covered", true},
                {"owner", *owner},
                {"error", "这条路径已经在「" + *owner + "」的统计范围内，再加会重复计数"}};

    model::CustomSource source;
    source.id = "probe";
    source.name = "probe";
    source.enabled = true;
    source.path = path;
    source.format = text_member(body, "format");
    source.fields = fields_member(body);
    return probe(path, source);
}

} // namespace veloxa::services
