// The timers of a connection against a lane that a handler holds up: a
// request that arrived in time is answered once the lane is free (and run
// once), while a sender that never finishes its header is still cut off.
// And a request whose connection ends before its body is whole never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tm_http/http_server.hpp"
#include "tm_http/request.hpp"
#include "tm_http/response.hpp"
#include "tm_http/route.hpp"
#include "tm_testsupport/gate.hpp"
#include "tm_testsupport/running_server.hpp"

namespace {

using fwtest::Client;
using tm_http::HttpServer;
using tm_http::Outcome;
using tm_http::Request;
using tm_http::Response;
using tm_http::Route;

Outcome text(std::string body) { return Outcome::success(Response::sized(200, "text/plain", std::move(body))); }

// A kept connection: connected, one request answered.
std::unique_ptr<Client> kept(std::uint16_t port) {
  auto c = std::make_unique<Client>(port);
  if (!c->send("GET /hello HTTP/1.1\r\n\r\n") || !c->read()) return nullptr;
  return c;
}

TEST(ConnectionTimers, ARequestThatWaitedBehindABlockedLaneIsAnsweredAndRunOnce) {
  auto s = fwtest::test_settings();
  s.workers = 2;  // connections go to the lanes in turn: 0, 1, 0, 1, ...
  s.keep_alive_seconds = 1;
  HttpServer server(s);
  fwtest::Gate gate;
  std::atomic<int> hits{0};
  ASSERT_TRUE(server.mount("/", {
      Route("GET", "/hello", [](Request&) { return text("hello"); }),
      Route("GET", "/block", [&](Request&) {
        gate.pass();
        return text("unblocked");
      }),
      Route("GET", "/hit", [&](Request&) { return text("hit " + std::to_string(++hits)); }),
  }));
  fwtest::Running run(server);

  auto blocker = kept(run.port());   // lane 0
  auto other = kept(run.port());     // lane 1
  auto waiting = kept(run.port());   // lane 0
  auto witness = kept(run.port());   // lane 1, idle since after `waiting`
  ASSERT_TRUE(blocker && other && waiting && witness);

  ASSERT_TRUE(blocker->send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(gate.wait_inside(1));
  // Sent well within its keep-alive time; lane 0 cannot read it yet.
  ASSERT_TRUE(waiting->send("GET /hit HTTP/1.1\r\n\r\n"));

  // Wait until the keep-alive time of `waiting` has run out for the timers:
  // the witness went idle after it and is closed by them on the free lane;
  // a connection idle only from after that close is closed by a later round
  // of the timers, which has therefore seen `waiting` as late too.
  EXPECT_TRUE(witness->closed_by_server());
  auto spare = std::make_unique<Client>(run.port());  // lane 0, not started while it is held up
  auto later_witness = kept(run.port());              // lane 1
  ASSERT_TRUE(later_witness);
  EXPECT_TRUE(later_witness->closed_by_server());

  gate.release();
  auto unblocked = blocker->read();
  ASSERT_TRUE(unblocked);
  EXPECT_EQ(unblocked->body, "unblocked");
  auto answer = waiting->read();
  ASSERT_TRUE(answer) << "the request was cut off after it had arrived";
  EXPECT_EQ(answer->body, "hit 1");
  EXPECT_EQ(hits.load(), 1);

  // A sender that starts a header and never ends it is still cut off, and
  // its request never runs.
  auto slow = kept(run.port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send("GET /hit HTTP/1.1\r\nX-Slow: "));
  EXPECT_TRUE(slow->closed_by_server());
  EXPECT_EQ(hits.load(), 1);
}

TEST(ConnectionTimers, ARequestWhoseConnectionEndsBeforeItsBodyIsWholeNeverRuns) {
  auto s = fwtest::test_settings();
  s.workers = 1;  // one lane: what arrives first is looked at first
  HttpServer server(s);
  std::atomic<int> runs{0};
  ASSERT_TRUE(server.mount("/", {
      Route("GET", "/hello", [](Request&) { return text("hello"); }),
      Route("POST", "/run", [&](Request&) { return text("ran " + std::to_string(++runs)); }).reading("json"),
  }));
  fwtest::Running run(server);
  {
    Client cut(run.port());
    ASSERT_TRUE(cut.send("POST /run HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n[1,"));
  }  // closed with 7 bytes of its body unsent
  // Answered after the lane has seen the other connection end.
  auto later = kept(run.port());
  ASSERT_TRUE(later);
  auto whole = fwtest::fetch(run.port(),
                             "POST /run HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n[1,2]");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "ran 1") << "only the whole request ran";
}

}  // namespace
