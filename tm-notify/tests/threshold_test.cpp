// Threshold alerts with an injected clock, scripted category times and a
// recording toast sink; one case reads the times from a real tm-server.
#include <gtest/gtest.h>

#include "recording_sink.hpp"
#include "tm_testsupport/recording_stub.hpp"
#include "seed.hpp"
#include "tm_client/blocking.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/threshold.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify {
namespace {

using tm_models::Instant;
using tm_models::Span;
using tm_notify_test::RecordingSink;

Instant at(const char* text) { return tm_models::parse_timestamp(text).value(); }

AlertConfig work_alert() { return {"Work", "\U0001F4BC Work", {15, 30, 60, 120, 240}, true}; }

// A scripted world: each wait moves the clock by the wait and runs the
// step of that wait (which may change the times); after `passes` waits the
// stop arrives.
class Threshold : public ::testing::Test {
 protected:
  ThresholdEnv env(std::size_t passes) {
    ThresholdEnv e;
    e.notifier = &n_;
    e.now = [this] { return now_; };
    e.zone = tm_platform::TimeZone::utc();
    e.durations = [this]() -> std::expected<CategoryTimes, Error> {
      ++queries_;
      query_times_.push_back(now_);
      if (fail_) return std::unexpected(Error{"server down", {}});
      return times_;
    };
    e.wait = [this, passes](Receiver<StopSignal>&, Span span) {
      waits_.push_back(span);
      if (waits_.size() > passes) return WaitOutcome::Stop;
      now_ = now_.saturating_add(span);
      if (step_) step_(waits_.size());
      return WaitOutcome::Timeout;
    };
    e.refresh_lease = [this]() -> std::optional<std::expected<void, Error>> {
      ++refreshes_;
      refresh_queries_.push_back(queries_);
      return std::expected<void, Error>{};
    };
    return e;
  }
  void run(std::vector<AlertConfig> alerts, std::size_t passes) {
    NotificationConfig cfg;
    cfg.enabled = true;
    cfg.alerts = std::move(alerts);
    threshold_loop(std::move(stop_.second), cfg, env(passes));
  }

  Instant now_ = at("2025-03-10T09:00:00Z");
  CategoryTimes times_;
  bool fail_ = false;
  int queries_ = 0, refreshes_ = 0;
  std::vector<int> refresh_queries_;
  std::vector<Instant> query_times_;
  std::vector<Span> waits_;
  std::function<void(std::size_t)> step_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Notifier n_{std::nullopt, "box", NotifierOptions{.sink = sink_}};
  std::pair<Sender<StopSignal>, Receiver<StopSignal>> stop_ = make_channel<StopSignal>(1);
};

TEST_F(Threshold, StartRecordsSilentlyThenOnlyTheLargestReachedIsAnnounced) {
  times_ = {{"Work", 20 * 60.0}, {"All", 20 * 60.0}};
  // 40 minutes on, Work has jumped past 30 and 60 minutes.
  step_ = [this](std::size_t n) {
    if (n == 240) times_["Work"] = 61 * 60.0;
  };
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  run({work_alert()}, 300);

  auto toasts = sink_->toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].summary, "Goal reached!");
  EXPECT_EQ(toasts[0].body, "\U0001F4BC Work: 1h  (1h 1m)");
  EXPECT_EQ(cap.sink().count("Starting threshold alerts monitoring..."), 1u);
  EXPECT_EQ(cap.sink().count("Configured 1 alert(s)"), 1u);
  EXPECT_EQ(cap.sink().count("Shutdown signal received, stopping threshold alerts monitoring"), 1u);
  EXPECT_EQ(cap.sink().count("Threshold alerts monitoring stopped"), 1u);
  // 15 was reached before the start: silent. 20 min spent, next 30: no
  // query for 10 minutes, then one each 10 minutes until the jump.
  ASSERT_EQ(query_times_.size(), 5u);
  EXPECT_EQ(query_times_[0], at("2025-03-10T09:00:00Z"));
  EXPECT_GT(query_times_[1], at("2025-03-10T09:10:00Z"));
  EXPECT_LE(query_times_[1], at("2025-03-10T09:10:10Z"));
  // After 1h 1m the next threshold (2h) is 59 minutes away: no more queries.
  EXPECT_EQ(query_times_.back(), at("2025-03-10T09:40:40Z"));
  EXPECT_EQ(refreshes_, 301);  // every pass, queried or not
  EXPECT_EQ(waits_[0], Span::seconds(10));
}

