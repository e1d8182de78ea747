#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "tm_models/timestamp.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/lease.hpp"
#include "tm_notify/state.hpp"
#include "tm_notify/telemetry.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps every toast it is asked for; fails while `refuse` is set.
class RecordingSink : public ToastSink {
 public:
  struct Toast {
    std::string app, summary, body;
    int display_ms;
    Clock::time_point at;
  };
  std::expected<void, std::string> show(std::string_view app, std::string_view summary, std::string_view body,
                                        int display_ms) override {
    std::lock_guard lock(mu_);
    if (refuse) return std::unexpected(std::string("no notification daemon"));
    toasts_.push_back({std::string(app), std::string(summary), std::string(body), display_ms, Clock::now()});
    return {};
  }
  std::vector<Toast> toasts() const {
    std::lock_guard lock(mu_);
    return toasts_;
  }
  bool refuse = false;

 private:
  mutable std::mutex mu_;
  std::vector<Toast> toasts_;
};

std::uint64_t shown(NotificationKind k) { return telemetry::snapshot().counts.at(std::string(kind_name(k))).shown; }

class Display : public ::testing::Test {
 protected:
  Display() {
    set_toast_sink(sink_);
    set_output_only(false);
    set_notifications_enabled(true);
  }
  ~Display() override {
    set_toast_sink(nullptr);
    set_notifications_enabled(false);
    set_output_only(false);
  }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(Display, TitlesWithAndWithoutSender) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Info, "tm_notify");
  ASSERT_TRUE(show_notification(NotificationKind::External, "T", "M", "X").has_value());
  ASSERT_TRUE(show_notification(NotificationKind::Checkin, "Time today", "Work: 1h", std::nullopt).has_value());
  ASSERT_TRUE(show_notification(NotificationKind::External, "T", "M", "").has_value());
  ASSERT_TRUE(show_notification(NotificationKind::External, "a\nb", "c\x1b", "s\r").has_value());
  auto t = sink_->toasts();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].summary, "T (X)");
  EXPECT_EQ(t[1].summary, "Time today");
  EXPECT_EQ(t[2].summary, "T ()");
  for (const auto& x : t) {
    EXPECT_EQ(x.app, "Timora");
    EXPECT_EQ(x.display_ms, 5000);
  }
  EXPECT_EQ(t[1].body, "Work: 1h");
  auto lines = cap.sink().lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "Showing (sender: X): \"T\\nM\"");
  EXPECT_EQ(lines[1].message, "Showing: \"Time today\\nWork: 1h\"");
  EXPECT_EQ(lines[2].message, "Showing (sender: ): \"T\\nM\"");
  // Text from outside reaches the log with its control characters escaped.
  EXPECT_EQ(lines[3].message, "Showing (sender: s\\r): \"a\\nb\\nc\\u{1b}\"");
}

TEST_F(Display, CountsAndReceiptsOnlyWhatWasShown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lease record is process-wide: in a child process.
  auto child = [&] {
        tm_testsupport::TempDir home{"tm-notify-display"};
        tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
        install_lease(CapabilityLease::fresh("h", tm_models::Instant::now()));
        fs::path file = home.dir() / "timora" / "tm-notify" / "lease.json";
        auto before = shown(NotificationKind::External);
        bool ok = show_notification(NotificationKind::External, "T", "M", "X").has_value();
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        ok = ok && text.str().find("\"sender\": \"X\",\n      \"title\": \"T\"") != std::string::npos;
        ok = ok && shown(NotificationKind::External) == before + 1;

        sink_->refuse = true;
        auto failed = show_notification(NotificationKind::Threshold, "U", "M", std::nullopt);
        ok = ok && !failed && failed.error().message == "no notification daemon";
        std::ifstream again(file);
        std::stringstream text2;
        text2 << again.rdbuf();
        ok = ok && text2.str() == text.str() && shown(NotificationKind::Threshold) == 0;
        std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Display, NothingWhileDisabled) {
  set_notifications_enabled(false);
  auto before = telemetry::snapshot().counts;
  EXPECT_TRUE(send_notification(NotificationKind::Checkin, "T", "M").has_value());
  EXPECT_TRUE(show_notification(NotificationKind::Checkin, "T", "M", "X").has_value());
  EXPECT_TRUE(sink_->toasts().empty());
  EXPECT_EQ(telemetry::snapshot().counts, before);
}

TEST_F(Display, WithoutTheServiceSendShowsAtOnce) {
  auto before = shown(NotificationKind::Checkin);
  ASSERT_TRUE(send_notification(NotificationKind::Checkin, "Time today", "body").has_value());
  ASSERT_EQ(sink_->toasts().size(), 1u);
  EXPECT_EQ(shown(NotificationKind::Checkin), before + 1);
}

TEST_F(Display, WorkerPacesOnePerSecondAndStops) {
  auto [tx, rx] = make_channel<QueuedNotification>();
  auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
  for (const char* t : {"one", "two", "three"}) {
    ASSERT_TRUE(tx.try_send({{t, "m", std::nullopt}, NotificationKind::Threshold}).has_value());
  }
  auto start = Clock::now();
  std::thread worker(notification_worker, std::move(rx), std::move(stop_rx));
  while (sink_->toasts().size() < 3 && Clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(stop_tx.try_send({}).has_value());
  worker.join();
  auto t = sink_->toasts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].summary, "one");
  EXPECT_EQ(t[2].summary, "three");
  EXPECT_LT(t[0].at - start, std::chrono::milliseconds(900)) << "the first one after a quiet time goes at once";
  // Displays start a second apart; the sink sees each a little after its
  // start (the log line comes first), so single gaps may look shorter.
  EXPECT_GE(t[1].at - t[0].at, std::chrono::milliseconds(900));
  EXPECT_GE(t[2].at - t[1].at, std::chrono::milliseconds(900));
  EXPECT_GE(t[2].at - t[0].at, std::chrono::milliseconds(1950));

  // A failed display is dropped, and the worker carries on.
  auto [tx2, rx2] = make_channel<QueuedNotification>();
  auto [stop2, stop_rx2] = make_channel<StopSignal>(1);
  sink_->refuse = true;
  ASSERT_TRUE(tx2.try_send({{"lost", "m", std::nullopt}, NotificationKind::Threshold}).has_value());
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Info, "tm_notify");
  std::thread w2(notification_worker, std::move(rx2), std::move(stop_rx2));
  while (cap.sink().count("Error displaying notification: no notification daemon") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  { auto gone = std::move(stop2); }  // a disconnected stop channel stops it too
  w2.join();
  EXPECT_EQ(cap.sink().count("Notification worker thread stopped"), 1u);
}

