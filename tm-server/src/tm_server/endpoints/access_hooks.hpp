// The request hooks every request passes before routing, in this order: CORS,
// browser-extension scope, host-header check, API-key check. Each refuses by
// re-routing the request to a block route it mounts at ignite.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tm_server/endpoints/access_checks.hpp"
#include "tm_server/endpoints/cors.hpp"
#include "tm_server/endpoints/http.hpp"

namespace tm_server::endpoints {

// The CORS layer: validates requests with an Origin, re-routes refusals to
// "/cors/<status>" (answered in the default error form) and adds the CORS
// headers to the replies of allowed ones.
class CorsHook : public Hook {
 public:
  explicit CorsHook(std::shared_ptr<const CorsPolicy> policy) : policy_(std::move(policy)) {}
  std::string_view name() const override { return "CORS"; }
  void on_ignite(HttpServer& server) override;
  void on_request(Request& req) override;
  void on_response(const Request& req, Response& resp) override;

 private:
  std::shared_ptr<const CorsPolicy> policy_;
};

// The catch-all OPTIONS route (tried last) that answers preflights.
Route cors_preflight_route();

class ExtensionCorsScopeHook : public Hook {
 public:
  explicit ExtensionCorsScopeHook(ExtensionCorsScope scope) : scope_(std::move(scope)) {}
  std::string_view name() const override { return "ExtensionCorsScope"; }
  void on_ignite(HttpServer& server) override;
  void on_request(Request& req) override;
  void on_response(const Request& req, Response& resp) override;

 private:
  ExtensionCorsScope scope_;
};

class HostCheckHook : public Hook {
 public:
  explicit HostCheckHook(HostCheck check) : check_(check) {}
  std::string_view name() const override { return "HostCheck"; }
  void on_ignite(HttpServer& server) override;
  void on_request(Request& req) override;

 private:
  HostCheck check_;
};

class ApiKeyCheckHook : public Hook {
 public:
  explicit ApiKeyCheckHook(ApiKeyCheck check) : check_(std::move(check)) {}
  std::string_view name() const override { return "ApiKeyCheck"; }
  void on_ignite(HttpServer& server) override;
  void on_request(Request& req) override;

 private:
  ApiKeyCheck check_;
};

}  // namespace tm_server::endpoints
