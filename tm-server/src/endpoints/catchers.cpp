/*
 * Registers JSON error replies for 400, 404 and 422 under a given base. Each handler ignores the
 * status it is passed and uses its own, so it must be registered for that same code.
 */
#include "tm_server/endpoints/catchers.hpp"

#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/api_json.hpp"

namespace tm_server::endpoints {

Response api_bad_request(int, Request& req) { return catcher_reply(400, req).into_response(); }
Response api_not_found(int, Request& req) { return catcher_reply(404, req).into_response(); }
Response api_unprocessable(int, Request& req) { return catcher_reply(422, req).into_response(); }

void register_api_catchers(HttpServer& server, std::string_view base) {
  server.register_catcher(base, 400, api_bad_request);
  server.register_catcher(base, 404, api_not_found);
  server.register_catcher(base, 422, api_unprocessable);
}

}  // namespace tm_server::endpoints