TEST_F(Display, QueueSlotIsSetOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
        auto [tx, rx] = make_channel<QueuedNotification>();
        bool ok = init_notification_queue(tx).has_value();
        auto again = init_notification_queue(tx);
        ok = ok && !again && again.error().message == "notification channel already initialized";
        ok = ok && send_notification(NotificationKind::NewDay, "queued", "m").has_value() && sink_->toasts().empty();
        auto item = rx.try_recv();
        ok = ok && item && item->request.title == "queued" && item->kind == NotificationKind::NewDay &&
             !item->request.sender;
        // With the worker gone, the producer shows it itself.
        { auto gone = std::move(rx); }
        ok = ok && send_notification(NotificationKind::NewDay, "direct", "m").has_value() &&
             sink_->toasts().size() == 1;
        std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(OutputOnly, LineIsExact) {
  auto t = tm_models::parse_timestamp("2026-12-27T01:02:03.120Z").value();
  EXPECT_EQ(output_only_line("Hello", "World", std::nullopt, t),
            R"({"app":"Timora","message":"World","timestamp":"2026-12-27T01:02:03.120+00:00","title":"Hello"})");
  EXPECT_EQ(output_only_line("T \"q\"", "line\n\xF0\x9F\x92\xBC", "", tm_models::parse_timestamp("2026-12-27T01:02:03Z").value()),
            "{\"app\":\"Timora\",\"message\":\"line\\n\xF0\x9F\x92\xBC\",\"sender\":\"\",\"timestamp\":"
            "\"2026-12-27T01:02:03+00:00\",\"title\":\"T \\\"q\\\"\"}");
}

TEST_F(Display, OutputOnlyWritesALineAndCountsItForwarded) {
  set_output_only(true);
  tm_testsupport::TempDir dir{"tm-notify-out"};
  std::string file = dir.file("out.txt");
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  auto before = telemetry::snapshot().counts.at("checkin");
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  auto r = show_notification(NotificationKind::Checkin, "Hello", "World", std::nullopt);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(r.has_value());
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with(R"({"app":"Timora","message":"World","timestamp":")")) << line;
  EXPECT_TRUE(line.ends_with(R"(+00:00","title":"Hello"})")) << line;
  EXPECT_TRUE(sink_->toasts().empty());
  EXPECT_TRUE(cap.sink().lines().empty()) << "nothing is logged for the line";
  auto after = telemetry::snapshot().counts.at("checkin");
  EXPECT_EQ(after.forwarded, before.forwarded + 1);
  EXPECT_EQ(after.shown, before.shown);
}

TEST(Telemetry, StartsAtZeroForEveryKind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
        auto s = telemetry::snapshot();
        bool ok = s.counts.size() == 6;
        for (auto k : kAllKinds) ok = ok && s.counts.at(std::string(kind_name(k))) == telemetry::Counts{};
        telemetry::count_notification(NotificationKind::Checkin, telemetry::Column::Forwarded, 2);
        ok = ok && telemetry::snapshot().counts.at("checkin").forwarded == 2 &&
             !telemetry::snapshot().counts.at("checkin").dismissed;
        ok = ok && telemetry::snapshot().session_started == s.session_started;
        std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tm_notify
