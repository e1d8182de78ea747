/*
 * Follows a notification from the request to the toast: sending puts it on the notifier's queue,
 * or shows it directly when there is no working queue, and showing passes it to a sink and keeps
 * the log, counts and receipts. A recording sink, shared by the fixture and its notifier, lets the
 * tests read back what was displayed. The worker tests hand over the receiving ends of a queue and
 * a stop channel, mostly with a replaced clock and wait so that the gaps cost no real time. Log
 * capture and changed environment variables must be in place before the call they observe.
 */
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
#include "tm_notify/notifier.hpp"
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
  // Owns its strings, because the views passed to show need not outlive that call.
  struct Toast {
    std::string app, summary, body;
    int display_ms;
    Clock::time_point at;
  };
  // Runs on the worker's thread in some tests while the test thread polls toasts(), hence the
  // lock. A refusal returns before anything is stored, so the list holds accepted toasts only.
  std::expected<void, std::string> show(std::string_view app, std::string_view summary, std::string_view body,
                                        int display_ms) override {
    std::lock_guard lock(mu_);
    if (refuse) return std::unexpected(std::string("no notification daemon"));
    toasts_.push_back({std::string(app), std::string(summary), std::string(body), display_ms, Clock::now()});
    return {};
  }
  // Returns a copy made under the lock, so the caller can walk it while the worker goes on adding.
  std::vector<Toast> toasts() const {
    std::lock_guard lock(mu_);
    return toasts_;
  }
  // Tests write this without the lock, so set it only while no worker is running; starting the
  // thread afterwards makes the value visible to it.
  bool refuse = false;

 private:
  mutable std::mutex mu_;
  std::vector<Toast> toasts_;
};

class Display : public ::testing::Test {
 protected:
  // Reads a fresh snapshot on each call. The lookup throws for a missing kind, which relies on
  // every kind having an entry from the start.
  std::uint64_t shown(NotificationKind k) { return n_.telemetry().snapshot().counts.at(std::string(kind_name(k))).shown; }

  // Must stay declared before n_, whose initializer uses it; members are built in the order of
  // declaration.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Notifier n_{std::nullopt, "box", NotifierOptions{.sink = sink_}};
};

TEST_F(Display, TitlesWithAndWithoutSender) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Info, "tm_notify");
  ASSERT_TRUE(show_notification(n_, NotificationKind::External, "T", "M", "X").has_value());
  ASSERT_TRUE(show_notification(n_, NotificationKind::Checkin, "Time today", "Work: 1h", std::nullopt).has_value());
  // An empty sender still counts as a sender and yields "T ()"; only nullopt leaves the
  // parentheses out.
  ASSERT_TRUE(show_notification(n_, NotificationKind::External, "T", "M", "").has_value());
  ASSERT_TRUE(show_notification(n_, NotificationKind::External, "a\nb", "c\x1b", "s\r").has_value());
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
  tm_testsupport::TempDir home{"tm-notify-display"};
  // Set before the lease is installed, since the lease file's path is built from this variable.
  tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
  n_.lease().install(CapabilityLease::fresh("h", tm_models::Instant::now()));
  fs::path file = home.dir() / "timora" / "tm-notify" / "lease.json";
  auto before = shown(NotificationKind::External);
  ASSERT_TRUE(show_notification(n_, NotificationKind::External, "T", "M", "X").has_value());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The searched text spans a line break and six spaces, so it pins the indent and the order of
  // the two keys as well as their values.
  EXPECT_NE(text.str().find("\"sender\": \"X\",\n      \"title\": \"T\""), std::string::npos) << text.str();
  EXPECT_EQ(shown(NotificationKind::External), before + 1);

  sink_->refuse = true;
  auto failed = show_notification(n_, NotificationKind::Threshold, "U", "M", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no notification daemon");
  // A new stream is needed, as the first one has already been read to its end. The text must be
  // identical, so a failed display leaves the lease file untouched.
  std::ifstream again(file);
  std::stringstream text2;
  text2 << again.rdbuf();
  EXPECT_EQ(text2.str(), text.str()) << "no receipt for what was not shown";
  EXPECT_EQ(shown(NotificationKind::Threshold), 0u);
}

