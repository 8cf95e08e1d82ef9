#pragma once

#include "api/http_types.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace veloxa::api {

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";
inline constexpr std::string_view html_content_type = "text/html; charset=utf-8";
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

// Status 200, the two JSON headers (content-type, then cache-control "no-store") and `value` written compactly.
Response json_response(const nlohmann::json& value);

// A JSON reply with `status` whose body is the given JSON text.
Response json_text_response(unsigned status, std::string body);

// The compact text of {"error": message}.
std::string error_json_text(std::string_view message);

// A page: status 200, content-type HTML only.
Response page_response(std::string page);

// A plain-text reply.
Response text_response(unsigned status, std::string text);

} // namespace veloxa::api
