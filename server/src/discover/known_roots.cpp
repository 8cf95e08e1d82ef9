// Which directories are already counted and by whom, which places are private and which names a walk
// never enters. The built-in assistants' roots come from their file patterns: the fixed part of each
// pattern, and the assistant's whole hidden directory under the home folder, or only its own folders there
// when it shares that directory with other products.
#include "discover/known_roots.hpp"

#include "model/custom_sources.hpp"
#include "ingest/agents.hpp"
#include "ingest/opencode_storage.hpp"
#include "model/glob.hpp"
#include "model/env.hpp"
#include "model/split.hpp"
#include "model/unicode_text.hpp"

#include <algorithm>

namespace veloxa::discover {

namespace {

constexpr std::string_view apple_prefix = "com.apple.";

// The extra root of a built-in root that lies under the home folder: the assistant's whole hidden
// directory. Under the shared folders of applications (~/Library/Application Support, ~/.config,
// ~/.local/share, ~/.local/state, ~/.cache) it is the application's own folder there, never the shared one.
std::optional<std::string> owner_directory(std::string_view home, std::string_view root)
{
    std::string_view rel = root;
    if (rel.starts_with(home))
        rel.remove_prefix(home.size());
    while (rel.starts_with('/'))
        rel.remove_prefix(1);
    if (rel.find('/') == std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> pieces = model::split_at(rel, '/');
    std::string_view first = pieces[0];
    std::string base = std::string(home) + "/" + std::string(first);

    auto app_folder_at = [&](std::size_t index) -> std::optional<std::string> {
        std::string folder = base;
        for (std::size_t i = 1; i <= index; ++i) {
            if (i >= pieces.size() || pieces[i].empty())
                return std::nullopt;
            folder += "/";
            folder += pieces[i];
        }
        return folder;
    };

    if (first == "Library")
        return pieces[1] == "Application Support" ? app_folder_at(2) : std::nullopt;
    if (first == ".config" || first == ".cache")
        return app_folder_at(1);
    if (first == ".local") {
        if (pieces[1] == "share" || pieces[1] == "state")
            return app_folder_at(2);
        return std::nullopt;
    }
    if (!first.empty() && first.starts_with('.'))
        return base;
    return std::nullopt;
}

} // namespace

bool is_privacy_name(std::string_view lower_component)
{
    if (lower_component.starts_with(apple_prefix))
        return true;
    auto equal = [&](std::string_view name) { return name == lower_component; };
    return std::any_of(PRIVACY_STORE_NAMES.begin(), PRIVACY_STORE_NAMES.end(), equal) ||
           std::any_of(LINUX_PRIVACY_STORE_NAMES.begin(), LINUX_PRIVACY_STORE_NAMES.end(), equal);
}

bool is_privacy_store(std::string_view path)
{
    for (std::string_view piece : model::split_at(path, '/')) {
        if (!piece.empty() && is_privacy_name(model::unicode_lower(piece)))
            return true;
    }
    return false;
}

bool is_walk_skip_name(std::string_view name)
{
    return std::find(WALK_SKIP_NAMES.begin(), WALK_SKIP_NAMES.end(), name) != WALK_SKIP_NAMES.end();
}

std::string pattern_root(std::string_view pattern)
{
    std::string root;
    for (std::size_t pos = 0; pos < pattern.size() && pattern[pos] != '*'; ++pos) {
        if (std::optional<char> escaped = model::glob_escaped_char_at(pattern, pos)) {
            root += *escaped; // a literal "*", "?" or "[" of a found path
            pos += 2;
        } else {
            root += pattern[pos];
        }
    }
    while (root.ends_with('/'))
        root.pop_back();
    return root;
}

std::vector<KnownRoot> known_roots_from(std::string_view home, const RootSources& sources)
{
    std::vector<KnownRoot> roots;
    for (const auto& [label, patterns, own_folder] : sources.builtin) {
        for (const auto& pattern : patterns) {
            std::string root = pattern_root(pattern);
            if (root.empty())
                continue;
            roots.push_back({label, root});
            if (auto owner = owner_directory(home, root))
                roots.push_back({label, own_folder.empty() ? std::move(*owner) : own_folder});
        }
    }
    for (const auto& [name, path] : sources.custom) {
        std::string root = pattern_root(path);
        if (!root.empty())
            roots.push_back({name, std::move(root)});
    }
    return roots;
}

std::vector<KnownRoot> known_source_roots()
{
    RootSources sources;
    for (auto& [id, patterns] : ingest::builtin_source_globs()) {
        // OpenCode reads no transcript, but its databases and its older JSON storage are its usage all the same.
        if (id == model::AgentId::opencode) {
            for (std::string& database : ingest::database_patterns(id))
                patterns.push_back(std::move(database));
            patterns.push_back(ingest::opencode_storage_pattern());
        }
        sources.builtin.push_back({std::string(model::builtin_agent_names.at(model::agent_number(id))),
                                   std::move(patterns), ingest::builtin_own_folder(id).value_or(std::string())});
    }
    for (const auto& source : model::load_custom_file().sources)
        sources.custom.emplace_back(source.name, model::expand_tilde_in_pattern(source.path));
    return known_roots_from(model::home_dir(), sources);
}

std::optional<std::string> claimed_by_in(const std::vector<KnownRoot>& roots, std::string_view expanded_path)
{
    for (const auto& known : roots) {
        if (expanded_path.starts_with(known.root))
            return known.label;
    }
    return std::nullopt;
}

std::optional<std::string> claimed_by(std::string_view path)
{
    return claimed_by_in(known_source_roots(), model::expand_tilde(path));
}

} // namespace veloxa::discover
