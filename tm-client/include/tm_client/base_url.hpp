// The server's base URL: scheme, host and port with the root path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tm_client {

// A value type.
class BaseUrl {
 public:
  // Parses "{protocol}://{host}:{port}" with the URL Standard's parser. The
  // error is the parser's message: "empty host", "invalid port number",
  // "invalid IPv4 address", "invalid IPv6 address", "invalid domain
  // character", "invalid international domain name". A host text that would
  // put a path, query, fragment or user name into the URL is refused with
  // "invalid domain character", so the base is always the server's root.
  static std::expected<BaseUrl, std::string> parse(std::string_view protocol, std::string_view host,
                                                   std::uint16_t port);

  const std::string& scheme() const { return scheme_; }
  // As the parser writes it: lower-case domain, dotted IPv4, bracketed IPv6.
  const std::string& host() const { return host_; }
  // nullopt for the scheme's default port (80, 443), as the parser keeps it.
  std::optional<std::uint16_t> port() const { return port_; }
  // "http://127.0.0.1:5600/"
  const std::string& as_str() const { return text_; }
  // Url { scheme: "http", cannot_be_a_base: false, username: "", password:
  // None, host: Some("127.0.0.1"), port: Some(5600), path: "/", query: None,
  // fragment: None }
  std::string debug_string() const;
  // True for 127.0.0.0/8, [::1] and "localhost" (what no proxy may carry).
  bool is_loopback() const;

 private:
  std::string scheme_, host_, text_;
  std::optional<std::uint16_t> port_;
};

}  // namespace tm_client
