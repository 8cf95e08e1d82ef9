// Writes what the pages show of the built-in assistants, taken from their facts, as a CMake script that
// resources/build_page.cmake reads: their names as the about page lists them (HTML text) and their colours
// as the dashboard's script list. The build runs it before it writes the pages.
//   veloxa_page_facts <script to write>
#include "model/agent_id.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

using veloxa::model::builtin_agent_facts;

std::string html_text(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// `text` as a quoted CMake argument.
std::string cmake_quoted(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == ';')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// A colour the pages can take as it stands: "#" and six hexadecimal digits.
bool is_hex_colour(std::string_view colour)
{
    if (colour.size() != 7 || colour[0] != '#')
        return false;
    return colour.substr(1).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: veloxa_page_facts <script to write>\n");
        return 2;
    }
    std::string names;
    std::string colours = "[";
    for (const auto& agent : builtin_agent_facts) {
        if (!is_hex_colour(agent.colour)) {
            std::fprintf(stderr, "the colour of %.*s is not #rrggbb\n", static_cast<int>(agent.name.size()),
                         agent.name.data());
            return 1;
        }
        names += (names.empty() ? "" : " · ") + html_text(agent.name);
        colours += (colours.size() == 1 ? "'" : ", '") + std::string(agent.colour) + "'";
    }
    colours += "]";
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "set(agent_names " << cmake_quoted(names) << ")\n"
        << "set(agent_colours " << cmake_quoted(colours) << ")\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
