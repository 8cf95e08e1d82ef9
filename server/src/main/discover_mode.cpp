// The discovery mode shows a person at a terminal what discovery would find, without starting the server
// and without adding anything: three-tier discovery in report mode, or with --blind the content scan alone
// (every hidden folder of the home folder, nothing counted as known). Widths of the text form count
// characters, so names in any script line up.
#include "main/discover_mode.hpp"

#include "discover/content_scan.hpp"
#include "discover/discovery.hpp"
#include "discover/known_roots.hpp"
#include "discover/orderings.hpp"
#include "model/file_io.hpp"
#include "model/json_text.hpp"
#include "model/log.hpp"
#include "model/utf8.hpp"

#include <unistd.h>

#include <charconv>

namespace veloxa::main {
namespace {

constexpr std::size_t label_width = 24;
constexpr std::size_t files_width = 4;
constexpr std::size_t lines_width = 6;
constexpr std::size_t megabytes_width = 7;
constexpr std::size_t place_width = 9;
constexpr double bytes_per_megabyte = 1'000'000.0;

std::string padded_right(std::string text, std::size_t width)
{
    std::size_t chars = model::utf8_char_count(text);
    if (chars < width)
        text.append(width - chars, ' ');
    return text;
}

std::string padded_left(const std::string& text, std::size_t width)
{
    std::size_t chars = model::utf8_char_count(text);
    return chars < width ? std::string(width - chars, ' ') + text : text;
}

// A text member as one line: folder names may hold line breaks and other control characters, which are
// written escaped as in the log, so a group never spills onto a second row.
std::string text_member(const nlohmann::json& group, const char* key)
{
    if (!group.is_object())
        return {};
    auto it = group.find(key);
    return it != group.end() && it->is_string() ? model::escape_for_log(it->get<std::string>()) : std::string();
}

bool is_text_member(const nlohmann::json& group, const char* key)
{
    return group.is_object() && group.contains(key) && group[key].is_string();
}

std::uint64_t count_member(const nlohmann::json& group, const char* key)
{
    return discover::unsigned_member(group, key).value_or(0);
}

// `value` with exactly one digit after the point, correctly rounded.
std::string one_decimal(double value)
{
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    if (error != std::errc())
        return "0.0";
    return std::string(buffer, end);
}

} // namespace

std::string discover_group_line(const nlohmann::json& group)
{
    std::string label;
    if (group.is_object() && group.contains("tier") && !group["tier"].is_null())
        label = "T" + std::to_string(count_member(group, "tier")) + " " + text_member(group, "name");
    else
        label = text_member(group, "group");
    std::string place = is_text_member(group, "path") ? text_member(group, "path") : text_member(group, "location");
    std::string claim = is_text_member(group, "claimed_by") ? "已由 " + text_member(group, "claimed_by") : "新增 → ";
    double megabytes = static_cast<double>(count_member(group, "bytes")) / bytes_per_megabyte;

    return "  " + padded_right(label, label_width) + " files=" +
           padded_right(std::to_string(count_member(group, "files")), files_width) + " lines=" +
           padded_right(std::to_string(count_member(group, "lines")), lines_width) + " " +
           padded_left(one_decimal(megabytes), megabytes_width) + " MB  " + padded_right(place, place_width) + " " +
           claim;
}

std::string discover_report_text(DiscoverView view, const std::vector<nlohmann::json>& groups)
{
    std::string out = "discover";
    if (view == DiscoverView::blind)
        out += " (blind — ignoring everything we already know)";
    out += ": " + std::to_string(groups.size()) + " group(s) parsed usage\n";
    for (const auto& group : groups)
        out += discover_group_line(group) + "\n";
    return out;
}

std::string discover_report_json(DiscoverView view, const std::vector<std::string>& covered_prefixes,
                                 const std::vector<nlohmann::json>& groups)
{
    nlohmann::json report = {{"blind", view == DiscoverView::blind},
                             {"covered_prefixes", covered_prefixes},
                             {"groups", groups}};
    return model::to_json_pretty(report) + "\n";
}

bool run_discover(DiscoverView view, bool json)
{
    std::vector<nlohmann::json> groups = view == DiscoverView::blind
                                             ? discover::content_scan(discover::ScanMode::blind)
                                             : discover::discover_sources(discover::DiscoveryMode::report);
    if (!json)
        return !model::write_all(STDOUT_FILENO, discover_report_text(view, groups));
    std::vector<std::string> prefixes;
    if (view == DiscoverView::plain) {
        for (const auto& known : discover::known_source_roots())
            prefixes.push_back(known.root);
    }
    return !model::write_all(STDOUT_FILENO, discover_report_json(view, prefixes, groups));
}

} // namespace veloxa::main
