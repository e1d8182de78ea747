// The monotonic clock the datastore worker reads for its 15-second commit
// rule and sleeps on before retrying a transaction; tests inject their own so
// they never sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace tm_datastore {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds from an arbitrary origin. Called from the worker
  // thread only; implementations shared with tests must be thread-safe.
  virtual std::int64_t now_nanos() const = 0;
  // Waits `d` (the worker thread only). The default really sleeps.
  virtual void sleep_for(std::chrono::nanoseconds d) const;
};

// The process's steady clock.
std::shared_ptr<const Clock> steady_clock();

}  // namespace tm_datastore
