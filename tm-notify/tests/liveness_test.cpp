// Liveness heartbeats into a real tm-server, each cycle's wait scripted.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tm_testsupport/recording_stub.hpp"
#include "tm_client/blocking.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_notify/liveness.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/free_port.hpp"
#include "tm_testsupport/server_process.hpp"

namespace tm_notify::telemetry {
namespace {

using namespace std::chrono_literals;

// Each kind is listed even at zero, sorted by name whatever the order of kAllKinds. Two kinds get
// a count in different columns, so that swapped columns would show. The seven digits of the start
// time come out as nine, .1234567 as .123456700.
TEST(HeartbeatData, AllSixKindsInNameOrder) {
  Snapshot s;
  s.session_started = tm_models::parse_timestamp("2025-03-01T08:15:30.1234567Z").value();
  for (auto k : kAllKinds) s.counts[std::string(kind_name(k))] = Counts{};
  s.counts["threshold"].shown = 2;
  s.counts["checkin"].forwarded = 3;
  // The flag sets output_only; "enabled" is also true in the server test below, which passes
  // false.
  EXPECT_EQ(tm_models::to_json_text(heartbeat_data(s, true)),
            R"({"counts":{"checkin":{"dismissed":null,"forwarded":3,"shown":0},)"
            R"("external":{"dismissed":null,"forwarded":0,"shown":0},)"
            R"("new_day":{"dismissed":null,"forwarded":0,"shown":0},)"
            R"("productivity_score":{"dismissed":null,"forwarded":0,"shown":0},)"
            R"("server_status":{"dismissed":null,"forwarded":0,"shown":0},)"
            R"("threshold":{"dismissed":null,"forwarded":0,"shown":2}},)"
            R"("enabled":true,"output_only":true,"schema_version":1,)"
            R"("session_started":"2025-03-01T08:15:30.123456700Z"})");
}

class Liveness : public ::testing::Test {
 protected:
  // The setup is here and not in a constructor because ASSERT_TRUE returns from the function,
  // which a constructor does not allow.
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.err();
    auto c = tm_client::blocking::TmClient::create_loopback(server_.port(), "tm-notify");
    ASSERT_TRUE(c) << c.error().to_string();
    client_.emplace(std::move(*c));
  }
  // A failed request is recorded as a test failure and gives an empty array, so the size checks of
  // the callers still work.
  tm_models::Json events() {
    auto r = server_.request("GET", "/api/0/buckets/tm-notify_box/events", "", {});
    EXPECT_TRUE(r && r->status == 200);
    return r ? tm_models::parse_json(r->body).value_or(tm_models::Json::array()) : tm_models::Json::array();
  }

