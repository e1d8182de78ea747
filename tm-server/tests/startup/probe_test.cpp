/*
 * Tests how a port is judged before use: free, held by a running server of the same kind, or held
 * by another program. FakeServer supplies a real loopback listener whose thread takes one
 * connection, stores the request and then answers or stays silent, so probe_port runs over actual
 * sockets. judge_probe_reply is also fed reply texts directly, which covers malformed answers
 * without a connection.
 */
#include "tm_server/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tm_server {
namespace {

// A one-connection loopback listener that answers with fixed bytes (or never).
class FakeServer {
 public:
  // The socket is listening before the thread starts, so a probe that connects at once waits in
  // the backlog instead of being refused.
  explicit FakeServer(std::string reply, bool answer = true) : reply_(std::move(reply)), answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The port was left at zero for the kernel to choose, so it has to be read back from the bound
    // socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Stored before the reply goes out, so the request is already there once a probe has
      // received its answer.
      if (n > 0) request_.assign(buf, static_cast<std::size_t>(n));
      if (answer_) {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      } else {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(c);
    });
  }
  ~FakeServer() {
    // The flag ends the silent wait and the shutdown wakes a thread still blocked in accept.
    // Without both, the join below could hang when no probe ever connected or when the server was
    // told not to answer.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  bool answer_;
  int fd_;
  std::uint16_t port_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const char* kInfo = R"({"hostname":"box","version":"0.14.3","testing":false,"profile":"default","device_id":"d"})";

TEST(Probe, RecognisesARunningServer) {
  // The spaces and newline around the JSON show that surrounding whitespace does not spoil the
  // match, whereas the stray x in JudgesReplies does.
  FakeServer s(std::string("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n  ") + kInfo + " \n");
  auto p = probe_port("127.0.0.1", s.port());
  EXPECT_EQ(p.kind, PortProbe::Kind::RunningServer);
  EXPECT_EQ(p.message, "Timora server 0.14.3 (box) is already running on port " + std::to_string(s.port()) +
                           "; open http://localhost:" + std::to_string(s.port()) + " in your browser or stop it first");
  EXPECT_EQ(s.request(),
            "GET /api/0/info HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(Probe, FreeWhenNothingListensOrTheAddressIsAName) {
  EXPECT_EQ(probe_port("127.0.0.1", 1).kind, PortProbe::Kind::Free);
  // A host name is reported as free.
  EXPECT_EQ(probe_port("localhost", 1).kind, PortProbe::Kind::Free);
}

TEST(Probe, SilentListenerIsAnotherProgramAfterTheDeadline) {
  // The connection succeeds but no byte comes back, so only the deadlines can end this probe.
  FakeServer s("", false);
  // The program's deadlines at a tenth of their length.
  ProbeTimeouts timeouts;
  timeouts.connect = std::chrono::milliseconds(50);
  timeouts.io = std::chrono::milliseconds(50);
  timeouts.reply = std::chrono::milliseconds(200);
  EXPECT_EQ(probe_port("127.0.0.1", s.port(), timeouts).kind, PortProbe::Kind::OtherProgram);
}

TEST(Probe, JudgesReplies) {
  auto v4 = *tm_platform::IpAddress::parse("192.168.1.5");
  using K = PortProbe::Kind;
  struct Case { std::string reply; K kind; };
  // Each case spoils one thing: the status, the device_id (absent, then a number), the end of the
  // JSON, the blank line after the head, or the protocol name. The second case is the exception:
  // bare line feeds are accepted.
  const Case cases[] = {
      {std::string("HTTP/1.1 404 Not Found\r\n\r\n") + kInfo, K::OtherProgram},
      {std::string("HTTP/1.0 200 OK\n\n") + kInfo, K::RunningServer},
      {R"(HTTP/1.0 200 OK

{"hostname":"box","version":"1"})", K::OtherProgram},
      {R"(HTTP/1.0 200 OK

{"hostname":"box","version":"1","device_id":5})", K::OtherProgram},
      {std::string("HTTP/1.0 200 OK\r\n\r\n") + kInfo + "x", K::OtherProgram},
      {"HTTP/1.0 200 OK", K::OtherProgram},
      {"", K::OtherProgram},
      {std::string("SSH-2.0 200\r\n\r\n") + kInfo, K::OtherProgram},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_probe_reply(c.reply, v4, 80).kind, c.kind) << c.reply;
  auto p = judge_probe_reply(std::string("HTTP/1.0 200 OK\r\n\r\n") + kInfo, v4, 5600);
  EXPECT_NE(p.message.find("open http://192.168.1.5:5600 in"), std::string::npos) << p.message;
  // Loopback and wildcard addresses both become localhost, as a wildcard is no address to browse
  // to. Other IPv6 addresses need brackets so that their colons are not read as a port separator.
  EXPECT_EQ(browser_host(*tm_platform::IpAddress::parse("::1")), "localhost");
  EXPECT_EQ(browser_host(*tm_platform::IpAddress::parse("0.0.0.0")), "localhost");
  EXPECT_EQ(browser_host(*tm_platform::IpAddress::parse("fe80::1")), "[fe80::1]");
}

}  // namespace
}  // namespace tm_server
