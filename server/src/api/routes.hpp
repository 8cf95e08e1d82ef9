#pragma once

#include "api/router.hpp"

#include <vector>

namespace veloxa::api {

// Every route of the server, in the order they are registered. A new route is one more row here.
std::vector<Route> make_route_table();

} // namespace veloxa::api
