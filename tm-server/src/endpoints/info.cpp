/*
 * Answers GET / with a JSON description of the server: host name, version text, testing flag,
 * active profile and device id. The handler gathers these on each request from the server state,
 * the configuration and the environment helpers.
 */
#include "tm_server/endpoints/info.hpp"

#include <fmt/format.h>

#include "tm_models/info.hpp"
#include "tm_env/config.hpp"
#include "tm_server/endpoints/server_state.hpp"
#include "tm_env/hostname.hpp"
#include "tm_server/opts.hpp"
#include "tm_env/profile.hpp"

namespace tm_server::endpoints {

std::string get_version() { return fmt::format("v{} (cpp)", kVersion); }

std::vector<Route> info_routes() {
  Route info = Route("GET", "/", [](Request& req) {
               auto* state = req.state<ServerState>();
               auto* config = req.state<tm_env::TMConfig>();
               // Both pointers are dereferenced below, so a request that lacks either object ends
               // here with a 500.
               if (!state || !config) return Outcome::error(500);
               tm_models::Info i{tm_env::get_hostname(), get_version(), config->testing, std::string(tm_env::current_profile()),
                                 state->device_id};
               std::string body;
               i.serialize_json(body);
               return Outcome::success(Response::sized(200, "application/json", std::move(body)));
             }).named("server_info");
  return {std::move(info)};
}

}  // namespace tm_server::endpoints