TEST_F(Threshold, TitlesAndBodies) {
  struct Case {
    AlertConfig alert;
    double spent_minutes;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {{"Work", std::nullopt, {30}, true}, 30, "Goal reached!", "Work: 30m"},  // no label: the category
      {{"Media", "\U0001F4FA Media", {30, 60}, false}, 70, "Time spent", "\U0001F4FA Media: 1h  (1h 10m)"},
      {{"All", "All", {15, 15, 30}, false}, 16, "Time spent", "All: 15m  (16m)"},  // duplicates are one
  };
  for (const Case& c : cases) {
    AlertState s = AlertState::from(c.alert);
    s.spent = Span::seconds(static_cast<std::int64_t>(c.spent_minutes * 60));
    auto before = sink_->toasts().size();
    fire_alert(n_, s, false);
    fire_alert(n_, s, false);  // nothing new reached: nothing more
    auto toasts = sink_->toasts();
    ASSERT_EQ(toasts.size(), before + 1) << c.body;
    EXPECT_EQ(toasts.back().summary, c.title);
    EXPECT_EQ(toasts.back().body, c.body);
  }
}

TEST_F(Threshold, NoQueryWhileNoThresholdCanBeDueButTheLeaseIsRefreshed) {
  times_ = {{"Work", 20 * 60.0}};
  run({{"Work", std::nullopt, {60}, true}}, 100);  // 1000 s: the 40 minutes never pass
  EXPECT_EQ(queries_, 1);
  EXPECT_EQ(refreshes_, 101);
  EXPECT_TRUE(sink_->toasts().empty());
  // Each pass refreshes the lease before its queries.
  EXPECT_EQ(refresh_queries_.front(), 1);
}

TEST_F(Threshold, FailedFirstQueryLetsTheFirstSuccessAnnounce) {
  fail_ = true;
  times_ = {{"Work", 45 * 60.0}};
  step_ = [this](std::size_t) { fail_ = false; };
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  run({{"Work", std::nullopt, {30}, true}}, 200);
  EXPECT_GE(cap.sink().count("Error getting time for Work: server down"), 1u);
  // The failure counts as a query: retried after the full 30 minutes.
  ASSERT_GE(query_times_.size(), 2u);
  EXPECT_GT(query_times_[1], at("2025-03-10T09:30:00Z"));
  auto toasts = sink_->toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].body, "Work: 30m  (45m)");
}

TEST_F(Threshold, MissingCategoryOrNaNAndZeroThreshold) {
  AlertState s = AlertState::from({"Work", std::nullopt, {0, 10}, false});
  ThresholdEnv e = env(0);
  times_ = {{"All", 100.0}, {"Work", 30.0}};
  update_alert(s, e);
  EXPECT_EQ(s.spent, Span::seconds(30));
  fire_alert(n_, s, false);  // 0 minutes is never pending, so never shown
  EXPECT_EQ(s.highest_fired, Span::zero());
  times_ = {{"All", 100.0}};
  now_ = now_.saturating_add(Span::seconds(3600));
  update_alert(s, e);
  EXPECT_EQ(s.spent, Span::seconds(30));  // no Work in the answer: unchanged
  now_ = now_.saturating_add(Span::seconds(3600));
  times_ = {{"Work", std::nan("")}};
  update_alert(s, e);
  EXPECT_EQ(s.spent, Span::zero());
  times_ = {{"Work", 601.9}};
  now_ = now_.saturating_add(Span::seconds(3600));
  update_alert(s, e);
  EXPECT_EQ(s.spent, Span::seconds(601));
  EXPECT_TRUE(sink_->toasts().empty());
}

