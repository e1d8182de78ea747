/*
 * Takes a request from routing to a finished reply. begin() hands it the server's managed state
 * and limits, then route_from() tries the candidates in order: a success or an error ends the
 * search, a forward moves on to the next. Errors and an exhausted list go to catch_status(). When
 * a route answers later, the caller gets nullopt and a LaterState that remembers where to go on,
 * and resume() continues there once the answer is in. conclude() ends both paths with the response
 * hooks; respond() drives the same steps but blocks while it waits.
 */
#include "request_steps.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "tm_platform/log.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_http/error_page.hpp"
#include "tm_http/reply_later.hpp"

namespace tm_http::detail {

using tm_platform::log::Level;

void RequestSteps::run_request_hooks(Request& req) const {
  for (const auto& h : s_.hooks_) h->on_request(req);
}


// Keeps the order of the server's table, which route_from() relies on for its indexes. The method
// is passed apart from the request so that a HEAD request can be matched as GET.
std::vector<const MountedRoute*> RequestSteps::candidates(const Request& req, std::string_view method) const {
  std::vector<const MountedRoute*> out;
  for (const auto& [m, routes] : s_.by_method_) {
    if (m != method) continue;
    for (const auto* r : routes)
      if (r->matches(req, method)) out.push_back(r);
  }
  return out;
}

std::uint64_t RequestSteps::body_need(const Request& req) const {
  std::uint64_t need = 0;
  auto cands = candidates(req, req.method());
  // The same fallback as in route_from(), so that the limit covers the routes that will be tried.
  if (cands.empty() && req.method() == "HEAD") cands = candidates(req, "GET");
  for (auto* c : cands)
    if (c->route().body_kind) need = std::max(need, s_.settings_.limits.get(*c->route().body_kind));
  return need;
}

bool RequestSteps::is_heavy(Request& req) const {
  // The light checks read the body and the managed state.
  req.set_managed(&s_.managed_);
  req.set_limits(&s_.settings_.limits);
  auto cands = candidates(req, req.method());
  if (cands.empty() && req.method() == "HEAD") cands = candidates(req, "GET");
  // One heavy candidate is enough, even if a light one before it may end up answering.
  return std::any_of(cands.begin(), cands.end(), [&req](const MountedRoute* c) {
    const Route& r = c->route();
    return r.heavy && !(r.light_when && r.light_when(req));
  });
}

Response RequestSteps::respond(Request& req) const {
  std::shared_ptr<detail::LaterState> later;
  std::optional<Response> resp = begin(req, &later);
  // A loop, because a later answer may be a forward that reaches another route answering later.
  while (!resp) {
    // Waits here for the later answer.
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    } waiter;
    // `waiter` and `wake` must be set before park(): from then on the completing thread may read
    // them in finish().
    later->waiter = &waiter;
    later->wake = [](const std::weak_ptr<void>&, void* w, std::shared_ptr<detail::LaterState>) {
      auto& wt = *static_cast<Waiter*>(w);
      // Held across notify_one(), so that wait() cannot return and the loop destroy the condition
      // variable while it is still being notified.
      std::lock_guard lock(wt.mu);
      wt.woken = true;
      wt.cv.notify_one();
    };
    if (later->park()) {
      std::unique_lock lock(waiter.mu);
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    }
    // Moved out first: resume() may write the next state to `later` while it still uses this one.
    auto answered = std::move(later);
    resp = resume(req, *answered, &later);
  }
  return conclude(req, std::move(*resp));
}

Response RequestSteps::conclude(Request& req, Response resp) const {
  // Checked before the hooks run, so that they see the replacement and not the invalid reply.
  if (resp.status < 100 || resp.status > 999) {
    TM_ERROR(s_.settings_.log_target, "A reply to {} {} had the invalid status {}", req.method(), req.target(), resp.status);
    resp = catch_status(500, req);
  }
  finish(req, resp);
  return resp;
}

Response RequestSteps::fail(int status, Request& req) const {
  req.set_managed(&s_.managed_);
  req.set_limits(&s_.settings_.limits);
  Response resp = catch_status(status, req);
  finish(req, resp);
  return resp;
}

std::optional<Response> RequestSteps::begin(Request& req, std::shared_ptr<detail::LaterState>* later) const {
  req.set_managed(&s_.managed_);
  req.set_limits(&s_.settings_.limits);
  // 404 is what the request gets when no candidate matches.
  return route_from(req, 0, 404, later);
}

