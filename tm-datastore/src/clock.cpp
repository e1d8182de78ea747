/*
 * Backs the Clock interface with the standard monotonic clock, so readings suit measuring
 * intervals, not telling the date.
 */
#include "tm_datastore/clock.hpp"

#include <chrono>
#include <thread>

namespace tm_datastore {
namespace {

class SteadyClock final : public Clock {
 public:
  std::int64_t now_nanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

void Clock::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

std::shared_ptr<const Clock> steady_clock() {
  // Built on the first call, thread-safely, then shared by later callers.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace tm_datastore
