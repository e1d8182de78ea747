// What a request's head allows, checked before anything is routed: the
// framing of its body, the form of its target and the port of its Host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tm_http/headers.hpp"

namespace tm_http::detail {

// What the Transfer-Encoding fields of a request allow: 0 when the body is
// framed as the parser reads it (no such field, or exactly "chunked"), 501
// for a coding we do not decode before the final "chunked", 400 for every
// other list (RFC 9112 6.1: the framing is unknown, so the connection must
// close rather than read the body as a next request). Pure.
int transfer_coding_refusal(const Headers& headers, unsigned version);

// An absolute-form target ("http://host:port/path?q"): its path and query,
// and its authority, which stands in for the Host header (RFC 9112 3.2.2).
// nullopt for any other form. Pure.
std::optional<std::pair<std::string, std::string>> split_absolute_target(std::string_view target);

// The port of a Host value ("name", "name:port", "[v6]", "[v6]:port"):
// false when one is given that is not a decimal number in 0-65535. An empty
// port ("name:") is allowed, as URIs allow it. Pure.
bool host_port_ok(std::string_view host);

}  // namespace tm_http::detail
