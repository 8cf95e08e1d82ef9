// The server's folders form layers: a file includes headers of its own folder and of the folders below it,
// never of one above. These tests read the include lines of every source under server/src against that
// order, so an upward include fails here with the file and line that made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::filesystem::path server_sources = VELOXA_SERVER_SOURCES;

// Bottom to top; the "Layers" section of docs/maintainers.md says what each holds.
constexpr std::array<std::string_view, 9> layer_order = {
    "model", "parsers", "ingest", "state", "live", "discover", "services", "api", "main",
};

std::optional<std::size_t> layer_of(std::string_view folder)
{
    auto it = std::find(layer_order.begin(), layer_order.end(), folder);
    if (it == layer_order.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - layer_order.begin());
}

// The folder a quoted include names ("ingest" for `#include "ingest/agents.hpp"`); none for a system header
// or a line that is no include.
std::optional<std::string> included_folder(std::string_view line)
{
    constexpr std::string_view directive = "#include \"";
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line.substr(start, directive.size()) != directive)
        return std::nullopt;
    const std::string_view path = line.substr(start + directive.size());
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos)
        return std::string();
    return std::string(path.substr(0, slash));
}

// What is wrong with one include line of a file in `folder`: empty when it stays in its layer or below.
std::string upward_include(std::string_view folder, std::string_view line)
{
    const std::optional<std::string> target = included_folder(line);
    if (!target)
        return {};
    const std::optional<std::size_t> from = layer_of(folder);
    const std::optional<std::size_t> to = layer_of(*target);
    if (!to)
        return "includes \"" + *target + "\", which is no layer";
    if (*to > *from)
        return "includes " + *target + "/, a layer above " + std::string(folder) + "/";
    return {};
}

TEST(Layers, every_source_folder_has_a_place_in_the_order)
{
    ASSERT_TRUE(std::filesystem::is_directory(server_sources)) << server_sources;
    for (const auto& entry : std::filesystem::directory_iterator(server_sources)) {
        if (!entry.is_directory())
            continue;
        EXPECT_TRUE(layer_of(entry.path().filename().string())) << entry.path() << " is in no layer";
    }
}

TEST(Layers, no_source_includes_a_folder_above_its_own)
{
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server_sources)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp"))
            continue;
        const std::filesystem::path relative = entry.path().lexically_relative(server_sources);
        const std::string folder = relative.begin()->string();
        if (!layer_of(folder))
            continue; // reported by the test above
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (std::size_t number = 1; std::getline(in, line); ++number) {
            const std::string fault = upward_include(folder, line);
            EXPECT_TRUE(fault.empty()) << relative.string() << ":" << number << " " << fault;
        }
    }
    EXPECT_GT(files, 100U);
}

TEST(Layers, the_check_tells_upward_includes_from_downward_ones)
{
    struct Case {
        std::string_view folder;
        std::string_view line;
        bool refused;
    };
    const Case cases[] = {
        {"parsers", "#include \"ingest/agents.hpp\"", true},
        {"model", "#include \"parsers/parse_helpers.hpp\"", true},
        {"api", "  #include \"main/ingest_loop.hpp\"", true},
        {"ingest", "#include \"custom/custom_sources.hpp\"", true}, // a folder that is no layer
        {"ingest", "#include \"parsers/line_parsers.hpp\"", false},
        {"services", "#include \"discover/known_roots.hpp\"", false},
        {"state", "#include \"state/store/store.hpp\"", false},
        {"model", "#include <vector>", false},
        {"model", "// #include \"api/reply.hpp\" is a comment", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!upward_include(c.folder, c.line).empty(), c.refused) << c.folder << ": " << c.line;
}

} // namespace
