/*
 * Holds a server's settings, hooks, routes and catchers and takes it from setup to shutdown.
 * mount() ranks the routes and indexes them by method. ignite() must succeed before run() does
 * anything; launch() calls both in turn. run() gives the calling thread to the transport between
 * the liftoff and shutdown hooks, while stop() sets a flag and tells the transport if there is
 * one. handle() answers a request through the request steps without a transport.
 */
#include "tm_http/http_server.hpp"

#include <algorithm>
#include <mutex>
#include <csignal>
#include <optional>
#include <thread>

#include "tm_platform/log.hpp"
#include "tm_platform/signals.hpp"
#include "request_steps.hpp"
#include "transport.hpp"
#include "tm_http/uri.hpp"
#include "tm_http/log_targets.hpp"

namespace tm_http {
namespace {

using tm_platform::log::Level;

// Attached before anything else: three headers on every reply, errors
// included; a value a handler set itself is kept.
class SecurityHeaders final : public Hook {
 public:
  std::string_view name() const override { return "Security headers"; }
  void on_response(const Request&, Response& resp) override {
    resp.headers.set_default("X-Content-Type-Options", "nosniff");
    resp.headers.set_default("X-Frame-Options", "SAMEORIGIN");
    resp.headers.set_default("Permissions-Policy", "interest-cohort=()");
  }
};

}  // namespace

HttpServer::HttpServer(ServerSettings settings) : settings_(std::move(settings)) {
  // Zero asks for a default, and hardware_concurrency() may itself return 0, hence the floor of
  // one. This must precede the heavy default, which derives from it: 8 workers give 7 heavy ones,
  // 1 gives 1.
  if (settings_.workers == 0) settings_.workers = std::max(1u, std::thread::hardware_concurrency());
  if (settings_.heavy_workers == 0) settings_.heavy_workers = std::max(1u, settings_.workers - 1);
  hooks_.push_back(std::make_shared<SecurityHeaders>());
  later_target_ = std::make_shared<const std::string>(settings_.log_target);
}

HttpServer::~HttpServer() = default;

void HttpServer::attach(std::shared_ptr<Hook> hook) { hooks_.push_back(std::move(hook)); }

std::expected<void, std::string> HttpServer::mount(std::string_view base, std::vector<Route> routes) {
  for (auto& r : routes) {
    auto m = MountedRoute::make(base, std::move(r));
    if (!m) return std::unexpected(m.error());
    routes_.push_back(std::move(*m));
  }
  // Stable: equal ranks keep their mount order.
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const MountedRoute& a, const MountedRoute& b) { return a.rank() < b.rank(); });
  // Each request is routed twice (for its body limit, then to answer it):
  // only the routes of its method are tried, still in rank order.
  by_method_.clear();
  // Rebuilt whole, because the pushes and the sort can move the routes that the table points to.
  for (const auto& r : routes_) {
    auto it = std::find_if(by_method_.begin(), by_method_.end(),
                           [&](const auto& m) { return m.first == r.route().method; });
    if (it == by_method_.end()) it = by_method_.insert(by_method_.end(), {r.route().method, {}});
    it->second.push_back(&r);
  }
  return {};
}

void HttpServer::register_catcher(std::string_view base, int status, Catcher catcher) {
  catchers_.push_back({split_path_segments(base), status, std::move(catcher)});
}

Response HttpServer::handle(Request& req) const {
  detail::RequestSteps steps(*this);
  // Nothing is caught here: a throwing hook reaches the caller, where a connection would answer
  // 500.
  steps.run_request_hooks(req);
  return steps.respond(req);
}

std::expected<void, std::string> HttpServer::ignite() {
  if (transport_) return std::unexpected(std::string("the server was ignited already"));
  // Walks a copy, since on_ignite gets the server and may attach hooks, which could reallocate the
  // list under the loop. A hook added then misses this call but still gets on_liftoff.
  for (const auto& h : std::vector(hooks_)) h->on_ignite(*this);
  transport_ = std::make_unique<Transport>(*this);
  auto bound = transport_->bind(settings_.address, settings_.port);
  if (!bound) {
    // Lets ignite() be tried again, which then calls each on_ignite once more.
    transport_.reset();
    return std::unexpected(bound.error());
  }
  bound_port_ = *bound;
  return {};
}

void HttpServer::run() {
  if (!transport_) return;
  tm_platform::ignore_sigpipe();
  std::optional<tm_platform::StopSignals> signals;
  if (settings_.stop_on_signals) {
    signals.emplace([this](int signo) {
      if (settings_.logs(Level::Warn))
        TM_WARN(log_targets::kLaunch, "Received {}, shutting down.", signo == SIGINT ? "SIGINT" : "SIGTERM");
      stop();
    });
  }
  for (const auto& h : hooks_) h->on_liftoff(*this);
  if (settings_.logs(Level::Info)) {
    TM_INFO(log_targets::kLaunchBanner, "address: {}, port: {}, workers: {}, keep-alive: {}s",
            settings_.address, bound_port_, settings_.workers, settings_.keep_alive_seconds);
  }
  // A colon marks an IPv6 address, bracketed to keep its colons apart from the port's: ::1 becomes
  // [::1].
  if (settings_.logs(Level::Info))
    TM_INFO(log_targets::kLaunch, "Server has launched from http://{}:{}",
            settings_.address.find(':') == std::string::npos ? settings_.address : "[" + settings_.address + "]",
            bound_port_);
  // A stop() made before ignite() found no transport and left only the flag, so it is passed on
  // here.
  if (stop_requested_.load()) transport_->stop();
  transport_->run();
  for (const auto& h : hooks_) h->on_shutdown();
  if (settings_.logs(Level::Info)) TM_INFO(log_targets::kLaunch, "Server has shut down.");
}

std::expected<void, std::string> HttpServer::launch() {
  auto ig = ignite();
  if (!ig) return ig;
  run();
  return {};
}

void HttpServer::stop() {
  stop_requested_.store(true);
  if (transport_) transport_->stop();
}

}  // namespace tm_http
