#pragma once

// The Boost namespaces of the HTTP layer under short names. Included only by the layer's own .cpp files.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace veloxa::api::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

} // namespace veloxa::api::http
