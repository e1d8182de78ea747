// The four request hooks against the real binary.
#include <gtest/gtest.h>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

// Writes the request by hand so that a test controls each header. The Host is a loopback one that
// passes the host check, leaving the extra headers to decide the outcome. "Connection: close"
// makes the server end the connection after its reply.
std::string get(const ServerProcess& s, const std::string& target, const std::vector<std::string>& headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\nConnection: close\r\n" +
         [&] {
           std::string h;
           // Callers pass headers without line ends; the last "\r\n" after this block is the empty
           // line that closes the head, also when the list is empty.
           for (const auto& x : headers) h += x + "\r\n";
           return h;
         }() +
         "\r\n";
}

TEST(HostCheck, ForeignHostsAreRefusedLoopbackOnesPass) {
  ServerProcess s;
  // Fatal, since the requests below mean nothing without a running server; its error output
  // explains the failure.
  ASSERT_TRUE(s.ready()) << s.err();
  auto bad = s.raw("GET /api/0/info HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"message":"Host header is invalid"})");
  // "localhost:1" passes although the server listens elsewhere: the port in Host is not compared.
  for (std::string host : {"localhost:1", "127.0.0.1", "[::1]:5600"}) {
    auto ok = s.raw("GET /api/0/info HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok->status, 200) << host;
  }
  // HTTP/1.0 permits a request without Host, so the 400 comes from the host check and not from a
  // malformed request.
  auto none = s.raw("GET /api/0/info HTTP/1.0\r\n\r\n");
  EXPECT_EQ(none->status, 400);
  EXPECT_NE(s.out().find("Host header 'evil.test' not allowed, denying request"), std::string::npos);
}

TEST(Cors, AllowedOriginIsEchoedOthersRefused) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  // The server's port is known only at run time, so its own origin is put together here.
  std::string own = "http://localhost:" + std::to_string(s.port());
  auto ok = s.raw(get(s, "/api/0/info", {"Origin: " + own}));
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Origin"), own);
  // Without an Origin header the request is not a CORS one and gets no CORS header.
  auto plain = s.raw(get(s, "/api/0/info", {}));
  EXPECT_FALSE(plain->headers.contains("Access-Control-Allow-Origin"));
  auto refused = s.raw(get(s, "/api/0/info", {"Origin: http://localhost:3000"}));
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body.find("{\"message\""), std::string::npos) << "the default error form, not JSON";
  EXPECT_NE(refused->headers.get("Content-Type")->find("text/html"), std::string::npos);
  EXPECT_NE(s.out().find("CORS Error: "), std::string::npos);
}

TEST(Cors, Preflights) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  // The argument is whole header lines, each with its line end; an empty one gives a preflight
  // that announces no method.
  auto pre = [&](const std::string& method_header) {
    std::string r = "OPTIONS /api/0/buckets/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nOrigin: " + own +
                    "\r\n" + method_header + "\r\n";
    return s.raw(r);
  };
  auto ok = pre("Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Origin"), own);
  EXPECT_TRUE(ok->headers.contains("Access-Control-Allow-Methods"));
  // A known method that is not permitted gives 403; a missing or unknown one gives 400.
  EXPECT_EQ(pre("Access-Control-Request-Method: PUT\r\n")->status, 403);
  EXPECT_EQ(pre("")->status, 400);
  EXPECT_EQ(pre("Access-Control-Request-Method: FROB\r\n")->status, 400);
}

TEST(ExtensionScope, FirefoxExtensionsReachOnlyTheirRoutes) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string fx = "Origin: moz-extension://4b2d1e6a-0c3f-4e1b-9a77-5d1f0e2c3b4a";
  auto info = s.raw(get(s, "/api/0/info", {fx}));
  EXPECT_EQ(info->status, 200);
  EXPECT_TRUE(info->headers.contains("Access-Control-Allow-Origin"));
  auto list = s.raw(get(s, "/api/0/buckets/", {fx}));
  EXPECT_EQ(list->status, 403);
  EXPECT_EQ(list->body,
            R"({"message":"This endpoint is not available to browser extension origins. Add the origin to 'cors_regex' in config.toml to allow it."})");
  // The info route above answers this same origin with the header, so it is the scope's refusal
  // that goes out without it.
  EXPECT_FALSE(list->headers.contains("Access-Control-Allow-Origin"));
}

TEST(ApiKey, BearerKeyGuardsTheApi) {
  // Declared before the server so that it is destroyed after it: the configuration folder outlives
  // the process.
  TempDir cfg;
  cfg.write("config.toml", "[auth]\napi_key = \"k\"\n");
  ServerProcess s({{"--config", cfg.path() + "/config.toml"}});
  ASSERT_TRUE(s.ready()) << s.err() << s.out();
  const std::string msg = R"({"message":"Missing or invalid API key. Set 'Authorization: Bearer <key>' header."})";
  auto none = s.raw(get(s, "/api/0/buckets/", {}));
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->body, msg);
  EXPECT_EQ(s.raw(get(s, "/api/0/buckets/", {"Authorization: Bearer wrong"}))->status, 401);
  EXPECT_EQ(s.raw(get(s, "/api/0/buckets/", {"Authorization: bearer k"}))->status, 401);
  // Only "not 401" is asked, since this test is about passing the key check and not about what the
  // route answers.
  EXPECT_NE(s.raw(get(s, "/api/0/buckets/", {"Authorization: Bearer k"}))->status, 401);
  EXPECT_EQ(s.raw(get(s, "/api/0/info", {}))->status, 200);
  // OPTIONS needs no key even without an Origin; which other status it gets does not matter here.
  EXPECT_NE(s.raw("OPTIONS /api/0/buckets/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")->status, 401);
  EXPECT_EQ(s.out().find("Bearer wrong"), std::string::npos) << "the key never reaches the log";
}

TEST(Hooks, TheLastRefusalDecides) {
  TempDir cfg;
  // With a key set, both requests below would get 401 from the key check alone, so the status
  // shows which hook's reply survives and not merely that something refused.
  cfg.write("config.toml", "[auth]\napi_key = \"k\"\n");
  ServerProcess s({{"--config", cfg.path() + "/config.toml"}});
  ASSERT_TRUE(s.ready()) << s.err();
  // A refused origin (CORS, 403) with a foreign Host (400) and no key: the host check rewrote last.
  auto r = s.raw("GET /api/0/buckets/ HTTP/1.1\r\nHost: evil.test\r\nOrigin: http://evil.test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"message":"Host header is invalid"})");
  // A Firefox extension off its routes with a good Host and no key: the scope's 403, not 401.
  auto fx = s.raw(get(s, "/api/0/buckets/", {"Origin: moz-extension://abcdef-1234"}));
  EXPECT_EQ(fx->status, 403);
}

}  // namespace
}  // namespace bbtest
