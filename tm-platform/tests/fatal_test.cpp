/*
 * Checks the exit code and message of fatal, and how a thread's name differs between the panic
 * line and the OS.
 */
#include "tm_platform/fatal.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tm_platform/log.hpp"

namespace tm_platform {
namespace {

TEST(Fatal, ExitsWith101AndPrintsThePanicLine) {
  // The expected path is this test's own, so the reported place is that of the caller; the pattern
  // leaves the line number open so that edits do not break it.
  EXPECT_EXIT(fatal("Unable to get log dir to store logs in"), testing::ExitedWithCode(101),
              "thread '.*' panicked at 'Unable to get log dir to store logs in': tm-platform/tests/fatal_test.cpp:[0-9]+");
}

TEST(Fatal, ThreadNames) {
  EXPECT_EQ(thread_name(), "main");
  std::string unnamed, named;
  // A new thread starts unnamed, whatever the thread that made it is called.
  std::thread([&] { unnamed = std::string(thread_name()); }).join();
  std::thread([&] {
    set_thread_name("tm-datastore-quick-check");
    named = std::string(thread_name());
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "tm-datastore-quick-check");
}

// The OS sees the first 15 bytes; the panic line keeps "<unnamed>" for a
// thread named for the OS only, and the full name for one named in both.
TEST(Fatal, OsThreadNames) {
  struct Case {
    bool os_only;
    std::string_view given, os, panic_name;
  };
  for (const Case& c : {Case{true, "tm-ds-reader", "tm-ds-reader", "<unnamed>"},
                        Case{true, "tm-http-worker-thread", "tm-http-worker-", "<unnamed>"},
                        Case{false, "tm-datastore-quick-check", "tm-datastore-qu", "tm-datastore-quick-check"}}) {
    SCOPED_TRACE(c.given);
    // Two promises order the steps: named says that the name is set, and release keeps the thread
    // alive until os_thread_names has run. Without the second, the thread could be gone before it
    // is listed.
    std::promise<std::string> named;
    std::promise<void> release;
    std::thread t([&] {
      if (c.os_only)
        set_os_thread_name(c.given);
      else
        set_thread_name(c.given);
      named.set_value(std::string(thread_name()));
      release.get_future().wait();
    });
    EXPECT_EQ(named.get_future().get(), c.panic_name);
    auto names = os_thread_names();
    release.set_value();
    t.join();
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(c.os)), 1);
  }
}

TEST(Fatal, PanicLineForm) {
  EXPECT_EQ(panic_line("boom", "x.cpp", 7), "thread 'main' panicked at 'boom': x.cpp:7");
}

}  // namespace
}  // namespace tm_platform
