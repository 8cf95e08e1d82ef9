#pragma once

#include "api/http/connection_table.hpp"
#include "api/http/http_server.hpp"
#include "api/http/net.hpp"

#include <memory>

namespace veloxa::api::http {

// Serves an accepted connection, on the socket's own executor, until it ends: lists it in `table` (closing
// the connections that must make room for it) and answers its requests through `router`, running the
// handlers that ask for the blocking pool through `blocking` (inline when it is empty).
void start_http_session(tcp::socket socket, const std::shared_ptr<ConnectionTable>& table,
                        std::shared_ptr<const Router> router, state::BlockingExecutor blocking,
                        ConnectionLimits limits);

} // namespace veloxa::api::http
