// The reply forms every handler shares: JSON replies with their two headers, pages and plain text. JSON
// bodies are written by our own writer, so key order and number forms are the same in every reply.
#include "api/reply.hpp"

#include "model/ascii.hpp"
#include "model/json_text.hpp"

namespace veloxa::api {

std::optional<std::string_view> Request::header(std::string_view name) const
{
    for (const auto& h : headers)
        if (model::equals_ignoring_ascii_case(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

Response json_text_response(unsigned status, std::string body)
{
    Response response;
    response.status = status;
    response.headers = {{"content-type", std::string(json_content_type)}, {"cache-control", "no-store"}};
    response.body = std::move(body);
    return response;
}

Response json_response(const nlohmann::json& value)
{
    return json_text_response(200, model::to_json_text(value));
}

std::string error_json_text(std::string_view message)
{
    nlohmann::json value = nlohmann::json::object();
    value["error"] = std::string(message);
    return model::to_json_text(value);
}

Response page_response(std::string page)
{
    Response response;
    response.headers = {{"content-type", std::string(html_content_type)}};
    response.body = std::move(page);
    return response;
}

Response text_response(unsigned status, std::string text)
{
    Response response;
    response.status = status;
    response.headers = {{"content-type", std::string(text_content_type)}};
    response.body = std::move(text);
    return response;
}

} // namespace veloxa::api
