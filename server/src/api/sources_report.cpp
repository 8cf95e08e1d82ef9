// The sources report: one snapshot of every source the server reads or knows of. For each built-in
// assistant and custom source it shows what the reader tracks (files, bytes consumed, records in memory)
// and whether the watched folders exist; it sums the token counts kept in Antigravity's conversation
// databases, and lists other tools' stores that are known and deliberately not read. The state's maps are
// only counted under their locks; the disk is read afterwards, so the ingest loop never waits for it.
#include "api/sources_report.hpp"

#include "api/reply.hpp"
#include "model/custom_sources.hpp"
#include "discover/known_roots.hpp"
#include "ingest/agents.hpp"
#include "ingest/opencode_storage.hpp"
#include "model/env.hpp"
#include "model/foreign_sqlite.hpp"
#include "model/saturating.hpp"
#include "model/utf8.hpp"
#include "parsers/parse_helpers.hpp"
#include "parsers/protobuf.hpp"
#include "state/app_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

namespace veloxa::api {
namespace {

constexpr std::string_view gen_metadata_query = "SELECT data FROM gen_metadata";

// Field numbers inside a generation's metadata blob: field 1 holds field 4, the usage.
constexpr std::int32_t metadata_field = 1;
constexpr std::int32_t usage_field = 4;
constexpr std::int32_t prompt_field = 2;
constexpr std::int32_t output_field = 3;
constexpr std::int32_t cached_field = 5;

struct SkippedStore {
    std::string_view name;
    std::string_view folder; // under the shared folder of applications
    std::string_view rest;
    std::string_view reason;
};

// On macOS these live under ~/Library/Application Support; their Linux builds keep the same folder under
// ~/.config. Both places are looked at.
constexpr std::string_view mac_app_support = "Library/Application Support/";
constexpr std::string_view linux_app_support = ".config/";

constexpr SkippedStore skipped_stores[] = {
    {"Cursor", "Cursor", "/User/globalStorage/state.vscdb", "sparse"},
    {"Trae CN", "Trae CN", "/ModularData/ai-agent/database.db", "encrypted"},
    {"Trae", "Trae", "/ModularData/ai-agent/database.db", "encrypted"},
    {"TRAE SOLO CN", "TRAE SOLO CN", "/ModularData/ai-agent/database.db", "encrypted"},
    {"CodeBuddy CN", "CodeBuddy CN", "/codebuddy-sessions.vscdb", "empty_store"},
    {"Qoder (桌面版)", "com.qodercn.app.stable", "/main.sqlite", "no_token_counts"},
    {"Windsurf", "Windsurf", "/User/globalStorage/state.vscdb", "sparse"},
    {"Codex (桌面版数据目录)", "Codex", "", "browser_profile"},
};

std::optional<struct stat> stat_of(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status;
}

bool path_exists(const std::string& path)
{
    return stat_of(path).has_value();
}

nlohmann::json base_object(const std::string& directory)
{
    return nlohmann::json{{"path", parsers::home_to_tilde(directory)}, {"exists", path_exists(directory)}};
}

// The text after the last ".", none when there is no "." or the only one starts the name.
std::optional<std::string_view> name_extension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

void add_saturating(std::int64_t& sum, std::uint64_t value)
{
    sum = model::saturating_add(sum, model::saturating_u64_to_i64(value));
}

// Adds the generations of one conversation database; a database that cannot be opened or lacks the table
// adds nothing, a failure while stepping ends its rows.
void read_generations(const std::string& path, AntigravityProbe& probe)
{
    model::SqliteConnection db = model::open_foreign_database(path);
    if (!db)
        return;
    model::SqliteStatement rows = model::prepare_statement(db.get(), gen_metadata_query);
    if (!rows)
        return;
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
        if (sqlite3_column_type(rows.get(), 0) != SQLITE_BLOB)
            continue;
        const void* data = sqlite3_column_blob(rows.get(), 0);
        const int size = sqlite3_column_bytes(rows.get(), 0);
        if (data == nullptr || size <= 0)
            continue;
        const std::string_view blob(static_cast<const char*>(data), static_cast<std::size_t>(size));
        const std::optional<std::string> metadata = parsers::proto_bytes_field(blob, metadata_field);
        if (!metadata)
            continue;
        const std::optional<std::string> usage = parsers::proto_bytes_field(*metadata, usage_field);
        if (!usage)
            continue;
        const std::uint64_t prompt = parsers::proto_varint_field(*usage, prompt_field).value_or(0);
        const std::uint64_t cached = parsers::proto_varint_field(*usage, cached_field).value_or(0);
        const std::uint64_t output = parsers::proto_varint_field(*usage, output_field).value_or(0);
        if (prompt == 0 && cached == 0 && output == 0)
            continue;
        ++probe.generations;
        add_saturating(probe.prompt, prompt);
        add_saturating(probe.cached, cached);
        add_saturating(probe.output, output);
    }
}

std::int64_t mtime_ms(const struct stat& status)
{
    return model::saturating_add(model::saturating_mul(static_cast<std::int64_t>(status.st_mtim.tv_sec), 1000),
                                 static_cast<std::int64_t>(status.st_mtim.tv_nsec / 1000000));
}

} // namespace

