// Assembles the HTTP server: settings, request hooks in their fixed order,
// managed state, every route, the /api catchers and the custom static folders.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "tm_env/config.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/server_state.hpp"

namespace tm_server::endpoints {

// The framework settings for a configuration: address, port, body limits
// (json and data-form raised to 10^9 bytes), workers from TM_HTTP_WORKERS
// (default: the number of cores). Error text when the address is no IP literal.
std::expected<ServerSettings, std::string> framework_settings(const tm_env::TMConfig& config);

// Takes the state and the configuration; returns the server ready to launch,
// or the message that stops start-up (a CORS policy that cannot be built, an
// address that is no IP literal).
std::expected<std::unique_ptr<HttpServer>, std::string> build_http_server(std::shared_ptr<ServerState> state,
                                                                           tm_env::TMConfig config);

}  // namespace tm_server::endpoints
