// The browser-extension scope, the host-header check and the API-key check:
// decisions over the parts of a request they look at.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tm_server::endpoints {

// Firefox extensions may reach only the server information and the web
// watcher's buckets unless `cors_regex` allows their origin.
class ExtensionCorsScope {
 public:
  // Patterns that do not compile leave the scope without patterns (the
  // warning "Invalid cors_regex in config, ignoring for extension scoping: {}").
  explicit ExtensionCorsScope(const std::vector<std::string>& cors_regex);
  ~ExtensionCorsScope();
  ExtensionCorsScope(ExtensionCorsScope&&) noexcept;

  // `segments` are the decoded path segments (empty ones skipped).
  bool is_blocked(std::string_view method, const std::optional<std::string>& origin,
                  const std::optional<std::string>& request_method, const std::vector<std::string>& segments) const;

  static constexpr std::string_view kBlockRoute = "/extension_cors_fairing";
  static constexpr std::string_view kMessage =
      "This endpoint is not available to browser extension origins. Add the origin to 'cors_regex' in config.toml "
      "to allow it.";

 private:
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

// Refuses requests whose Host names anything but this machine's loopback
// interface, when the server listens on loopback.
class HostCheck {
 public:
  // On for every loopback literal (127.0.0.0/8, ::1) and "localhost".
  explicit HostCheck(std::string_view address);
  bool enabled() const { return enabled_; }
  // `host` is the first Host value. True when the request may pass.
  bool allows(const std::optional<std::string>& host) const;

  static constexpr std::string_view kBlockRoute = "/checkheader_fairing";
  static constexpr std::string_view kMessage = "Host header is invalid";

 private:
  bool enabled_;
};

// Demands "Authorization: Bearer <key>" on /api paths other than /api/0/info.
class ApiKeyCheck {
 public:
  // An empty key logs a warning and counts as none.
  explicit ApiKeyCheck(const std::optional<std::string>& api_key);
  bool enabled() const { return key_.has_value(); }
  // `authorization` is the first Authorization value. True when the request
  // may pass. The key is compared in constant time and never logged.
  bool allows(std::string_view method, const std::vector<std::string>& segments,
              const std::optional<std::string>& authorization) const;

  static constexpr std::string_view kBlockRoute = "/apikey_fairing";
  static constexpr std::string_view kMessage =
      "Missing or invalid API key. Set 'Authorization: Bearer <key>' header.";

 private:
  std::optional<std::string> key_;
};

// True when `a` and `b` are equal, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tm_server::endpoints
