// GET /api/0/info: which server a client talks to.
#pragma once

#include <string>
#include <vector>

#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

// "v0.14.3 (cpp)": the version number and the implementation tag.
std::string get_version();

// The server information route (mounted at /api/0/info).
std::vector<Route> info_routes();

}  // namespace tm_server::endpoints