  tm_testsupport::TempDir home_{"tm-notify-liveness"};
  // Declared before server_, so that the variable already points to the temporary folder when the
  // server object is built.
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
  bbtest::ServerProcess server_;
  std::optional<tm_client::blocking::TmClient> client_;
};

// A wait that runs the step of its cycle (1, 2, ...) and then says what the
// step returns; the thread runs on the test's own thread.
StopWait scripted(std::function<WaitOutcome(int)> step) {
  // Shared by all copies of the returned function, so the count goes on if the wait is copied on
  // its way into the thread.
  auto cycle = std::make_shared<int>(0);
  return [cycle, step = std::move(step)](Receiver<StopSignal>&, tm_models::Span span) {
    // Fits only callers that pass kLivenessInterval; another interval fails here on each cycle.
    EXPECT_EQ(span, tm_models::Span::seconds(5));
    return step(++*cycle);
  };
}

// The wait comes after the cycle's heartbeat, so step n sees what heartbeat n did. The first makes
// one event, the second merges into it, and a changed count makes the third a new event. The
// bucket is then deleted, and the fourth heartbeat finds it made again with one event.
TEST_F(Liveness, BucketAndMergedHeartbeatsThenANewEventWhenACountChanges) {
  auto [tx, rx] = make_channel<StopSignal>(1);
  Record counts;
  // Holds a number of events, taken at the stop and compared once the thread function has
  // returned.
  std::size_t requests_at_stop = 0;
  auto step = [&](int cycle) {
    auto now = events();
    switch (cycle) {
      case 1:
        EXPECT_EQ(now.size(), 1u) << now.dump();
        return WaitOutcome::Timeout;
      case 2: {
        EXPECT_EQ(now.size(), 1u) << "equal data within the pulse time: one event " << now.dump();
        // Ends the run early, because the lines below index an event that may not be there. The
        // step returns a value, so it cannot use ASSERT for this.
        if (now.size() != 1) return WaitOutcome::Stop;
        EXPECT_GE(now[0]["duration"].get<double>(), 0.0);
        const auto& data = now[0]["data"];
        EXPECT_EQ(data["schema_version"], 1);
        EXPECT_EQ(data["enabled"], true);
        EXPECT_EQ(data["output_only"], false);
        EXPECT_EQ(data["counts"].size(), 6u);
        EXPECT_EQ(data["counts"]["threshold"].dump(), R"({"dismissed":null,"forwarded":0,"shown":0})");
        EXPECT_EQ(data["session_started"], tm_models::timestamp_text(counts.snapshot().session_started));
        // Counted during the wait, so the next heartbeat is the first to carry other data than the
        // event on the server.
        counts.count(NotificationKind::Threshold, Column::Shown, 1);
        return WaitOutcome::Timeout;
      }
      case 3: {
        EXPECT_EQ(now.size(), 2u) << now.dump();
        if (now.size() != 2) return WaitOutcome::Stop;
        EXPECT_EQ(now[0]["data"]["counts"]["threshold"]["shown"], 1);  // newest first
        auto bucket = server_.request("GET", "/api/0/buckets/tm-notify_box", "", {});
        EXPECT_TRUE(bucket && bucket->status == 200);
        auto b = tm_models::parse_json(bucket ? bucket->body : "{}").value();
        EXPECT_EQ(b["type"], "app.tm-notify.status");
        EXPECT_EQ(b["client"], "tm-notify");
        // A deleted bucket is made again by the next cycle.
        auto del = server_.request("DELETE", "/api/0/buckets/tm-notify_box?force=1", "", {});
        EXPECT_TRUE(del && del->status == 200) << (del ? del->body : "");
        return WaitOutcome::Timeout;
      }
      default:
        EXPECT_EQ(now.size(), 1u) << now.dump();
        requests_at_stop = now.size();
        return WaitOutcome::Stop;
    }
  };
  liveness_thread(std::move(rx), "tm-notify_box", *client_, false, counts, kLivenessInterval, scripted(step));
  // A stop during the wait ends it with nothing more sent.
  EXPECT_EQ(events().size(), requests_at_stop);
}

// With an interval of an hour only the first heartbeat can be sent, and the join would hang if the
// stop did not break into the wait.
TEST_F(Liveness, TheRealWaitEndsAtAStop) {
  auto [tx, rx] = make_channel<StopSignal>(1);
  Record counts;
  // std::thread copies its arguments, so the client and the counts are wrapped as references.
  // Default arguments do not apply through a function pointer, so the wait and the clock are
  // spelled out here.
  std::thread t(liveness_thread, std::move(rx), std::string("tm-notify_box"), std::cref(*client_), false,
                std::cref(counts), tm_models::Span::seconds(3600), StopWait(&wait_on_stop), Clock(&tm_models::Instant::now));
  // True once an event exists; before that the bucket is either missing or answers with an empty
  // list.
  auto sent = [&] {
    auto r = server_.request("GET", "/api/0/buckets/tm-notify_box/events", "", {});
    return r && r->status == 200 && r->body != "[]";
  };
  for (int i = 0; i < 1000 && !sent(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sent());
  EXPECT_TRUE(tx.try_send(StopSignal{}));
  t.join();  // an hour's wait cut short
  EXPECT_EQ(events().size(), 1u);
}

// A server that is down: the first failure warns with its cause, then one
// line a minute (by the injected clock) with the count, until a heartbeat
// goes through, which is said; the next outage warns at once again. The
// thread goes on throughout and ends when every sender is gone.
TEST_F(Liveness, ServerDownWarnsFirstThenOnceAMinuteAndSaysWhenItIsBack) {
  // Nothing listens here until the step of cycle 14 starts a server, so each earlier heartbeat
  // fails to connect.
  const std::uint16_t port = tm_testsupport::free_port();
  auto client = tm_client::blocking::TmClient::create_loopback(port, "tm-notify");
  ASSERT_TRUE(client);
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify::telemetry");
  auto [tx, rx] = make_channel<StopSignal>(1);
  // Held in an optional so that the step can destroy the last sender in the middle of the run.
  std::optional<Sender<StopSignal>> sender(std::move(tx));
  Record counts;
  const tm_models::Instant t0 = tm_models::parse_timestamp("2025-03-01T08:00:00Z").value();
  // Shared between the step, which sets it, and the clock function given to the thread. The minute
  // between warnings therefore passes without real waiting.
  auto clock = std::make_shared<tm_models::Instant>(t0);
  std::optional<bbtest::ServerProcess> back;
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : cap.sink().lines()) {
      out.push_back(std::string(l.level == tm_platform::log::Level::Warn ? "WARN " : "INFO ") + l.message);
    }
    return out;
  };
  const std::string url = fmt::format("http://127.0.0.1:{}/api/0/buckets/tm-notify_box", port);
  const std::string refused = "WARN Failed to send liveness heartbeat: error sending request for url (" + url +
                              "): Couldn't connect to server";
  // Step n sets the clock to 5n seconds, so heartbeat n goes out at 5(n - 1): the 13th at 60 s,
  // where the second warning is due, and the 15th at 70 s, the first to succeed. That gives "13
  // heartbeats not sent in 60s" and later "14 failed in 70s".
  auto step = [&](int cycle) {
    *clock = t0.saturating_add(tm_models::Span::seconds(5 * cycle));
    if (cycle == 14) {
      // The server comes up on the port the client knows.
      bbtest::Options o;
      o.pass_port = false;
      o.wait_ready = false;
      o.args = {"--port", std::to_string(port)};
      back.emplace(o);
      // Without this wait the 15th heartbeat might be sent before the server listens, and the
      // counts in the expected lines would be off by one.
      for (int i = 0; i < 2000 && !fwtest::Client(port).connected(); ++i) std::this_thread::sleep_for(10ms);
    }
    if (cycle == 16) {
      EXPECT_EQ(back->stop(), 0);
    }
    // The step still returns Timeout, so the thread has to notice by itself that the channel has
    // no sender left; otherwise the loop would not end.
    if (cycle == 17) sender.reset();
    return WaitOutcome::Timeout;
  };
  liveness_thread(std::move(rx), "tm-notify_box", *client, false, counts, kLivenessInterval, scripted(step),
                  [clock] { return *clock; });
  // Cycles 1-14 fail (0 s to 65 s), 15 and 16 go through, 17 fails again.
  auto got = lines();
  // An assertion that stops the test, since the lines are indexed below. The exact number also
  // shows that heartbeats 2 to 12 and 14 failed without a line, and that 16 succeeded without one.
  ASSERT_EQ(got.size(), 4u) << fmt::format("{}", fmt::join(got, "\n"));
  EXPECT_TRUE(got[0].starts_with(refused)) << got[0];
  EXPECT_TRUE(got[1].starts_with(refused)) << got[1];
  EXPECT_TRUE(got[1].ends_with(" (still failing: 13 heartbeats not sent in 60s)")) << got[1];
  EXPECT_EQ(got[2], "INFO Liveness heartbeat sent again after 14 failed in 70s");
  EXPECT_TRUE(got[3].starts_with(refused)) << got[3];
  // The success in between reset the count, so the new outage begins with a plain warning.
  EXPECT_EQ(got[3].find("still failing"), std::string::npos) << got[3];
}

