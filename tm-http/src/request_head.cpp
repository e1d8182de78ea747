/*
 * Decides from the head alone how a request's body is framed, where an absolute target points and
 * whether the host's port is usable. The three functions are independent and keep no state.
 */
#include "request_head.hpp"

#include <vector>

#include "tm_platform/ascii.hpp"

namespace tm_http::detail {

int transfer_coding_refusal(const Headers& headers, unsigned version) {
  std::vector<std::string_view> codings;
  bool present = false;
  // Repeated fields count as one list in their order, and empty items are skipped: ", chunked"
  // holds one coding.
  for (std::string_view field : headers.get_all("Transfer-Encoding")) {
    present = true;
    while (!field.empty()) {
      auto comma = field.find(',');
      std::string_view item = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  if (!present) return 0;
  // The last coding must be chunked, since that is what marks the end of the body: "chunked, gzip"
  // gives 400. HTTP/1.0 has no chunked coding, so the field is refused there whatever it lists.
  if (version == 10 || codings.empty() || !tm_platform::ascii_iequals(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (tm_platform::ascii_iequals(codings[i], "chunked")) return 400;  // chunked applied twice
  // "gzip, chunked" gets here with two codings and gives 501.
  return codings.size() == 1 ? 0 : 501;
}

std::optional<std::pair<std::string, std::string>> split_absolute_target(std::string_view target) {
  // Plain http only: an https target on this connection is refused.
  constexpr std::size_t scheme = 7;
  if (target.size() < scheme || !tm_platform::ascii_iequals(target.substr(0, scheme), "http://")) return std::nullopt;
  std::string_view rest = target.substr(scheme);
  std::size_t end = rest.find_first_of("/?");
  std::string authority(rest.substr(0, end));
  std::string path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (path.front() == '?') path.insert(path.begin(), '/');
  return std::pair{std::move(path), std::move(authority)};
}

bool host_port_ok(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return true;  // the host check refuses the name itself
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return true;
    port = host.substr(colon + 1);
  }
  // Five digits reach at most 99999, so the sum below cannot overflow; 70000 then fails the last
  // comparison, and an empty port stays 0 and passes.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace tm_http::detail
