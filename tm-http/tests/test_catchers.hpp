// Catchers for the framework's own tests, in the shape an API gives them: a
// 400, 404 or 422 under `base` answers {"message": "<reason phrase>"}, so the
// tests can tell a catcher's reply from the framework's error page.
#pragma once

#include <string>
#include <string_view>

#include "tm_http/http_server.hpp"
#include "tm_http/http_status.hpp"
#include "tm_http/request.hpp"
#include "tm_http/response.hpp"

namespace fwtest {

inline tm_http::Response json_catcher(int status, tm_http::Request&) {
  return tm_http::Response::sized(status, "application/json",
                                  "{\"message\":\"" + std::string(tm_http::reason_phrase(status)) + "\"}");
}

// Registers the catcher for 400, 404 and 422 under `base`.
inline void register_test_catchers(tm_http::HttpServer& server, std::string_view base) {
  for (int status : {400, 404, 422}) server.register_catcher(base, status, json_catcher);
}

}  // namespace fwtest
