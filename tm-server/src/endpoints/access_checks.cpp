/*
 * Decides whether a request may proceed, by three independent checks: which routes a browser
 * extension's origin may use, whether the Host header names this machine, and whether the API key
 * matches. Each check takes its configuration in the constructor and only reads it afterwards.
 */
#include "tm_server/endpoints/access_checks.hpp"

#include <re2/re2.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "tm_platform/ascii.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/tcp.hpp"

namespace tm_server::endpoints {
namespace {

std::string lower(std::string_view s) { return tm_platform::ascii_lowered(std::string(s)); }

}  // namespace

// The patterns are all or nothing: one that does not compile also discards those before it. With
// no patterns left, every moz-extension origin is held to the short route list in is_blocked.
ExtensionCorsScope::ExtensionCorsScope(const std::vector<std::string>& cors_regex) {
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& t : cors_regex) {
    auto re = std::make_unique<RE2>(t, opts);
    if (!re->ok()) {
      TM_WARN("tm_server::endpoints::extension_cors", "Invalid cors_regex in config, ignoring for extension scoping: {}",
              re->error());
      patterns_.clear();
      return;
    }
    patterns_.push_back(std::move(re));
  }
}

ExtensionCorsScope::~ExtensionCorsScope() = default;
ExtensionCorsScope::ExtensionCorsScope(ExtensionCorsScope&&) noexcept = default;

bool ExtensionCorsScope::is_blocked(std::string_view method, const std::optional<std::string>& origin,
                                    const std::optional<std::string>& request_method,
                                    const std::vector<std::string>& segments) const {
  if (!origin || origin->empty()) return false;
  std::string l = lower(*origin);
  if (l.size() < 16 || !l.starts_with("moz-extension://")) return false;
  // A configured match lifts the route limits entirely. Patterns see the origin as sent, not the
  // lowered copy, and may match any part of it unless they are anchored.
  for (const auto& re : patterns_) {
    if (RE2::PartialMatch(*origin, *re)) return false;
  }
  std::string judged;
  // A preflight is judged by the method it announces, so it gets the same answer as the request
  // that follows. An absent or unknown method is blocked.
  if (method == "OPTIONS") {
    if (!request_method || request_method->empty()) return true;
    judged = lower(*request_method);
    static constexpr std::string_view kKnown[] = {"get",  "put",   "post",    "delete", "options",
                                                  "head", "trace", "connect", "patch"};
    if (std::find(std::begin(kKnown), std::end(kKnown), judged) == std::end(kKnown)) return true;
  } else {
    judged = lower(method);
  }
  auto watcher_bucket = [](const std::string& id) { return id.size() >= 15 && id.starts_with("tm-watcher-web-"); };
  const auto& s = segments;
  if (judged == "get" && s.size() == 3 && s[0] == "api" && s[1] == "0" && s[2] == "info") return false;
  if (judged == "post" && s.size() == 4 && s[0] == "api" && s[1] == "0" && s[2] == "buckets" && watcher_bucket(s[3]))
    return false;
  if (judged == "post" && s.size() == 5 && s[0] == "api" && s[1] == "0" && s[2] == "buckets" &&
      watcher_bucket(s[3]) && s[4] == "heartbeat")
    return false;
  return true;
}

// The check applies only when the server listens on a loopback address. For any other address,
// allows accepts every request, even one without a Host header.
HostCheck::HostCheck(std::string_view address) {
  auto ip = tm_platform::IpAddress::parse(address);
  enabled_ = address == "localhost" || (ip && ip->is_loopback());
}

bool HostCheck::allows(const std::optional<std::string>& host) const {
  if (!enabled_) return true;
  if (!host) return false;
  std::string_view v = *host;
  std::string_view name;
  if (v.starts_with('[')) {
    // An IPv6 literal in brackets, optionally followed by ":port".
    auto close = v.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:5600" the name is "::1" and the rest ":5600". The port itself is not examined.
    name = v.substr(1, close - 1);
    std::string_view after = v.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    auto ip = tm_platform::IpAddress::parse(name);
    return ip && ip->v6 && ip->is_loopback();
  }
  name = v.substr(0, v.find(':'));
  if (name == "localhost") return true;
  auto ip = tm_platform::IpAddress::parse(name);
  return ip && !ip->v6 && ip->is_loopback();
}

// An unset key and an empty one both leave key_ without a value, which makes allows accept
// everything.
ApiKeyCheck::ApiKeyCheck(const std::optional<std::string>& api_key) {
  if (!api_key) return;
  if (api_key->empty()) {
    TM_WARN("tm_server::endpoints::apikey",
            "api_key is set to an empty string \xE2\x80\x94 authentication is disabled. Set a non-empty key to enable "
            "auth.");
    return;
  }
  key_ = *api_key;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Comparing digests keeps even the length of the key out of the timing.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

bool ApiKeyCheck::allows(std::string_view method, const std::vector<std::string>& segments,
                         const std::optional<std::string>& authorization) const {
  if (!key_) return true;
  // Browsers send preflights without credentials, so demanding the key here would break
  // cross-origin calls. Paths outside "api" and the info route need no key either.
  if (method == "OPTIONS") return true;
  if (segments.empty() || segments[0] != "api") return true;
  if (segments.size() == 3 && segments[1] == "0" && segments[2] == "info") return true;
  if (!authorization) return false;
  std::string_view v = *authorization;
  // The scheme is matched with its exact case and one space, 7 characters in all; everything after
  // it is compared as the key.
  if (v.size() < 7 || !v.starts_with("Bearer ")) return false;
  return constant_time_equal(v.substr(7), *key_);
}

}  // namespace tm_server::endpoints
