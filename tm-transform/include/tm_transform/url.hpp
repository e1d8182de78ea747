// A URL parser after the WHATWG URL Standard's basic parser, without a base
// URL and without state overrides: special schemes with their default
// ports, user info, domains through UTS 46 (non-transitional), IPv4 and IPv6
// hosts, opaque hosts and paths, percent-encode sets and dot segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tm_transform {

struct Url {
  std::string scheme;  // lower-case, without ':'
  std::string username;
  std::string password;
  // The serialised host: a lower-case ASCII domain, dotted IPv4, bracketed
  // IPv6, an opaque host, or "" (the empty host of file URLs). nullopt when
  // the URL has no host.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nullopt also for the scheme's default port
  std::string path;                   // serialised: "/a/b", or the opaque path
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
};

// Parses an absolute URL. nullopt when the standard's parser fails (no
// scheme, bad host or port, and so on). Invalid UTF-8 is read as U+FFFD.
// Never throws except std::bad_alloc; thread-safe.
std::optional<Url> parse_url(std::string_view input);

// True for "ftp", "file", "http", "https", "ws" and "wss".
bool is_special_scheme(std::string_view scheme);

// The host parser on its own: nullopt on failure. `opaque` for URLs with a
// non-special scheme. Returns the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace tm_transform
