// The nine root routes of the web client, and the static folders mounted
// under "/pages/<name>".
#pragma once

#include <string>
#include <vector>

#include "tm_server/endpoints/route.hpp"

namespace tm_server::endpoints {

// "/", "/favicon.ico", "/fonts/..", "/css/..", "/js/..", "/static/..",
// "/dark.css", "/logo.png", "/manifest.json" (mounted at "/").
std::vector<Route> root_routes();

// A static-file server for `folder`: GET of any path below the mount, rank
// 10; a folder path serves its "index.html"; names that begin with "." are
// not served; nothing outside the folder is ever served.
std::vector<Route> static_folder_routes(std::string folder);

}  // namespace tm_server::endpoints
