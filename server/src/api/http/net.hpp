#pragma once

// The Boost namespaces of the HTTP layer under short names, and the way its sessions await a call (the error
// as a value beside the result). Included only by the layer's own files.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace veloxa::api::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

inline constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

} // namespace veloxa::api::http
