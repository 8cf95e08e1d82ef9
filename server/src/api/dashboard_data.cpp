// The dashboard's data: every in-memory record with the assistants' names. The records array is the costly
// part, so it is written by hand in a fixed member order, once per change of the list, and shared by every
// reply until the next change; the small envelope around it is written for every request.
#include "api/dashboard_data.hpp"

#include "model/agent_id.hpp"
#include "model/json_text.hpp"
#include "model/time_format.hpp"
#include "state/app_state.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace veloxa::api {

namespace {

// Room for one record's fixed part: keys, punctuation, the agent id and four integers of up to 20 digits.
constexpr std::size_t record_fixed_bytes = 128;

// The quoted JSON form of each text met while writing. A year's records name a few thousand distinct texts,
// each held once (model::SharedText), so a text is found by its identity and escaped only the first time.
// Every text met is held by a record of the list being written, so no identity is reused meanwhile. A
// returned view is valid until the next call.
class QuotedTexts {
public:
    std::string_view quoted(const model::SharedText& text)
    {
        const auto key = reinterpret_cast<std::uintptr_t>(text.identity());
        Slot& slot = slots_[(key >> 4) % slots_.size()];
        if (slot.key != key || slot.quoted.empty()) {
            slot.key = key;
            slot.quoted.clear();
            model::append_json_string(slot.quoted, text);
        }
        return slot.quoted;
    }

private:
    struct Slot {
        std::uintptr_t key = 0;
        std::string quoted;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(4096);
};

char* put(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

template <typename Integer>
char* put_integer(char* out, Integer value)
{
    return std::to_chars(out, out + 24, value).ptr;
}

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

std::string write_records_array(const std::vector<model::UsageRecord>& records)
{
    // Each record is written into a scratch buffer, then appended whole; the result is reserved for its
    // largest size, which costs address space only.
    QuotedTexts texts;
    std::size_t size = 2;
    for (const auto& r : records)
        size += record_fixed_bytes + texts.quoted(r.model).size() + texts.quoted(r.session).size() +
                texts.quoted(r.project).size();
    std::string out;
    out.reserve(size);
    out += '[';
    std::string scratch;
    for (const auto& r : records) {
        // A quoted text stays valid only until the next lookup, so each is written as soon as it is found;
        // escaping makes a text at most six times longer.
        const std::size_t most = record_fixed_bytes + 6 * (r.model.size() + r.session.size() + r.project.size() + 1);
        if (scratch.size() < most)
            scratch.resize(most);
        char* p = scratch.data();
        if (out.size() > 1)
            *p++ = ',';
        p = put(p, "{\"a\":");
        p = put_integer(p, r.agent);
        p = put(p, ",\"m\":");
        p = put(p, texts.quoted(r.model));
        p = put(p, ",\"t\":");
        p = put_integer(p, r.t);
        p = put(p, ",\"i\":");
        p = put_integer(p, r.input);
        p = put(p, ",\"o\":");
        p = put_integer(p, r.output);
        p = put(p, ",\"c\":");
        p = put_integer(p, r.cached);
        p = put(p, ",\"s\":");
        p = put(p, texts.quoted(r.session));
        p = put(p, ",\"p\":");
        p = put(p, texts.quoted(r.project));
        *p++ = '}';
        out.append(scratch.data(), p);
    }
    out += ']';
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
    std::shared_ptr<const state::RecordList::List> snapshot;
    {
        std::lock_guard lock(state.records_mutex);
        snapshot = state.records.snapshot();
    }
    auto text = std::make_shared<const std::string>(write_records_array(*snapshot));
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
