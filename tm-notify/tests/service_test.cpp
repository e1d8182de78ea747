// The service in process, over a notifier of its own against a real
// tm-server: the start-up order and lines, a stop signal through to
// "Shutdown complete" with every job joined first, a stop during the wait
// for the score, and the reduced mode.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "recording_sink.hpp"
#include "tm_client/blocking.hpp"
#include "tm_notify/commands.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/service.hpp"
#include "tm_testsupport/free_port.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/signals.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"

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
  bbtest::ServerProcess server_;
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
