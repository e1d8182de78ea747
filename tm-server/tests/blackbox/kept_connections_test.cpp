// Kept connections while one request holds the server up for longer than the
// keep-alive time: a request that arrived meanwhile is answered on its own
// connection, and run once (a reply lost after the run would make a client's
// retry store it twice).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

std::string post_text(std::uint16_t port, const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get_text(std::uint16_t port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string bucket_body(const std::string& id) {
  return R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h"})";
}

// `n` events that each carry an id no stored event has: the create then
// takes its replacing path, which keeps the writer busy for seconds.
std::string replacing_events(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(1'000'000 + i) + R"(,"timestamp":"2024-01-01T00:00:00Z","duration":1,"data":{"r":)" +
         std::to_string(i) + "}}";
  }
  return s + "]";
}

// True when every byte sent to the loopback port `port` has been read by the
// program that listens there: no connection to it has bytes in flight
// (/proc/net/tcp: the senders' send queues and the server's receive queues
// are empty).
bool server_read_everything(std::uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (state == "0A") continue;  // a listening socket counts its backlog there
    const auto port_of = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
    const auto colon = queues.find(':');
    const auto tx = std::stoul(queues.substr(0, colon), nullptr, 16);
    const auto rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
    if (port_of(local) == port && rx != 0) return false;
    if (port_of(remote) == port && tx != 0) return false;
  }
  return true;
}

TEST(KeptConnections, RequestsThatArriveWhileALongReplaceRunsAreEachAnsweredAndStoredOnce) {
  // Few lanes, so that the connections share them with the long request.
  Options o;
  o.env["TM_HTTP_WORKERS"] = "2";
  ServerProcess s(o);
  ASSERT_TRUE(s.ready()) << s.err();
  for (const char* b : {"long", "short"})
    ASSERT_EQ(s.request("POST", std::string("/api/0/buckets/") + b, bucket_body(b), kJson)->status, 200);

  constexpr int kConnections = 16;
  std::vector<std::unique_ptr<fwtest::Client>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<fwtest::Client>(s.port()));
    ASSERT_TRUE(conns.back()->connected());
    // Each is kept: its idle time starts with this reply.
    ASSERT_TRUE(conns.back()->send(get_text(s.port(), "/api/0/info")));
    auto r = conns.back()->read();
    ASSERT_TRUE(r && r->status == 200) << "connection " << i;
  }

  ASSERT_TRUE(conns[0]->send(post_text(s.port(), "/api/0/buckets/long/events", replacing_events(200'000))));
  // The others send once the long request has been read whole, so that
  // theirs wait behind it (polled: the kernel tells no one when it happens).
  for (int i = 0; i < 3000 && !server_read_everything(s.port()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(server_read_everything(s.port()));
  for (int i = 1; i < kConnections; ++i) {
    const std::string second = (i < 10 ? "0" : "") + std::to_string(i);
    const std::string event =
        R"([{"timestamp":"2024-02-01T00:00:)" + second + R"(Z","duration":1,"data":{"n":)" + std::to_string(i) + "}}]";
    ASSERT_TRUE(conns[i]->send(post_text(s.port(), "/api/0/buckets/short/events", event))) << "connection " << i;
  }
  auto long_reply = conns[0]->read();
  ASSERT_TRUE(long_reply) << "the long replace got no reply";
  EXPECT_EQ(long_reply->status, 200);
  for (int i = 1; i < kConnections; ++i) {
    auto r = conns[i]->read();
    EXPECT_TRUE(r && r->status == 200) << "connection " << i << (r ? ": " + r->body : ": closed without a reply");
  }

  auto listing = s.request("GET", "/api/0/buckets/short/events?limit=-1");
  ASSERT_TRUE(listing && listing->status == 200);
  auto events = tm_models::parse_json(listing->body);
  ASSERT_TRUE(events && events->is_array());
  std::map<int, int> stored;
  for (const auto& e : *events) ++stored[e["data"]["n"].get<int>()];
  for (int i = 1; i < kConnections; ++i) EXPECT_EQ(stored[i], 1) << "the event of connection " << i;
  EXPECT_EQ(events->size(), static_cast<std::size_t>(kConnections - 1));
}

}  // namespace
}  // namespace bbtest