TEST_F(Display, NothingWhileDisabled) {
  // Being disabled is not an error: both calls report success, and comparing the whole count map
  // shows that no column of any kind moved.
  n_.set_enabled(false);
  auto before = n_.telemetry().snapshot().counts;
  EXPECT_TRUE(send_notification(n_, NotificationKind::Checkin, "T", "M").has_value());
  EXPECT_TRUE(show_notification(n_, NotificationKind::Checkin, "T", "M", "X").has_value());
  EXPECT_TRUE(sink_->toasts().empty());
  EXPECT_EQ(n_.telemetry().snapshot().counts, before);
}

TEST_F(Display, WithoutTheServiceSendShowsAtOnce) {
  auto before = shown(NotificationKind::Checkin);
  // No queue was set on this notifier, so the toast is already there when the call returns.
  ASSERT_TRUE(send_notification(n_, NotificationKind::Checkin, "Time today", "body").has_value());
  ASSERT_EQ(sink_->toasts().size(), 1u);
  EXPECT_EQ(shown(NotificationKind::Checkin), before + 1);
}

// A steady clock that moves only by the worker's own waits, which are kept.
struct FakePacing {
  // Starts an hour past the clock's zero, so that a time point left at zero reads as long ago and
  // not as just now.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<tm_models::Span> waits;
  // The callbacks keep a pointer to this object, so it must outlive every Pacing made from it.
  // They also change now and waits without a lock, so a test may read those only after joining the
  // worker.
  Pacing pacing() {
    Pacing p;
    p.now = [this] { return now; };
    p.wait = [this](Receiver<StopSignal>&, tm_models::Span span) {
      waits.push_back(span);
      // Moving the clock by the full span makes the gap count as over when the worker next looks.
      // The stop channel is not consulted here, so this wait never ends early.
      now += to_chrono(span);
      return WaitOutcome::Timeout;
    };
    return p;
  }
};

TEST_F(Display, WorkerPacesOnePerSecondAndStops) {
  auto [tx, rx] = make_channel<QueuedNotification>();
  auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
  // All three are queued before the worker starts, so each is ready as soon as the one before it
  // is shown.
  for (const char* t : {"one", "two", "three"}) {
    ASSERT_TRUE(tx.try_send({{t, "m", std::nullopt}, NotificationKind::Threshold}).has_value());
  }
  FakePacing fake;
  Pacing pacing = fake.pacing();
  std::thread worker(notification_worker, std::ref(n_), std::move(rx), std::move(stop_rx), pacing);
  // Polls for at least 20 seconds (2000 times 10 ms) before giving up, so a stuck worker shows up
  // as a wrong count. The stop goes out only after this, because an earlier one would drop what is
  // still queued.
  for (int i = 0; i < 2000 && sink_->toasts().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stop_tx.try_send({}).has_value());
  // The join comes before fake.waits is read, which the worker's thread has been filling.
  worker.join();
  auto t = sink_->toasts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].summary, "one");
  EXPECT_EQ(t[2].summary, "three");
  // The first one after a quiet time goes at once, each later one a whole
  // gap after the one before (the fake clock stands still between waits).
  EXPECT_EQ(fake.waits, (std::vector<tm_models::Span>{tm_models::Span::seconds(1), tm_models::Span::seconds(1)}));

  // A failed display is dropped, and the worker carries on.
  auto [tx2, rx2] = make_channel<QueuedNotification>();
  auto [stop2, stop_rx2] = make_channel<StopSignal>(1);
  sink_->refuse = true;
  ASSERT_TRUE(tx2.try_send({{"lost", "m", std::nullopt}, NotificationKind::Threshold}).has_value());
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Info, "tm_notify");
  std::thread w2(notification_worker, std::ref(n_), std::move(rx2), std::move(stop_rx2), Pacing{});
  // A refused toast never reaches the sink's list, so the log line is the only sign that the item
  // was handled.
  for (int i = 0; i < 2000 && cap.sink().count("Error displaying notification: no notification daemon") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  { auto gone = std::move(stop2); }  // a disconnected stop channel stops it too
  // The sending end tx2 is still open here, so it is the closed stop channel that ends the worker,
  // not an exhausted queue.
  w2.join();
  EXPECT_EQ(cap.sink().count("Error displaying notification: no notification daemon"), 1u);
  EXPECT_EQ(cap.sink().count("Notification worker thread stopped"), 1u);
}

