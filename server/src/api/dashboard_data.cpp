// The dashboard's data: every in-memory record with the assistants' names. The records array is the costly
// part, so it is written once per change of the list, members in the record's field order, and shared by
// every reply until the next change; the small envelope around it is written for every request.
#include "api/dashboard_data.hpp"

#include "model/agent_id.hpp"
#include "model/json_text.hpp"
#include "model/record_json.hpp"
#include "model/time_format.hpp"
#include "state/app_state.hpp"

namespace veloxa::api {

namespace {

// The one write of the records array in flight. It ends by waking every request that waits for it, also when
// the write failed: one of them then writes the array itself.
class CacheWrite {
public:
    explicit CacheWrite(state::AppState& state) : state_(state) {}
    CacheWrite(const CacheWrite&) = delete;
    CacheWrite& operator=(const CacheWrite&) = delete;
    ~CacheWrite()
    {
        {
            std::lock_guard lock(state_.records_cache_mutex);
            state_.records_cache.writing = false;
        }
        state_.records_cache_built.notify_all();
    }

    void publish(std::uint64_t generation, std::shared_ptr<const std::string> text)
    {
        std::lock_guard lock(state_.records_cache_mutex);
        state_.records_cache.built_for = generation;
        state_.records_cache.json = std::move(text);
    }

private:
    state::AppState& state_;
};

} // namespace

nlohmann::json record_to_json(const model::UsageRecord& record)
{
    nlohmann::json value = nlohmann::json::object();
    value["a"] = record.agent;
    value["m"] = record.model.str();
    value["t"] = record.t;
    value["i"] = record.input;
    value["o"] = record.output;
    value["c"] = record.cached;
    value["s"] = record.session.str();
    value["p"] = record.project.str();
    return value;
}

std::string write_records_array(std::span<const model::UsageRecord> records)
{
    // The result is reserved for its largest size first, which costs address space only.
    model::RecordJsonWriter writer(model::RecordMemberOrder::by_field, records.size());
    std::string out;
    out.reserve(writer.bytes_at_most(records));
    writer.append_array(out, records);
    return out;
}

std::shared_ptr<const std::string> current_records_array(state::AppState& state)
{
    // The counter is read before the records are taken, so a cached text is never older than its value.
    const std::uint64_t wanted = state.change_counter.load();
    state::RecordsCache& cache = state.records_cache;
    {
        std::unique_lock lock(state.records_cache_mutex);
        for (;;) {
            if (cache.json && !cache.json->empty() && cache.built_for >= wanted)
                return cache.json;
            if (!cache.writing)
                break;
            ++cache.waiting;
            state.records_cache_built.wait(lock);
            --cache.waiting;
        }
        cache.writing = true;
        ++cache.writes;
    }

    // Written with no lock held, so the ingest loop never waits for it.
    CacheWrite write(state);
    const std::uint64_t generation = state.change_counter.load();
    state::RecordSnapshot snapshot;
    {
        std::lock_guard lock(state.records_mutex);
        snapshot = state.records.snapshot();
    }
    auto text = std::make_shared<const std::string>(write_records_array(snapshot.records()));
    write.publish(generation, text);
    return text;
}

std::vector<std::string> agent_names(const std::vector<std::string>& custom_names)
{
    std::vector<std::string> names(model::builtin_agent_names.begin(), model::builtin_agent_names.end());
    names.insert(names.end(), custom_names.begin(), custom_names.end());
    return names;
}

std::string write_data_head(std::int64_t now_ms, const std::vector<std::string>& names)
{
    std::string names_text = "[";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0)
            names_text += ',';
        model::append_json_string(names_text, names[k]);
    }
    names_text += ']';

    const std::string generated_at = model::format_utc8(now_ms, "%Y-%m-%dT%H:%M:%S");
    std::string head;
    head.reserve(64 + generated_at.size() + names_text.size());
    head += "{\"generated_at\":";
    model::append_json_string(head, generated_at);
    head += ",\"agents\":";
    head += names_text;
    head += ",\"records\":";
    return head;
}

} // namespace veloxa::api
