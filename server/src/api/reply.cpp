// The reply forms every handler shares: JSON replies with their two headers, pages and plain text. JSON
// bodies are written by our own writer, so key order and number forms are the same in every reply.
#include "api/reply.hpp"

#include "model/json_text.hpp"

namespace veloxa::api {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const
{
    for (const auto& h : headers)
        if (equals_ignoring_case(h.name, name))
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