TEST_F(Display, AStopDuringTheGapEndsTheWorkerWithoutShowing) {
  auto [tx, rx] = make_channel<QueuedNotification>();
  auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
  ASSERT_TRUE(tx.try_send({{"one", "m", std::nullopt}, NotificationKind::Threshold}).has_value());
  ASSERT_TRUE(tx.try_send({{"two", "m", std::nullopt}, NotificationKind::Threshold}).has_value());
  Pacing pacing;
  // With a clock that stands still, no time has passed since the first toast, so the second has to
  // wait out its gap.
  pacing.now = [] { return Clock::time_point{} + std::chrono::hours(1); };
  // Nothing is sent on the stop channel; the wait's result alone tells the worker to stop. That is
  // why it can run on the test's own thread and still return.
  pacing.wait = [](Receiver<StopSignal>&, tm_models::Span) { return WaitOutcome::Stop; };
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Info, "tm_notify");
  notification_worker(n_, std::move(rx), std::move(stop_rx), pacing);
  auto t = sink_->toasts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].summary, "one");
  EXPECT_EQ(cap.sink().count("Shutdown signal received, stopping notification worker thread"), 1u);
}

// What a stop leaves in the queue is dropped with one line: how many, and
// how many of them came through the local intake (whose senders were told
// "OK"); the one held for the gap counts too. An empty queue says nothing.
TEST_F(Display, AStopSaysHowManyQueuedNotificationsItDrops) {
  struct Case {
    std::vector<NotificationKind> queued;
    std::string line;  // "" for none
  };
  using K = NotificationKind;
  // In the first case the leading Threshold is shown, which leaves External, External and Checkin:
  // 3 dropped, 2 of them from the intake. In the second, one of two is shown, and the line must
  // say "notification" in the singular.
  const Case cases[] = {
      {{K::Threshold, K::External, K::External, K::Checkin},
       "Dropped 3 queued notifications at shutdown (2 from the local intake)"},
      {{K::External, K::External}, "Dropped 1 queued notification at shutdown (1 from the local intake)"},
      {{K::Threshold, K::Checkin}, "Dropped 1 queued notification at shutdown (0 from the local intake)"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = make_channel<QueuedNotification>();
    auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
    for (K k : c.queued) ASSERT_TRUE(tx.try_send({{"t", "m", std::nullopt}, k}).has_value());
    // The first is shown at once, the stop comes during the gap after it.
    Pacing pacing;
    pacing.now = [] { return Clock::time_point{} + std::chrono::hours(1); };
    pacing.wait = [](Receiver<StopSignal>&, tm_models::Span) { return WaitOutcome::Stop; };
    // Captures from the lowest level, so a line logged at the wrong level is still found and then
    // fails the level check below.
    tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
    if (c.queued.empty()) {
      // The replaced wait is reached only after a toast, so with an empty queue the stop has to
      // come through the channel, and before the worker is called.
      ASSERT_TRUE(stop_tx.try_send({}).has_value());  // nothing to show, no gap to stop in
    }
    notification_worker(n_, std::move(rx), std::move(stop_rx), pacing);
    std::vector<std::string> dropped;
    for (const auto& l : cap.sink().lines()) {
      if (!l.message.starts_with("Dropped ")) continue;
      EXPECT_EQ(l.level, tm_platform::log::Level::Warn);
      dropped.push_back(l.message);
    }
    EXPECT_EQ(dropped, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.line;
  }
}

TEST_F(Display, QueueIsSetOnce) {
  auto [tx, rx] = make_channel<QueuedNotification>();
  ASSERT_TRUE(n_.init_queue(tx).has_value());
  // The second call is refused and the first queue stays in use, as the item received below shows.
  auto again = n_.init_queue(tx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "notification channel already initialized");
  ASSERT_TRUE(send_notification(n_, NotificationKind::NewDay, "queued", "m").has_value());
  // A queued item reaches the sink only when something takes it from the queue, and no worker runs
  // here.
  EXPECT_TRUE(sink_->toasts().empty());
  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->request.title, "queued");
  EXPECT_EQ(item->kind, NotificationKind::NewDay);
  EXPECT_FALSE(item->request.sender);
  // With the worker gone, the producer shows it itself.
  { auto gone = std::move(rx); }
  ASSERT_TRUE(send_notification(n_, NotificationKind::NewDay, "direct", "m").has_value());
  EXPECT_EQ(sink_->toasts().size(), 1u);
  // Another notifier has a queue of its own.
  Notifier other{std::nullopt, "box", NotifierOptions{.sink = sink_}};
  // This notifier shares the sink but was never given a queue, so the queue is not state common to
  // all notifiers.
  EXPECT_FALSE(other.queue());
}

TEST(OutputOnly, LineIsExact) {
  auto t = tm_models::parse_timestamp("2026-12-27T01:02:03.120Z").value();
  // Keys come in alphabetical order, and without a sender the key is left out altogether. The
  // fraction keeps its three digits, .120, and is absent for the whole second in the next case.
  EXPECT_EQ(output_only_line("Hello", "World", std::nullopt, t),
            R"({"app":"Timora","message":"World","timestamp":"2026-12-27T01:02:03.120+00:00","title":"Hello"})");
  // An empty sender is written as an empty string. The line break is escaped so that the output
  // stays one line, while the emoji's bytes go out as they are.
  EXPECT_EQ(output_only_line("T \"q\"", "line\n\xF0\x9F\x92\xBC", "", tm_models::parse_timestamp("2026-12-27T01:02:03Z").value()),
            "{\"app\":\"Timora\",\"message\":\"line\\n\xF0\x9F\x92\xBC\",\"sender\":\"\",\"timestamp\":"
            "\"2026-12-27T01:02:03+00:00\",\"title\":\"T \\\"q\\\"\"}");
}

TEST_F(Display, OutputOnlyWritesALineAndCountsItForwarded) {
  n_.set_output_only(true);
  tm_testsupport::TempDir dir{"tm-notify-out"};
  std::string file = dir.file("out.txt");
  // Empties the buffer into the old stdout first; otherwise earlier test output could end up in
  // the file.
  std::fflush(stdout);
  // Keeps a second descriptor for the real stdout, from which it is restored after the call.
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  auto before = n_.telemetry().snapshot().counts.at("checkin");
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  // Nothing flushes stdout between this call and its restoring, so the line is in the file only if
  // the call itself writes it out. The checks wait until stdout is back, or their messages would
  // go into the file too.
  auto r = show_notification(n_, NotificationKind::Checkin, "Hello", "World", std::nullopt);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(r.has_value());
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  // The time between the two checked ends is that of the run, so it is not compared.
  EXPECT_TRUE(line.starts_with(R"({"app":"Timora","message":"World","timestamp":")")) << line;
  EXPECT_TRUE(line.ends_with(R"(+00:00","title":"Hello"})")) << line;
  EXPECT_TRUE(sink_->toasts().empty());
  EXPECT_TRUE(cap.sink().lines().empty()) << "nothing is logged for the line";
  auto after = n_.telemetry().snapshot().counts.at("checkin");
  // A line on stdout counts as forwarded only; shown is for toasts.
  EXPECT_EQ(after.forwarded, before.forwarded + 1);
  EXPECT_EQ(after.shown, before.shown);
}

TEST(Telemetry, StartsAtZeroForEveryKind) {
  const auto started = tm_models::parse_timestamp("2026-12-27T01:02:03Z").value();
  telemetry::Record r(started);
  auto s = r.snapshot();
  EXPECT_EQ(s.counts.size(), 6u);
  for (auto k : kAllKinds) EXPECT_EQ(s.counts.at(std::string(kind_name(k))), telemetry::Counts{}) << kind_name(k);
  // The last argument is the amount to add, and the two columns must not affect each other.
  r.count(NotificationKind::Checkin, telemetry::Column::Forwarded, 2);
  r.count(NotificationKind::Checkin, telemetry::Column::Shown, 1);
  EXPECT_EQ(r.snapshot().counts.at("checkin").forwarded, 2u);
  EXPECT_EQ(r.snapshot().counts.at("checkin").shown, 1u);
  EXPECT_FALSE(r.snapshot().counts.at("checkin").dismissed);
  EXPECT_EQ(r.snapshot().session_started, started);
  // Each notifier counts on its own.
  EXPECT_EQ(telemetry::Record{}.snapshot().counts.at("checkin"), telemetry::Counts{});
}

}  // namespace
}  // namespace tm_notify
