/*
 * Screens requests before routing: a hook that refuses one rewrites it to a GET on a route that
 * answers with the refusal. The on_ignite steps mount those routes, so they have to run before
 * requests are served. CorsHook also keeps its verdict in request-local state, and its reply step
 * turns that into CORS headers. The extension hook keeps nothing: its reply step judges the
 * request again and strips those headers, so it has to run after CorsHook's reply step or they
 * would be set again.
 */
#include "tm_server/endpoints/access_hooks.hpp"

#include <climits>

#include "tm_platform/log.hpp"
#include "tm_server/endpoints/api_json.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_env/log_targets.hpp"

namespace tm_server::endpoints {
namespace {

constexpr std::string_view kExtTarget = "tm_server::endpoints::extension_cors";
constexpr std::string_view kHostTarget = "tm_server::endpoints::hostcheck";
constexpr std::string_view kApiKeyTarget = "tm_server::endpoints::apikey";

// Copies the value into an owned string, so a caller may keep it after the request changes. An
// absent header gives nullopt, while a header sent empty gives an empty string; the checks receive
// that difference.
std::optional<std::string> header_text(const Request& req, std::string_view name) {
  auto v = req.header(name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// What the CORS layer decided for a request, kept for its reply.
struct CorsMark {
  // Stays false when the request step never ran for this request, so the reply step does not act
  // on a default verdict.
  bool judged = false;
  CorsVerdict verdict;
  std::optional<std::string> requested_headers;
};

// A block route answering every request with one JSON error.
Route block_route(int status, std::string_view message, std::string name) {
  // The handler outlives this call, so it captures its own copy of the text rather than the view.
  // The refusal is returned as a successful outcome that already carries its status and JSON body.
  std::string msg(message);
  return Route("GET", "/", [status, msg](Request&) {
           return Outcome::success(HttpErrorJson{static_cast<std::uint16_t>(status), msg}.into_response());
         }).ranked(1).named(std::move(name));
}

// A failed mount is logged and start-up goes on; the caller is not told.
void must_mount(HttpServer& server, std::string_view base, std::vector<Route> routes) {
  if (auto r = server.mount(base, std::move(routes)); !r) {
    TM_ERROR("tm_server::endpoints", "Failed to mount {}: {}", base, r.error());
  }
}

}  // namespace

void CorsHook::on_ignite(HttpServer& server) {
  // Turns the status in the rewritten path back into an error outcome: "/cors/403" gives 403. Text
  // that std::stoi cannot convert, such as "abc", leaves the 500 set beforehand.
  Route r = Route("GET", "/<status>", [](Request& req) {
            auto s = req.param("status");
            int status = 500;
            if (s) {
              try {
                status = std::stoi(std::string(*s));
              } catch (...) {
              }
            }
            return Outcome::error(status);
          }).named("cors_error");
  must_mount(server, "/cors", {std::move(r)});
}

void CorsHook::on_request(Request& req) {
  auto& mark = req.local<CorsMark>();
  mark.judged = true;
  // The verdict and the requested header list are stored before any rewrite, because the reply
  // step works from this mark and does not judge again.
  mark.verdict = policy_->judge(req.method(), header_text(req, "Origin"),
                                header_text(req, "Access-Control-Request-Method"));
  mark.requested_headers = header_text(req, "Access-Control-Request-Headers");
  if (mark.verdict.kind == CorsVerdict::Kind::Refused) {
    TM_ERROR(tm_env::log_targets::kCors, "CORS Error: {}", mark.verdict.description);
    // The status travels in the path, which is all the cors_error route reads. A verdict of 400
    // becomes GET /cors/400.
    req.rewrite("GET", "/cors/" + std::to_string(mark.verdict.status));
  }
}

void CorsHook::on_response(const Request& req, Response& resp) {
  // Request-local state is written only by this hook's request step.
  auto& mark = const_cast<Request&>(req).local<CorsMark>();
  if (!mark.judged || mark.verdict.kind != CorsVerdict::Kind::Allowed) return;
  // The caller's own origin is echoed, not a wildcard, so the header names just the origin that
  // was judged.
  resp.headers.set("Access-Control-Allow-Origin", mark.verdict.origin);
  if (mark.verdict.preflight) {
    resp.headers.set("Access-Control-Allow-Methods", std::string(CorsPolicy::kAllowMethods));
    // The requested header names are sent back as they came, without filtering. With none
    // requested, the header is left out instead of being sent empty.
    if (mark.requested_headers && !mark.requested_headers->empty())
      resp.headers.set("Access-Control-Allow-Headers", *mark.requested_headers);
  }
}

Route cors_preflight_route() {
  // The largest rank leaves this route as the last choice, so a more specific OPTIONS route wins.
  // The reply is a bare 200; CorsHook's reply step adds the headers that let a browser continue.
  return Route("OPTIONS", "/<catch_all_options_route..>", [](Request& req) {
                 // Refused preflights were re-routed before routing; what reaches
                 // this route passed (or carried no Origin at all).
                 Response r;
                 r.status = 200;
                 return Outcome::success(std::move(r));
               }).ranked(INT64_MAX).named("cors_preflight");
}

void ExtensionCorsScopeHook::on_ignite(HttpServer& server) {
  must_mount(server, ExtensionCorsScope::kBlockRoute,
             {block_route(403, ExtensionCorsScope::kMessage, "extension_cors_block")});
}

void ExtensionCorsScopeHook::on_request(Request& req) {
  // A preflight is not rewritten here. If the scope blocks it, the reply step removes the CORS
  // headers instead, and the browser then fails the preflight on its own.
  if (req.method() == "OPTIONS") return;
  auto origin = header_text(req, "Origin");
  if (!scope_.is_blocked(req.method(), origin, header_text(req, "Access-Control-Request-Method"), req.segments()))
    return;
  TM_DEBUG(kExtTarget, "Blocking extension origin {} from {}", origin.value_or(""), req.target());
  req.rewrite("GET", std::string(ExtensionCorsScope::kBlockRoute));
}

void ExtensionCorsScopeHook::on_response(const Request& req, Response& resp) {
  if (!scope_.is_blocked(req.method(), header_text(req, "Origin"), header_text(req, "Access-Control-Request-Method"),
                         req.segments()))
    return;
  for (const char* h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                        "Access-Control-Allow-Credentials", "Access-Control-Expose-Headers", "Access-Control-Max-Age"})
    resp.headers.remove(h);
}

void HostCheckHook::on_ignite(HttpServer& server) {
  // With validation off no block route is mounted, which is why on_request must also return early:
  // it would otherwise rewrite to a path that was never set up.
  if (!check_.enabled()) {
    TM_WARN(kHostTarget, "Host header validation is turned off, this is a security risk");
    return;
  }
  must_mount(server, HostCheck::kBlockRoute, {block_route(400, HostCheck::kMessage, "hostcheck_block")});
}

void HostCheckHook::on_request(Request& req) {
  if (!check_.enabled()) return;
  auto host = header_text(req, "Host");
  if (check_.allows(host)) return;
  if (!host) TM_INFO(kHostTarget, "Missing 'Host' header, denying request");
  else TM_INFO(kHostTarget, "Host header '{}' not allowed, denying request", *host);
  req.rewrite("GET", std::string(HostCheck::kBlockRoute));
}

void ApiKeyCheckHook::on_ignite(HttpServer& server) {
  if (!check_.enabled()) {
    TM_DEBUG(kApiKeyTarget, "API key authentication is disabled");
    return;
  }
  must_mount(server, ApiKeyCheck::kBlockRoute, {block_route(401, ApiKeyCheck::kMessage, "apikey_block")});
}

void ApiKeyCheckHook::on_request(Request& req) {
  // There is no enabled() test here, unlike in the host hook. When the check is disabled the block
  // route is not mounted, so this step relies on allows() accepting everything in that case.
  if (check_.allows(req.method(), req.segments(), header_text(req, "Authorization"))) return;
  TM_DEBUG(kApiKeyTarget, "API key check failed for {}", req.target());
  req.rewrite("GET", std::string(ApiKeyCheck::kBlockRoute));
}

}  // namespace tm_server::endpoints
