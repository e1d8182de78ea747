#include "tm_http/http_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <optional>
#include <exception>
#include <thread>

#include "tm_platform/log.hpp"
#include "tm_platform/signals.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_http/error_page.hpp"
#include "later_state.hpp"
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

void HttpServer::run_request_hooks(Request& req) const {
  for (const auto& h : hooks_) h->on_request(req);
}

Response HttpServer::handle(Request& req) const {
  run_request_hooks(req);
  return respond(req);
}

std::vector<const MountedRoute*> HttpServer::candidates(const Request& req, std::string_view method) const {
  std::vector<const MountedRoute*> out;
  for (const auto& [m, routes] : by_method_) {
    if (m != method) continue;
    for (const auto* r : routes)
      if (r->matches(req, method)) out.push_back(r);
  }
  return out;
}

std::uint64_t HttpServer::body_need(const Request& req) const {
  std::uint64_t need = 0;
  auto cands = candidates(req, req.method());
  if (cands.empty() && req.method() == "HEAD") cands = candidates(req, "GET");
  for (auto* c : cands)
    if (c->route().body_kind) need = std::max(need, settings_.limits.get(*c->route().body_kind));
  return need;
}

bool HttpServer::is_heavy(Request& req) const {
  // The light checks read the body and the managed state.
  req.set_managed(&managed_);
  req.set_limits(&settings_.limits);
  auto cands = candidates(req, req.method());
  if (cands.empty() && req.method() == "HEAD") cands = candidates(req, "GET");
  return std::any_of(cands.begin(), cands.end(), [&req](const MountedRoute* c) {
    const Route& r = c->route();
    return r.heavy && !(r.light_when && r.light_when(req));
  });
}

Response HttpServer::respond(Request& req) const {
  std::shared_ptr<detail::LaterState> later;
  std::optional<Response> resp = begin(req, &later);
  while (!resp) {
    // Waits here for the later answer.
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    } waiter;
    later->waiter = &waiter;
    later->wake = [](const std::weak_ptr<void>&, void* w, std::shared_ptr<detail::LaterState>) {
      auto& wt = *static_cast<Waiter*>(w);
      std::lock_guard lock(wt.mu);
      wt.woken = true;
      wt.cv.notify_one();
    };
    if (later->park()) {
      std::unique_lock lock(waiter.mu);
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    }
    auto answered = std::move(later);
    resp = resume(req, *answered, &later);
  }
  return conclude(req, std::move(*resp));
}

Response HttpServer::conclude(Request& req, Response resp) const {
  if (resp.status < 100 || resp.status > 999) {
    TM_ERROR(settings_.log_target, "A reply to {} {} had the invalid status {}", req.method(), req.target(), resp.status);
    resp = catch_status(500, req);
  }
  finish(req, resp);
  return resp;
}

Response HttpServer::fail(int status, Request& req) const {
  req.set_managed(&managed_);
  req.set_limits(&settings_.limits);
  Response resp = catch_status(status, req);
  finish(req, resp);
  return resp;
}

std::optional<Response> HttpServer::begin(Request& req, std::shared_ptr<detail::LaterState>* later) const {
  req.set_managed(&managed_);
  req.set_limits(&settings_.limits);
  return route_from(req, 0, 404, later);
}

std::optional<Response> HttpServer::resume(Request& req, detail::LaterState& answered,
                                           std::shared_ptr<detail::LaterState>* later) const {
  Outcome out = answered.take();
  switch (out.kind()) {
    case Outcome::Kind::Success:
      return std::move(out.response());
    case Outcome::Kind::Error:
      return catch_status(out.status(), req);
    case Outcome::Kind::Forward:
      break;
  }
  return route_from(req, answered.next_route, out.status(), later);
}

