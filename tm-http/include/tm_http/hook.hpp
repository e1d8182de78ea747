// Hooks into the server's life and into every request and reply.
#pragma once

#include <string_view>

#include "tm_http/request.hpp"
#include "tm_http/response.hpp"

namespace tm_http {

class HttpServer;

// Every event runs the hooks in attach order. on_request and on_response run
// on request workers, several at once: they must be thread-safe.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string_view name() const = 0;
  // Before the server binds; may mount routes (block routes, for instance).
  virtual void on_ignite(HttpServer& server) {}
  // Once the server listens.
  virtual void on_liftoff(const HttpServer& server) {}
  // Before routing; may rewrite the request to refuse it.
  virtual void on_request(Request& req) {}
  // On every reply, errors included, before it is written.
  virtual void on_response(const Request& req, Response& resp) {}
  // When the server stops.
  virtual void on_shutdown() {}
};

}  // namespace tm_http
