// The hourly check-in, the new-day greeting and the server monitor, with an
// injected clock and waits, a recording toast sink and a real tm-server.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "recording_sink.hpp"
#include "seed.hpp"
#include "tm_client/blocking.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_notify/periodic.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"

namespace tm_notify {
namespace {

using tm_models::Instant;
using tm_models::Span;
using tm_notify_test::RecordingSink;
using tm_notify_test::Seed;

Instant at(const char* text) { return tm_models::parse_timestamp(text).value(); }
// One hour ahead of UTC in winter and two in summer, so on 10 March the day change at 04:00 local
// falls at 03:00Z.
tm_platform::TimeZone berlin() { return *tm_platform::TimeZone::named("Europe/Berlin"); }

TEST(NextFullHour, Table) {
  struct Case {
    const char* now;
    const char* zone;
    const char* next;
  };
  // The hour is a full one on the local clock, and strictly later than now. St. John's is 2:30
  // behind UTC in July: 03:03Z is 00:33 there, so 01:00 comes at 03:30Z. On 26 October the
  // repeated 02:00 is passed over, which makes that wait 90 minutes.
  const Case cases[] = {
      {"2025-03-10T09:59:59Z", "Europe/Berlin", "2025-03-10T10:00:00Z"},  // 10:59:59 local: a second later
      {"2025-03-10T10:00:00Z", "Europe/Berlin", "2025-03-10T11:00:00Z"},  // 11:00:00: at 12:00
      {"2025-03-10T22:30:00Z", "Europe/Berlin", "2025-03-10T23:00:00Z"},  // 23:30: midnight of the next date
      {"2025-03-30T00:30:00Z", "Europe/Berlin", "2025-03-30T01:00:00Z"},  // 01:30: 02:00 is skipped, 03:00
      {"2025-10-26T00:30:00Z", "Europe/Berlin", "2025-10-26T02:00:00Z"},  // 02:30 summer time: 03:00 winter time
      {"2025-07-10T03:03:00Z", "America/St_Johns", "2025-07-10T03:30:00Z"},
  };
  for (const Case& c : cases) {
    auto z = tm_platform::TimeZone::named(c.zone).value();
    EXPECT_EQ(tm_models::timestamp_text(next_full_hour(at(c.now), z).value()), c.next) << c.now;
  }
}

// A scripted world: every wait runs the next step (which may change the
// server) and moves the clock by the wait, then stops after the last step.
class Periodic : public ::testing::Test {
 protected:
  // The server has to answer before a client is made for its port. When an assertion fails here,
  // gtest skips the test body, so no test runs with an empty n_.
  void SetUp() override {
    ASSERT_TRUE(server_->ready()) << server_->err();
    auto c = tm_client::blocking::TmClient::create_loopback(server_->port(), "tm-notify-periodic-test");
    ASSERT_TRUE(c) << c.error().to_string();
    NotifierOptions o;
    o.sink = sink_;
    // Reads the fixture's now_ on each call, so a scripted wait or a test that sets now_ moves the
    // notifier's time as well.
    o.clock = [this] { return now_; };
    o.zone = berlin();
    n_ = std::make_unique<Notifier>(std::move(*c), "box", std::move(o));
  }

  // Replaces just the wait of the real environment. With timeouts = 2 the job gets two timeouts
  // and is stopped in its third wait, which is recorded too. The count is the size of waits_, so a
  // test that runs a second job must clear waits_ first.
  PeriodicEnv env(std::size_t timeouts) {
    PeriodicEnv e = PeriodicEnv::real(*n_);
    e.wait = [this, timeouts](Receiver<StopSignal>&, Span span) {
      waits_.push_back(span);
      if (waits_.size() > timeouts) return WaitOutcome::Stop;
      // The step runs before the clock moves and before the job continues, so a change to the
      // server in step n is what the job finds after wait n.
      if (step_) step_(waits_.size());
      // A non-zero early_ makes the clock fall short of the requested span, like a timer that
      // fires too soon.
      now_ = now_.saturating_add(span.saturating_sub(early_));
      return WaitOutcome::Timeout;
    };
    return e;
  }
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (auto& t : sink_->toasts()) out.push_back(t.summary);
    return out;
  }