// Error replies are failures too: a 401 or 500 warns instead of losing the
// heartbeat silently; 304 on the bucket's creation is success. The request
// pair and its query text as sent.
TEST(LivenessReplies, ErrorStatusWarnsAndNotModifiedIsSuccess) {
  // The status for making the bucket, the status for the heartbeat, and the number of warnings
  // that one cycle should log.
  struct Case {
    int create, beat;
    std::size_t warnings;
  };
  for (const Case c : {Case{304, 200, 0}, Case{304, 500, 1}, Case{401, 200, 1}}) {
    tm_client_test::RecordingStub stub([&](const tm_client_test::Recorded& r) {
      tm_client_test::StubReply reply;
      // Both requests are POSTs to the same bucket path, so the heartbeat is known by the end of
      // its path.
      reply.status = r.line.find("/heartbeat") != std::string::npos ? c.beat : c.create;
      // A 304 reply carries no body.
      reply.body = reply.status == 304 ? "" : "{}";
      return reply;
    });
    auto client = tm_client::blocking::TmClient::create_loopback(stub.port(), "tm-notify");
    ASSERT_TRUE(client);
    tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify::telemetry");
    auto [tx, rx] = make_channel<StopSignal>(1);
    Record counts;
    // One cycle: the stop arrives during the first wait.
    liveness_thread(std::move(rx), "tm-notify_box", *client, false, counts, kLivenessInterval,
                    scripted([](int) { return WaitOutcome::Stop; }));
    EXPECT_EQ(cap.sink().count("Failed to send liveness heartbeat: "), c.warnings) << c.create << " " << c.beat;
    auto reqs = stub.requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].line, "POST /api/0/buckets/tm-notify_box HTTP/1.1");
    // After a 401 the cycle ends with the creation request; after a 304 it goes on, since the
    // bucket is already there.
    if (c.create != 401) {
      ASSERT_EQ(reqs.size(), 2u);
      // The pulse time is twice the interval of 5 s, so equal heartbeats sent on schedule fall
      // well within it and merge.
      EXPECT_EQ(reqs[1].line, "POST /api/0/buckets/tm-notify_box/heartbeat?pulsetime=10 HTTP/1.1");
    } else {
      EXPECT_EQ(reqs.size(), 1u) << "no heartbeat into a bucket that could not be made";
    }
  }
}

}  // namespace
}  // namespace tm_notify::telemetry
