// Three-tier discovery: registry paths, then a search by name for the registry entries none of whose paths
// exists, then a scan of the standard folders by content. Every group found is judged once: a file already
// handled in this run is dropped, one below a known root is claimed by its owner, and in apply mode the
// others become new custom sources. The sources file is saved once, at the end, under its lock and re-read
// first, so that a source someone saved during a long run is kept.
#include "discover/discovery.hpp"

#include "discover/candidate_scan.hpp"
#include "discover/content_scan.hpp"
#include "discover/name_search.hpp"
#include "discover/orderings.hpp"
#include "discover/registry.hpp"
#include "discover/text_helpers.hpp"
#include "model/glob.hpp"
#include "model/json_text.hpp"
#include "model/log.hpp"
#include "model/unicode_text.hpp"
#include "model/utf8.hpp"
#include "parsers/parse_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace veloxa::discover {

namespace {

// Folder names under which every file of one extension is a log of the same kind.
constexpr std::array<std::string_view, 8> LOG_FOLDER_NAMES = {
    "logs", "runs", "chats", "session", "history", "sessions", "transcripts", "conversations",
};

constexpr std::string_view discovered_format = "jsonl-usage";

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool has_source(const model::CustomFile& file, const std::string& id)
{
    return std::any_of(file.sources.begin(), file.sources.end(),
                       [&](const model::CustomSource& source) { return source.id == id; });
}

bool holds(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::uint64_t unsigned_or(const nlohmann::json& object, const char* member, std::uint64_t fallback)
{
    return unsigned_member(object, member).value_or(fallback);
}

std::string text_or_empty(const nlohmann::json& object, const char* member)
{
    auto it = object.find(member);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json member_or_null(const nlohmann::json& object, const char* member)
{
    auto it = object.find(member);
    return it != object.end() ? *it : nlohmann::json(nullptr);
}

void run_tier_one(DiscoveryMode mode, DiscoveryRun& run, const Registry& registry)
{
    for (const auto& entry : registry.sources) {
        for (const auto& path : entry.paths) {
            std::optional<std::string> x = safe_registry_path(path);
            if (!x || !exists(*x))
                continue;
            for (auto& group : scan_dir_candidates(*x, tier_scan_budget)) {
                add_discovered_group(mode, run,
                                     {entry.name, std::move(group.name), group.files, group.lines, group.bytes,
                                      std::move(group.sample), std::move(group.example), 1});
            }
        }
    }
}

void run_tier_two(DiscoveryMode mode, DiscoveryRun& run, const Registry& registry)
{
    for (const auto& entry : registry.sources) {
        bool any_exists = std::any_of(entry.paths.begin(), entry.paths.end(), [](const std::string& path) {
            std::optional<std::string> x = safe_registry_path(path);
            return x && exists(*x);
        });
        if (any_exists)
            continue;
        NameSearch search = search_by_name(entry.name);
        if (search.checked.empty())
            continue;
        nlohmann::json report = find_source_by_name(entry.name, search);
        const nlohmann::json& best = report["best"];
        if (!best.is_object())
            continue;
        add_discovered_group(mode, run,
                             {entry.name, entry.name, unsigned_or(best, "files", 1), unsigned_or(best, "parsed_lines", 0),
                              unsigned_or(best, "bytes", 0), member_or_null(best, "sample"),
                              text_or_empty(best, "path"), 2});
    }
}

void run_tier_three(DiscoveryMode mode, DiscoveryRun& run)
{
    for (const auto& group : content_scan(ScanMode::normal)) {
        if (!group.is_object())
            continue;
        std::string example = text_or_empty(group, "example");
        std::string name = text_or_empty(group, "group");
        if (example.empty() || name.empty())
            continue;
        add_discovered_group(mode, run,
                             {name, name, unsigned_or(group, "files", 0), unsigned_or(group, "lines", 0),
                              unsigned_or(group, "bytes", 0), member_or_null(group, "sample"),
                              model::expand_tilde(example), 3});
    }
}

// What the save of a run's new sources did: the ids written, and those left out because the file had no
// position with an agent id left for them.
struct SavedSources {
    std::set<std::string> written;
    std::set<std::string> no_room;
};

// Writes this run's new sources into the sources file as it is now. Sources that the file gained meanwhile
// stay; an id that it holds by now, or that was removed meanwhile, is not added again, and none is added
// past the last position that has an agent id. Nothing when the file could not be written.
std::optional<SavedSources> save_added_sources(const DiscoveryRun& run)
{
    auto lock = model::lock_custom_file();
    model::CustomFileForChange read = model::load_custom_file_for_change();
    using State = model::CustomFileForChange::State;
    if (read.state == State::unreadable || read.state == State::invalid) {
        // Never overwrite a file that cannot be read back: the user's sources would be lost.
        const std::string cause = read.state == State::unreadable ? read.error.message() : "not a valid sources file";
        model::log_line("discovery: " + model::escape_for_log(model::custom_file_path().string()) +
                        " cannot be read (" + model::escape_for_log(cause) +
                        "), so the discovered sources were not saved");
        return std::nullopt;
    }
    model::CustomFile& file = read.file;

    SavedSources saved;
    for (const auto& [index, id] : run.added) {
        (void)index;
        if (has_source(file, id) || holds(file.removed, id))
            continue;
        auto source = std::find_if(run.file.sources.begin(), run.file.sources.end(),
                                   [&](const model::CustomSource& s) { return s.id == id; });
        if (!model::put_custom_source(file, *source)) {
            saved.no_room.insert(id);
            continue;
        }
        if (!holds(file.discovered, id))
            file.discovered.push_back(id);
        saved.written.insert(id);
    }
    if (saved.written.empty())
        return saved;
    file.version = 1;
    if (std::error_code error = model::save_custom_file(file)) {
        model::log_line("discovery: cannot write config " + model::escape_for_log(model::custom_file_path().string()) +
                        ": " + model::escape_for_log(error.message()));
        return std::nullopt;
    }
    return saved;
}

} // namespace

std::string discovered_source_id(std::string_view name)
{
    std::string lower = model::unicode_lower(name);
    std::string id;
    for (std::size_t pos = 0; pos < lower.size();) {
        char32_t cp = model::next_code_point(lower, pos);
        bool ascii_alnum = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
        id += ascii_alnum ? static_cast<char>(cp) : '-';
    }
    return trim_dashes(id);
}

std::string discovered_source_pattern(std::string_view example)
{
    std::string x = model::utf8_lossy(example);
    NumberedName name = split_numbered_name(x);
    // The "~/" form only where the home folder ends at a "/": any other "~" form would not expand again.
    // The example's own text is escaped, so that a "[", "*" or "?" in it matches only itself.
    std::string parent = model::glob_escape(parsers::display_path(name.parent));
    std::string ext = name.ext.empty() ? std::string() : "." + model::glob_escape(name.ext);

    if (!name.cut.empty() && name.cut != name.stem)
        return parent + "/" + model::glob_escape(name.cut) + "*" + ext;
    std::string parent_name = name.parent.substr(name.parent.rfind('/') + 1);
    if (!ext.empty() && std::find(LOG_FOLDER_NAMES.begin(), LOG_FOLDER_NAMES.end(),
                                  model::unicode_lower(parent_name)) != LOG_FOLDER_NAMES.end())
        return parent + "/*" + ext;
    return model::glob_escape(parsers::display_path(x));
}

DiscoveryRun start_discovery_run()
{
    DiscoveryRun run;
    run.known = known_source_roots();
    for (const auto& known : run.known)
        run.known_lower.push_back(model::unicode_lower(known.root));
    run.file = model::load_custom_file();
    return run;
}

void add_discovered_group(DiscoveryMode mode, DiscoveryRun& run, const FoundGroup& group)
{
    const std::string x = model::expand_tilde(group.path);
    const std::string key = model::unicode_lower(x);
    if (run.seen.contains(key))
        return;
    const std::string id = discovered_source_id(group.source_name);

    std::optional<std::string> claimed_by;
    for (std::size_t i = 0; i < run.known.size(); ++i) {
        if (key.starts_with(run.known_lower[i])) {
            claimed_by = run.known[i].label;
            break;
        }
    }
    if (!claimed_by) {
        std::string root = pattern_root(x);
        if (!root.empty()) {
            std::string lower_root = model::unicode_lower(root);
            run.known.push_back({group.source_name, lower_root});
            run.known_lower.push_back(std::move(lower_root));
        }
    }
    run.seen.insert(key);

    bool added = false;
    if (mode == DiscoveryMode::apply && !claimed_by && !id.empty() && !has_source(run.file, id) &&
        !holds(run.file.removed, id)) {
        model::CustomSource source;
        source.id = id;
        source.name = group.source_name;
        source.enabled = true;
        source.path = discovered_source_pattern(x);
        source.format = std::string(discovered_format);
        run.file.sources.push_back(std::move(source));
        if (!holds(run.file.discovered, id))
            run.file.discovered.push_back(id);
        run.added_any = true;
        run.added.emplace_back(run.result.size(), id);
        added = true;
    }

    run.result.push_back({{"tier", group.tier},
                          {"name", group.source_name},
                          {"group", group.group_name},
                          {"files", group.files},
                          {"lines", group.lines},
                          {"bytes", group.bytes},
                          {"sample", group.sample},
                          {"path", parsers::home_to_tilde(x)},
                          {"claimed_by", claimed_by ? nlohmann::json(*claimed_by) : nlohmann::json(nullptr)},
                          {"added", added}});
}

std::vector<nlohmann::json> discover_sources(DiscoveryMode mode)
{
    Registry registry = load_registry();
    DiscoveryRun run = start_discovery_run();
    run_tier_one(mode, run, registry);
    run_tier_two(mode, run, registry);
    run_tier_three(mode, run);
    return finish_discovery_run(mode, run);
}

std::vector<nlohmann::json> finish_discovery_run(DiscoveryMode mode, DiscoveryRun& run)
{
    if (mode == DiscoveryMode::apply && run.added_any) {
        std::optional<SavedSources> saved = save_added_sources(run);
        for (const auto& [index, id] : run.added) {
            if (!saved || !saved->written.contains(id))
                run.result[index]["added"] = false;
            if (saved && saved->no_room.contains(id))
                run.result[index]["no_agent_id"] = true; // the file holds as many sources as can be read
        }
    }
    return std::move(run.result);
}

std::vector<std::string> discovery_report_job()
{
    return format_added_source_lines(discover_sources(DiscoveryMode::apply));
}

std::vector<std::string> format_added_source_lines(const std::vector<nlohmann::json>& groups)
{
    std::vector<std::string> lines;
    for (const auto& group : groups) {
        if (!group.is_object())
            continue;
        auto added = group.find("added");
        if (added == group.end() || !added->is_boolean() || !added->get<bool>())
            continue;
        auto tier = group.find("tier");
        std::string tier_text = tier == group.end() ? "null" : model::to_json_text(*tier);
        lines.push_back("[T" + tier_text + "] " + text_or_empty(group, "name") + " ← " + text_or_empty(group, "path") +
                        " (" + std::to_string(unsigned_or(group, "lines", 0)) + " 行)");
    }
    return lines;
}

} // namespace veloxa::discover