std::optional<Response> RequestSteps::resume(Request& req, detail::LaterState& answered,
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
  // next_route is an index into a candidate list that route_from() builds anew, so it fits only
  // while the request still matches the same routes.
  return route_from(req, answered.next_route, out.status(), later);
}

std::optional<Response> RequestSteps::route_from(Request& req, std::size_t from, int status,
                                               std::shared_ptr<detail::LaterState>* later) const {
  std::string method = req.method();
  auto cands = candidates(req, method);
  if (cands.empty() && method == "HEAD") {
    method = "GET";  // HEAD falls back to GET; the body is dropped on the wire
    cands = candidates(req, method);
  }
  if (cands.empty() && s_.settings_.logs(Level::Warn))
    TM_WARN(s_.settings_.log_target, "No matching routes for {} {}.", req.method(), req.target());
  for (std::size_t i = from; i < cands.size(); ++i) {
    const MountedRoute* c = cands[i];
    Request::Params params;
    c->matches(req, method, params);
    // Path parameters are text: a segment that does not decode to UTF-8 makes
    // the route give way, as a parameter that does not read as its type does.
    bool text = std::all_of(params.single.begin(), params.single.end(),
                            [](const auto& p) { return tm_platform::is_valid_utf8(p.second); });
    if (!text) {
      // Kept as the result if no later candidate answers; a later forward replaces it.
      status = 422;
      continue;
    }
    req.set_params(std::move(params));
    if (s_.settings_.logs(Level::Debug)) TM_DEBUG(s_.settings_.log_target, "Matched: {} {} ({}) [{}]", c->route().method, c->pattern(), c->route().name, c->rank());
    if (c->route().later) {
      // If candidate 0 takes the request and then forwards, resume() starts at 1.
      auto state = std::make_shared<detail::LaterState>(i + 1, s_.later_target_);
      try {
        c->route().later(req, Reply(state));
      } catch (const std::exception& e) {
        TM_ERROR(s_.settings_.log_target, "Handler {} failed: {}", c->pattern(), e.what());
        // Does nothing if the reply was already completed, or was dropped unanswered while the
        // exception unwound: the state keeps the first answer.
        state->finish(Outcome::error(500), {});
      } catch (...) {
        TM_ERROR(s_.settings_.log_target, "Handler {} failed", c->pattern());
        state->finish(Outcome::error(500), {});
      }
      *later = std::move(state);
      return std::nullopt;
    }
    // Stays in place when the handler throws, which leads to the Error case below.
    Outcome out = Outcome::error(500);
    try {
      out = c->route().handler(req);
    } catch (const std::exception& e) {
      TM_ERROR(s_.settings_.log_target, "Handler {} failed: {}", c->pattern(), e.what());
    } catch (...) {
      TM_ERROR(s_.settings_.log_target, "Handler {} failed", c->pattern());
    }
    switch (out.kind()) {
      case Outcome::Kind::Success:
        return std::move(out.response());
      case Outcome::Kind::Error:
        return catch_status(out.status(), req);
      case Outcome::Kind::Forward:
        status = out.status();
        if (s_.settings_.logs(Level::Debug)) TM_DEBUG(s_.settings_.log_target, "Route {} forwarded with {}.", c->pattern(), status);
        continue;
    }
  }
  return catch_status(status, req);
}

Response RequestSteps::catch_status(int status, Request& req) const {
  const HttpServer::CatcherEntry* best = nullptr;
  const auto& segs = req.segments();
  for (const auto& c : s_.catchers_) {
    if (c.status != status || c.base.size() > segs.size()) continue;
    if (!std::equal(c.base.begin(), c.base.end(), segs.begin())) continue;
    // The longest matching base wins: for /a/b/c a catcher at /a/b beats one at /a. Of two equally
    // long ones the first in the list stays.
    if (!best || c.base.size() > best->base.size()) best = &c;
  }
  if (best) {
    try {
      return best->catcher(status, req);
    } catch (const std::exception& e) {
      TM_ERROR(s_.settings_.log_target, "Catcher for {} failed: {}", status, e.what());
      // Goes straight to the default page instead of a catcher for 500, so failing catchers cannot
      // call each other in turn.
      return default_error_page(500);
    }
  }
  return default_error_page(status);
}

void RequestSteps::finish(const Request& req, Response& resp) const {
  for (const auto& h : s_.hooks_) h->on_response(req, resp);
}

}  // namespace tm_http::detail
