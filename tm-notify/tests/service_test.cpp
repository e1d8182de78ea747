// The service in process, over a notifier of its own against a real
// tm-server: the start-up order and lines, a stop signal through to
// "Shutdown complete" with every job joined first, a stop during the wait
// for the score, and the reduced mode.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include "recording_sink.hpp"
#include "tm_client/blocking.hpp"
#include "tm_notify/commands.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/service.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_testsupport/free_port.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/signals.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"
#include "tm_testsupport/test_client.hpp"

namespace tm_notify {
namespace {

using namespace std::chrono_literals;
using Line = tm_platform::log::CaptureSink::Line;

// The messages of `lines` in order, of the target "tm_notify" alone.
std::vector<std::string> own(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.target == "tm_notify") out.push_back(l.message);
  return out;
}

// `want` appears in `got` in this order (other lines may come between).
bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::size_t i = 0;
  for (const auto& g : got)
    if (i < want.size() && g == want[i]) ++i;
  return i == want.size();
}

// The whole file, or "" when it cannot be read.
std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

NotificationConfig quiet() {
  NotificationConfig c;
  c.enabled = true;
  c.hourly_checkins = c.new_day_greetings = c.server_monitoring = c.productivity_score = false;
  c.alerts = {};
  return c;
}

// The position of the first message that starts with `text`, or npos.
std::size_t position(const std::vector<std::string>& got, std::string_view text) {
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i].starts_with(text)) return i;
  return std::string::npos;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.err(); }
  std::filesystem::path lease() const { return home_.dir() / "timora" / "tm-notify" / "lease.json"; }
  // Runs the service on a thread of its own until `stop` has been called.
  void run_until_started(NotificationService& service, tm_platform::log::ScopedCapture& cap) {
    runner_ = std::thread([&] { result_ = service.run(); });
    for (int i = 0; i < 3000 && cap.sink().count("Starting threshold alerts monitoring...") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(cap.sink().count("Starting threshold alerts monitoring..."), 1u);
  }

  tm_testsupport::TempDir home_{"tm-notify-service"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
  tm_testsupport::EnvVar tz_{"TZ", "UTC"};
  // Held so that a test can stop the server.
  std::unique_ptr<bbtest::ServerProcess> server_holder_ = std::make_unique<bbtest::ServerProcess>();
  bbtest::ServerProcess& server_ = *server_holder_;
  std::shared_ptr<tm_notify_test::RecordingSink> sink_ = std::make_shared<tm_notify_test::RecordingSink>();
  Notifier n_{tm_client::blocking::TmClient::create_loopback(server_.port(), "tm-notify").value(), "box",
              NotifierOptions{.sink = sink_}};
  std::thread runner_;
  std::expected<void, Error> result_ = std::unexpected(Error{"not run", {}});
};

TEST_F(Service, DisabledReturnsAtOnceWithoutLeaseOrLog) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
  EXPECT_TRUE(notification_service(n_, "box", NotificationConfig{}).has_value());
  EXPECT_TRUE(cap.sink().lines().empty());
  EXPECT_FALSE(std::filesystem::exists(lease()));
}

TEST_F(Service, StartUpOrderThenASignalShutsDown) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
  bool lease_there = false;
  std::thread stopper([&] {
    for (int i = 0; i < 3000 && cap.sink().count("Starting threshold alerts monitoring...") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    lease_there = std::filesystem::exists(lease());
    // The service's handler is in place by now: the signal goes to it.
    ::kill(::getpid(), SIGINT);
  });
  auto r = notification_service(n_, "box", quiet());
  stopper.join();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(lease_there);
  EXPECT_FALSE(std::filesystem::exists(lease()));
  auto got = own(cap.sink().lines());
  EXPECT_TRUE(in_order(got, {"Starting notification service...", "Signal handler installed successfully!",
                             "Sending initial checkins (batched)", "Hourly checkins disabled in configuration",
                             "New day greetings disabled in configuration",
                             "Server monitoring disabled in configuration",
                             "HTTP notification server disabled (set http_port = 5667 in config to enable)",
                             "Starting threshold alerts monitoring...",
                             "No alerts configured, threshold monitoring disabled",
                             "Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown...",
                             "Shutdown complete"}))
      << ::testing::PrintToString(got);
  // The failed check-ins (no watcher buckets) do not stop the start-up.
  EXPECT_EQ(cap.sink().count("Failed to send yesterday checkin: "), 1u);
  EXPECT_EQ(cap.sink().count("Failed to send initial checkin: "), 1u);
}

