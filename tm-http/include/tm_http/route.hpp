// Routes: a method, a path pattern, a rank, an optional body format and the
// handler with its outcome (success, forward to the next route, or error).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_http/reply_later.hpp"
#include "tm_http/request.hpp"
#include "tm_http/response.hpp"

namespace tm_http {

// What a handler (or a guard inside it) decided.
class Outcome {
 public:
  enum class Kind { Success, Forward, Error };
  // The reply to send (response hooks still run on it).
  static Outcome success(Response response);
  // Try the next matching route; when none is left the request fails with
  // the status of the last forward.
  static Outcome forward(int status = 404);
  // Fail the request with a bare status; a catcher or the default error page
  // answers it.
  static Outcome error(int status);

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  Response& response() { return response_; }

 private:
  Kind kind_ = Kind::Error;
  int status_ = 500;
  Response response_;
};

using Handler = std::function<Outcome(Request&)>;
// Asked before a heavy route's handler is handed to the heavy pool: true when
// this request is cheap enough to answer on the request worker (a reply
// already at hand). Runs on a request worker, after the body was read; must
// be quick and must not change the request or any state the reply depends on,
// except that it may leave what it worked out in the request's local() state
// for the route's handler to reuse.
using LightCheck = std::function<bool(Request&)>;

// How a route is declared relative to its mount. The path is "/" or
// "/seg/<param>/<rest..>", optionally followed by "?<q>&<r>&name=value&<all..>";
// query parts only shape the default rank (handlers read the query fields).
struct Route {
  Route(std::string method, std::string path, Handler handler)
      : method(std::move(method)), path(std::move(path)), handler(std::move(handler)) {}
  // A route whose handler answers through a Reply, possibly after it has
  // returned: the request then holds no request worker while it waits.
  Route(std::string method, std::string path, LaterHandler handler)
      : method(std::move(method)), path(std::move(path)), later(std::move(handler)) {}
  Route&& ranked(std::int64_t r) && { rank = r; return std::move(*this); }
  Route&& accepting(std::string media_type) && { format = std::move(media_type); return std::move(*this); }
  Route&& reading(std::string kind) && { body_kind = std::move(kind); return std::move(*this); }
  Route&& named(std::string n) && { name = std::move(n); return std::move(*this); }
  // Long-running work (queries, exports, imports): runs on the server's
  // bounded pool of heavy workers, never on a request worker.
  Route&& heavy_work() && { heavy = true; return std::move(*this); }
  // The same, except for requests `light` says are cheap: those run on the
  // request worker like any other route.
  Route&& heavy_work(LightCheck light) && {
    heavy = true;
    light_when = std::move(light);
    return std::move(*this);
  }

  std::string method;                   // "GET", "POST", ...
  std::string path;
  Handler handler;                      // or:
  LaterHandler later;                   // set for a route that answers later
  std::optional<std::int64_t> rank;     // nullopt: the default rank
  std::optional<std::string> format;    // payload routes: exact media type, parameters ignored
  std::optional<std::string> body_kind; // the limit kind of the body it reads ("json", ...)
  std::string name;                     // for log lines
  bool heavy = false;                   // see heavy_work()
  LightCheck light_when;                // see heavy_work(LightCheck)
};

// A route placed under its mount, ready for matching. Immutable once made;
// matches() is thread-safe.
class MountedRoute {
 public:
  // Joins `base` and `route.path` ("/" as the route path stands for the base
  // itself). Returns an error text for a malformed pattern.
  static std::expected<MountedRoute, std::string> make(std::string_view base, Route route);

  // True when the method, the segments and the body format fit; `params`
  // receives the path parameters (left unspecified when false).
  bool matches(const Request& req, std::string_view method, Request::Params& params) const;
  // The same test without collecting the parameters.
  bool matches(const Request& req, std::string_view method) const;

  std::int64_t rank() const { return rank_; }
  const Route& route() const { return route_; }
  // The full pattern (base and path), for log lines.
  const std::string& pattern() const { return pattern_; }

 private:
  struct Seg {
    enum class Kind { Static, Param, Rest } kind;
    std::string text;  // static text or parameter name
  };
  explicit MountedRoute(Route route) : route_(std::move(route)) {}
  Route route_;
  std::string pattern_;
  std::vector<Seg> segs_;
  std::int64_t rank_ = 0;
};

// The default rank from the shape of the path and query: -12 (all static
// segments, all static query parts) to -1 (all dynamic segments, no query);
// path shape weighs more than query shape. Explicit ranks such as 1 come
// after every default-ranked route.
std::int64_t default_rank(std::string_view full_path_pattern);

// True for methods whose requests carry a body (POST, PUT, PATCH).
bool method_has_payload(std::string_view method);

}  // namespace tm_http
