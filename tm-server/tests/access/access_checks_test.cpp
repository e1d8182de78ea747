/*
 * Exercises four request gates directly, with no server running: the CORS policy, the
 * browser-extension scope, the Host check and the API key check. Each test builds a gate from
 * configuration values, then asks it about a method, path segments and header values, where
 * nullopt stands for a header that was not sent. The gates are asked one at a time, so nothing
 * here shows which one wins when several refuse. Where a gate reports bad configuration only in
 * the log, the test captures the log around its construction.
 */
#include <gtest/gtest.h>

#include "tm_platform/log.hpp"
#include "tm_server/endpoints/access_checks.hpp"
#include "tm_server/endpoints/cors.hpp"

namespace tm_server::endpoints {
namespace {

using V = std::vector<std::string>;
using O = std::optional<std::string>;

// For settings that must build; refused ones call CorsPolicy::build directly. Reading p.error() in
// the message is fine because gtest evaluates the streamed part only when the check fails.
std::shared_ptr<const CorsPolicy> policy(CorsInput in) {
  auto p = CorsPolicy::build(in);
  EXPECT_TRUE(p) << p.error();
  return *p;
}

TEST(Cors, ParsesOrigins) {
  EXPECT_EQ(parse_origin("http://localhost:5600"), (ParsedOrigin{false, "http", "localhost", 5600}));
  EXPECT_EQ(parse_origin("HTTP://LocalHost"), (ParsedOrigin{false, "http", "localhost", 80}));
  EXPECT_EQ(parse_origin("https://a.test:443/x?y"), (ParsedOrigin{false, "https", "a.test", 443}));
  EXPECT_TRUE(parse_origin("moz-extension://abc")->opaque);
  // Refused in turn: empty text, no scheme, no colon, no host, a port above 65535, a scheme
  // starting with a digit, and a space in the host.
  for (const char* bad : {"", "localhost", "http//x", "http://", "http://x:99999", "1http://x", "http://a b"})
    EXPECT_FALSE(parse_origin(bad)) << bad;
}

TEST(Cors, JudgesOriginsAndPreflights) {
  // One exact origin and one anchored pattern on top of port 5600, with the testing flag off.
  auto p = policy({5600, {"http://app.test:3000"}, {"^https://trusted\\."}, false});
  using K = CorsVerdict::Kind;
  // Status is 0 unless the verdict is Refused.
  struct Case { const char* method; O origin; O acrm; K kind; int status; };
  // An origin that cannot be parsed gives 400, one that parses but is not allowed gives 403. The
  // last rows fix the order for preflights: an unknown requested method (FROB) gives 400 even from
  // a foreign origin, while a missing one gives 400 only once the origin has passed, since
  // evil.test without it gets 403. The requested method is matched without regard to case
  // ("post").
  const Case cases[] = {
      {"GET", std::nullopt, std::nullopt, K::NotCors, 0},
      {"GET", "http://localhost:5600", std::nullopt, K::Allowed, 0},
      {"GET", "http://127.0.0.1:5600", std::nullopt, K::Allowed, 0},
      {"GET", "http://localhost:3000", std::nullopt, K::Refused, 403},
      {"GET", "http://app.test:3000", std::nullopt, K::Allowed, 0},
      {"GET", "http://127.0.0.1:27180", std::nullopt, K::Refused, 403},
      {"POST", "moz-extension://0a1b2c", std::nullopt, K::Allowed, 0},
      {"GET", "chrome-extension://someotherextensionidentifier", std::nullopt, K::Refused, 403},
      {"GET", "chrome-extension://bcochhebgigdenamifcfnfnehhabjfch", std::nullopt, K::Allowed, 0},
      {"GET", "https://trusted.example", std::nullopt, K::Allowed, 0},
      {"GET", "not a url", std::nullopt, K::Refused, 400},
      {"OPTIONS", "http://localhost:5600", "PUT", K::Refused, 403},
      {"OPTIONS", "http://localhost:5600", "post", K::Allowed, 0},
      {"OPTIONS", "http://localhost:5600", std::nullopt, K::Refused, 400},
      {"OPTIONS", "http://evil.test", std::nullopt, K::Refused, 403},
      {"OPTIONS", "http://evil.test", "FROB", K::Refused, 400},
  };
  for (const auto& c : cases) {
    auto v = p->judge(c.method, c.origin, c.acrm);
    EXPECT_EQ(v.kind, c.kind) << c.method << " " << c.origin.value_or("-");
    EXPECT_EQ(v.status, c.status) << c.method << " " << c.origin.value_or("-");
  }
  // The verdict carries the origin as the client sent it.
  EXPECT_EQ(p->judge("GET", O("http://localhost:5600"), std::nullopt).origin, "http://localhost:5600");
}

TEST(Cors, TestingAddsOriginsAndUnanchoredPatternsMatchAnywhere) {
  auto t = policy({5666, {}, {}, true});
  // The same origin is refused with 403 in the table above, where the testing flag is off.
  EXPECT_EQ(t->judge("GET", O("http://127.0.0.1:27180"), std::nullopt).kind, CorsVerdict::Kind::Allowed);
  EXPECT_EQ(t->judge("GET", O("chrome-extension://anything"), std::nullopt).kind, CorsVerdict::Kind::Allowed);
  // "trusted" is found inside "untrusted", so a pattern without ^ admits hosts that merely contain
  // it.
  auto w = policy({5600, {}, {"trusted"}, false});
  EXPECT_EQ(w->judge("GET", O("http://untrusted.evil"), std::nullopt).kind, CorsVerdict::Kind::Allowed);
}

TEST(Cors, BadConfigurationIsRefused) {
  EXPECT_FALSE(CorsPolicy::build({5600, {"not a url"}, {}, false}));
  // An extension origin parses as opaque and is not accepted in the exact list; the patterns can
  // admit one.
  EXPECT_FALSE(CorsPolicy::build({5600, {"moz-extension://abc"}, {}, false}));
  EXPECT_FALSE(CorsPolicy::build({5600, {}, {"("}, false}));
}

TEST(ExtensionScope, PermittedRoutesOnly) {
  ExtensionCorsScope scope({});
  O fx = "moz-extension://1234-5678";
  struct Case { const char* method; V segs; bool blocked; };
  // With no patterns, a Firefox extension may GET info, and POST to a bucket or its heartbeat when
  // the bucket id starts with "tm-watcher-web-". The prefix includes the last hyphen and is
  // case-sensitive, and the prefix alone is enough.
  const Case cases[] = {
      {"GET", {"api", "0", "info"}, false},
      {"POST", {"api", "0", "buckets", "tm-watcher-web-firefox"}, false},
      {"POST", {"api", "0", "buckets", "tm-watcher-web-"}, false},
      {"POST", {"api", "0", "buckets", "tm-watcher-web-firefox", "heartbeat"}, false},
      {"GET", {"api", "0", "buckets"}, true},
      {"POST", {"api", "0", "buckets", "tm-watcher-web-firefox", "events"}, true},
      {"GET", {"api", "0", "buckets", "tm-watcher-web-firefox"}, true},
      {"POST", {"api", "0", "query"}, true},
      {"POST", {"api", "0", "buckets", "tm-watcher-window_host"}, true},
      {"POST", {"api", "0", "buckets", "tm-watcher-web"}, true},
      {"POST", {"api", "0", "buckets", "TM-WATCHER-WEB-x"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.is_blocked(c.method, fx, std::nullopt, c.segs), c.blocked) << c.method;
  V hb = {"api", "0", "buckets", "tm-watcher-web-x", "heartbeat"};
  // A preflight is judged by the method it announces, not by OPTIONS, so announcing none is
  // blocked even on a permitted path.
  EXPECT_FALSE(scope.is_blocked("OPTIONS", fx, O("POST"), hb));
  EXPECT_TRUE(scope.is_blocked("OPTIONS", fx, O("DELETE"), hb));
  EXPECT_TRUE(scope.is_blocked("OPTIONS", fx, std::nullopt, hb));
  // Chrome extensions and requests without an Origin are outside this scope; the path {"api"}
  // would block a Firefox one, as shown below.
  EXPECT_FALSE(scope.is_blocked("GET", O("chrome-extension://x"), std::nullopt, {"api"}));
  EXPECT_FALSE(scope.is_blocked("GET", std::nullopt, std::nullopt, {"api"}));
  EXPECT_FALSE(scope.is_blocked("GET", O("MOZ-EXTENSION://abcd"), std::nullopt, {"api", "0", "info"}));
  EXPECT_TRUE(scope.is_blocked("GET", O("MOZ-EXTENSION://abcd"), std::nullopt, {"api"}));
  // A matching pattern lifts the scope entirely: the query route was blocked for this origin
  // above.
  ExtensionCorsScope allowed({"^moz-extension://1234"});
  EXPECT_FALSE(allowed.is_blocked("POST", fx, std::nullopt, {"api", "0", "query"}));
}

TEST(ExtensionScope, BadPatternsAreIgnoredWithAWarning) {
  // The capture must exist before the scope is built, since the pattern is compiled and the
  // warning logged during construction.
  tm_platform::log::ScopedCapture cap;
  ExtensionCorsScope scope({"("});
  EXPECT_EQ(cap.sink().count("Invalid cors_regex in config, ignoring for extension scoping: "), 1u);
  // Dropping the bad pattern leaves the restriction in place instead of opening the routes.
  EXPECT_TRUE(scope.is_blocked("GET", O("moz-extension://x-y-z-1"), std::nullopt, {"api", "0", "buckets"}));
}

TEST(HostCheck, LoopbackNamesPass) {
  HostCheck on("127.0.0.1");
  ASSERT_TRUE(on.enabled());
  // Only the host part counts: a port may be empty or not even a number. Any of the listed
  // loopback forms passes, whichever one the server was configured with.
  for (const char* ok : {"127.0.0.1:5600", "localhost:5600", "127.0.0.1", "localhost", "localhost:", "localhost:x",
                         "[::1]:5600", "[::1]", "127.0.0.2:5600"})
    EXPECT_TRUE(on.allows(O(ok))) << ok;
  // Names are matched exactly, so upper case and a trailing dot fail, as does an IPv6 literal
  // without its closing bracket.
  for (const char* bad : {"LOCALHOST:5600", "localhost.:5600", "evil.test", "", "[::2]:80", "[::1", "10.0.0.1"})
    EXPECT_FALSE(on.allows(O(bad))) << bad;
  EXPECT_FALSE(on.allows(std::nullopt));
  EXPECT_TRUE(HostCheck("::1").enabled());
  EXPECT_TRUE(HostCheck("127.0.0.2").enabled());
  EXPECT_TRUE(HostCheck("localhost").enabled());
  EXPECT_FALSE(HostCheck("0.0.0.0").enabled());
  // On an unspecified address the check is off and lets every one of these hosts through, even
  // evil.test.
  EXPECT_TRUE(HostCheck("0.0.0.0").allows(O("evil.test")));
}

TEST(ApiKeyCheck, BearerKeyOnApiPaths) {
  ApiKeyCheck k(O("k3y"));
  ASSERT_TRUE(k.enabled());
  V buckets = {"api", "0", "buckets"};
  EXPECT_FALSE(k.allows("GET", buckets, std::nullopt));
  EXPECT_TRUE(k.allows("GET", buckets, O("Bearer k3y")));
  // The header must be exactly "Bearer ", one space, then the key: nothing is trimmed and the
  // scheme's case matters.
  for (const char* bad : {"bearer k3y", "Bearer  k3y", "Bearer k3y ", "Bearer k3", "Bearer ", "k3y", "Basic k3y"})
    EXPECT_FALSE(k.allows("GET", buckets, O(bad))) << bad;
  // The info exemption covers that exact path; one more segment and the key is needed again.
  EXPECT_TRUE(k.allows("GET", {"api", "0", "info"}, std::nullopt));
  EXPECT_FALSE(k.allows("GET", {"api", "0", "info", "x"}, std::nullopt));
  EXPECT_FALSE(k.allows("GET", {"api", "0"}, std::nullopt));
  // Paths outside "api" stay open, so the web client's pages load without a key.
  EXPECT_TRUE(k.allows("GET", {}, std::nullopt));
  EXPECT_TRUE(k.allows("GET", {"pages", "x"}, std::nullopt));
  // Browsers send no Authorization header with a preflight, so asking for the key here would break
  // every cross-origin call.
  EXPECT_TRUE(k.allows("OPTIONS", buckets, std::nullopt));
}

TEST(ApiKeyCheck, EmptyKeyWarnsAndDisables) {
  tm_platform::log::ScopedCapture cap;
  ApiKeyCheck k(O(""));
  EXPECT_FALSE(k.enabled());
  EXPECT_EQ(cap.sink().count("api_key is set to an empty string \xE2\x80\x94 authentication is disabled."), 1u);
  EXPECT_FALSE(ApiKeyCheck(std::nullopt).enabled());
}

TEST(ApiKeyCheck, ConstantTimeEquality) {
  // Checks the answers only, not the timing; unequal lengths must compare as different, not as a
  // matching prefix.
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace tm_server::endpoints
