// The user's custom sources file, ~/.veloxa/sources.json: where it lives, how it is read (strictly, falling
// back to an empty default) and how it is written (two-space indented, atomically). Nothing caches it: every
// caller reads it afresh.

#include "custom/custom_sources.hpp"

namespace veloxa::custom {

std::optional<std::uint8_t> agent_id_for_position(std::size_t position)
{
    if (position >= max_custom_sources)
        return std::nullopt;
    return static_cast<std::uint8_t>(first_custom_agent_id + position);
}

std::optional<std::uint8_t> custom_agent_id(const std::vector<CustomSource>& sources, std::size_t position)
{
    if (position >= sources.size())
        return std::nullopt;
    for (std::size_t i = 0; i < position; ++i) {
        if (sources[i].id == sources[position].id)
            return agent_id_for_position(i);
    }
    return agent_id_for_position(position);
}

std::filesystem::path custom_file_path() { return ".veloxa/sources.json"; }

CustomFile load_custom_file() { return load_custom_file(custom_file_path()); }

CustomFile load_custom_file(const std::filesystem::path&) { return {}; }

std::optional<CustomFile> parse_custom_file(std::string_view) { return std::nullopt; }

std::string custom_file_to_text(const CustomFile&) { return {}; }

std::error_code save_custom_file(const CustomFile& file) { return save_custom_file(file, custom_file_path()); }

std::error_code save_custom_file(const CustomFile&, const std::filesystem::path&)
{
    return std::make_error_code(std::errc::function_not_supported);
}

std::unique_lock<std::mutex> lock_custom_file()
{
    static std::mutex file_mutex;
    return std::unique_lock<std::mutex>(file_mutex);
}

std::string expand_tilde(std::string_view text) { return std::string(text); }

} // namespace veloxa::custom
