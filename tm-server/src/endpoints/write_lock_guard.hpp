// The guard the write handlers hold the write lock with (private to src/).
#pragma once

#include <mutex>
#include <thread>

namespace tm_server::endpoints::detail {

// Writes queue on the lock back to back, each holding it only for one
// datastore round trip, so a waiter first spins briefly: it is then awake
// when the lock frees instead of paying a futex wake-up on the path every
// write waits for.
class WriteLockGuard {
 public:
  explicit WriteLockGuard(std::mutex& mu) : mu_(mu) {
    // About one lock hold long; yields now and then so that a spinning
    // waiter never starves the datastore worker on a busy machine.
    for (int i = 1; i <= 1024; ++i) {
      if (mu_.try_lock()) return;
      if (i % 128 == 0)
        std::this_thread::yield();
      else
        cpu_relax();
    }
    mu_.lock();
  }
  ~WriteLockGuard() { mu_.unlock(); }
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;

  // One spin-wait step that tells the CPU a loop is polling.
  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

 private:
  std::mutex& mu_;
};

}  // namespace tm_server::endpoints::detail