TEST_F(Service, EveryJobIsJoinedBeforeShutdownCompletes) {
  NotificationConfig c = quiet();
  c.hourly_checkins = c.new_day_greetings = c.server_monitoring = true;
  c.http_port = tm_testsupport::free_port();
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
  NotificationService service(n_, "box", c);
  run_until_started(service, cap);
  for (int i = 0; i < 3000 && cap.sink().count("Starting HTTP server thread on ") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  service.request_stop();
  runner_.join();
  ASSERT_TRUE(result_.has_value()) << result_.error().message;
  auto got = own(cap.sink().lines());
  const std::size_t done = position(got, "Shutdown complete");
  ASSERT_NE(done, std::string::npos) << ::testing::PrintToString(got);
  for (const char* stopped : {"Hourly checkin thread stopped", "New day notification thread stopped",
                              "Server monitor thread stopped", "HTTP server thread stopped",
                              "Notification worker thread stopped"}) {
    EXPECT_LT(position(got, stopped), done) << stopped;
  }
  EXPECT_FALSE(std::filesystem::exists(lease()));
}

TEST_F(Service, AStopDuringTheScoreWaitEndsItWithoutAScore) {
  NotificationConfig c = quiet();
  c.productivity_score = true;
  ServiceTimes times;
  times.score_delay = tm_models::Span::seconds(3600);  // only a stop can end it
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
  NotificationService service(n_, "box", c, times);
  run_until_started(service, cap);
  service.request_stop();
  runner_.join();
  ASSERT_TRUE(result_.has_value());
  EXPECT_EQ(cap.sink().count("Shutdown complete"), 1u);
  EXPECT_EQ(cap.sink().count("Failed to send yesterday's productivity score"), 0u);
  for (const auto& t : sink_->toasts()) EXPECT_NE(t.summary, "Productivity Score");
}

// With no alerts the running service still refreshes its lease, every
// pass, so the heartbeat never falls two minutes behind: an injected clock
// moved by the passes' waits, the lease file read after each.
TEST_F(Service, WithoutAlertsTheLeaseHeartbeatKeepsItsPace) {
  std::mutex mu;
  tm_models::Instant now = tm_models::Instant::from_unix_seconds_unchecked(1'800'000'000);
  Notifier n{tm_client::blocking::TmClient::create_loopback(server_.port(), "tm-notify-lease-test").value(), "box",
             NotifierOptions{.sink = sink_, .clock = [&] {
                               std::lock_guard lock(mu);
                               return now;
                             }}};
  std::vector<std::string> beats;
  NotificationService* running = nullptr;
  ServiceTimes times;
  times.liveness_interval = tm_models::Span::seconds(3599);  // only a stop ends its wait
  times.wait = [&](Receiver<StopSignal>& stop, tm_models::Span span) {
    if (span >= tm_models::Span::seconds(120) && span != times.liveness_interval) {
      ADD_FAILURE() << "a wait of " << span.secs() << " s would leave the lease's heartbeat behind";
      running->request_stop();
      return WaitOutcome::Stop;
    }
    if (span != tm_models::Span::seconds(10)) return wait_on_stop(stop, span);
    // The threshold loop's pass: the lease as written, then the clock moves on.
    std::string text = read_whole(lease());
    auto at = text.find("\"last\": \"");
    beats.push_back(at == std::string::npos ? "" : text.substr(at + 9, text.find('"', at + 9) - at - 9));
    if (beats.size() == 15) {
      running->request_stop();
      return WaitOutcome::Stop;
    }
    std::lock_guard lock(mu);
    now = now.saturating_add(span);
    return WaitOutcome::Timeout;
  };
  NotificationService service(n, "box", quiet(), times);
  running = &service;
  ASSERT_TRUE(service.run().has_value());
  ASSERT_EQ(beats.size(), 15u);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i], tm_models::timestamp_text(tm_models::Instant::from_unix_seconds_unchecked(
                            1'800'000'000 + 10 * static_cast<std::int64_t>(i))))
        << i;
  }
}

// The server monitor inside the running service: its 10 s poll (and the
// liveness interval and the toast pacing) cut short through the service's
// waits, the server stopped and started again on its port.
TEST_F(Service, ServerDownAndBackIsAnnouncedOnceEachAndTheServiceRunsOn) {
  using tm_models::Span;
  const Span short_pause = Span::from_nanos(20'000'000);
  NotificationConfig c = quiet();
  c.server_monitoring = true;
  ServiceTimes times;
  // The threshold loop has no alerts and waits for an hour: only the
  // monitor's poll is 10 s.
  times.wait = [short_pause](Receiver<StopSignal>& stop, Span span) {
    return wait_on_stop(stop, span == Span::seconds(10) ? short_pause : span);
  };
  times.liveness_interval = short_pause;
  times.pacing.gap = short_pause;
  auto announced = [&](const std::string& summary) {
    std::size_t n = 0;
    for (const auto& t : sink_->toasts()) n += t.summary == summary;
    return n;
  };
  auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
  NotificationService service(n_, "box", c, times);
  // On every way out, a failed assertion too, the service stops first.
  struct Joiner {
    NotificationService& service;
    std::thread& runner;
    ~Joiner() {
      if (!runner.joinable()) return;
      service.request_stop();
      runner.join();
    }
  } joiner{service, runner_};
  run_until_started(service, cap);
  ASSERT_TRUE(wait_until([&] { return cap.sink().count("Starting server monitor thread") == 1; }));
  const std::uint16_t port = server_.port();
  ASSERT_TRUE(server_holder_->stop().has_value());
  ASSERT_TRUE(wait_until([&] { return announced("Server Unavailable") == 1; }));
  EXPECT_TRUE(wait_until([&] { return cap.sink().count("Failed to send liveness heartbeat: ") > 0; }));

  bbtest::Options o;
  o.args = {"--port", std::to_string(port)};
  o.pass_port = false;
  o.wait_ready = false;  // it listens on `port`, not on a port of its own
  bbtest::ServerProcess again(std::move(o));
  ASSERT_TRUE(wait_until([&] { return announced("Server Available") == 1; }));
  // The service ran on: its liveness heartbeats reach the new server.
  EXPECT_TRUE(wait_until([&] {
    auto r = fwtest::fetch(port, "GET /api/0/buckets/tm-notify_box/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Connection: close\r\n\r\n");
    return r && r->status == 200 && r->body != "[]";
  }));
  service.request_stop();
  runner_.join();
  ASSERT_TRUE(result_.has_value()) << result_.error().message;
  EXPECT_EQ(announced("Server Unavailable"), 1u);
  EXPECT_EQ(announced("Server Available"), 1u);
  EXPECT_EQ(cap.sink().count("Server went offline"), 1u);
  EXPECT_EQ(cap.sink().count("Server is back online"), 1u);
  EXPECT_EQ(cap.sink().count("Shutdown complete"), 1u);
}

TEST_F(Service, ReducedModeWithoutTheSignalHandler) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
  auto taken = tm_platform::StopSignals::install([](int) {}, {SIGUSR1});
  ASSERT_TRUE(taken) << taken.error();
  NotificationConfig c = quiet();
  c.hourly_checkins = true;
  NotificationService service(n_, "box", c);
  run_until_started(service, cap);
  auto& s = cap.sink();
  EXPECT_EQ(s.count("Failed to setup signal handler: a stop signal handler is already installed. "
                    "Continuing without graceful shutdown support."),
            1u);
  EXPECT_TRUE(std::filesystem::exists(lease()));
  service.request_stop();
  runner_.join();
  EXPECT_TRUE(result_.has_value());
  // Nothing after the failed installation but the alerts.
  EXPECT_EQ(s.count("Sending initial checkins"), 0u);
  EXPECT_EQ(s.count("disabled in configuration"), 0u);
  EXPECT_EQ(s.count("Starting hourly checkin thread"), 0u);
}

}  // namespace
}  // namespace tm_notify
