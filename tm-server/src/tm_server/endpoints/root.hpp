// The nine root routes of the web client.
#pragma once

#include <string>
#include <vector>

#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

// "/", "/favicon.ico", "/fonts/..", "/css/..", "/js/..", "/static/..",
// "/dark.css", "/logo.png", "/manifest.json" (mounted at "/").
std::vector<Route> root_routes();

}  // namespace tm_server::endpoints
