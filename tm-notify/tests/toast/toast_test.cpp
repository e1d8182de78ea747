// Desktop toasts over a real session bus (each case runs under a
// dbus-run-session of its own) against python3-dbusmock's notification
// daemon, whose recorded calls are read back.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "seed.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/lease.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/telemetry.hpp"
#include "tm_platform/desktop_toast.hpp"
#include "tm_platform/host_name.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"
#include "tm_testsupport/temp_dir.hpp"

extern char** environ;

namespace tm_notify {
namespace {

// Connects on the first call and keeps the result, even a null one, for the rest of the process.
// The environment must therefore name the right bus before any helper here runs.
GDBusConnection* session() {
  static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return c;
}

bool name_owned() {
  GVariant* r = g_dbus_connection_call_sync(session(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.freedesktop.Notifications"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // A failed or timed-out query counts as "not owned", so the polling loop in MockDaemon simply
  // tries again.
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// The mock daemon, for the life of the object.
class MockDaemon {
 public:
  // Returns once the daemon owns its bus name or after about 200 waits of 50 ms (10 s), without
  // reporting failure; callers must check up(). `capabilities` goes into the JSON unescaped, so it
  // must hold no quotes or backslashes; empty keeps the template's own list.
  explicit MockDaemon(const std::string& capabilities) {
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                     "notification_daemon"};
    if (!capabilities.empty()) {
      args.push_back("-p");
      args.push_back("{\"capabilities\": \"" + capabilities + "\"}");
    }
    // Built only after `args` is complete: a later push_back could move the strings and leave
    // these pointers dangling. posix_spawn needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !name_owned(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~MockDaemon() {
    // The guard matters: kill() with -1 would signal every process this user may signal. Waiting
    // after SIGTERM reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool up() const { return pid_ > 0 && name_owned(); }

 private:
  pid_t pid_ = -1;
};

// The 99 defaults differ from the 0 the tests expect, so a field that was never filled in cannot
// pass.
struct NotifyCall {
  std::string app;
  std::uint32_t replaces = 99;
  std::string icon, summary, body;
  std::size_t actions = 99;
  std::string hints;  // the a{sv} in GVariant text form
  std::int32_t timeout = 0;
  std::uint64_t at = 0;  // when the daemon got it, in whole seconds
};

// Returns the recorded Notify calls in the order the daemon lists them. A failed query also gives
// an empty list, so tests assert the size before indexing. The reply is an array of (time,
// arguments) pairs, and the indexes 0 to 7 below follow Notify's argument order.
std::vector<NotifyCall> notify_calls() {
  std::vector<NotifyCall> out;
  GVariant* r = g_dbus_connection_call_sync(session(), "org.freedesktop.Notifications",
                                            "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                                            "GetMethodCalls", g_variant_new("(s)", "Notify"),
                                            G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return out;
  GVariant* calls = g_variant_get_child_value(r, 0);
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    GVariant* call = g_variant_get_child_value(calls, i);
    GVariant* args = g_variant_get_child_value(call, 1);
    // Arguments arrive boxed in variants. The inner value carries its own reference, so the box
    // can go at once, but the caller must unref what it gets.
    auto arg = [&](gsize k) {
      GVariant* boxed = g_variant_get_child_value(args, k);
      GVariant* v = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      return v;
    };
    // Copies the text before the unref, since the pointer belongs to the variant.
    auto text = [&](gsize k) {
      GVariant* v = arg(k);
      std::string s = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      return s;
    };
    NotifyCall c;
    GVariant* when = g_variant_get_child_value(call, 0);
    c.at = g_variant_get_uint64(when);
    g_variant_unref(when);
    c.app = text(0);
    GVariant* v = arg(1);
    c.replaces = g_variant_get_uint32(v);
    g_variant_unref(v);
    c.icon = text(2);
    c.summary = text(3);
    c.body = text(4);
    v = arg(5);
    c.actions = g_variant_n_children(v);
    g_variant_unref(v);
    v = arg(6);
    // FALSE leaves out type annotations, which gives the plain form `<true>` that the tests
    // compare with.
    gchar* hints = g_variant_print(v, FALSE);
    c.hints = hints;
    g_free(hints);
    g_variant_unref(v);
    v = arg(7);
    c.timeout = g_variant_get_int32(v);
    g_variant_unref(v);
    out.push_back(c);
    g_variant_unref(args);
    g_variant_unref(call);
  }
  g_variant_unref(calls);
  g_variant_unref(r);
  return out;
}

TEST(ToastBus, MarkupListedBodyEscaped) {
  MockDaemon daemon("");  // the template's defaults list "body-markup"
  ASSERT_TRUE(daemon.up());
  Notifier n{std::nullopt, "box"};  // the desktop's toasts
  // The source "X" ends up in the summary as " (X)". The summary keeps its bare "&" while the body
  // is escaped, so one call shows both treatments.
  ASSERT_TRUE(show_notification(n, NotificationKind::External, "Tom & Jerry", "a & b <c>", "X").has_value());
  ASSERT_TRUE(show_notification(n, NotificationKind::Checkin, "Time today", "Work: 1h", std::nullopt).has_value());
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app, "Timora");
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_EQ(calls[0].summary, "Tom & Jerry (X)");
  EXPECT_EQ(calls[0].body, "a &amp; b &lt;c&gt;");
  EXPECT_EQ(calls[0].actions, 0u);
  EXPECT_EQ(calls[0].hints, "{'suppress-sound': <true>}");
  EXPECT_EQ(calls[0].timeout, 5000);
  EXPECT_EQ(calls[1].summary, "Time today");
  EXPECT_EQ(calls[1].body, "Work: 1h");
}

TEST(ToastBus, MarkupNotListedBodyRaw) {
  // This list lacks "body-markup", so the same body as in the previous case must arrive unescaped.
  MockDaemon daemon("body actions");
  ASSERT_TRUE(daemon.up());
  ASSERT_TRUE(tm_platform::show_desktop_toast("Timora", "S", "a & b <c>", 5000).has_value());
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "a & b <c>");
}

// The bus is there but no daemon is started, so showing fails. A failed toast must leave the lease
// file byte for byte as it was and must not count as shown.
TEST(ToastBus, NoDaemonNoReceipt) {
  tm_testsupport::TempDir home{"tm-notify-toast"};
  // Set before the lease is written, so that lease.json lands in the temporary folder.
  tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
  Notifier n{std::nullopt, "box"};
  n.lease().install(CapabilityLease::fresh("h", tm_models::Instant::now()));
  ASSERT_TRUE(write_lease(CapabilityLease::fresh("h", tm_models::Instant::now())).has_value());
  auto lease = home.dir() / "timora" / "tm-notify" / "lease.json";
  std::string before;
  {
    std::ifstream in(lease);
    std::stringstream ss;
    ss << in.rdbuf();
    before = ss.str();
  }
  // Capturing starts before the worker does, so its error record cannot be missed.
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Info, "tm_notify");
  auto [tx, rx] = make_channel<QueuedNotification>();
  auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
  // Asserted while no thread exists: a failing ASSERT returns from the test, and destroying a
  // joinable thread would terminate the process.
  ASSERT_TRUE(tx.try_send({{"T", "M", "X"}, NotificationKind::External}).has_value());
  std::thread worker(notification_worker, std::ref(n), std::move(rx), std::move(stop_rx), Pacing{});
  // Waits up to about 10 s (500 times 20 ms) for the error, so the stop signal is sent after the
  // toast was tried.
  for (int i = 0; i < 500 && cap.sink().count("Error displaying notification: ") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)stop_tx.try_send({});
  // After the join the worker can no longer log or touch the lease, so the checks below see final
  // values.
  worker.join();
  EXPECT_EQ(cap.sink().count("Error displaying notification: "), 1u);
  std::ifstream in(lease);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), before);
  EXPECT_EQ(n.telemetry().snapshot().counts.at("external").shown, 0u);
}

