// The service in process, each case in a child of its own (the queue, lease
// and client slots are process-wide): the start-up order and lines, a stop
// signal through to "Shutdown complete", and the reduced mode.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "recording_sink.hpp"
#include "tm_client/blocking.hpp"
#include "tm_notify/commands.hpp"
#include "tm_notify/state.hpp"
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

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(server_.ready()) << server_.err();
  }
  void fill() {
    fill_client(tm_client::blocking::TmClient::create_loopback(server_.port(), "tm-notify").value());
    fill_hostname("box");
    set_notifications_enabled(true);
    set_toast_sink(sink_);
  }
  // Ends the child; its own server first, which would otherwise keep the
  // death test's pipe open.
  [[noreturn]] void finish(int code) {
    server_.stop();
    _exit(code);
  }
  std::filesystem::path lease() const { return home_.dir() / "timora" / "tm-notify" / "lease.json"; }

  tm_testsupport::TempDir home_{"tm-notify-service"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
  tm_testsupport::EnvVar tz_{"TZ", "UTC"};
  bbtest::ServerProcess server_;
  std::shared_ptr<tm_notify_test::RecordingSink> sink_ = std::make_shared<tm_notify_test::RecordingSink>();
};

TEST_F(Service, DisabledReturnsAtOnceWithoutLeaseOrLog) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
  EXPECT_TRUE(notification_service("box", NotificationConfig{}).has_value());
  EXPECT_TRUE(cap.sink().lines().empty());
  EXPECT_FALSE(std::filesystem::exists(lease()));
}

TEST_F(Service, StartUpOrderThenASignalShutsDown) {
  auto child = [&] {
    fill();
    tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
    std::thread stopper([&] {
      while (cap.sink().count("Starting threshold alerts monitoring...") == 0) std::this_thread::sleep_for(10ms);
      bool lease_there = std::filesystem::exists(lease());
      ::kill(::getpid(), SIGINT);
      if (!lease_there) finish(3);
    });
    auto r = notification_service("box", quiet());
    stopper.join();
    auto got = own(cap.sink().lines());
    bool ok = r.has_value() && !std::filesystem::exists(lease()) &&
              in_order(got, {"Starting notification service...", "Signal handler installed successfully!",
                             "Sending initial checkins (batched)", "Hourly checkins disabled in configuration",
                             "New day greetings disabled in configuration",
                             "Server monitoring disabled in configuration",
                             "HTTP notification server disabled (set http_port = 5667 in config to enable)",
                             "Starting threshold alerts monitoring...",
                             "No alerts configured, threshold monitoring disabled",
                             "Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown...",
                             "Shutdown complete"});
    // The failed check-ins (no watcher buckets) do not stop the start-up.
    ok = ok && cap.sink().count("Failed to send yesterday checkin: ") == 1 &&
         cap.sink().count("Failed to send initial checkin: ") == 1;
    if (!ok)
      for (auto& g : got) fprintf(stderr, "%s\n", g.c_str());
    finish(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Service, ReducedModeWithoutTheSignalHandler) {
  auto child = [&] {
    fill();
    tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace);
    auto taken = tm_platform::StopSignals::install([](int) {}, {SIGUSR1});
    if (!taken) finish(2);
    NotificationConfig c = quiet();
    c.hourly_checkins = true;
    std::thread([c] { (void)notification_service("box", c); }).detach();
    for (int i = 0; i < 500 && cap.sink().count("Starting threshold alerts monitoring...") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    auto& s = cap.sink();
    bool ok = s.count("Failed to setup signal handler: a stop signal handler is already installed. "
                      "Continuing without graceful shutdown support.") == 1 &&
              s.count("Starting threshold alerts monitoring...") == 1 &&
              s.count("Sending initial checkins") == 0 && s.count("disabled in configuration") == 0 &&
              s.count("Starting hourly checkin thread") == 0 && std::filesystem::exists(lease());
    finish(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tm_notify
