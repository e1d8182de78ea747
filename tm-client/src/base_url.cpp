#include "tm_client/base_url.hpp"

#include "tm_models/json.hpp"
#include "tm_platform/tcp.hpp"
#include "tm_transform/url.hpp"

namespace tm_client {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The last dot-separated label (a trailing dot ignored) looks like a number,
// so the host parser read the host as IPv4.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The parser's message for a host it refused.
std::string host_failure(std::string_view host) {
  if (host.empty()) return "empty host";
  if (host.front() == '[') return "invalid IPv6 address";
  if (host.find(':') != std::string_view::npos) return "invalid port number";
  for (char c : host) {
    if (forbidden_domain_char(static_cast<unsigned char>(c)) && c != '%') return "invalid domain character";
  }
  if (ends_in_number(host)) return "invalid IPv4 address";
  return "invalid international domain name";
}

bool ends_structure(char c) { return c == '/' || c == '\\' || c == '?' || c == '#' || c == '@'; }

}  // namespace

std::expected<BaseUrl, std::string> BaseUrl::parse(std::string_view protocol, std::string_view host,
                                                   std::uint16_t port) {
  // A host text holding a path, query, fragment or user part would silently
  // send every request somewhere else; the base must be the server's root.
  for (char c : host) {
    if (ends_structure(c)) return std::unexpected(std::string("invalid domain character"));
  }
  const std::string text = std::string(protocol) + "://" + std::string(host) + ":" + std::to_string(port);
  auto url = tm_transform::parse_url(text);
  if (!url || !url->host) return std::unexpected(host_failure(host));
  if (url->path != "/" || url->query || url->fragment || !url->username.empty() || !url->password.empty()) {
    return std::unexpected(std::string("invalid domain character"));
  }
  BaseUrl b;
  b.scheme_ = url->scheme;
  b.host_ = *url->host;
  b.port_ = url->port;
  b.text_ = b.scheme_ + "://" + b.host_;
  if (b.port_) b.text_ += ":" + std::to_string(*b.port_);
  b.text_ += "/";
  return b;
}

std::string BaseUrl::debug_string() const {
  std::string out = "Url { scheme: " + tm_models::debug_quoted(scheme_) +
                    ", cannot_be_a_base: false, username: \"\", password: None, host: Some(" +
                    tm_models::debug_quoted(host_) + "), port: ";
  out += port_ ? "Some(" + std::to_string(*port_) + ")" : std::string("None");
  out += ", path: \"/\", query: None, fragment: None }";
  return out;
}

bool BaseUrl::is_loopback() const {
  if (host_ == "localhost") return true;
  std::string_view h = host_;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = tm_platform::IpAddress::parse(h);
  return ip && ip->is_loopback();
}

}  // namespace tm_client
