/*
 * Checks how the arguments choose a server port and a command, how long a notifier holds its
 * client's lock, and how a run behaves when nothing answers on its port. The run tests hand
 * run_notifier a pause function in place of real waiting, so the retry schedule is checked without
 * the seconds passing. They then compare the pauses asked for, the captured log lines and the
 * returned result, which must agree. Tests that create a client first point XDG_DATA_HOME at a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include "tm_client/blocking.hpp"
#include "tm_notify/run.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/stop_relay.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/free_port.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify {
namespace {

TEST(Run, PortAndCommand) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
  };
  // An explicit --port wins over --testing, and 0 counts as explicit. Otherwise --testing gives
  // 5666 whether it stands before or after the subcommand.
  const Case cases[] = {
      {{}, 5600},
      {{"start"}, 5600},
      {{"--testing"}, 5666},
      {{"--testing", "checkin"}, 5666},
      {{"checkin", "--testing"}, 5666},
      {{"checkin-detailed", "--testing"}, 5666},
      {{"checkin"}, 5600},
      {{"--port", "5601", "--testing", "checkin", "--testing"}, 5601},
      {{"--port", "0"}, 0},
  };
  for (const auto& c : cases) {
    auto r = try_parse_cli(c.args);
    ASSERT_FALSE(r.exit_code) << r.err;
    EXPECT_EQ(server_port(r.cli), c.port) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_TRUE(std::holds_alternative<StartCommand>(effective_command(Cli{})));
}

TEST(Notifier, TheClientAndItsLockLiveAsLongAsTheNotifier) {
  tm_testsupport::TempDir home{"tm-notify-client-lock"};
  tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
  {
    auto a = tm_client::blocking::TmClient::create_loopback(1, "lock-a");
    ASSERT_TRUE(a);
    // The notifier takes the client over, and the lock with it. A second client of the same name
    // is therefore refused until the end of this block destroys n.
    Notifier n{std::move(*a), "first"};
    ASSERT_TRUE(n.server().client());
    EXPECT_EQ((*n.server().client())->name(), "lock-a");
    EXPECT_EQ(n.server().hostname().value(), "first");
    EXPECT_FALSE(tm_client::blocking::TmClient::create_loopback(1, "lock-a").has_value()) << "the lock is held";
  }
  EXPECT_TRUE(tm_client::blocking::TmClient::create_loopback(1, "lock-a").has_value()) << "and let go with it";
}

// A start-up pause that only notes its span.
StopWait record_pause(std::vector<std::chrono::seconds>& pauses) {
  // Timeout tells the start-up that the wait ran out with no stop, so it goes on to the next
  // attempt. The vector is captured by reference and must outlive the run.
  return [&pauses](Receiver<StopSignal>&, tm_models::Span s) {
    pauses.push_back(std::chrono::seconds(s.secs()));
    return WaitOutcome::Timeout;
  };
}

// The start-up waits through the injected pause: 1, 2, 4 and 8 s between
// five attempts, each refusal but the last a warning.
TEST(Run, ClosedPortServiceRetriesFourTimes) {
  tm_testsupport::TempDir home{"tm-notify-retries"};
  tm_testsupport::EnvVar data("XDG_DATA_HOME", (home.dir() / "data").string());
  tm_testsupport::EnvVar config("XDG_CONFIG_HOME", (home.dir() / "config").string());
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  Cli cli;
  cli.port = tm_testsupport::free_port();
  std::vector<std::chrono::seconds> pauses;
  auto r = run_notifier(cli, record_pause(pauses));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timora server unavailable after 5 startup attempts");
  EXPECT_NE(r.error().report().find("Caused by:"), std::string::npos) << r.error().report();
  using std::chrono::seconds;
  EXPECT_EQ(pauses, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8)}));
  // The wait doubles along with the attempt number, so the warning for attempt 3 must announce 4s.
  for (int i = 1, wait = 1; i <= 4; ++i, wait *= 2) {
    std::string line = "Timora server not ready (attempt " + std::to_string(i) + "/5): ";
    // The checks on level and text run only for a matching line, so this flag is what fails the
    // test when a warning is missing.
    bool found = false;
    for (const auto& l : cap.sink().lines()) {
      if (l.message.starts_with(line)) {
        found = true;
        EXPECT_EQ(l.level, tm_platform::log::Level::Warn);
        EXPECT_TRUE(l.message.ends_with("; retrying in " + std::to_string(wait) + "s")) << l.message;
        EXPECT_NE(l.message.find(" (no Timora server answers on 127.0.0.1 port " + std::to_string(*cli.port) +
                                 ": start tm-server, or give its port with --port); "),
                  std::string::npos)
            << l.message;
      }
    }
    EXPECT_TRUE(found) << line;
  }
  // The fifth refusal has no retry to announce; it comes back as the returned error instead.
  EXPECT_EQ(cap.sink().count("attempt 5/5"), 0u);

  // A check-in asks once and never pauses.
  pauses.clear();
  // The vector was emptied and is used again, so a pause found in it now can only come from the
  // check-in.
  cli.command = CheckinCommand{};
  auto once = run_notifier(cli, record_pause(pauses));
  ASSERT_FALSE(once);
  EXPECT_TRUE(pauses.empty());
  // The client's text, then what it means.
  const std::string port = std::to_string(*cli.port);
  EXPECT_EQ(once.error().message, "error sending request for url (http://127.0.0.1:" + port +
                                      "/api/0/info) (no Timora server answers on 127.0.0.1 port " + port +
                                      ": start tm-server, or give its port with --port)");
}

// A stop during the wait for the server ends the run there as a stop at
// any other time does: its line, "Shutdown complete" and success; no further
// attempt and no "unavailable" failure.
TEST(Run, AStopDuringTheStartupWaitEndsTheRun) {
  tm_testsupport::TempDir home{"tm-notify-stop-wait"};
  tm_testsupport::EnvVar data("XDG_DATA_HOME", (home.dir() / "data").string());
  tm_testsupport::EnvVar config("XDG_CONFIG_HOME", (home.dir() / "config").string());
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  Cli cli;
  cli.port = tm_testsupport::free_port();
  // run_notifier fills this in through its last argument. The pause function signals through it,
  // so it has to be set before the second wait begins.
  std::shared_ptr<StopRelay> stops;
  int pauses = 0;
  auto pause = [&](Receiver<StopSignal>& rx, tm_models::Span) {
    if (++pauses == 2) stops->signal();  // as the signal handler does, during the second wait
    // The zero span makes this a look at the channel rather than a wait: the first call finds
    // nothing and lets a retry follow, the second finds the signal just sent.
    return wait_on_stop(rx, tm_models::Span::zero());
  };
  auto r = run_notifier(cli, pause, &stops);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(pauses, 2);
  ASSERT_TRUE(stops);
  EXPECT_TRUE(stops->signals_tried());
  // Attempts 1 and 2 each warn before their pause, and the stop in the second pause means that a
  // third is never made.
  EXPECT_EQ(cap.sink().count("Timora server not ready (attempt "), 2u);
  EXPECT_EQ(cap.sink().count("Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown..."), 1u);
  EXPECT_EQ(cap.sink().count("Shutdown complete"), 1u);
  EXPECT_EQ(cap.sink().count("unavailable"), 0u);
}

}  // namespace
}  // namespace tm_notify
