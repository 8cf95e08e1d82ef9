// The routes that manage the user's custom sources: list, check, save, remove, probe a product name, run
// discovery at once and search the disk for usage files. A source's agent id is its position in the file:
// adding or replacing a source moves none, while a removal moves the sources after it, whose stored records
// and offsets move along in the same step. Disk work runs here on the blocking pool; the sources file is
// changed under its process lock.
#include "api/custom_routes.hpp"

#include "services/content_search.hpp"
#include "services/probe_by_name.hpp"
#include "api/records_query.hpp"
#include "api/reply.hpp"
#include "services/custom_check.hpp"
#include "model/custom_sources.hpp"
#include "model/error.hpp"
#include "discover/discovery.hpp"
#include "discover/name_search.hpp"
#include "model/unicode_text.hpp"
#include "model/utf8.hpp"
#include "state/app_state.hpp"
#include "state/pass/custom_data_reset.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace veloxa::api {

namespace {

constexpr std::string_view sources_config_path = "~/.veloxa/sources.json";
constexpr std::string_view default_source_name = "Custom";
constexpr std::string_view default_source_id = "custom";
constexpr std::string_view default_source_format = "jsonl-usage";
constexpr std::size_t min_probe_name_chars = 2;

// A member of a body that is a text; none for another type, a missing member or a body that is no object.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key)
{
    if (!body.is_object())
        return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string trimmed(const std::optional<std::string>& text)
{
    return text ? std::string(model::trim_unicode_white_space(*text)) : std::string();
}

bool is_true(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

struct ReadProgress {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

} // namespace

std::string custom_source_id_from_name(std::string_view name)
{
    std::string id = discover::discovered_source_id(name);
    return id.empty() ? std::string(default_source_id) : id;
}

Response handle_api_custom_list(const Request&, std::shared_ptr<state::AppState> state)
{
    // 1. The file, read without a lock.
    const model::CustomFile file = model::load_custom_file();

    // 2-4. The reading progress per custom agent id, the offset map held until the reply value is built.
    nlohmann::json reply;
    {
        std::lock_guard lock(state->offsets_mutex);
        std::map<model::AgentId, ReadProgress> progress;
        for (const auto& [path, entry] : state->offsets) {
            if (!model::is_custom(entry.agent))
                continue;
            ReadProgress& sum = progress[entry.agent];
            ++sum.files;
            sum.bytes += entry.off;
        }
        nlohmann::json rows = nlohmann::json::array();
        for (std::size_t position = 0; position < file.sources.size(); ++position) {
            const model::CustomSource& source = file.sources[position];
            nlohmann::json row = {{"id", source.id},     {"name", source.name},     {"enabled", source.enabled},
                                  {"path", source.path}, {"format", source.format}, {"fields", source.fields}};
            row["discovered"] = std::find(file.discovered.begin(), file.discovered.end(), source.id) !=
                                file.discovered.end();
            ReadProgress read;
            // Positions from `max_custom_sources` on have no 8-bit agent id: such a source is never read.
            if (auto agent = model::agent_id_for_position(position)) {
                row["agent"] = *agent;
                if (auto found = progress.find(*agent); found != progress.end())
                    read = found->second;
            } else {
                row["agent"] = nullptr;
            }
            row["files"] = read.files;
            row["bytes"] = read.bytes;
            rows.push_back(std::move(row));
        }
        reply = {{"sources", std::move(rows)}, {"config_path", sources_config_path}};
    }
    return json_response(reply);
}

Response handle_api_custom_save(const Request& request, std::shared_ptr<state::AppState>)
{
    const nlohmann::json& body = request.json_body;

    // 1-2. The check decides; only its verdict and words go back.
    nlohmann::json report = services::check_custom_source(body);
    if (!is_true(report, "ok")) {
        auto error = report.find("error");
        return json_response({{"ok", false}, {"error", error == report.end() ? nlohmann::json() : *error}});
    }

    // 3-7. The source as it will be stored.
    model::CustomSource source;
    source.name = trimmed(text_member(body, "name"));
    if (source.name.empty())
        source.name = default_source_name;
    source.id = trimmed(text_member(body, "id"));
    if (source.id.empty())
        source.id = custom_source_id_from_name(source.name);
    if (auto format = text_member(body, "format"); format && !format->empty())
        source.format = *format;
    else if (auto detected = report.find("detected_format"); detected != report.end() && detected->is_string())
        source.format = detected->get<std::string>();
    else
        source.format = default_source_format;
    source.fields = services::fields_member(body);
    // The trimmed path the check tested: the text as received would never match a file.
    source.path = trimmed(text_member(body, "path"));
    source.enabled = true;

    // 8-10. Replace in place or append, and save.
    {
        auto lock = model::lock_custom_file();
        model::CustomFileForChange read = model::load_custom_file_for_change();
        if (read.state == model::CustomFileForChange::State::unreadable)
            return json_response({{"ok", false}, {"error", services::cannot_read_config(read.error)}});
        model::CustomFile& file = read.file;
        file.version = 1;
        if (!model::put_custom_source(file, source))
            return json_response({{"ok", false}, {"error", model::custom_sources_full_error()}});
        if (std::error_code error = model::save_custom_file(file))
            return json_response({{"ok", false}, {"error", services::cannot_write_config(error)}});
    }

    // 11-12. No source changed its agent id, so everything read so far stays; a new source is read from its
    // start by the next pass.
    return json_response({{"ok", true},
                          {"id", source.id},
                          {"format", source.format},
                          {"note", "saved; the scan picks it up within a second"}});
}

Response handle_api_custom_validate(const Request& request, std::shared_ptr<state::AppState>)
{
    return json_response(services::check_custom_source(request.json_body));
}

Response handle_api_custom_remove(const Request& request, std::shared_ptr<state::AppState> state)
{
    // 1. The id exactly as sent.
    const std::string id = text_member(request.json_body, "id").value_or(std::string());

    // 2-8. No ingest pass runs from the save until the stored data follows the new agent ids.
    std::size_t removed = 0;
    {
        std::lock_guard pass(state->pass_mutex);
        auto lock = model::lock_custom_file();
        model::CustomFileForChange read = model::load_custom_file_for_change();
        if (read.state == model::CustomFileForChange::State::unreadable)
            return json_response({{"ok", false}, {"error", services::cannot_read_config(read.error)}});
        const model::CustomFile before = read.file;
        // Out of the sources and the discovered list, into the removed list; `version` as read.
        model::CustomFile& file = read.file;
        removed = std::erase_if(file.sources, [&](const model::CustomSource& source) { return source.id == id; });
        if (!id.empty() && std::find(file.removed.begin(), file.removed.end(), id) == file.removed.end())
            file.removed.push_back(id);
        std::erase(file.discovered, id);
        if (std::error_code error = model::save_custom_file(file))
            return json_response({{"ok", false}, {"error", services::cannot_write_config(error)}});

        // The removed source's own records and offsets go; those of the sources after it move up with them.
        if (model::Result<> moved = state::move_custom_data(*state, before.sources, file.sources); !moved.has_value()) {
            // The store is as it was, so the file goes back to the list that the store follows.
            std::string error = "cannot move the stored usage of the other sources: " + moved.error().message;
            if (std::error_code restored = model::save_custom_file(before))
                error += "; " + services::cannot_write_config(restored);
            return json_response({{"ok", false}, {"error", error}});
        }
    }

    // 9. The reply: how many sources went.
    return json_response({{"ok", true}, {"removed", removed}});
}

Response handle_api_custom_probe_get(const Request& request, std::shared_ptr<state::AppState>)
{
    return search_custom_source_by_name(request, [](std::string_view name) { return discover::find_source_by_name(name); });
}

Response search_custom_source_by_name(const Request& request, const NameSearchJob& search)
{
    // 1. The last `name` of the query.
    std::string name;
    for (auto& [key, value] : decode_query_pairs(request.query))
        if (key == "name")
            name = std::move(value);

    // 2. Two characters at least.
    if (model::utf8_char_count(model::trim_unicode_white_space(name)) < min_probe_name_chars)
        return json_response({{"ok", false}, {"error", "give me at least two characters of the product name"}});

    // 3-5. The search trims the name itself.
    model::Result<nlohmann::json> searched = model::result_of([&] { return search(name); });
    if (!searched || !searched->is_object())
        return json_response({{"ok", false}, {"error", "the search failed"}});
    nlohmann::json& report = *searched;
    auto best = report.find("best");
    report["ok"] = best != report.end() && best->is_object();
    return json_response(report);
}

Response handle_api_custom_probe_post(const Request& request, std::shared_ptr<state::AppState>)
{
    services::ProbeByNameSteps steps{[](std::string_view name) { return discover::find_source_by_name(name); }};
    return json_response(services::probe_named_source(request.json_body, steps));
}

Response discover_custom_sources(const CustomDiscoverOptions& options)
{
    // 1-4. The run, awaited until the bound; past it the run goes on and may still save the file.
    const auto deadline = std::chrono::steady_clock::now() + options.bound;
    std::optional<services::DiscoveryGroups> groups = services::await_shared_discovery(options.discover, deadline);
    const bool timed_out = !groups;
    services::DiscoveryGroups report = groups ? std::move(*groups) : services::DiscoveryGroups{};

    // 5-6. One line per source added. Added sources take the ids after the existing ones, so everything read
    // so far stays.
    std::vector<std::string> added = discover::format_added_source_lines(report);

    // 7. The reply: the lines, the whole report and whether the bound cut the wait short.
    return json_response({{"ok", true}, {"added", added}, {"report", report}, {"timed_out", timed_out}});
}

Response handle_api_custom_discover(const Request&, std::shared_ptr<state::AppState>)
{
    CustomDiscoverOptions options;
    options.discover = [] { return discover::discover_sources(discover::DiscoveryMode::apply); };
    return discover_custom_sources(options);
}

Response handle_api_custom_find(const Request&, std::shared_ptr<state::AppState>)
{
    model::Result<nlohmann::json> found = model::result_of([] { return services::content_search_job(); });
    if (!found)
        return json_response({{"ok", false}, {"error", "the scan failed"}});
    return json_response(std::move(*found));
}

} // namespace veloxa::api
