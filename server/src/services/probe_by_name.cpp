// Turns the name of an AI tool into a custom source in one step: search the disk for its usage files by
// name, refuse built-in tools and finds that a source already counts, and otherwise save the best find as a
// new source (a pattern that also matches its rotated siblings), which the next ingest pass reads.
#include "services/probe_by_name.hpp"

#include "model/custom_sources.hpp"
#include "model/error.hpp"
#include "discover/discovery.hpp"
#include "discover/known_roots.hpp"
#include "discover/text_helpers.hpp"
#include "model/glob.hpp"
#include "model/file_io.hpp"
#include "model/unicode_text.hpp"
#include "parsers/parse_helpers.hpp"


namespace veloxa::services {

namespace {

nlohmann::json member_or_null(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it == object.end() ? nlohmann::json() : *it;
}

} // namespace

std::string cannot_write_config(const std::error_code& error)
{
    return "cannot write config: " + model::describe_error(error);
}

std::string cannot_read_config(const std::error_code& error)
{
    return "cannot read config ~/.veloxa/sources.json: " + model::describe_error(error) +
           "; it was left as it is, so no source was changed";
}

std::string pattern_from_found_file(std::string_view found)
{
    std::string path(found);
    // Stem and extension, then the stem without its trailing counter and the separators before it.
    discover::NumberedName name = discover::split_numbered_name(path);

    // 3-4. The one file, or its siblings. The "~/" form only where the home folder ends at a "/": any other
    // "~" form would not expand again. The found path's own text is escaped, so that a "[", "*" or "?" in
    // it matches only itself.
    if (name.cut.empty() || name.cut == name.stem)
        return model::glob_escape(parsers::display_path(path));
    std::string ext = name.ext.empty() ? std::string() : "." + model::glob_escape(name.ext);
    return model::glob_escape(parsers::display_path(name.parent)) + "/" + model::glob_escape(name.cut) + "*" + ext;
}

nlohmann::json probe_named_source(const nlohmann::json& body, const ProbeByNameSteps& steps)
{
    // 1. A name of two bytes at least.
    std::string name;
    if (body.is_object()) {
        auto it = body.find("name");
        if (it != body.end() && it->is_string())
            name = std::string(model::trim_unicode_white_space(it->get<std::string>()));
    }
    if (name.size() < 2)
        return {{"ok", false}, {"error", "give me the product name"}};

    // 2. The search; a failed one found nothing.
    model::Result<nlohmann::json> searched = model::result_of([&] { return steps.search(name); });
    nlohmann::json report = searched ? std::move(*searched) : nlohmann::json(nullptr);

    // 3-4. Built in, or nothing readable found.
    if (report.is_object()) {
        auto builtin = report.find("builtin");
        if (builtin != report.end() && builtin->is_boolean() && builtin->get<bool>())
            return {{"ok", false}, {"builtin", true}, {"error", "已经内置支持这个数据源了，不用添加"}};
    }
    if (!report.is_object() || !report.contains("best") || !report["best"].is_object())
        return {{"ok", false}, {"probe", report}, {"error", "没找到能读出用量的文件（下面列出我找过的位置）"}};
    const nlohmann::json& best = report["best"];

    // 5. Already counted.
    std::string found;
    if (auto it = best.find("path"); it != best.end() && it->is_string())
        found = it->get<std::string>();
    if (auto owner = discover::claimed_by(found))
        return {{"ok", false},
                {"covered", true},
                {"owner", *owner},
                {"found", parsers::home_to_tilde(found)},
                {"error", "找到的其实是「" + *owner + "」的数据（" + *owner + " 已在统计中），不用再加"}};

    // 6-9. The new source, replacing one of the same id in place.
    model::CustomSource source;
    source.id = discover::discovered_source_id(name);
    source.name = name;
    source.enabled = true;
    source.path = pattern_from_found_file(found);
    source.format = "jsonl-usage";
    {
        auto lock = model::lock_custom_file();
        model::CustomFileForChange read = model::load_custom_file_for_change();
        if (read.state == model::CustomFileForChange::State::unreadable)
            return {{"ok", false}, {"error", cannot_read_config(read.error)}};
        model::CustomFile& file = read.file;
        file.version = 1;
        if (!model::put_custom_source(file, source))
            return {{"ok", false}, {"error", model::custom_sources_full_error()}};
        if (std::error_code error = model::save_custom_file(file))
            return {{"ok", false}, {"error", cannot_write_config(error)}};
    }

    // 10-11. The source was added at the end or replaced in place: no agent id moved, so what was read from
    // every source stays, and a new source is read from its start by the next pass.

    // 12. The reply: the new source's id and what was added.
    return {{"ok", true},
            {"id", source.id},
            {"added",
             {{"name", source.name},
              {"path", source.path},
              {"found", parsers::home_to_tilde(found)},
              {"parsed_lines", member_or_null(best, "parsed_lines")},
              {"sample", member_or_null(best, "sample")},
              {"bytes", member_or_null(best, "bytes")}}},
            {"checked", member_or_null(report, "checked")},
            {"derived_names", member_or_null(report, "derived_names")}};
}

} // namespace veloxa::services