  // The folder and the variable are declared before server_, so they exist when the server process
  // starts and outlive it on teardown.
  tm_testsupport::TempDir home_{"tm-notify-periodic"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
  std::unique_ptr<bbtest::ServerProcess> server_ = std::make_unique<bbtest::ServerProcess>();
  Seed seed_{*server_, "box"};
  Instant now_;
  Span early_;
  std::vector<Span> waits_;
  std::function<void(std::size_t)> step_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<Notifier> n_;
  // The sender stays in the fixture, so the channel remains connected while a job holds the
  // receiver. The receiver can be moved out once; a second job needs its own channel.
  std::pair<Sender<StopSignal>, Receiver<StopSignal>> stop_ = make_channel<StopSignal>(1);
};

TEST_F(Periodic, HourlyCheckinAtTheFullHourOnlyWhenActive) {
  // Active up to 11:00 local, away in the hour after.
  seed_.status("2025-03-10T09:00:00Z", 3600, true);
  seed_.status("2025-03-10T10:00:00Z", 3600, false);
  seed_.app("2025-03-10T09:00:00Z", 7200, "vim");
  // One second of waiting reaches 11:00 with the user active, then 3600 s reach 12:00 with the
  // user away, and the third wait stops the job.
  now_ = at("2025-03-10T09:59:59Z");  // 10:59:59 local
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  // Called directly, the job runs on the test's own thread and returns when a wait reports a stop,
  // so the checks below need no synchronization.
  hourly_checkin_thread(std::move(stop_.second), "box", env(2));

  ASSERT_EQ(waits_.size(), 3u);
  EXPECT_EQ(waits_[0], Span::seconds(1));
  EXPECT_EQ(waits_[1], Span::seconds(3600));
  auto toasts = sink_->toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].summary, "Hourly summary");
  // The vim event lasts two hours, but its second hour lies in the away period and is not counted.
  EXPECT_EQ(toasts[0].body, "- \U0001F4BC Work: 1h");
  EXPECT_EQ(cap.sink().count("User is active, sending hourly checkin"), 1u);
  EXPECT_EQ(cap.sink().count("User is AFK, skipping hourly checkin"), 1u);
  EXPECT_EQ(cap.sink().count("Shutdown signal received, stopping hourly checkin thread"), 1u);
  EXPECT_EQ(cap.sink().count("Hourly checkin thread stopped"), 1u);
}

TEST_F(Periodic, HourlyNeverFiresTwiceForOneHour) {
  seed_.status("2025-03-10T09:00:00Z", 7200, true);
  seed_.app("2025-03-10T09:00:00Z", 7200, "vim");
  now_ = at("2025-03-10T09:59:59Z");
  early_ = Span::from_nanos(200'000'000);  // every wait ends 0.2 s early
  hourly_checkin_thread(std::move(stop_.second), "box", env(2));
  ASSERT_EQ(waits_.size(), 3u);
  // The first wait ends at 10:59:59.8. Going by the clock alone, the next full hour would be 11:00
  // again, 0.2 s away; the job must aim for 12:00 instead, which is 3600.2 s away.
  EXPECT_EQ(waits_[1], Span::from_nanos(3600'200'000'000)) << "the next hour, not the same one again";
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Hourly summary", "Hourly summary"}));
}

TEST_F(Periodic, NewDayGreetingThenYesterdaysScore) {
  tm_notify_test::put_setting(*server_, "classes", R"([
      {"name": ["Work"], "rule": {"type": "regex", "regex": "vim"}, "data": {"score": 1}},
      {"name": ["Media"], "rule": {"type": "regex", "regex": "YouTube"}, "data": {"score": -1}}])");
  // Yesterday: two hours of work, one of video.
  seed_.status("2025-03-09T10:00:00Z", 3 * 3600, true);
  seed_.app("2025-03-09T10:00:00Z", 7200, "vim");
  seed_.app("2025-03-09T12:00:00Z", 3600, "Firefox", "YouTube");
  // Today after 04:00 local: away for the first poll, back for the second.
  seed_.status("2025-03-10T03:00:00Z", 300, false);
  seed_.status("2025-03-10T03:05:00Z", 900, true);
  seed_.app("2025-03-10T03:00:00Z", 1200, "vim");
  // The polls fall at 04:03, when the user is away and the greeting is held back, and at 04:08,
  // when the last three minutes are active and it is sent.
  now_ = at("2025-03-10T02:58:00Z");  // 03:58 local: still the 9th
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  new_day_thread(std::move(stop_.second), "box", true, env(3));

  EXPECT_EQ(cap.sink().count("Starting new day detection with local timezone: 2025-03-10 03:58:00 +0100"), 1u);
  EXPECT_EQ(cap.sink().count("User is AFK, not sending new day notification yet"), 1u);
  EXPECT_EQ(cap.sink().count("New day, sending notification"), 1u) << "once, then the day counts as greeted";
  // Two polls, the 5 s before the score (a wait a stop can end), a poll.
  EXPECT_EQ(waits_, (std::vector<Span>{Span::seconds(300), Span::seconds(300), Span::seconds(5), Span::seconds(300)}));
  auto toasts = sink_->toasts();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0].summary, "New day");
  EXPECT_EQ(toasts[0].body, "It is Monday, 2025-03-10");
  EXPECT_EQ(toasts[1].summary, "Productivity Score");
  // Two hours at 1 and one hour at -1 give 1.0 points, and 2 of 3 hours are productive. The twenty
  // minutes of vim from today must not enter.
  EXPECT_EQ(toasts[1].body, "+1.0 (66.7% productive)");
}

