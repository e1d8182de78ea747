// The write combiner: every part runs once, under the lock, in arrival order,
// and its failure reaches its own caller.
#include "tm_server/endpoints/write_combiner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tm_server::endpoints::WriteCombiner;
using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; false when it never did.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(WriteCombiner, EveryPartRunsOnceUnderTheLockBeforeItsCallerGoesOn) {
  WriteCombiner combiner;
  std::mutex lock;
  // A plain counter with a pause between its read and its write: a part run
  // without the lock, or twice, or not at all, shows in the total.
  long counter = 0;
  auto bump = [&] {
    long seen = counter;
    std::this_thread::yield();
    counter = seen + 1;
  };
  constexpr int kThreads = 8, kParts = 300;
  std::vector<std::thread> threads;
  std::atomic<int> not_run_on_return{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kParts; ++i) {
        int runs = 0;
        auto part = [&] {
          ++runs;
          bump();
        };
        combiner.run(lock, part);
        if (runs != 1) ++not_run_on_return;
      }
    });
  }
  // Another writer that takes the lock itself, between the parts.
  threads.emplace_back([&] {
    for (int i = 0; i < kParts; ++i) {
      std::lock_guard g(lock);
      bump();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(not_run_on_return.load(), 0);
  std::lock_guard g(lock);
  EXPECT_EQ(counter, long{kThreads + 1} * kParts);
}

TEST(WriteCombiner, QueuedPartsRunInArrivalOrderAfterTheLeadingOne) {
  WriteCombiner combiner;
  std::mutex lock;
  std::mutex mu;
  std::condition_variable cv;
  bool leader_in = false, release = false;
  std::vector<int> order;

  std::thread leader([&] {
    auto part = [&] {
      std::unique_lock g(mu);
      leader_in = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
      order.push_back(0);
    };
    combiner.run(lock, part);
  });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return leader_in; }));
  }
  // Each waiter queues only after the one before it; they wait longer than
  // a waiter polls, so they are woken from their sleep.
  std::vector<std::thread> waiters;
  for (int k = 1; k <= 3; ++k) {
    waiters.emplace_back([&, k] {
      auto part = [&, k] {
        std::lock_guard g(mu);
        order.push_back(k);
      };
      combiner.run(lock, part);
    });
    ASSERT_TRUE(eventually([&] { return combiner.queued() == static_cast<std::size_t>(k); }));
  }
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  leader.join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(combiner.queued(), 0u);
}

TEST(WriteCombiner, APartsFailureReachesItsOwnCallerAndFreesTheLock) {
  WriteCombiner combiner;
  std::mutex lock;
  std::mutex mu;
  std::condition_variable cv;
  bool leader_in = false, release = false;

  // The failing part runs on the leading thread; its caller still sees it.
  std::thread leader([&] {
    auto part = [&] {
      std::unique_lock g(mu);
      leader_in = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    };
    combiner.run(lock, part);
  });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return leader_in; }));
  }
  std::string caught;
  std::thread failing([&] {
    auto part = [] { throw std::runtime_error("the datastore went away"); };
    try {
      combiner.run(lock, part);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  ASSERT_TRUE(eventually([&] { return combiner.queued() == 1; }));
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  leader.join();
  failing.join();
  EXPECT_EQ(caught, "the datastore went away");

  // The lock was released and the combiner goes on.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
  bool ran = false;
  auto part = [&] { ran = true; };
  combiner.run(lock, part);
  EXPECT_TRUE(ran);
}

}  // namespace
