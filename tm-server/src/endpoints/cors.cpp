/*
 * Decides whether a browser origin may call the API. build() turns the settings into a fixed
 * policy of parsed origins and compiled patterns, and fails as a whole if one entry is bad.
 * judge() then parses the request's Origin the same way and checks it against both lists, with
 * further checks on the method for a preflight. The built policy is handed out as const, and
 * judge() changes nothing in it.
 */
#include "tm_server/endpoints/cors.hpp"

#include <algorithm>

#include <re2/re2.h>
#include "tm_platform/ascii.hpp"

namespace tm_server::endpoints {
namespace {

std::string lower(std::string_view s) { return tm_platform::ascii_lowered(std::string(s)); }

// The schemes listed here are the ones treated as network origins; any other makes parse_origin
// mark the result opaque.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool known_method(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"get",   "put",   "post",    "delete", "options",
                                                "head",  "trace", "connect", "patch"};
  std::string l = lower(m);
  return std::find(std::begin(kKnown), std::end(kKnown), l) != std::end(kKnown);
}

// Narrower than known_method on purpose of the two statuses: "PUT" is known but not allowed and
// gives 403, while "FOO" is not known and gives 400.
bool allowed_method(std::string_view m) {
  std::string l = lower(m);
  return l == "get" || l == "post" || l == "delete";
}

}  // namespace

std::optional<ParsedOrigin> parse_origin(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme_raw = text.substr(0, colon);
  if (!((scheme_raw[0] >= 'a' && scheme_raw[0] <= 'z') || (scheme_raw[0] >= 'A' && scheme_raw[0] <= 'Z')))
    return std::nullopt;
  for (char c : scheme_raw) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return std::nullopt;
  }
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and would
    // wrongly count as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedOrigin o;
  o.scheme = lower(scheme_raw);
  auto def = default_port(o.scheme);
  if (!def) {
    // Returns before host and port are set, so those fields mean nothing on an opaque origin.
    o.opaque = true;  // e.g. an extension's origin: a URL, but no network origin
    return o;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port_text;
  // An IPv6 host contains colons itself, so its port is looked for after the bracket: "[::1]:5600"
  // gives host "[::1]" and port text "5600". The brackets stay part of the host.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = lower(host);
  o.port = *def;
  if (!port_text.empty()) {
    unsigned v = 0;
    if (port_text.size() > 5) return std::nullopt;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    o.port = static_cast<std::uint16_t>(v);
  }
  return o;
}

CorsPolicy::~CorsPolicy() = default;

std::expected<std::shared_ptr<const CorsPolicy>, std::string> CorsPolicy::build(const CorsInput& in) {
  std::shared_ptr<CorsPolicy> p(new CorsPolicy());
  p->exact_text_ = {"http://127.0.0.1:" + std::to_string(in.port), "http://localhost:" + std::to_string(in.port)};
  p->exact_text_.insert(p->exact_text_.end(), in.cors.begin(), in.cors.end());
  if (in.testing) {
    p->exact_text_.push_back("http://127.0.0.1:27180");
    p->exact_text_.push_back("http://localhost:27180");
  }
  for (const auto& t : p->exact_text_) {
    auto o = parse_origin(t);
    if (!o) return std::unexpected("origin " + t + " is not a valid URL");
    // judge() skips the exact list for opaque origins, so such an entry could never match.
    // Extension origins belong in the pattern list.
    if (o->opaque) return std::unexpected("origin " + t + " has no network origin");
    p->exact_.push_back(*o);
  }
  p->pattern_text_ = {"chrome-extension://" + std::string(kCompanionExtensionId), "moz-extension://.*"};
  p->pattern_text_.insert(p->pattern_text_.end(), in.cors_regex.begin(), in.cors_regex.end());
  if (in.testing) p->pattern_text_.push_back("chrome-extension://.*");
  RE2::Options opts;
  // A bad pattern is reported through the returned error, so RE2's own logging is switched off.
  opts.set_log_errors(false);
  for (const auto& t : p->pattern_text_) {
    auto re = std::make_unique<RE2>(t, opts);
    if (!re->ok()) return std::unexpected("pattern " + t + " does not compile: " + re->error());
    p->patterns_.push_back(std::move(re));
  }
  return std::shared_ptr<const CorsPolicy>(std::move(p));
}

CorsVerdict CorsPolicy::judge(std::string_view method, const std::optional<std::string>& origin,
                              const std::optional<std::string>& request_method) const {
  CorsVerdict v;
  // Without an Origin header there is nothing to judge: the verdict goes back as constructed, with
  // the preflight flag not filled in.
  if (!origin) return v;
  v.preflight = method == "OPTIONS";
  auto refuse = [&](int status, std::string why) {
    v.kind = CorsVerdict::Kind::Refused;
    v.status = status;
    v.description = std::move(why);
    return v;
  };
  auto parsed = parse_origin(*origin);
  // The order of checks fixes which status wins. A preflight from a disallowed origin asking for
  // "FOO" gets 400 for the method, but one that names no method gets 403 for the origin.
  if (!parsed) return refuse(400, "origin '" + *origin + "' is not a valid URL");
  if (v.preflight && request_method && !known_method(*request_method))
    return refuse(400, "the requested method '" + *request_method + "' is not a method");
  bool ok = !parsed->opaque && std::find(exact_.begin(), exact_.end(), *parsed) != exact_.end();
  // Patterns are tried only while nothing has matched, and against the origin text as sent, not
  // its lower-cased parts. For an opaque origin they are the only way in.
  for (std::size_t i = 0; !ok && i < patterns_.size(); ++i) ok = RE2::PartialMatch(*origin, *patterns_[i]);
  if (!ok) return refuse(403, "origin '" + *origin + "' is not allowed");
  if (v.preflight) {
    if (!request_method) return refuse(400, "the preflight names no method");
    if (!allowed_method(*request_method)) return refuse(403, "method '" + *request_method + "' is not allowed");
  }
  v.kind = CorsVerdict::Kind::Allowed;
  v.origin = *origin;
  return v;
}

}  // namespace tm_server::endpoints
