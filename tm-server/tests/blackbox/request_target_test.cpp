// The request line and Host of a request: a target that is neither origin
// form ("/...") nor an http absolute form, and a Host whose port is no port,
// are refused with 400 before anything is served.
#include <gtest/gtest.h>

#include <string>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

TEST(RequestTarget, MalformedTargetsAndHostPortsAreRefused) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string port = std::to_string(s.port());
  struct Case {
    std::string target;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"/api/0/info", "127.0.0.1:" + port, 200},
      {"/api/0/info", "127.0.0.1", 200},
      {"/api/0/info", "[::1]:" + port, 200},
      {"http://127.0.0.1:" + port + "/api/0/info", "127.0.0.1", 200},
      {"api/0/info", "127.0.0.1:" + port, 400},
      {"/api/0/info", "127.0.0.1:abc", 400},
      {"/api/0/info", "127.0.0.1:65536", 400},
      {"/api/0/info", "127.0.0.1:-1", 400},
      {"/api/0/info", "127.0.0.1:5600x", 400},
      {"/api/0/info", "[::1]:x", 400},
      {"https://127.0.0.1/api/0/info", "127.0.0.1", 400},
      {"ftp://127.0.0.1/api/0/info", "127.0.0.1", 400},
      {"http://127.0.0.1:abc/api/0/info", "127.0.0.1", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    auto r = s.raw("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

}  // namespace
}  // namespace bbtest
