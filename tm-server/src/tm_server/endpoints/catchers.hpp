// The error catchers of the REST API, registered under "/api": a failure
// with 400, 404 or 422 answers {"message": …} (see catcher_reply).
#pragma once

#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

class HttpServer;

// Each takes the request's stored guard text; thread-safe across requests.
Response api_bad_request(int status, Request& req);    // 400
Response api_not_found(int status, Request& req);      // 404
Response api_unprocessable(int status, Request& req);  // 422

// Registers the three under `base` ("/api").
void register_api_catchers(HttpServer& server, std::string_view base);

}  // namespace tm_server::endpoints
