// The names that the line parsers read off a transcript's path: its file name, the folders above it, and the
// folder that follows a named one. Texts are decoded lossily, so a name that is not UTF-8 still gives a key.
#include "parsers/path_names.hpp"

#include "model/utf8.hpp"

namespace veloxa::parsers {

std::optional<std::string> name_of(const std::filesystem::path& path)
{
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return model::utf8_lossy(name.native());
}

std::optional<std::string> parent_name(const std::filesystem::path& path)
{
    if (!path.has_relative_path())
        return std::nullopt;
    return name_of(path.parent_path());
}

std::optional<std::string> grandparent_name(const std::filesystem::path& path)
{
    if (!path.has_relative_path())
        return std::nullopt;
    return parent_name(path.parent_path());
}

std::optional<std::string> component_after(const std::filesystem::path& path, std::string_view folder)
{
    std::optional<std::string> found;
    bool after_folder = false;
    for (const std::filesystem::path& component : path) {
        const std::string& native = component.native();
        if (after_folder && !native.empty() && native != "." && native != "..")
            found = model::utf8_lossy(native);
        after_folder = native == folder;
    }
    return found;
}

std::string first_chars(std::string_view text, std::size_t count)
{
    return std::string(model::utf8_prefix(text, count));
}

} // namespace veloxa::parsers
