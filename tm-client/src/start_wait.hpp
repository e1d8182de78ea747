// The schedule of TmClient::wait_for_start(), apart from the clock and the
// request, so that it runs the same against a real clock and a test's.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "tm_client/timeouts.hpp"

namespace tm_client::detail {

// Runs attempts until one settles the wait or the start limit has passed.
// `clock.now()` gives a steady_clock::time_point, `clock.sleep_for(d)`
// pauses; `attempt(timeout)` makes one attempt with that time-out and gives
// nullopt to retry, or the result that ends the wait. Attempt time-outs are
// max(delay, shortest attempt), pauses are the delay (doubling after each
// attempt); both are cut at what is left of the limit. nullopt: the limit
// passed.
template <class Clock, class Attempt>
auto run_start_wait(const ClientTimeouts& timeouts, Clock& clock, Attempt attempt)
    -> decltype(attempt(std::chrono::milliseconds{})) {
  using namespace std::chrono;
  const auto deadline = clock.now() + timeouts.start_limit;
  milliseconds delay = timeouts.start_first_pause;
  auto remaining = [&] { return duration_cast<milliseconds>(deadline - clock.now()); };
  while (true) {
    const milliseconds left = remaining();
    if (left <= milliseconds::zero()) return std::nullopt;
    // The attempt is cut at the limit: whatever is under way then is abandoned.
    if (auto done = attempt(std::min(std::max(delay, timeouts.start_min_attempt), left))) return done;
    const milliseconds pause = std::min(delay, remaining());
    if (pause > milliseconds::zero()) clock.sleep_for(pause);
    delay *= 2;
  }
}

}  // namespace tm_client::detail
