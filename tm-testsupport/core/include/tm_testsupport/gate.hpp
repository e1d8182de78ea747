// Holds the threads that pass it until released, counting those inside, so a
// test can fill a worker pool with requests that stay put.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fwtest {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;       // threads waiting in pass() now
  int most_inside = 0;  // the most that ever waited at once

  // Waits until release(). Thread-safe.
  void pass() {
    std::unique_lock lock(mu);
    ++inside;
    most_inside = std::max(most_inside, inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  // True once `n` threads wait inside; false after 10 s.
  bool wait_inside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
  }
  // Lets every waiting and later thread through.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace fwtest
