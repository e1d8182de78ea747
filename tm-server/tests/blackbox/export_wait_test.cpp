// Exports beyond the bound on downloads in flight wait their turn instead of
// being refused, and a client that stops reading is cut off after the send
// time-out, so it holds its download's place no longer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tm_platform/tcp.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

using namespace std::chrono_literals;
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// About 10 MB of export: more than a stalled client's socket buffers can
// hold, so its download cannot finish while it does not read.
std::string big_document() {
  const std::string pad(480, 'p');
  std::string events;
  for (int i = 0; i < 20000; ++i) {
    if (i) events += ',';
    events += R"({"timestamp":"2024-01-01T00:00:00Z","duration":)" + std::to_string(i) + R"(,"data":{"pad":")" + pad +
              R"("}})";
  }
  return R"({"buckets":{"big":{"id":"big","type":"t","client":"c","hostname":"h","created":"2024-01-01T00:00:00Z","events":[)" +
         events + "]}}}";
}

std::string export_request(std::uint16_t port) {
  return "GET /api/0/buckets/big/export HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

// How many sockets process `pid` holds open.
long sockets_of(int pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Waits (up to a minute) until process `pid` holds at most `n` sockets.
bool wait_for_sockets_at_most(int pid, long n) {
  for (int i = 0; i < 6000; ++i) {
    if (sockets_of(pid) <= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ExportWait, ExportsOverTheBoundWaitAndAClientThatStopsReadingIsCutOff) {
  Options o;
  o.env = {{"TM_HTTP_SEND_TIMEOUT_MS", "1000"}, {"TM_HTTP_WORKERS", "6"}};
  ServerProcess s(o);
  ASSERT_TRUE(s.ready()) << s.err();
  auto imported = s.request("POST", "/api/0/import", big_document(), kJson);
  ASSERT_TRUE(imported && imported->status == 200);
  auto reference = s.request("GET", "/api/0/buckets/big/export");
  ASSERT_TRUE(reference && reference->status == 200);
  ASSERT_GT(reference->body.size(), 9'000'000u);

  // Eight clients take every download place and stop reading once the
  // reply has begun.
  auto ip = tm_platform::IpAddress::parse("127.0.0.1");
  const long sockets_before = sockets_of(s.pid());
  std::vector<tm_platform::TcpStream> stalled;
  for (int i = 0; i < 8; ++i) {
    auto c = tm_platform::TcpStream::connect(*ip, s.port(), 3000ms);
    ASSERT_TRUE(c);
    c->set_read_timeout(30000ms);
    // A fixed small buffer: left to grow, a loopback receive buffer can take
    // the whole document while the client is slow to read the head.
    ASSERT_TRUE(c->set_receive_buffer(64 * 1024));
    ASSERT_TRUE(c->write_all(export_request(s.port())));
    std::string got;
    std::size_t n = 0;
    while (got.find("\r\n\r\n") == std::string::npos)
      ASSERT_EQ(c->read_some(got, 4096, n), tm_platform::TcpStream::Io::Ok) << "export " << i << " got no reply";
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    stalled.push_back(std::move(*c));
  }

  // Twelve more at once: each waits for a place and gets the whole document.
  std::vector<std::optional<fwtest::Reply>> replies(12);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < replies.size(); ++i)
      clients.emplace_back([&, i] { replies[i] = s.request("GET", "/api/0/buckets/big/export"); });
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]) << "export " << i << " got no reply";
    EXPECT_EQ(replies[i]->status, 200) << replies[i]->body.substr(0, 200);
    EXPECT_TRUE(replies[i]->body == reference->body) << "export " << i << " differs from the whole document";
  }

  // The stalled clients are cut off once their send time-out has passed
  // (the others can be done before that): the server lets their sockets
  // go, and what they can still read ends before the document does.
  ASSERT_TRUE(wait_for_sockets_at_most(s.pid(), sockets_before)) << sockets_of(s.pid()) << " sockets";
  for (auto& c : stalled) {
    std::string got;
    std::size_t n = 0;
    tm_platform::TcpStream::Io io;
    while ((io = c.read_some(got, 1 << 20, n)) == tm_platform::TcpStream::Io::Ok && n > 0) {
    }
    EXPECT_NE(io, tm_platform::TcpStream::Io::TimedOut);
    EXPECT_LT(got.size(), reference->body.size());
  }
}

}  // namespace
}  // namespace bbtest
