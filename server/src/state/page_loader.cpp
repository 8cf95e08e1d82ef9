// Finds the pages and the chart script at start-up. Each is read once, from the first of three places that
// holds a readable regular file, and then served from memory. Special files (a FIFO, a device) are never
// opened for a blocking read, and a size cap keeps a stray huge file out of memory.
#include "state/page_loader.hpp"

#include "model/env.hpp"
#include "model/file_io.hpp"

#include <algorithm>

namespace veloxa::state {

namespace {

std::filesystem::path data_folder()
{
    if (auto configured = model::env_text("VELOXA_DATA_DIR"); configured && !configured->empty())
        return *configured;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return data_folder_beside(error ? std::filesystem::path() : exe);
}

} // namespace

std::filesystem::path data_folder_beside(const std::filesystem::path& executable)
{
    if (!executable.empty()) {
        std::error_code error;
        // Inside the installed Veloxa.app folder the pages lie in Resources/ beside the executables.
        auto bundled = executable.parent_path() / "Resources";
        if (std::filesystem::is_directory(bundled, error))
            return bundled;
        auto beside = executable.parent_path().parent_path() / "share" / "veloxa";
        if (std::filesystem::is_directory(beside, error))
            return beside;
#if defined(VELOXA_BUILD_TREE) && defined(VELOXA_PAGES_DIR)
        // A server run from its build tree (directly, or through the app's link beside it) serves the pages
        // built in that tree, wherever it was started.
        auto tree = std::filesystem::weakly_canonical(VELOXA_BUILD_TREE, error);
        auto exe = std::filesystem::weakly_canonical(executable, error);
        auto [tree_end, exe_at] = std::mismatch(tree.begin(), tree.end(), exe.begin(), exe.end());
        if (!error && tree_end == tree.end() && std::filesystem::is_directory(VELOXA_PAGES_DIR, error))
            return VELOXA_PAGES_DIR;
#endif
    }
#ifdef VELOXA_DATA_DIR
    return VELOXA_DATA_DIR;
#else
    return "/usr/local/share/veloxa";
#endif
}

std::vector<std::filesystem::path> page_places(std::string_view name)
{
    const std::string file(name);
    return {
        std::filesystem::path(model::home_dir()) / ".veloxa" / file,
        std::filesystem::path(file),
        data_folder() / file,
    };
}

std::optional<std::string> read_first_place(std::string_view name)
{
    for (const auto& place : page_places(name))
        if (auto content = model::read_regular_file(place, max_page_bytes))
            return content;
    return std::nullopt;
}

std::string load_page_text(std::string_view name)
{
    if (auto content = read_first_place(name))
        return std::move(*content);
    return "<h1>Veloxa " + std::string(name) + "</h1>";
}

} // namespace veloxa::state
