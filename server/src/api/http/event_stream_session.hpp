#pragma once

#include "api/http/net.hpp"
#include "api/http_types.hpp"

#include <chrono>

namespace veloxa::api::http {

// Writes `response`'s head in HTTP version `version` and then its feed's events as chunks, as they come,
// with the feed's keep-alive event between them, until the client leaves or the feed ends; the last chunk
// that closes an ended feed must be written within `last_chunk_timeout`.
net::awaitable<void> event_stream_session(beast::tcp_stream& stream, Response response, unsigned version,
                                          std::chrono::seconds last_chunk_timeout);

} // namespace veloxa::api::http
