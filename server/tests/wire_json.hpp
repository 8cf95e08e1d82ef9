#pragma once

// JSON requests to a running server for the wire tests: one request per connection, the reply's body parsed.
#include "raw_http_client.hpp"
#include "test_support.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The records of /api/data once it holds `count` of them; the last ones seen when `limit` runs out first.
inline nlohmann::json wait_data_records(std::uint16_t port, std::size_t count,
                                        std::chrono::milliseconds limit = ingest_limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json records;
    do {
        records = get_json(port, "/api/data")["records"];
        if (records.size() == count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return records;
}

// Records as their JSON texts, sorted: equal for the same records in any order.
inline std::vector<std::string> texts_of(const nlohmann::json& records)
{
    std::vector<std::string> texts;
    for (const nlohmann::json& record : records)
        texts.push_back(record.dump());
    std::sort(texts.begin(), texts.end());
    return texts;
}

} // namespace veloxa::test
