/*
 * Turns the configuration into framework settings and assembles the HTTP server from them.
 * build_http_server first builds the request checks and the settings, then creates the server,
 * attaches the hooks, hands over the shared objects that handlers look up by type, and mounts the
 * routes. The first failing step returns its error text and drops the half-built server; only a
 * custom static folder may fail without stopping the start.
 */
#include "tm_server/endpoints/server.hpp"

#include <thread>

#include "tm_platform/env_var.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/memory.hpp"
#include "tm_server/endpoints/access_hooks.hpp"
#include "tm_server/endpoints/catchers.hpp"
#include "tm_server/endpoints/info.hpp"
#include "tm_server/endpoints/root.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/assets.hpp"
#include "tm_server/endpoints/routes.hpp"
#include "tm_server/memory_release.hpp"

namespace tm_server::endpoints {
namespace {

constexpr std::string_view kTarget = "tm_server::endpoints";

// TM_HTTP_WORKERS wins when it holds 1 to 1024. Text that is no number makes stoul throw, and that
// falls through to the hardware count just as 0 or 2000 does. stoul stops at the first character
// that is no digit, so "8x" counts as 8.
unsigned worker_count() {
  if (auto v = tm_platform::env_var("TM_HTTP_WORKERS")) {
    try {
      unsigned long n = std::stoul(*v);
      if (n >= 1 && n <= 1024) return static_cast<unsigned>(n);
    } catch (...) {
    }
  }
  unsigned n = std::thread::hardware_concurrency();
  // The standard library may report 0 when it cannot tell the number of cores; 4 workers are used
  // then.
  return n == 0 ? 4 : n;
}

// A client that stops reading a reply is cut off after this long;
// TM_HTTP_SEND_TIMEOUT_MS sets another bound.
unsigned send_timeout_ms() {
  if (auto v = tm_platform::env_var("TM_HTTP_SEND_TIMEOUT_MS")) {
    try {
      unsigned long n = std::stoul(*v);
      // At most one hour. A value outside the range or one that does not parse leaves the default
      // in force, without a message.
      if (n >= 1 && n <= 3'600'000) return static_cast<unsigned>(n);
    } catch (...) {
    }
  }
  // Read from a default-constructed ServerSettings, so the default is kept in one place.
  return ServerSettings{}.send_timeout_ms;
}

}  // namespace

std::expected<ServerSettings, std::string> framework_settings(const tm_env::TMConfig& config) {
  auto sc = config.server_config();
  // Passes on the configuration's own error, before any setting is filled in.
  if (!sc) return std::unexpected(sc.error());
  ServerSettings s;
  s.address = sc->address.to_string();
  s.port = sc->port;
  s.limits.set("form", sc->limits.form)
      .set("data-form", sc->limits.data_form)
      .set("file", sc->limits.file)
      .set("string", sc->limits.string)
      .set("bytes", sc->limits.bytes)
      .set("json", sc->limits.json)
      .set("msgpack", sc->limits.msgpack);
  s.body_budget = sc->body_budget;
  s.workers = worker_count();
  s.send_timeout_ms = send_timeout_ms();
  // A heavy request (a query, an import, an export) frees much on its way
  // out, succeeded, failed or refused alike; without a release the
  // allocator keeps those pages, and idle memory grows by each request's
  // peak. Released once heavy requests have gone quiet (memory_release.hpp).
  auto release = std::make_shared<QuietMemoryRelease>([] { tm_platform::release_free_memory(); });
  // The callback shares ownership of the releaser, whose thread therefore lives as long as some
  // copy of the callback does. Copies of the callback all feed the same quiet period.
  s.after_heavy_reply = [release] { release->note(); };
  s.log_level = sc->log_level;
  return s;
}

// Takes `config` by value because it ends up owned by the server. Whatever needs a field of it has
// to read that field before the move into managed() further down.
std::expected<std::unique_ptr<HttpServer>, std::string> build_http_server(std::shared_ptr<ServerState> state,
                                                                           tm_env::TMConfig config) {
  TM_INFO(kTarget, "Starting tm-server-next at {}:{}", config.address, config.port);
  auto cors = CorsPolicy::build(CorsInput{config.port, config.cors, config.cors_regex, config.testing});
  if (!cors) return std::unexpected("Failed to set up CORS: " + cors.error());
  ExtensionCorsScope scope(config.cors_regex);
  HostCheck host_check(config.address);
  ApiKeyCheck api_key(config.auth.api_key);
  // Copied out here because the folders are mounted last, after `config` has been moved away.
  auto custom_static = config.custom_static;

  // Settings first: an address that is no IP literal gets only its stop
  // message, not also a warning about the network.
  auto settings = framework_settings(config);
  if (!settings) return std::unexpected(settings.error());
  auto loopback = tm_platform::IpAddress::parse(config.address);
  if (!api_key.enabled() && !(loopback && loopback->is_loopback()))
    TM_WARN(kTarget, "Listening on {} without an API key: the API is open to the network. Set [auth] api_key in the "
                     "configuration file.",
            config.address);
  auto server = std::make_unique<HttpServer>(*settings);
  server->attach(std::make_shared<CorsHook>(*cors));
  server->attach(std::make_shared<ExtensionCorsScopeHook>(std::move(scope)));
  server->attach(std::make_shared<HostCheckHook>(host_check));
  server->attach(std::make_shared<ApiKeyCheckHook>(std::move(api_key)));

  // The cast only removes const for manage(); it is the same policy object that the CORS hook
  // holds, so it must not be changed through this pointer.
  server->managed().manage(std::const_pointer_cast<CorsPolicy>(*cors));
  // From here on handlers find the state with req.state<ServerState>().
  server->managed().manage(std::move(state));
  server->managed().manage(std::make_shared<tm_env::TMConfig>(std::move(config)));

  for (auto& [base, routes] : api_route_table()) {
    // A failed mount of a built-in route ends the start, since the server would otherwise run with
    // part of its API absent.
    if (auto r = server->mount(base, std::move(routes)); !r) return std::unexpected(r.error());
  }
  if (auto r = server->mount("/", root_routes()); !r) return std::unexpected(r.error());
  if (auto r = server->mount("/api/0/info", info_routes()); !r) return std::unexpected(r.error());
  if (auto r = server->mount("/", {cors_preflight_route()}); !r) return std::unexpected(r.error());
  // Covers paths under "/api", so the catchers' answers are not tied to the web interface's routes
  // mounted at "/".
  register_api_catchers(*server, "/api");

  // These folders come from the user's configuration, so one that cannot be mounted is logged and
  // skipped while the rest are still served. An entry named "watcher1" appears under
  // /pages/watcher1.
  for (const auto& [name, folder] : custom_static) {
    TM_INFO(kTarget, "Serving /pages/{} custom static directory from {}", name, folder);
    if (auto r = server->mount("/pages/" + name, {static_file_route(folder, content_type_for)}); !r)
      TM_ERROR(kTarget, "Cannot serve custom static directory {}: {}", name, r.error());
  }
  return server;
}

}  // namespace tm_server::endpoints
