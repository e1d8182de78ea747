// The steps of answering one request, for the transport (whose lanes must
// not wait) and for HttpServer::handle (which may): request hooks, the body
// limit and the heavy check, routing with later replies, catchers and
// response hooks. Internal to the framework.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tm_http/http_server.hpp"
#include "later_state.hpp"

namespace tm_http::detail {

// Reads the server's assembly (hooks, routes, catchers, settings), which
// does not change once it runs: thread-safe.
class RequestSteps {
 public:
  explicit RequestSteps(const HttpServer& server) : s_(server) {}

  // Runs the request hooks on `req`.
  void run_request_hooks(Request& req) const;
  // The largest body limit the routes that `req` may reach declare; 0 when
  // none reads a body. Run after the request hooks.
  std::uint64_t body_need(const Request& req) const;
  // True when a route that `req` may reach (HEAD falling back to GET) was
  // declared heavy_work() and its light check (if any) does not take the
  // request. Run after the request hooks and after the body was read.
  bool is_heavy(Request& req) const;
  // Runs routing, catchers and response hooks (no request hooks); waits
  // for a route that answers later.
  Response respond(Request& req) const;

  // The same in steps, for a caller that must not wait. begin() routes `req`:
  // the reply, or nullopt when a route took it to answer later (`*later`
  // then holds the state to park on, see later_state.hpp). resume() goes on
  // once that answer is there, with the same result. Neither runs the
  // response hooks: conclude() does, on the reply either one gave.
  std::optional<Response> begin(Request& req, std::shared_ptr<LaterState>* later) const;
  std::optional<Response> resume(Request& req, LaterState& answered, std::shared_ptr<LaterState>* later) const;
  Response conclude(Request& req, Response resp) const;
  // The reply to a failure with a bare status, by catcher or default page,
  // with the response hooks run on it.
  Response fail(int status, Request& req) const;

 private:
  // Tries the candidate routes from `from` on; `status` is the last
  // forward's. Results as begin().
  std::optional<Response> route_from(Request& req, std::size_t from, int status,
                                     std::shared_ptr<LaterState>* later) const;
  Response catch_status(int status, Request& req) const;
  void finish(const Request& req, Response& resp) const;
  std::vector<const MountedRoute*> candidates(const Request& req, std::string_view method) const;

  const HttpServer& s_;
};

}  // namespace tm_http::detail
