// The wait for the server against a stub that starts late, refuses, answers
// the wrong thing or never answers.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tm_testsupport/recording_stub.hpp"
#include "start_wait.hpp"
#include "tm_client/blocking.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/free_port.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_client {
namespace {

using namespace std::chrono_literals;
using tm_client_test::Recorded;
using tm_client_test::RecordingStub;
using tm_client_test::StubReply;
using clock_type = std::chrono::steady_clock;

constexpr const char* kInfo = R"({"hostname":"h","version":"v0","testing":false,"device_id":"dev"})";

class ClientWaitTest : public ::testing::Test {
 protected:
  tm_testsupport::TempDir locks_{"tm-client-wait"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", locks_.path()};
};

TEST_F(ClientWaitTest, ServerStartingAfterOneSecondIsFoundAtTheFifthAttempt) {
  const auto port = tm_testsupport::free_port();
  auto c = blocking::TmClient::create("127.0.0.1", port, "tm-sync", std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  std::unique_ptr<RecordingStub> stub;
  const auto begin = clock_type::now();
  std::thread late([&] {
    std::this_thread::sleep_for(1s);
    stub = std::make_unique<RecordingStub>([](const Recorded&) { return StubReply{200, kInfo}; }, port);
  });
  auto waited = c->wait_for_start();
  late.join();
  ASSERT_TRUE(waited) << waited.error().to_string();
  ASSERT_EQ(stub->count(), 1u) << "the attempts before 1 s found no listener";
  const auto first = stub->requests()[0].at - begin;
  // Attempts start at about 0, 0.1, 0.3, 0.7 and 1.5 s.
  EXPECT_GE(first, 1400ms);
  EXPECT_LT(first, 3000ms);
}

TEST_F(ClientWaitTest, ErrorRepliesEndTheWaitAtOnce) {
  struct Case { StubReply reply; std::string text; };
  const Case cases[] = {
      {{500, "oops"}, "HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:{}/api/0/info)"},
      {{400, R"({"message":"Host header is invalid"})"},
       "HTTP status client error (400 Bad Request) for url (http://127.0.0.1:{}/api/0/info): Host header is invalid"},
      {{200, "<html>hello</html>", "text/html"}, "expected value at line 1 column 1"},
      {{200, R"({"hostname":"h","version":"v","testing":true})"}, "missing field `device_id` at line 1 column 45"},
  };
  for (const auto& c : cases) {
    RecordingStub stub([&](const Recorded&) { return c.reply; });
    auto client = blocking::TmClient::create("127.0.0.1", stub.port(), "tm-sync", std::nullopt);
    ASSERT_TRUE(client) << client.error().to_string();
    auto waited = client->wait_for_start();
    ASSERT_FALSE(waited);
    std::string text = c.text;
    if (auto p = text.find("{}"); p != std::string::npos) text.replace(p, 2, std::to_string(stub.port()));
    EXPECT_EQ(waited.error().to_string(), text);
    EXPECT_EQ(stub.count(), 1u) << "no second attempt";
  }
}

TEST_F(ClientWaitTest, BrokenBodyIsRetried) {
  std::atomic<int> n{0};
  RecordingStub stub([&](const Recorded&) {
    return ++n == 1 ? StubReply{200, R"({"hostname":)", "application/json", true} : StubReply{200, kInfo};
  });
  auto c = TmClient::create_loopback(stub.port(), "tm-notify");
  ASSERT_TRUE(c) << c.error().to_string();
  auto waited = c->wait_for_start();
  EXPECT_TRUE(waited) << waited.error().to_string();
  EXPECT_EQ(stub.count(), 2u);
}

TEST_F(ClientWaitTest, RequestTimeOutIsMarkedAsSuch) {
  std::atomic<bool> release{false};
  RecordingStub stub([&](const Recorded&) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return StubReply{200, kInfo};
  });
  auto c = TmClient::create("http", "127.0.0.1", stub.port(), "tm-sync", std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  const std::string url = c->api_url({"info"});
  auto r = c->send_checked(Request{Method::Get, url, std::nullopt, 200ms});
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpErrorKind::Request);
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_FALSE(r.error().is_connect());
  EXPECT_EQ(r.error().to_string(), "error sending request for url (" + url + ")");
  EXPECT_TRUE(c->get_info()) << "the next request gets a fresh connection";
}

TEST_F(ClientWaitTest, TheClientsRequestTimeOutServesEveryRequestWithoutOne) {
  std::atomic<bool> release{false};
  RecordingStub stub([&](const Recorded&) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return StubReply{200, kInfo};
  });
  ClientTimeouts timeouts;
  timeouts.request = 200ms;
  auto c = TmClient::create("http", "127.0.0.1", stub.port(), "tm-sync", std::nullopt, timeouts);
  ASSERT_TRUE(c) << c.error().to_string();
  auto r = c->get_info();
  release = true;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_EQ(r.error().to_string(), "error sending request for url (" + c->api_url({"info"}) + ")");
}

TEST_F(ClientWaitTest, SilentServerTimesOutPerAttemptThenOverall) {
  std::atomic<bool> release{false};
  RecordingStub stub(
      [&](const Recorded&) {
        for (int i = 0; i < 1200 && !release; ++i) std::this_thread::sleep_for(10ms);
        return StubReply{200, kInfo};
      },
      0, 8);
  // The default schedule at a fifth of its length.
  ClientTimeouts timeouts;
  timeouts.start_limit = 2s;
  timeouts.start_first_pause = 20ms;
  timeouts.start_min_attempt = 100ms;
  auto c = blocking::TmClient::create("127.0.0.1", stub.port(), "tm-sync", std::nullopt, timeouts);
  ASSERT_TRUE(c) << c.error().to_string();
  auto waited = c->wait_for_start();
  release = true;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), "Server at http://127.0.0.1:" + std::to_string(stub.port()) +
                                            "/api/0/info not responding after 2 seconds of retrying");
  // Each attempt ended on its own time-out, not the overall one: several
  // reached the server (the schedule, checked on a test clock below, gives
  // six; the last may be squeezed out by the time each attempt takes over
  // its time-out). When a request's own time-out was not applied, the first
  // attempt would hold the wait to the end.
  auto got = stub.requests();
  ASSERT_GE(got.size(), 5u);
  EXPECT_LE(got.size(), 6u);
}

