// The CORS policy: which browser origins may call the API.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tm_server::endpoints {

// The companion browser extension's identifier (32 letters a-p); its origin
// is allowed by pattern.
inline constexpr std::string_view kCompanionExtensionId = "bcochhebgigdenamifcfnfnehhabjfch";

// A parsed Origin value: a network origin (scheme, host, port) or an opaque
// one (a URL of another scheme, such as a browser extension's).
struct ParsedOrigin {
  bool opaque = false;
  std::string scheme, host;
  std::uint16_t port = 0;
  friend bool operator==(const ParsedOrigin&, const ParsedOrigin&) = default;
};
// nullopt when the text is no URL.
std::optional<ParsedOrigin> parse_origin(std::string_view text);

struct CorsInput {
  std::uint16_t port = 5600;
  std::vector<std::string> cors;        // extra exact origins
  std::vector<std::string> cors_regex;  // extra origin patterns
  bool testing = false;
};

// The outcome of judging one request.
struct CorsVerdict {
  enum class Kind { NotCors, Allowed, Refused };
  Kind kind = Kind::NotCors;
  int status = 0;           // Refused: 400 or 403
  std::string description;  // Refused: for the log line "CORS Error: {}"
  std::string origin;       // Allowed: echoed in Access-Control-Allow-Origin
  bool preflight = false;
};

class CorsPolicy {
 public:
  // Builds the policy; an error text when an exact origin is no network URL
  // or a pattern does not compile (start-up then stops with "Failed to set up
  // CORS").
  static std::expected<std::shared_ptr<const CorsPolicy>, std::string> build(const CorsInput& in);
  ~CorsPolicy();

  // Judges a request: `origin` is the first Origin value (nullopt: none),
  // `request_method` the first Access-Control-Request-Method value.
  // Thread-safe.
  CorsVerdict judge(std::string_view method, const std::optional<std::string>& origin,
                    const std::optional<std::string>& request_method) const;

  const std::vector<std::string>& exact_origins() const { return exact_text_; }
  const std::vector<std::string>& patterns() const { return pattern_text_; }

  static constexpr std::string_view kAllowMethods = "GET, POST, DELETE";

 private:
  CorsPolicy() = default;
  std::vector<std::string> exact_text_;
  std::vector<ParsedOrigin> exact_;
  std::vector<std::string> pattern_text_;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

}  // namespace tm_server::endpoints