TEST_F(Threshold, AllFiredWaitsForTheNextDayAndTheDayChangeRearms) {
  // 22:00 UTC: everything fired by the start.
  now_ = at("2025-03-10T22:00:00Z");
  times_ = {{"Work", 3 * 3600.0}};
  std::size_t rearm_wait = 0;
  step_ = [&](std::size_t n) {
    // 04:00 the next day the day starts over; by 04:20 20 minutes of work.
    if (now_ >= at("2025-03-11T04:00:00Z") && times_["Work"] > 3600 * 2) {
      times_["Work"] = 0;
      rearm_wait = n;
    }
    if (now_ >= at("2025-03-11T04:20:00Z")) times_["Work"] = 20 * 60.0;
  };
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  run({{"Work", std::nullopt, {60, 120}, true}, {"Idle", std::nullopt, {}, false}}, 6 * 360 + 60);
  // Before the day change only the start's queries (one per alert); the
  // empty list asks again after the day's end, the full one at once after
  // the re-arm (a threshold then needs its whole time).
  std::vector<Instant> before, after;
  for (auto t : query_times_) (t < at("2025-03-11T04:00:00Z") ? before : after).push_back(t);
  EXPECT_EQ(before.size(), 2u);
  ASSERT_FALSE(after.empty());
  EXPECT_LE(after.front(), at("2025-03-11T04:00:10Z"));
  EXPECT_GT(rearm_wait, 0u);
  EXPECT_EQ(cap.sink().count("threshold alerts re-armed"), 1u);
  EXPECT_TRUE(sink_->toasts().empty());  // 20 minutes reach nothing yet

  // Later that day the first threshold is announced again.
  AlertState s = AlertState::from({"Work", std::nullopt, {60}, true});
  s.highest_fired = Span::seconds(3600);
  s.spent = Span::seconds(3 * 3600);
  s.rearm();
  s.spent = Span::seconds(3600);
  fire_alert(n_, s, false);
  ASSERT_EQ(sink_->toasts().size(), 1u);
  EXPECT_EQ(sink_->toasts()[0].body, "Work: 1h");
}

// On the nights the clocks change the alerts start over once, at 04:00 on
// the local clock, and each threshold of the new day is announced once.
// Yesterday's four hours of work are all fired by the start; from 04:00 on
// the server counts the new day's work, one second a second.
TEST_F(Threshold, ChangeNightsRearmOnceAtFourLocal) {
  struct Case {
    const char* zone;
    const char* start;       // three hours before the day starts
    const char* day_starts;  // 04:00 local
    const char* day;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2025-03-29T23:00:00Z", "2025-03-30T02:00:00Z", "2025-03-30"},
      {"Europe/Berlin", "2025-10-26T00:00:00Z", "2025-10-26T03:00:00Z", "2025-10-26"},
      {"America/St_Johns", "2025-03-09T03:30:00Z", "2025-03-09T06:30:00Z", "2025-03-09"},
      {"America/St_Johns", "2025-11-02T04:30:00Z", "2025-11-02T07:30:00Z", "2025-11-02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.day);
    const std::size_t shown_before = sink_->toasts().size();
    query_times_.clear();
    waits_.clear();
    now_ = at(c.start);
    const Instant day_starts = at(c.day_starts);
    step_ = [&](std::size_t) {
      times_ = {{"Work", now_ < day_starts ? 4 * 3600.0 : static_cast<double>(now_.since(day_starts).secs())}};
    };
    step_(0);
    ThresholdEnv e = env(5 * 360);  // five hours of passes
    e.zone = tm_platform::TimeZone::named(c.zone).value();
    NotificationConfig cfg;
    cfg.alerts = {{"Work", std::nullopt, {15, 30, 60}, true}};
    auto [tx, rx] = make_channel<StopSignal>(1);
    tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
    threshold_loop(std::move(rx), cfg, e);

    EXPECT_EQ(cap.sink().count("threshold alerts re-armed"), 1u);
    EXPECT_EQ(cap.sink().count(std::string("New day ") + c.day + ", threshold alerts re-armed"), 1u);
    // The start's query, then none until the re-arm asks at once.
    std::vector<Instant> after;
    for (auto t : query_times_) {
      if (t != at(c.start)) after.push_back(t);
    }
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.front(), day_starts);
    EXPECT_LT(after.front(), day_starts.saturating_add(Span::seconds(10)));
    std::vector<std::string> bodies;
    auto toasts = sink_->toasts();
    for (std::size_t i = shown_before; i < toasts.size(); ++i) bodies.push_back(toasts[i].body);
    ASSERT_EQ(bodies.size(), 3u) << ::testing::PrintToString(bodies);
    EXPECT_TRUE(bodies[0].starts_with("Work: 15m")) << bodies[0];
    EXPECT_TRUE(bodies[1].starts_with("Work: 30m")) << bodies[1];
    EXPECT_TRUE(bodies[2].starts_with("Work: 1h")) << bodies[2];
  }
}

// With no alerts nothing is asked, but the lease's heartbeat goes on at
// the pace of the passes: a running service's lease never reads as expired.
TEST_F(Threshold, NoAlertsOnlyRefreshesTheLeaseUntilTheStop) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  run({}, 30);  // five minutes of passes, beyond the lease's 120 s
  EXPECT_EQ(cap.sink().count("No alerts configured, threshold monitoring disabled"), 1u);
  EXPECT_EQ(queries_, 0);
  EXPECT_EQ(refreshes_, 31) << "one at the start and one after each of the 30 waits";
  EXPECT_EQ(waits_, std::vector<Span>(31, Span::seconds(10)));
  EXPECT_EQ(cap.sink().count("Threshold alerts monitoring stopped"), 0u);
}