// With the bus address pointing nowhere, the error says which bus it was.
TEST(ToastBus, NoSessionBusSaysWhichBus) {
  tm_testsupport::TempDir home{"tm-notify-no-bus"};
  // Nothing creates this path inside the fresh folder, so connecting fails with "No such file or
  // directory", the text expected below.
  const std::string address = "unix:path=" + home.path() + "/no-bus";
  tm_testsupport::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", address);
  auto r = tm_platform::show_desktop_toast("Timora", "S", "B", 5000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not connect: No such file or directory (the D-Bus session bus, at " +
                                    address + "; "))
      << r.error();
  EXPECT_NE(r.error().find("set DBUS_SESSION_BUS_ADDRESS"), std::string::npos) << r.error();
}

// The real service on this bus: its two start-up check-ins arrive as
// toasts through the worker, yesterday's first.
TEST(ToastBus, ServiceStartupCheckinsArriveYesterdayFirst) {
  MockDaemon daemon("");
  ASSERT_TRUE(daemon.up());
  bbtest::ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string host = tm_platform::utf8_lossy(tm_platform::host_name().value_or("unknown"));
  // At 02:00 UTC on the 10th, day(0) steps back 4 hours to 22:00 on the 9th and gives the 9th at
  // 05:00; day(-1) gives the 8th. 05:00 lies one hour inside a day that starts at 04:00.
  auto day = [](int days) {
    // 05:00 of the notifier day `days` from today's (the day that began at
    // the last 04:00 UTC).
    auto c = tm_models::Instant::now().saturating_add(tm_models::Span::seconds(86400LL * days - 4 * 3600)).civil();
    return fmt::format("{:04}-{:02}-{:02}T05:00:00Z", c.year, c.month, c.day);
  };
  tm_notify_test::Seed seed(server, host);
  // The toasts report the app seconds, not the status seconds: 3600 becomes "1h" and 1800 becomes
  // "30m". The two days differ so that a swapped order shows up in the bodies.
  seed.status(day(-1), 7200, true);
  seed.app(day(-1), 3600, "vim");
  seed.status(day(0), 7200, true);
  seed.app(day(0), 1800, "vim");
  // Switches off the other notification kinds before the service starts, leaving the start-up
  // check-ins.
  tm_notify_test::put_setting(server, "tm-notify",
                              R"({"enabled":true,"hourly_checkins":false,"new_day_greetings":false,)"
                              R"("server_monitoring":false,"productivity_score":false,"alerts":[]})");

  bbtest::Options o;
  o.binary = TM_NOTIFY_BINARY;
  o.args = {"--port", std::to_string(server.port()), "start"};
  // UTC matches the days computed by day(), and the bus address makes the service talk to the same
  // daemon that is read back here.
  o.env = {{"TZ", "UTC"}, {"DBUS_SESSION_BUS_ADDRESS", g_getenv("DBUS_SESSION_BUS_ADDRESS")}};
  o.pass_port = false;
  o.wait_ready = false;
  bbtest::ServerProcess notify(std::move(o));
  std::vector<NotifyCall> calls;
  // Polls for up to about 30 s (600 times 50 ms). `calls` keeps the last reading, so the asserts
  // below still have it after the service has ended.
  for (int i = 0; i < 600 && (calls = notify_calls()).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The service is stopped before the toasts are checked, so its error output can be printed with
  // a failure. SIGINT must end it with status 0 within 10 s.
  ASSERT_TRUE(notify.signal(SIGINT));
  EXPECT_EQ(notify.wait(std::chrono::seconds(10)), 0) << notify.err();
  ASSERT_EQ(calls.size(), 2u) << notify.err();
  EXPECT_EQ(calls[0].summary, "Time yesterday");
  EXPECT_EQ(calls[0].body, "- \U0001F4BC Work: 1h");
  EXPECT_EQ(calls[1].summary, "Time today");
  EXPECT_EQ(calls[1].body, "- \U0001F4BC Work: 30m");
  // The gap between the two is not checked here: the worker paces from the start
  // of each show, and the daemon's whole-second arrival times can fall less
  // than a second apart when the first show was slow to reach the bus (as
  // under an emulator). The pacing itself is checked with a fake clock
  // (Display.WorkerPacesOnePerSecondAndStops).
}

}  // namespace
}  // namespace tm_notify