TEST_F(Periodic, AStopDuringThePauseBeforeTheScoreEndsTheThreadWithoutIt) {
  // Yesterday gets scored work here, so a score would be there to show and its absence can be put
  // down to the stop.
  tm_notify_test::put_setting(*server_, "classes", R"([
      {"name": ["Work"], "rule": {"type": "regex", "regex": "vim"}, "data": {"score": 1}}])");
  seed_.status("2025-03-09T10:00:00Z", 3600, true);
  seed_.app("2025-03-09T10:00:00Z", 3600, "vim");
  seed_.status("2025-03-10T03:00:00Z", 900, true);
  seed_.app("2025-03-10T03:00:00Z", 900, "vim");
  now_ = at("2025-03-10T02:58:00Z");  // 03:58 local: still the 9th
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  new_day_thread(std::move(stop_.second), "box", true, env(1));  // the stop comes in the second wait
  // The first poll, at 04:03 local, finds the user active and greets; the stop then arrives in the
  // 5 s wait.
  EXPECT_EQ(waits_, (std::vector<Span>{Span::seconds(300), Span::seconds(5)}));
  EXPECT_EQ(summaries(), (std::vector<std::string>{"New day"}));
  EXPECT_EQ(cap.sink().count("Shutdown signal received, stopping new day notification thread"), 1u);
  EXPECT_EQ(cap.sink().count("New day notification thread stopped"), 1u);
}

TEST_F(Periodic, NewDayWithoutScoreAndNotOnTheFirstDay) {
  seed_.status("2025-03-10T03:00:00Z", 7200, true);
  seed_.app("2025-03-10T03:00:00Z", 7200, "vim");
  // That is 04:10 local. The user is active throughout, so a missing greeting cannot come from the
  // activity check.
  now_ = at("2025-03-10T03:10:00Z");  // already the 10th when the thread starts
  new_day_thread(std::move(stop_.second), "box", false, env(1));
  EXPECT_TRUE(sink_->toasts().empty()) << "no greeting for the day the thread started on";
  // The second run starts before 04:00 and must greet, which shows that the silence above came
  // from the starting day. It needs cleared waits and a new channel, as the first run used up
  // both.
  now_ = at("2025-03-10T02:58:00Z");
  waits_.clear();
  auto [tx, rx] = make_channel<StopSignal>(1);
  new_day_thread(std::move(rx), "box", false, env(1));
  EXPECT_EQ(summaries(), (std::vector<std::string>{"New day"}));
  EXPECT_EQ(std::ranges::count(waits_, Span::seconds(5)), 0) << "no pause for a score";
}

