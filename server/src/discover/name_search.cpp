// Search by product name: many tools keep their data in a folder named after the product (~/.tool,
// ~/.config/tool-name, ~/Library/Application Support/Tool). The name is turned into several forms, more
// names are learned from the installed applications' desktop entries, and every existing folder that a form
// points to is sampled with the candidate scan. A form that could leave its folder ("/", NUL, ".", "..")
// is never used to build a path.
#include "discover/name_search.hpp"

#include "discover/candidate_scan.hpp"
#include "discover/known_roots.hpp"
#include "discover/orderings.hpp"
#include "discover/text_helpers.hpp"
#include "model/agent_id.hpp"
#include "model/ascii.hpp"
#include "model/env.hpp"
#include "model/file_io.hpp"
#include "model/split.hpp"
#include "model/unicode_text.hpp"
#include "model/utf8.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace veloxa::discover {

namespace {

// The folders, under the home folder, where a tool named {v} keeps its data.
constexpr std::array<std::string_view, 7> directory_templates = {
    "/.{v}", "/Library/Application Support/{v}", "/.config/{v}", "/.local/share/{v}", "/.local/state/{v}",
    "/Library/Logs/{v}", "/.cache/{v}",
};

// Where an installed command may live; its link may lead to the tool's own folder.
constexpr std::array<std::string_view, 3> executable_dirs = {"/.local/bin/", "/usr/local/bin/", "/opt/homebrew/bin/"};

// Folder names that hold executables of many tools, so they name none.
constexpr std::array<std::string_view, 8> generic_executable_dirs = {
    "bin", "sbin", "local", "Cellar", ".local", "libexec", "binaries", "node_modules",
};

constexpr std::size_t max_candidates = 5;
constexpr std::size_t desktop_entry_max_bytes = 1024 * 1024;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

void append_unique(std::vector<std::string>& list, std::string text)
{
    if (std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(std::move(text));
}

// Whether a name may stand as one path component.
bool is_safe_component(std::string_view name)
{
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos && name != "." &&
           name != "..";
}

// Whether the part of a built path after the home folder stays below it: no empty, "." or ".." piece.
bool stays_below_home(std::string_view rel)
{
    rel.remove_prefix(1); // the leading "/"
    for (std::string_view piece : model::split_at(rel, '/'))
        if (piece.empty() || piece == "." || piece == "..")
            return false;
    return true;
}

bool lies_in_privacy_store(std::string_view path)
{
    for (std::string_view piece : model::split_at(path, '/'))
        if (!piece.empty() && is_privacy_name(model::unicode_lower(piece)))
            return true;
    return false;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// A desktop entry value with its escapes (\s \n \t \r \\) decoded.
std::string unescape_desktop_value(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        switch (next) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += next; break;
        }
    }
    return out;
}

// The Name and StartupWMClass of a desktop entry's main group.
std::pair<std::string, std::string> desktop_entry_keys(std::string_view text)
{
    std::string name;
    std::string wm_class;
    bool in_main_group = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group || line.starts_with('#'))
            continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        while (key.ends_with(' '))
            key.remove_suffix(1);
        std::string_view value = line.substr(equals + 1);
        while (value.starts_with(' '))
            value.remove_prefix(1);
        if (key == "Name" && name.empty())
            name = unescape_desktop_value(value);
        else if (key == "StartupWMClass" && wm_class.empty())
            wm_class = unescape_desktop_value(value);
    }
    return {name, wm_class};
}

// Appends a learned value and its text after the last ".".
void learn(std::vector<std::string>& learned, std::string_view raw)
{
    std::string value(model::trim_unicode_white_space(model::utf8_lossy(raw)));
    if (value.empty())
        return;
    std::size_t dot = value.rfind('.');
    std::string last = dot == std::string::npos ? value : value.substr(dot + 1);
    learned.push_back(std::move(value));
    learned.push_back(std::move(last));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The name of the folder that holds the file an installed command leads to, when it names a tool.
std::optional<std::string> executable_folder_name(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    std::string_view target(resolved.get());
    std::size_t slash = target.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    std::string_view folder = target.substr(0, slash);
    std::string name = model::utf8_lossy(folder.substr(folder.rfind('/') + 1));
    if (name.empty() || contains(generic_executable_dirs, name))
        return std::nullopt;
    return name;
}

std::string trimmed(std::string_view name)
{
    return std::string(model::trim_unicode_white_space(model::utf8_lossy(name)));
}

} // namespace

std::vector<std::string> name_variants(std::string_view name)
{
    std::string t = trimmed(name);
    std::string lower = model::unicode_lower(t);
    std::vector<std::string> variants;
    append_unique(variants, t);
    append_unique(variants, lower);
    append_unique(variants, model::unicode_upper(t));

    std::string compact;
    std::string dashed;
    for (std::size_t pos = 0; pos < lower.size();) {
        std::size_t start = pos;
        char32_t cp = model::next_code_point(lower, pos);
        if (cp < 0x80 && std::isalnum(static_cast<int>(cp)))
            compact += static_cast<char>(cp);
        if (model::is_unicode_alphanumeric(cp))
            dashed.append(lower, start, pos - start);
        else
            dashed += '-';
    }
    dashed = trim_dashes(dashed);
    if (!compact.empty())
        append_unique(variants, compact);
    if (!dashed.empty())
        append_unique(variants, dashed);
    append_unique(variants, lower + "-cli");
    append_unique(variants, compact + "-cli");
    return variants;
}