std::optional<Response> HttpServer::route_from(Request& req, std::size_t from, int status,
                                               std::shared_ptr<detail::LaterState>* later) const {
  std::string method = req.method();
  auto cands = candidates(req, method);
  if (cands.empty() && method == "HEAD") {
    method = "GET";  // HEAD falls back to GET; the body is dropped on the wire
    cands = candidates(req, method);
  }
  if (cands.empty() && settings_.logs(Level::Warn))
    TM_WARN(settings_.log_target, "No matching routes for {} {}.", req.method(), req.target());
  for (std::size_t i = from; i < cands.size(); ++i) {
    const MountedRoute* c = cands[i];
    Request::Params params;
    c->matches(req, method, params);
    // Path parameters are text: a segment that does not decode to UTF-8 makes
    // the route give way, as a parameter that does not read as its type does.
    bool text = std::all_of(params.single.begin(), params.single.end(),
                            [](const auto& p) { return tm_platform::is_valid_utf8(p.second); });
    if (!text) {
      status = 422;
      continue;
    }
    req.set_params(std::move(params));
    if (settings_.logs(Level::Debug)) TM_DEBUG(settings_.log_target, "Matched: {} {} ({}) [{}]", c->route().method, c->pattern(), c->route().name, c->rank());
    if (c->route().later) {
      auto state = std::make_shared<detail::LaterState>(i + 1, later_target_);
      try {
        c->route().later(req, Reply(state));
      } catch (const std::exception& e) {
        TM_ERROR(settings_.log_target, "Handler {} failed: {}", c->pattern(), e.what());
        state->finish(Outcome::error(500), {});
      } catch (...) {
        TM_ERROR(settings_.log_target, "Handler {} failed", c->pattern());
        state->finish(Outcome::error(500), {});
      }
      *later = std::move(state);
      return std::nullopt;
    }
    Outcome out = Outcome::error(500);
    try {
      out = c->route().handler(req);
    } catch (const std::exception& e) {
      TM_ERROR(settings_.log_target, "Handler {} failed: {}", c->pattern(), e.what());
    } catch (...) {
      TM_ERROR(settings_.log_target, "Handler {} failed", c->pattern());
    }
    switch (out.kind()) {
      case Outcome::Kind::Success:
        return std::move(out.response());
      case Outcome::Kind::Error:
        return catch_status(out.status(), req);
      case Outcome::Kind::Forward:
        status = out.status();
        if (settings_.logs(Level::Debug)) TM_DEBUG(settings_.log_target, "Route {} forwarded with {}.", c->pattern(), status);
        continue;
    }
  }
  return catch_status(status, req);
}

Response HttpServer::catch_status(int status, Request& req) const {
  const CatcherEntry* best = nullptr;
  const auto& segs = req.segments();
  for (const auto& c : catchers_) {
    if (c.status != status || c.base.size() > segs.size()) continue;
    if (!std::equal(c.base.begin(), c.base.end(), segs.begin())) continue;
    if (!best || c.base.size() > best->base.size()) best = &c;
  }
  if (best) {
    try {
      return best->catcher(status, req);
    } catch (const std::exception& e) {
      TM_ERROR(settings_.log_target, "Catcher for {} failed: {}", status, e.what());
      return default_error_page(500);
    }
  }
  return default_error_page(status);
}

void HttpServer::finish(const Request& req, Response& resp) const {
  for (const auto& h : hooks_) h->on_response(req, resp);
}

std::expected<void, std::string> HttpServer::ignite() {
  if (transport_) return std::unexpected(std::string("the server was ignited already"));
  for (const auto& h : std::vector(hooks_)) h->on_ignite(*this);
  transport_ = std::make_unique<Transport>(*this);
  auto bound = transport_->bind(settings_.address, settings_.port);
  if (!bound) {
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
  if (settings_.logs(Level::Info))
    TM_INFO(log_targets::kLaunch, "Server has launched from http://{}:{}",
            settings_.address.find(':') == std::string::npos ? settings_.address : "[" + settings_.address + "]",
            bound_port_);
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