// On the nights the clocks change the greeting comes with the day range's
// 04:00 local, once; a thread started after 04:00 greets nobody.
TEST_F(Periodic, ChangeNightsGreetAtFourLocalOnly) {
  // The polls are five minutes apart, so 24 of them cover two hours: from 00:58Z to 02:58Z, which
  // is 03:58 winter time on 26 October. The 25th lands at 04:03.
  struct Case {
    const char* start;
    std::size_t polls;
    std::vector<std::string> greetings;
  };
  const Case cases[] = {
      // 30 March, forward at 02:00: from 03:58 summer time the polls at
      // 04:03 and 04:08 (the first greets), or on to 05:13 (no second).
      {"2025-03-30T01:58:00Z", 2, {"It is Sunday, 2025-03-30"}},
      {"2025-03-30T01:58:00Z", 15, {"It is Sunday, 2025-03-30"}},
      {"2025-03-30T02:03:00Z", 15, {}},  // started at 04:03: already that day
      // 26 October, back at 03:00: from 02:58 summer time through 03:58
      // winter time nothing, the poll at 04:03 greets.
      {"2025-10-26T00:58:00Z", 24, {}},
      {"2025-10-26T00:58:00Z", 26, {"It is Sunday, 2025-10-26"}},
      {"2025-10-26T03:03:00Z", 15, {}},
  };
  // Activity covers the whole span of polls on both nights, so the local time alone decides
  // whether a greeting comes.
  seed_.status("2025-03-30T01:00:00Z", 4 * 3600, true);
  seed_.app("2025-03-30T01:00:00Z", 4 * 3600, "vim");
  seed_.status("2025-10-26T00:00:00Z", 5 * 3600, true);
  seed_.app("2025-10-26T00:00:00Z", 5 * 3600, "vim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The sink is shared by all cases, so each one looks just at the toasts added after this
    // point.
    const std::size_t shown_before = sink_->toasts().size();
    now_ = at(c.start);
    waits_.clear();
    auto [tx, rx] = make_channel<StopSignal>(1);
    new_day_thread(std::move(rx), "box", false, env(c.polls));
    std::vector<std::string> greetings;
    auto toasts = sink_->toasts();
    for (std::size_t i = shown_before; i < toasts.size(); ++i) greetings.push_back(toasts[i].body);
    EXPECT_EQ(greetings, c.greetings);
  }
}

TEST_F(Periodic, ServerDownThenUpGivesEachNoticeOnce) {
  // The notifier's client is tied to this port, so the replacement server has to listen on the
  // same one to be found again.
  const std::uint16_t port = server_->port();
  std::unique_ptr<bbtest::ServerProcess> again;
  // The server is down after waits 1 and 2 and up after waits 3 to 5, yet each change may give one
  // toast. The lambda refers to locals of this test, which outlive the monitor call.
  step_ = [&](std::size_t n) {
    if (n == 1) server_->stop();
    if (n == 3) {
      bbtest::Options o;
      o.args = {"--port", std::to_string(port)};
      o.pass_port = false;
      o.wait_ready = false;
      again = std::make_unique<bbtest::ServerProcess>(o);
      auto c = n_->server().client().value();
      // Polls for up to 30 s (600 times 50 ms) through the notifier's own client, so the monitor
      // does not look before the new server answers.
      for (int i = 0; i < 600 && !c->get_info(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  server_monitor_thread(std::move(stop_.second), env(5));
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Server Unavailable", "Server Available"}));
  auto toasts = sink_->toasts();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0].body, "Timora server is down. Data may not be saved!");
  EXPECT_EQ(toasts[1].body, "Timora server is back online.");
  // Holds for the last, stopped wait as well: the interval does not change while the server is
  // down.
  for (const Span& w : waits_) EXPECT_EQ(w, Span::seconds(10));
  EXPECT_EQ(cap.sink().count("Server went offline"), 1u);
  EXPECT_EQ(cap.sink().count("Server is back online"), 1u);
}

TEST_F(Periodic, DisconnectedStopChannelEndsEveryJob) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  {
    // Moving tx into an inner scope destroys the sole sender before the job starts. The real wait
    // is used here, so it must report the lost channel instead of sitting out its interval.
    auto [tx, rx] = make_channel<StopSignal>(1);
    { auto gone = std::move(tx); }
    server_monitor_thread(std::move(rx), PeriodicEnv::real(*n_));
  }
  EXPECT_EQ(cap.sink().count("Shutdown channel disconnected, stopping server monitor thread"), 1u);
  EXPECT_EQ(cap.sink().count("Server monitor thread stopped"), 1u);
  auto [tx, rx] = make_channel<StopSignal>(1);
  // The signal is queued before the job starts, so its first wait finds it at once. A signal and a
  // lost channel both end a job but are logged with different messages.
  ASSERT_TRUE(tx.try_send(StopSignal{}));
  now_ = at("2025-03-10T02:58:00Z");
  PeriodicEnv e = PeriodicEnv::real(*n_);
  new_day_thread(std::move(rx), "box", true, e);
  EXPECT_EQ(cap.sink().count("Shutdown signal received, stopping new day notification thread"), 1u);
}

}  // namespace
}  // namespace tm_notify
