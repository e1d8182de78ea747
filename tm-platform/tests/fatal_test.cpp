#include "tm_platform/fatal.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tm_platform/log.hpp"

namespace tm_platform {
namespace {

TEST(Fatal, ExitsWith101AndPrintsThePanicLine) {
  EXPECT_EXIT(fatal("Unable to get log dir to store logs in"), testing::ExitedWithCode(101),
              "thread '.*' panicked at 'Unable to get log dir to store logs in': tm-platform/tests/fatal_test.cpp:[0-9]+");
}

TEST(Fatal, ThreadNames) {
  EXPECT_EQ(thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = std::string(thread_name()); }).join();
  std::thread([&] {
    set_thread_name("tm-datastore-quick-check");
    named = std::string(thread_name());
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "tm-datastore-quick-check");
}

TEST(Fatal, PanicLineForm) {
  EXPECT_EQ(panic_line("boom", "x.cpp", 7), "thread 'main' panicked at 'boom': x.cpp:7");
}

}  // namespace
}  // namespace tm_platform
