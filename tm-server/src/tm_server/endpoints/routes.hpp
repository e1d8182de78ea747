// The REST resources' routes, by mount path, in mount order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

std::vector<std::pair<std::string, std::vector<Route>>> api_route_table();

}  // namespace tm_server::endpoints
