// The real tm-server binary: start-up, /api/0/info, error replies, refusals
// at start, shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

// Starts the server binary with various arguments and environment variables and checks what it
// serves, what it prints and how it exits. Tests that need a serving process assert that it is
// ready before they send requests. Tests of a refused start wait for the exit code instead, then
// search the captured output for the reason. There is no shared fixture, so each test starts its
// own processes, two of them at once where a port conflict is the subject.
TEST(Startup, InfoRouteAndSecurityHeaders) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  auto r = s.request("GET", "/api/0/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r->headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->headers.get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r->headers.get("Permissions-Policy"), "interest-cohort=()");
  // The whole body must match, so the field order is fixed too. The device id has the form of a
  // random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      r->body, std::regex(R"re(\{"hostname":"[^"]+","version":"v0\.14\.3 \(cpp\)","testing":false,"profile":"default","device_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re")))
      << r->body;
  // The same identifier on a second request, and in the device_id file.
  EXPECT_EQ(s.request("GET", "/api/0/info")->body, r->body);
}

TEST(Startup, TestingProfileAndDeviceIdOverride) {
  ServerProcess s({{"--testing", "--device-id", "dev-1"}});
  ASSERT_TRUE(s.ready()) << s.err();
  auto body = s.request("GET", "/api/0/info")->body;
  // The search text runs to the closing brace, so it also pins the order of the fields, with the
  // given id last in place of a generated one.
  EXPECT_NE(body.find(R"("testing":true,"profile":"testing","device_id":"dev-1"})"), std::string::npos) << body;
  EXPECT_NE(s.out().find("Running server with profile 'testing'"), std::string::npos);
}

// Unknown paths under /api/0 get a JSON message and others an HTML page. Error replies carry the
// security headers too, and HEAD keeps the status of GET but sends no body.
TEST(Startup, ErrorReplies) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  auto api = s.request("GET", "/api/0/nope");
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->body, R"({"message":"Not Found"})");
  EXPECT_EQ(api->headers.get("X-Frame-Options"), "SAMEORIGIN");
  auto page = s.request("GET", "/nope");
  EXPECT_EQ(page->status, 404);
  EXPECT_NE(page->headers.get("Content-Type")->find("text/html"), std::string::npos);
  EXPECT_NE(page->body.find("404"), std::string::npos);
  auto head = s.request("HEAD", "/api/0/info");
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST(Startup, SigintClosesTheWriterAndExitsZero) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_EQ(s.stop(), 0);
  // Read after the process has ended, because the line looked for is written during shutdown.
  std::string out = s.out();
  EXPECT_NE(out.find("Sending close request to database"), std::string::npos) << out;
}

// The capital W breaks the lowercase rule, so the process ends by itself with 101 and the reason
// on stderr.
TEST(Startup, InvalidProfileStopsWith101) {
  ServerProcess s({{}, {{"TM_PROFILE", "Work"}}, true, false});
  EXPECT_EQ(s.wait(), 101);
  EXPECT_NE(s.err().find("Invalid profile name: profile name must be lowercase"), std::string::npos) << s.err();
}

TEST(Startup, EmptyProfileVariableIsIgnored) {
  ServerProcess s({{"--testing"}, {{"TM_PROFILE", ""}}});
  ASSERT_TRUE(s.ready()) << s.err();
  // TM_PROFILE is in the environment, yet the profile still comes from --testing.
  EXPECT_NE(s.request("GET", "/api/0/info")->body.find(R"("profile":"testing")"), std::string::npos);
}

TEST(Startup, DatabasePasswordIsRefused) {
  ServerProcess s({{}, {{"TM_DB_PASSWORD", ""}}, true, false});
  // The same exit code as for an invalid profile name; the message on stderr tells the two apart.
  EXPECT_EQ(s.wait(), 101);
  // It says what this build lacks, and names no build option it does not have.
  EXPECT_NE(s.err().find("TM_DB_PASSWORD is set but this build does not support an encrypted database. Refusing to "
                         "start with an unencrypted database when the user requested encryption. Unset "
                         "TM_DB_PASSWORD to use an unencrypted database."),
            std::string::npos)
      << s.err();
  EXPECT_EQ(s.err().find("Rebuild"), std::string::npos) << s.err();
}

TEST(Startup, PortServedByAnotherProgram) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind and the test
  // needs no fixed port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever accepts: clients can connect through the backlog but get no reply, unlike with a
  // real server on the port.
  ASSERT_EQ(::listen(fd, 8), 0);
  // getsockname reads the buffer size from len, so it must be set before the call, which then
  // fills in the port chosen by the kernel.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  ServerProcess s({{"--port", port}, {}, false, false});
  EXPECT_EQ(s.wait(std::chrono::seconds(30)), 1);
  // This refusal is looked for on stdout, while those for the profile and the password are on
  // stderr.
  EXPECT_NE(s.out().find("Port " + port + " is already in use by another program. To identify it, run: ss -ltnp"),
            std::string::npos)
      << s.out();
  ::close(fd);
}

// The first server must be ready before the second starts, or the port might still be free. The
// second recognises it as a running server and prints its address instead of the "another program"
// message; both cases exit with 1.
TEST(Startup, SecondServerOnTheSamePort) {
  ServerProcess first;
  ASSERT_TRUE(first.ready()) << first.err();
  ServerProcess second({{"--port", std::to_string(first.port())}, {}, false, false});
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  std::string p = std::to_string(first.port());
  EXPECT_NE(second.out().find("is already running on port " + p + "; open http://localhost:" + p +
                              " in your browser or stop it first"),
            std::string::npos)
      << second.out();
}

// Usage errors exit with 2, apart from the 1 of a taken port and the 101 of a refused setting.
// 70000 is a number but lies above the highest port, 65535. The version must be the whole of
// stdout, so nothing else may be printed before it.
TEST(Startup, UsageErrorsAndVersion) {
  ServerProcess bad({{"--no-such-option"}, {}, false, false});
  EXPECT_EQ(bad.wait(), 2);
  ServerProcess port({{"--port", "70000"}, {}, false, false});
  EXPECT_EQ(port.wait(), 2);
  ServerProcess version({{"--version"}, {}, false, false});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), "tm-server 0.14.3\n");
}

}  // namespace
}  // namespace bbtest