// A clock that moves only when told, and records the pauses asked of it.
struct TestClock {
  std::chrono::steady_clock::time_point at{};
  std::vector<std::chrono::milliseconds> pauses;
  std::chrono::steady_clock::time_point now() const { return at; }
  void sleep_for(std::chrono::milliseconds d) {
    pauses.push_back(d);
    at += d;
  }
};

// The schedule at a fifth of the default: attempts of max(delay, 100 ms),
// pauses of the delay from 20 ms, doubling, both cut at the 2 s limit. A
// silent server uses up each attempt's time-out; a refusing one none of it.
TEST(StartWaitSchedule, AttemptsAndPausesFollowTheDelayAndAreCutAtTheLimit) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* server;
    bool attempt_takes_its_timeout;
    std::vector<ms> attempts, pauses;
  };
  const Case cases[] = {
      {"silent", true, {100ms, 100ms, 100ms, 160ms, 320ms, 600ms}, {20ms, 40ms, 80ms, 160ms, 320ms}},
      {"refusing", false, {100ms, 100ms, 100ms, 160ms, 320ms, 640ms, 740ms},
       {20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 740ms}},
  };
  ClientTimeouts timeouts;
  timeouts.start_limit = 2s;
  timeouts.start_first_pause = 20ms;
  timeouts.start_min_attempt = 100ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    TestClock clock;
    std::vector<ms> attempts;
    auto settled = detail::run_start_wait(timeouts, clock, [&](ms timeout) -> std::optional<int> {
      attempts.push_back(timeout);
      if (c.attempt_takes_its_timeout) clock.at += timeout;
      return std::nullopt;
    });
    EXPECT_FALSE(settled.has_value());
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(clock.pauses, c.pauses);
    EXPECT_EQ(clock.at - std::chrono::steady_clock::time_point{}, 2s) << "it ends at the limit, not before";
  }
}

// An attempt that settles ends the wait at once, with its result.
TEST(StartWaitSchedule, TheFirstSettledAttemptEndsTheWait) {
  TestClock clock;
  int made = 0;
  auto settled = detail::run_start_wait(ClientTimeouts{}, clock, [&](std::chrono::milliseconds) -> std::optional<int> {
    if (++made == 3) return 42;
    return std::nullopt;
  });
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(*settled, 42);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(clock.pauses.size(), 2u);
}

}  // namespace
}  // namespace tm_client
