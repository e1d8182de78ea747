// The HTTP/1.0 and 1.1 server: hooks, routes, catchers and managed state,
// served over loopback by a pool of worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tm_platform/log.hpp"
#include "tm_http/log_targets.hpp"
#include "tm_http/hook.hpp"
#include "tm_http/limits.hpp"
#include "tm_http/managed_state.hpp"
#include "tm_http/route.hpp"

namespace tm_http {

struct ServerSettings {
  bool logs(tm_platform::log::Level level) const {
    return level != tm_platform::log::Level::Off && static_cast<int>(level) <= static_cast<int>(log_level);
  }

  std::string address = "127.0.0.1";  // an IP address literal
  std::uint16_t port = 8000;          // 0: any free port
  Limits limits;
  // Request threads, each serving the connections it was handed (round
  // robin) from their accept to their close, so a handler that blocks holds
  // up only its own thread's connections; accepts run on the thread that
  // calls run(). 0: the number of cores.
  unsigned workers = 0;
  // How many requests of heavy routes run at once, on threads of their own;
  // more wait in turn (never refused), so request workers stay free for
  // short requests. 0: one less than the workers (at least 1).
  unsigned heavy_workers = 0;
  // The bytes of request bodies that requests in flight hold together: a
  // request takes its body's share (its Content-Length, or its route's
  // limit up to the whole budget when the length is not given) before the
  // body is read, and gives it back once its reply is out, so a request
  // queued for the heavy pool holds its share too. One that does not fit
  // waits, in arrival order, before its body is read (never refused); a
  // body larger than the whole budget is read when no other is held.
  // 0: no bound.
  std::uint64_t body_budget = std::uint64_t{256} << 20;
  unsigned keep_alive_seconds = 5;    // idle time before a kept connection closes
  unsigned grace_seconds = 2;         // how long a stop waits for requests in flight
  // How long a write of a reply may wait for a client that stops reading
  // before the connection is cut off (a streamed reply's source is dropped).
  unsigned send_timeout_ms = 60'000;
  std::size_t header_limit = 64 * 1024;
  // The most detailed level the framework's own lines may have (before the
  // logger's own filters): Warn keeps the launch and request lines quiet.
  tm_platform::log::Level log_level = tm_platform::log::Level::Warn;
  // The target of the framework's request and transport lines (a program
  // that serves something else under it names its own).
  std::string log_target = std::string(log_targets::kFramework);
  bool stop_on_signals = true;        // SIGINT and SIGTERM stop run()
  // Run on a heavy-work thread once the reply of a heavy route has been
  // written (or its write failed), e.g. to hand freed memory back to the
  // system. Empty: nothing. Must be thread-safe.
  std::function<void()> after_heavy_reply;
};

namespace detail {
class RequestSteps;
}

// A catcher answers a failed request whose path lies under its base.
using Catcher = std::function<Response(int status, Request& req)>;

class HttpServer {
 public:
  // Creates the server and attaches the default security hook first; it adds
  // X-Content-Type-Options "nosniff", X-Frame-Options "SAMEORIGIN" and
  // Permissions-Policy "interest-cohort=()" to every reply.
  explicit HttpServer(ServerSettings settings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // ---- assembly (before run; not thread-safe) ----
  void attach(std::shared_ptr<Hook> hook);
  // Mounts routes under `base`; a malformed pattern is an error text.
  std::expected<void, std::string> mount(std::string_view base, std::vector<Route> routes);
  // Registers a catcher for `status` under `base` ("/api" serves "/api" and
  // every path below it); the longest matching base wins.
  void register_catcher(std::string_view base, int status, Catcher catcher);
  ManagedState& managed() { return managed_; }
  const ServerSettings& settings() const { return settings_; }

  // ---- life ----
  // Runs the ignite hooks and binds the listening socket. Error: the bind
  // failure's text.
  std::expected<void, std::string> ignite();
  // The bound port (after ignite).
  std::uint16_t port() const { return bound_port_; }
  // Serves until stop() (or SIGINT/SIGTERM when stop_on_signals): runs the
  // liftoff hooks, then the worker pool. SIGPIPE is ignored. Stops
  // gracefully: no new connections, idle ones closed, requests in flight
  // answered within the grace time. Runs the shutdown hooks before it returns.
  void run();
  // ignite() then run().
  std::expected<void, std::string> launch();
  // Asks run() to end. Thread-safe; may be called before run().
  void stop();

  // Answers one request as if it had arrived (request hooks, routing,
  // catchers, response hooks). The body must already be set on `req`.
  // Thread-safe while the server runs; also usable without a socket. A
  // route that answers later is waited for.
  Response handle(Request& req) const;

  // The socket side, defined in the framework's sources.
  class Transport;

 private:
  friend class detail::RequestSteps;

  ServerSettings settings_;
  // settings_.log_target for the lines of later replies, which may outlive
  // the server.
  std::shared_ptr<const std::string> later_target_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::vector<MountedRoute> routes_;
  // routes_ grouped by method, each group in rank order.
  std::vector<std::pair<std::string, std::vector<const MountedRoute*>>> by_method_;
  struct CatcherEntry {
    std::vector<std::string> base;
    int status;
    Catcher catcher;
  };
  std::vector<CatcherEntry> catchers_;
  ManagedState managed_;
  std::unique_ptr<Transport> transport_;
  std::uint16_t bound_port_ = 0;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace tm_http
