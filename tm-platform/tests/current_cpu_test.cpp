#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "tm_platform/current_cpu.hpp"

namespace {

// A thread pinned to one CPU must be told that CPU, for each CPU it may use
// (at most four of them, so the test stays short on large machines).
TEST(CurrentCpu, NamesTheCpuAThreadIsPinnedTo) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  for (int cpu : cpus) {
    int seen = -2;
    std::thread t([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
      // The move to the CPU is done by the time the call returns; a yield
      // makes sure the thread has been scheduled there.
      sched_yield();
      seen = tm_platform::current_cpu();
    });
    t.join();
    EXPECT_EQ(seen, cpu);
  }
}

}  // namespace