AntigravityProbe probe_antigravity(const std::vector<std::filesystem::path>& folders)
{
    AntigravityProbe probe;
    // Every database of every folder with its modification time; none when its status cannot be had.
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> databases;
    for (const std::filesystem::path& folder : folders) {
        std::error_code error;
        std::filesystem::directory_iterator entries(folder, error);
        for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
            const std::string name = entries->path().filename().string();
            if (name_extension(name) != std::optional<std::string_view>("db"))
                continue;
            ++probe.files;
            std::string path = entries->path().string();
            std::optional<std::int64_t> modified;
            if (std::optional<struct stat> status = stat_of(path)) {
                probe.bytes = model::saturating_add_u64(probe.bytes, static_cast<std::uint64_t>(status->st_size));
                modified = mtime_ms(*status);
                if (status->st_mtim.tv_sec >= 0 && *modified > probe.newest_ms) {
                    probe.newest_ms = *modified;
                    probe.newest_id = model::utf8_lossy(std::string_view(name).substr(0, name.rfind('.')));
                }
            }
            databases.emplace_back(std::move(path), modified);
        }
    }
    // The newest databases of all the folders together are read; one whose time is unknown comes last.
    std::stable_sort(databases.begin(), databases.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (databases.size() > antigravity_database_limit)
        databases.resize(antigravity_database_limit);
    for (const auto& database : databases)
        read_generations(database.first, probe);
    return probe;
}

std::vector<std::filesystem::path> antigravity_folders(const std::vector<ingest::SourceGlobs>& globs)
{
    std::vector<std::filesystem::path> folders;
    for (const auto& [id, patterns] : globs)
        if (id == model::AgentId::antigravity)
            for (const std::string& pattern : patterns)
                folders.push_back(discover::pattern_root(pattern));
    return folders;
}

nlohmann::json antigravity_probe_json(const AntigravityProbe& probe)
{
    return nlohmann::json{
        {"files", probe.files},
        {"bytes", probe.bytes},
        {"generations", probe.generations},
        {"candidate", {{"prompt", probe.prompt}, {"cached", probe.cached}, {"output", probe.output}}},
        {"newest", {{"id", probe.newest_id}, {"t", probe.newest_ms}}},
    };
}

std::string pattern_base_directory(std::string_view pattern)
{
    std::string text = discover::pattern_root(pattern);
    const std::size_t slash = text.rfind('/');
    if (slash != std::string::npos)
        text.resize(slash);
    return text;
}

nlohmann::json location_stats(const ReportContext& context, model::AgentId agent, std::string_view name)
{
    std::vector<std::string> patterns;
    for (const auto& [id, globs] : context.globs)
        if (id == agent) {
            patterns = globs;
            break;
        }
    nlohmann::json bases = nlohmann::json::array();
    nlohmann::json shown = nlohmann::json::array();
    for (const std::string& pattern : patterns) {
        bases.push_back(base_object(pattern_base_directory(pattern)));
        shown.push_back(parsers::home_to_tilde(pattern));
    }
    const SourceCounts& counts = context.counts[model::agent_number(agent)];
    nlohmann::json row{
        {"agent", agent},
        {"name", name},
        {"files", counts.files},
        {"bytes", counts.bytes},
        {"parseable", true},
        {"records", counts.records},
        {"patterns", std::move(shown)},
        {"bases", std::move(bases)},
    };
    if (agent == model::AgentId::antigravity) {
        for (const auto& [key, value] : context.antigravity.items())
            row[key] = value;
        row["parseable"] = false;
        nlohmann::json folders = nlohmann::json::array();
        for (const std::filesystem::path& folder : context.antigravity_folders)
            folders.push_back(base_object(folder.string()));
        row["bases"] = std::move(folders);
    }
    if (agent == model::AgentId::opencode) {
        // Its databases (each in the folder it lies in), then its older JSON storage.
        nlohmann::json databases = nlohmann::json::array();
        nlohmann::json folders = nlohmann::json::array();
        for (const std::string& pattern : ingest::database_patterns(agent)) {
            databases.push_back(parsers::home_to_tilde(pattern));
            folders.push_back(base_object(std::filesystem::path(pattern).parent_path().string()));
        }
        const std::string storage = ingest::opencode_storage_pattern();
        databases.push_back(parsers::home_to_tilde(storage));
        folders.push_back(base_object(pattern_base_directory(storage)));
        row["patterns"] = std::move(databases);
        row["bases"] = std::move(folders);
    }
    return row;
}

