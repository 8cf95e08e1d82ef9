// The dashboard's data: every in-memory record with the assistants' names. The records array is the costly
// part, so it is written by hand in a fixed member order (and cached by the caller per change of the list);
// the small envelope around it is written for every request.
#include "api/dashboard_data.hpp"

#include "ingest/agents.hpp"
#include "model/json_text.hpp"
#include "model/time_format.hpp"

namespace veloxa::api {

namespace {

// Room for one record's fixed part: keys, punctuation and six integers of up to 20 digits.
constexpr std::size_t record_fixed_bytes = 160;

} // namespace

nlohmann::json record_to_json(const model::UsageRecord& record)
{
    nlohmann::json value = nlohmann::json::object();
    value["a"] = record.agent;
    value["m"] = record.model;
    value["t"] = record.t;
    value["i"] = record.input;
    value["o"] = record.output;
    value["c"] = record.cached;
    value["s"] = record.session;
    value["p"] = record.project;
    return value;
}

std::string write_records_array(const std::vector<model::UsageRecord>& records)
{
    std::size_t size = 2;
    for (const auto& r : records)
        size += record_fixed_bytes + r.model.size() + r.session.size() + r.project.size();
    std::string out;
    out.reserve(size);
    out += '[';
    bool first = true;
    for (const auto& r : records) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"a\":";
        model::append_json_uint(out, r.agent);
        out += ",\"m\":";
        model::append_json_string(out, r.model);
        out += ",\"t\":";
        model::append_json_int(out, r.t);
        out += ",\"i\":";
        model::append_json_int(out, r.input);
        out += ",\"o\":";
        model::append_json_int(out, r.output);
        out += ",\"c\":";
        model::append_json_int(out, r.cached);
        out += ",\"s\":";
        model::append_json_string(out, r.session);
        out += ",\"p\":";
        model::append_json_string(out, r.project);
        out += '}';
    }
    out += ']';
    return out;
}

std::vector<std::string> agent_names(const std::vector<std::string>& custom_names)
{
    std::vector<std::string> names(ingest::builtin_agent_names.begin(), ingest::builtin_agent_names.end());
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

std::string write_data_body(std::int64_t now_ms, const std::vector<std::string>& names,
                            std::string_view records_array)
{
    std::string body = write_data_head(now_ms, names);
    body.reserve(body.size() + records_array.size() + 1);
    body += records_array;
    body += '}';
    return body;
}

} // namespace veloxa::api
