#pragma once

// JSON requests to a running server for the wire tests: one request per connection, the reply's body parsed.
#include "raw_http_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace veloxa::test {

// The body of the reply to GET `target`, parsed; discarded when it is no JSON.
inline nlohmann::json get_json(std::uint16_t port, std::string_view target)
{
    return nlohmann::json::parse(body_of(http_exchange(port, make_request("GET", target, port))), nullptr, false);
}

// The body of the reply to POST `target` with `body` as JSON, parsed; discarded when it is no JSON.
inline nlohmann::json post_json(std::uint16_t port, std::string_view target, const nlohmann::json& body,
                                std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    std::string request = make_request("POST", target, port, "Content-Type: application/json\r\n", body.dump());
    return nlohmann::json::parse(body_of(http_exchange(port, request, limit)), nullptr, false);
}

} // namespace veloxa::test