nlohmann::json skipped_store_rows(const std::string& home)
{
    nlohmann::json rows = nlohmann::json::array();
    for (const SkippedStore& store : skipped_stores) {
        const std::string relative = std::string(store.folder) + std::string(store.rest);
        const std::string linux_path = home + "/" + std::string(linux_app_support) + relative;
        const std::string mac_path = home + "/" + std::string(mac_app_support) + relative;
        std::string path = linux_path;
        std::optional<struct stat> status = stat_of(linux_path);
        if (!status) {
            if ((status = stat_of(mac_path)))
                path = mac_path;
        }
        rows.push_back(nlohmann::json{
            {"name", store.name},
            {"path", parsers::home_to_tilde(path)},
            {"exists", status.has_value()},
            {"bytes", status ? static_cast<std::uint64_t>(status->st_size) : 0},
            {"reason", store.reason},
        });
    }
    return rows;
}

nlohmann::json sources_report(state::AppState& state)
{
    // 1.-3. Counts per agent id, each list under its own lock and only for counting.
    ReportContext context;
    {
        std::lock_guard lock(state.offsets_mutex);
        for (const auto& [path, entry] : state.offsets) {
            SourceCounts& counts = context.counts[model::agent_number(entry.agent)];
            ++counts.files;
            counts.bytes = model::saturating_add_u64(counts.bytes, entry.off);
        }
    }
    {
        std::lock_guard lock(state.records_mutex);
        for (const model::UsageRecord& record : state.records)
            ++context.counts[model::agent_number(record.agent)].records;
    }

    // 4.-5. The disk, with no lock held.
    context.home = model::home_dir();
    context.globs = ingest::builtin_source_globs();
    context.antigravity_folders = antigravity_folders(context.globs);
    context.antigravity = antigravity_probe_json(probe_antigravity(context.antigravity_folders));

    // 6.-8. The rows.
    nlohmann::json sources = nlohmann::json::array();
    for (std::size_t agent = 0; agent < model::builtin_agent_count; ++agent)
        sources.push_back(location_stats(context, model::AgentId{static_cast<std::uint8_t>(agent)},
            model::builtin_agent_names[agent]));
    const model::CustomFile file = model::load_custom_file();
    for (std::size_t k = 0; k < file.sources.size(); ++k) {
        const model::CustomSource& source = file.sources[k];
        // Past the last id an 8-bit agent id can give, the source has no id and the reader reads nothing of it.
        const std::optional<model::AgentId> agent = model::agent_id_for_position(k);
        const SourceCounts counts = agent ? context.counts[model::agent_number(*agent)] : SourceCounts{};
        const bool discovered = std::find(file.discovered.begin(), file.discovered.end(), source.id) != file.discovered.end();
        sources.push_back(nlohmann::json{
            {"agent", agent ? nlohmann::json(*agent) : nlohmann::json(nullptr)},
            {"name", source.name},
            {"files", counts.files},
            {"bytes", counts.bytes},
            {"records", counts.records},
            {"parseable", agent && source.enabled && !source.format.empty()},
            {"custom", true},
            {"format", source.format},
            {"discovered", discovered},
            {"patterns", nlohmann::json::array({parsers::home_to_tilde(source.path)})},
            {"bases", nlohmann::json::array({base_object(pattern_base_directory(model::expand_tilde_in_pattern(source.path)))})},
        });
    }
    return nlohmann::json{{"sources", std::move(sources)}, {"probes", skipped_store_rows(context.home)}};
}

Response build_sources_report(state::AppState& state)
{
    return json_response(sources_report(state));
}

} // namespace veloxa::api