std::vector<std::filesystem::path> application_dirs()
{
    std::vector<std::filesystem::path> dirs;
    std::string home = model::home_dir();
    std::string data_home = model::env_text("XDG_DATA_HOME").value_or("");
    if (data_home.empty())
        data_home = home + "/.local/share";
    dirs.push_back(std::filesystem::path(data_home) / "applications");
    std::string data_dirs = model::env_text("XDG_DATA_DIRS").value_or("");
    if (data_dirs.empty())
        data_dirs = "/usr/local/share:/usr/share";
    for (std::string_view dir : model::split_at(data_dirs, ':'))
        if (!dir.empty())
            dirs.push_back(std::filesystem::path(dir) / "applications");
    return dirs;
}

std::vector<std::string> names_from_applications(std::string_view given,
                                                 const std::vector<std::filesystem::path>& dirs)
{
    std::vector<std::string> learned;
    for (const auto& dir_path : dirs) {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_path.c_str()));
        if (!dir)
            continue;
        while (const dirent* entry = ::readdir(dir.get())) {
            std::string_view file_name = entry->d_name;
            if (!file_name.ends_with(".desktop") || file_name.size() == 8)
                continue;
            std::string lower = model::unicode_lower(file_name);
            if (lower.find(given) == std::string::npos)
                continue;
            std::optional<std::string> text = model::read_regular_file(dir_path / file_name, desktop_entry_max_bytes);
            if (!text)
                continue;
            auto [name, wm_class] = desktop_entry_keys(*text);
            learn(learned, file_name.substr(0, file_name.size() - 8)); // the application's id
            learn(learned, name);
            learn(learned, wm_class);
        }
    }
    return learned;
}

NameSearch search_by_name(std::string_view name)
{
    const std::string home = model::home_dir();
    std::vector<std::string> variants = name_variants(name);

    // Names learned from the installed applications and commands, matched with the name as given.
    const std::string given = model::unicode_lower(model::utf8_lossy(name));
    std::vector<std::string> learned = names_from_applications(given, application_dirs());
    if (is_safe_component(given) && !given.empty()) {
        for (std::string_view dir : executable_dirs) {
            std::string path = (dir == executable_dirs[0] ? home : std::string()) + std::string(dir) + given;
            if (!exists(path))
                continue;
            if (auto folder = executable_folder_name(path))
                learned.push_back(std::move(*folder));
        }
    }

    NameSearch search;
    for (auto& learned_name : learned)
        append_unique(search.derived_names, std::move(learned_name));
    for (const auto& learned_name : search.derived_names)
        append_unique(variants, learned_name);

    for (const auto& variant : variants) {
        if (!is_safe_component(variant))
            continue;
        for (std::string_view pattern : directory_templates) {
            std::string rel = replace_all(std::string(pattern), "{v}", variant);
            if (!stays_below_home(rel))
                continue;
            std::string path = home + rel;
            if (lies_in_privacy_store(path) || !exists(path))
                continue;
            append_unique(search.checked, std::move(path));
        }
    }
    return search;
}

bool is_builtin_name(std::string_view trimmed_name)
{
    for (std::string_view builtin : model::builtin_agent_names) {
        std::string_view first_word = builtin.substr(0, builtin.find(' '));
        if (model::equals_ignoring_ascii_case(trimmed_name, builtin) ||
            model::equals_ignoring_ascii_case(trimmed_name, first_word))
            return true;
    }
    return false;
}

nlohmann::json find_source_by_name(std::string_view name)
{
    return find_source_by_name(name, search_by_name(name));
}

nlohmann::json find_source_by_name(std::string_view name, const NameSearch& search)
{
    std::vector<nlohmann::json> candidates;
    for (const auto& path : search.checked) {
        for (auto& group : scan_dir_candidates(path, tier_scan_budget)) {
            candidates.push_back({{"path", std::move(group.example)},
                                  {"group", std::move(group.name)},
                                  {"files", group.files},
                                  {"parsed_lines", group.lines},
                                  {"bytes", group.bytes},
                                  {"sample", std::move(group.sample)}});
        }
    }
    sort_sources_by_parsed_lines_desc(candidates);

    std::string trimmed_name = trimmed(name);
    nlohmann::json best = candidates.empty() ? nlohmann::json(nullptr) : candidates.front();
    if (candidates.size() > max_candidates)
        candidates.resize(max_candidates);
    return {{"name", trimmed_name},
            {"builtin", is_builtin_name(trimmed_name)},
            {"derived_names", search.derived_names},
            {"checked", search.checked},
            {"candidates", std::move(candidates)},
            {"best", std::move(best)}};
}

} // namespace veloxa::discover