TEST_F(Threshold, DisconnectedStopChannelEndsTheLoop) {
  NotificationConfig cfg;
  cfg.alerts = {work_alert()};
  ThresholdEnv e = env(0);
  e.wait = [](Receiver<StopSignal>&, Span) { return WaitOutcome::Disconnected; };
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  threshold_loop(std::move(stop_.second), cfg, e);
  EXPECT_EQ(cap.sink().count("Shutdown channel disconnected, stopping threshold alerts monitoring"), 1u);
  EXPECT_EQ(cap.sink().count("Threshold alerts monitoring stopped"), 1u);
}

// The times come from a real server through the notifier's own queries.
TEST(ThresholdServer, WorkFromTheServerFiresItsLargestThreshold) {
  tm_testsupport::TempDir home{"tm-notify-threshold"};
  tm_testsupport::EnvVar xdg{"XDG_DATA_HOME", home.path()};
  bbtest::ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.err();
  auto c = tm_client::blocking::TmClient::create_loopback(server.port(), "tm-notify-threshold-test");
  ASSERT_TRUE(c) << c.error().to_string();
  tm_notify_test::Seed seed{server, "box"};
  seed.status("2025-03-10T08:00:00Z", 7200, true);
  seed.app("2025-03-10T08:00:00Z", 61 * 60, "vim");
  auto sink = std::make_shared<RecordingSink>();
  Instant now = at("2025-03-10T09:30:00Z");
  Notifier n{std::move(*c), "box", NotifierOptions{.sink = sink, .clock = [&] { return now; }, .zone = tm_platform::TimeZone::utc()}};
  CategoryQueries& queries = n.queries();
  ThresholdEnv e;
  e.notifier = &n;
  e.now = [&] { return now; };
  e.zone = queries.zone();
  e.durations = [&] { return queries.category_durations(now, CategoryLevel::AllLevels); };
  AlertState s = AlertState::from(work_alert());
  update_alert(s, e);
  EXPECT_EQ(s.spent, Span::seconds(61 * 60));
  fire_alert(n, s, false);
  auto toasts = sink->toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].summary, "Goal reached!");
  EXPECT_EQ(toasts[0].body, "\U0001F4BC Work: 1h  (1h 1m)");
}

// The alerts read through the 60 s cache: alerts due 10 s apart share one
// answer, and one stored before 04:00 is not served after it.
TEST(ThresholdCache, DueAlertsShareTheAnswerWithinTheNotifierDay) {
  tm_testsupport::TempDir home{"tm-notify-threshold-cache"};
  tm_testsupport::EnvVar xdg{"XDG_DATA_HOME", home.path()};
  tm_client_test::RecordingStub stub([](const tm_client_test::Recorded& r) {
    if (r.line.starts_with("POST /api/0/query ")) {
      return tm_client_test::StubReply{200, R"([{"duration": 600, "cat_events": [
          {"duration": 600, "data": {"$category": ["Work"]}}]}])"};
    }
    return tm_client_test::StubReply{200, "null"};
  });
  auto queries = [&] {
    std::size_t n = 0;
    for (const auto& r : stub.requests()) n += r.line.starts_with("POST /api/0/query ");
    return n;
  };
  Instant now = at("2025-03-10T03:59:30Z");
  Notifier n{tm_client::blocking::TmClient::create_loopback(stub.port(), "tm-notify-threshold-cache").value(), "box",
             NotifierOptions{.sink = std::make_shared<RecordingSink>(), .clock = [&] { return now; }, .zone = tm_platform::TimeZone::utc()}};
  const ThresholdEnv e = ThresholdEnv::real(n);
  AlertState first = AlertState::from(work_alert());
  update_alert(first, e);
  EXPECT_EQ(first.spent, Span::seconds(600));
  EXPECT_EQ(queries(), 1u);

  now = at("2025-03-10T03:59:40Z");
  AlertState second = AlertState::from(work_alert());
  update_alert(second, e);
  EXPECT_EQ(second.spent, Span::seconds(600));
  EXPECT_EQ(queries(), 1u) << "the next pass's due alert takes the stored answer";

  now = at("2025-03-10T04:00:05Z");  // 35 s after the store, on a new notifier day
  AlertState third = AlertState::from(work_alert());
  update_alert(third, e);
  EXPECT_EQ(queries(), 2u) << "nothing stored before 04:00 is served after it";
}

}  // namespace
}  // namespace tm_notify
