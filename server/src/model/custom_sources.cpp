// The user's custom sources file, ~/.veloxa/sources.json: where it lives, how it is read (strictly, falling
// back to an empty default) and how it is written (two-space indented, `version` first, atomically). Nothing
// caches it: every caller reads it afresh.

#include "model/custom_sources.hpp"

#include "model/entry_decoding.hpp"
#include "model/env.hpp"
#include "model/file_io.hpp"
#include "model/glob.hpp"
#include "model/json_text.hpp"
#include "model/time_format.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace veloxa::model {

namespace {

constexpr std::uint32_t version_when_absent = 1;
constexpr std::size_t any_size = static_cast<std::size_t>(-1);

// A file that is there but does not read as a sources file (a hand edit gone wrong) reads as the empty
// default, so the save that follows would write over the user's sources: the old text is moved aside to
// "<name>.invalid-<ms>" first. When it cannot be moved, the save does not happen. A file that cannot be
// read at all is never written over: its read error stops the save.
std::error_code keep_existing_sources(const std::filesystem::path& path)
{
    CustomFileForChange existing = load_custom_file_for_change(path);
    if (existing.state == CustomFileForChange::State::unreadable)
        return existing.error;
    if (existing.state != CustomFileForChange::State::invalid)
        return {};
    std::filesystem::path aside = path;
    aside += ".invalid-" + std::to_string(model::now_ms());
    std::error_code error;
    std::filesystem::rename(path, aside, error);
    return error;
}

} // namespace

std::optional<AgentId> agent_id_for_position(std::size_t position)
{
    if (position >= max_custom_sources)
        return std::nullopt;
    return AgentId{static_cast<std::uint8_t>(agent_number(first_custom_agent) + position)};
}

std::optional<AgentId> custom_agent_id(const std::vector<CustomSource>& sources, std::size_t position)
{
    if (position >= sources.size() || position >= max_custom_sources)
        return std::nullopt;
    for (std::size_t i = 0; i < position; ++i) {
        if (sources[i].id == sources[position].id)
            return agent_id_for_position(i);
    }
    return agent_id_for_position(position);
}

std::string custom_sources_full_error()
{
    return "no agent id is left for another custom source: at most " + std::to_string(max_custom_sources) +
           " are read; remove one first";
}

bool put_custom_source(CustomFile& file, CustomSource source)
{
    auto same = std::find_if(file.sources.begin(), file.sources.end(),
                             [&](const CustomSource& existing) { return existing.id == source.id; });
    if (same != file.sources.end()) {
        *same = std::move(source);
        return true;
    }
    if (file.sources.size() >= max_custom_sources)
        return false;
    file.sources.push_back(std::move(source));
    return true;
}

std::filesystem::path custom_file_path()
{
    return std::filesystem::path(model::home_dir()) / ".veloxa" / "sources.json";
}

CustomFile load_custom_file() { return load_custom_file(custom_file_path()); }

CustomFile load_custom_file(const std::filesystem::path& file)
{
    std::optional<std::string> text = model::read_regular_file(file);
    if (!text)
        return CustomFile{};
    return parse_custom_file(*text).value_or(CustomFile{});
}

CustomFileForChange load_custom_file_for_change() { return load_custom_file_for_change(custom_file_path()); }

CustomFileForChange load_custom_file_for_change(const std::filesystem::path& file)
{
    using State = CustomFileForChange::State;
    std::error_code error;
    std::optional<std::string> text = model::read_regular_file(file, any_size, error);
    if (!text) {
        if (model::is_no_file_error(error))
            return {State::missing, {}, {}};
        return {State::unreadable, {}, error};
    }
    std::optional<CustomFile> parsed = parse_custom_file(*text);
    if (!parsed)
        return {State::invalid, {}, {}};
    return {State::valid, std::move(*parsed), {}};
}

std::optional<CustomFile> parse_custom_file(std::string_view text)
{
    Result<JsonNode> root = parse_strict_json(text);
    if (!root || root->kind != JsonNode::Kind::object)
        return std::nullopt;

    CustomFile file;
    file.version = version_when_absent;
    bool seen_version = false;
    bool seen_sources = false;
    bool seen_removed = false;
    bool seen_discovered = false;
    auto first_sighting = [](bool& seen) { return !std::exchange(seen, true); };

    for (const JsonMember& member : root->members) {
        if (member.key == "version") {
            if (!first_sighting(seen_version))
                return std::nullopt;
            Result<std::uint32_t> version = decode_u32(member.value, "version");
            if (!version)
                return std::nullopt;
            file.version = *version;
        } else if (member.key == "sources") {
            if (!first_sighting(seen_sources))
                return std::nullopt;
            Result<std::vector<CustomSource>> sources = deserialize_custom_source(member.value);
            if (!sources)
                return std::nullopt;
            file.sources = std::move(*sources);
        } else if (member.key == "removed" || member.key == "discovered") {
            bool is_removed = member.key == "removed";
            if (!first_sighting(is_removed ? seen_removed : seen_discovered))
                return std::nullopt;
            Result<std::vector<std::string>> ids = decode_text_list(member.value, member.key);
            if (!ids)
                return std::nullopt;
            (is_removed ? file.removed : file.discovered) = std::move(*ids);
        }
    }
    return file;
}

std::string custom_file_to_text(const CustomFile& file)
{
    using ordered = nlohmann::ordered_json;
    ordered root = ordered::object();
    serialize_registry_version(root, file.version);

    ordered sources = ordered::array();
    for (const CustomSource& source : file.sources) {
        ordered entry = ordered::object();
        entry["id"] = source.id;
        entry["name"] = source.name;
        entry["enabled"] = source.enabled;
        entry["path"] = source.path;
        entry["format"] = source.format;
        ordered fields = ordered::object();
        for (const auto& [key, value] : source.fields)
            fields[key] = value;
        entry["fields"] = std::move(fields);
        sources.push_back(std::move(entry));
    }
    root["sources"] = std::move(sources);
    root["removed"] = file.removed;
    root["discovered"] = file.discovered;
    return model::to_json_pretty(root);
}

std::error_code save_custom_file(const CustomFile& file) { return save_custom_file(file, custom_file_path()); }

std::error_code save_custom_file(const CustomFile& file, const std::filesystem::path& path)
{
    if (path.has_parent_path()) {
        std::error_code ignored; // a folder that cannot be made shows up as the write's own error
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    // A link (a dotfiles repository) keeps pointing at the file, which is checked and replaced where it is.
    std::error_code error;
    const std::filesystem::path target = model::follow_links(path, error);
    if (error)
        return error;
    if ((error = keep_existing_sources(target)))
        return error;
    return model::write_file_atomically(target, custom_file_to_text(file));
}

std::unique_lock<std::mutex> lock_custom_file()
{
    static std::mutex file_mutex;
    return std::unique_lock<std::mutex>(file_mutex);
}

namespace {

std::string with_home(std::string home, std::string_view text)
{
    home += '/';
    home.append(text.substr(2));
    return home;
}

} // namespace

std::string expand_tilde(std::string_view text)
{
    if (!text.starts_with("~/"))
        return std::string(text);
    return with_home(model::home_dir(), text);
}

std::string expand_tilde_in_pattern(std::string_view pattern)
{
    if (!pattern.starts_with("~/"))
        return std::string(pattern);
    return with_home(glob_escape(model::home_dir()), pattern);
}

} // namespace veloxa::model
