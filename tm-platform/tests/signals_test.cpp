/*
 * Raises real signals in the test process and checks that StopSignals hands them to its handler on
 * another thread, refuses a second handler while one is installed, and restores the default
 * dispositions when it goes. The handler records into a Seen, on which the test thread waits. Each
 * raise must happen while a guard lives, because the default action of these signals ends the
 * process.
 */
#include "tm_platform/signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "tm_platform/fatal.hpp"

namespace {

// Shared by the handler's thread and the test's; mu guards signals.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> signals;
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    // The condition is tested before waiting, so a signal that has already arrived is not missed.
    // After 5 seconds the result is false, so a lost signal fails the test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return signals.size() >= n; });
  }
};

TEST(StopSignals, InterruptAndTerminateReachTheOneHandlerOffSignalContext) {
  // Declared before the guard, so that it outlives the handler that refers to it.
  Seen seen;
  auto main_id = std::this_thread::get_id();
  std::thread::id handler_thread;
  {
    tm_platform::StopSignals stop([&](int signo) {
      std::lock_guard lock(seen.mu);
      handler_thread = std::this_thread::get_id();
      seen.signals.push_back(signo);
      seen.cv.notify_all();
    });
    ASSERT_EQ(::raise(SIGINT), 0);
    // Waiting here before the next raise fixes the order that the final comparison expects.
    ASSERT_TRUE(seen.wait_for(1));
    // The watcher named itself before it could call the handler.
    auto names = tm_platform::os_thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "tm-signals"), 1);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(seen.wait_for(2));
  }
  // Read without the mutex, which relies on the handler no longer running once the guard is gone.
  EXPECT_EQ(seen.signals, (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_NE(handler_thread, main_id);
  // The default disposition is back once the guard is gone.
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(StopSignals, InstallTakesTheGivenSignalsAndRefusesASecondHandler) {
  Seen seen;
  auto record = [&](int signo) {
    std::lock_guard lock(seen.mu);
    seen.signals.push_back(signo);
    seen.cv.notify_all();
  };
  {
    auto stop = tm_platform::StopSignals::install(record, {SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    ASSERT_TRUE(stop) << stop.error();
    auto second = tm_platform::StopSignals::install(record, {SIGINT});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a stop signal handler is already installed");
    // Raised after the refusal, to show that the first handler still works.
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(seen.wait_for(1));
    ASSERT_EQ(::raise(SIGQUIT), 0);
    ASSERT_TRUE(seen.wait_for(2));
  }
  EXPECT_EQ(seen.signals, (std::vector<int>{SIGHUP, SIGQUIT}));
  struct sigaction sa {};
  ::sigaction(SIGHUP, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  // The refused one took nothing: a new handler can be installed.
  EXPECT_TRUE(tm_platform::StopSignals::install(record, {SIGINT}));
}

TEST(StopSignals, TheGivenSignalsAreTakenAndOnlyThey) {
  Seen seen;
  {
    tm_platform::StopSignals stop(
        [&](int signo) {
          std::lock_guard lock(seen.mu);
          seen.signals.push_back(signo);
          seen.cv.notify_all();
        },
        {SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(seen.wait_for(1));
    ASSERT_EQ(::raise(SIGQUIT), 0);
    ASSERT_TRUE(seen.wait_for(2));
  }
  EXPECT_EQ(seen.signals, (std::vector<int>{SIGHUP, SIGQUIT}));
  for (int signo : {SIGHUP, SIGQUIT}) {
    struct sigaction sa {};
    ::sigaction(signo, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << signo;
  }
}

TEST(StopSignals, WritingToAClosedPipeFailsInsteadOfEndingTheProcess) {
  // Without this the write below would raise SIGPIPE, whose default action ends the process before
  // any check runs.
  tm_platform::ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
