#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tm_platform/spin_wait.hpp"

namespace {

using namespace std::chrono_literals;
using tm_platform::spin_until;

// What the poll gives decides the result, and the poll runs at least once
// whatever the budget.
TEST(SpinWait, ResultAndPollCountFollowTheCheck) {
  struct Case {
    std::chrono::nanoseconds budget;
    int ready_from;  // the poll (1-based) from which the check holds; 0: never
    bool expected;
  };
  const Case cases[] = {
      {0ns, 1, true},     // already there: one poll, no clock needed
      {0ns, 0, false},    // no budget, never ready
      {1ms, 0, false},    // the budget runs out
      {10s, 200, true},   // comes later than one round of polls
  };
  for (const auto& c : cases) {
    int polls = 0;
    bool got = spin_until([&] { return ++polls == c.ready_from || (c.ready_from > 0 && polls > c.ready_from); },
                          c.budget);
    EXPECT_EQ(got, c.expected) << "ready_from " << c.ready_from;
    EXPECT_GE(polls, 1);
    if (c.expected) {
      EXPECT_EQ(polls, c.ready_from) << "polls after the check held";
    }
  }
}

// A flag set by another thread is seen (the budget is far longer than the
// thread takes, so only a spin that never re-reads the flag fails).
TEST(SpinWait, SeesAFlagSetByAnotherThread) {
  std::atomic<bool> flag{false};
  std::atomic<bool> spinning{false};
  std::thread setter([&] {
    while (!spinning.load()) std::this_thread::yield();
    flag.store(true, std::memory_order_release);
  });
  spinning.store(true);
  bool got = spin_until([&] { return flag.load(std::memory_order_acquire); }, 60s);
  setter.join();
  EXPECT_TRUE(got);
}

}  // namespace
