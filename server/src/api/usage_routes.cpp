// The routes that serve usage: live figures, the dashboard's records, the records query, the settings and
// the rescan. Each takes the locks of the state members it reads one at a time, and writes its reply text
// after letting go of the record list wherever it can.
#include "api/usage_routes.hpp"

#include "api/dashboard_data.hpp"
#include "api/records_query.hpp"
#include "api/reply.hpp"
#include "api/settings.hpp"
#include "model/custom_sources.hpp"
#include "live/live_figures.hpp"
#include "model/json_text.hpp"
#include "model/log.hpp"
#include "model/time_format.hpp"
#include "state/app_state.hpp"
#include "state/pass/rescan.hpp"
#include "state/store/store.hpp"
#include "state/store/stored_values.hpp"

namespace veloxa::api {

Response handle_api_live(const Request&, std::shared_ptr<state::AppState> state)
{
    // The clock is read once, before waiting on the lock, and every live figure is measured
    // against that one instant.
    const std::int64_t now = model::now_ms();
    nlohmann::json figures;
    {
        // The record lock is let go before the settings lock is taken, so this route never holds
        // both at once.
        std::lock_guard lock(state->records_mutex);
        figures = live::live_figures(state->records.list(), now, state->write_ago.load(std::memory_order_relaxed));
    }
    {
        std::lock_guard lock(state->settings_mutex);
        figures["settings"] = state->settings;
    }
    return json_response(figures);
}

Response handle_api_data(const Request& request, std::shared_ptr<state::AppState> state)
{
    // A query that does not parse gets a plain-text 400; a range that parses but fails its check
    // gets a 400 with a JSON error body.
    model::Result<DataRange> range = parse_data_range(request.query);
    if (!range)
        return text_response(400, std::move(range.error().message));
    if (model::Result<> checked = check_data_range(*range); !checked)
        return json_text_response(400, error_json_text(checked.error().message));

    // The custom sources file is read afresh for each request, before any lock is taken, so the
    // disk read never holds up the record list.
    std::vector<std::string> custom_names;
    for (auto& source : model::load_custom_file().sources)
        custom_names.push_back(std::move(source.name));
    std::string head = write_data_head(model::now_ms(), agent_names(custom_names));

    state::RecordSnapshot snapshot;
    {
        std::lock_guard lock(state->records_mutex);
        // Only the copy is made under the lock; filtering and writing the reply work on the
        // snapshot after the lock is let go.
        snapshot = state->records.snapshot();
    }
    // With neither bound given, the whole snapshot is sent without a filtering pass.
    if (range->since || range->before)
        snapshot = records_in(snapshot, *range);
    Response response = json_text_response(200, {});
    // The body stays empty; the head and then the records go out as pieces while the reply is
    // sent.
    response.pieces = data_body(std::move(head), std::move(snapshot));
    return response;
}

Response handle_api_records(const Request& request, std::shared_ptr<state::AppState> state)
{
    model::Result<RecordsQuery> query = parse_records_query(request.query);
    if (!query)
        return text_response(400, std::move(query.error().message));
    model::Result<RecordsFilter> filter = make_records_filter(*query);
    if (!filter)
        return json_text_response(400, error_json_text(filter.error().message));

    state::RecordSnapshot snapshot;
    {
        std::lock_guard lock(state->records_mutex);
        snapshot = state->records.snapshot();
    }
    return json_text_response(200, select_records(snapshot.records(), *filter));
}

Response handle_api_settings_get(const Request&, std::shared_ptr<state::AppState> state)
{
    nlohmann::json copy;
    {
        std::lock_guard lock(state->settings_mutex);
        copy = state->settings;
    }
    return json_response(copy);
}

Response handle_api_settings_post(const Request& request, std::shared_ptr<state::AppState> state)
{
    // Held for the whole change, so two posts cannot both read the same settings and overwrite
    // each other's change; readers only ever wait on the short settings_mutex sections.
    std::lock_guard in_store_order(state->settings_store_mutex);
    nlohmann::json current;
    {
        std::lock_guard lock(state->settings_mutex);
        current = state->settings;
    }
    // The change goes onto a copy, so `current` still holds the settings in force if storing
    // fails.
    nlohmann::json changed = current;
    apply_settings_change(changed, request.json_body);
    auto publish = [&state](const nlohmann::json& value) {
        std::lock_guard lock(state->settings_mutex);
        state->settings = value;
    };
    if (!state->store) {
        publish(changed);
        return json_response(changed);
    }
    // The value is stored first and published after, so memory never holds settings the store
    // refused.
    const model::Result<> stored = state::write_value(*state->store, state::stored::settings, changed);
    if (stored.has_value()) {
        publish(changed);
        return json_response(changed);
    }
    // A change that a restart would not find is not made: the reply holds the settings still in force.
    const std::string error = "settings not stored: " + stored.error().message;
    model::log_line(model::escape_for_log(error));
    // The `error` member can only be added to an object; any other value gets a reply made of the
    // error alone.
    if (!current.is_object())
        return json_text_response(200, error_json_text(error));
    current["error"] = error;
    return json_response(current);
}

Response handle_api_rescan(const Request&, std::shared_ptr<state::AppState> state)
{
    const std::uint64_t files_reset = state::reset_offsets_for_reread(*state);
    nlohmann::json reply = nlohmann::json::object();
    reply["files_reset"] = files_reset;
    reply["ok"] = true;
    return json_response(reply);
}

} // namespace veloxa::api
