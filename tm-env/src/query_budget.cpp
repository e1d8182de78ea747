/*
 * Turns a timeout in seconds into a deadline on the steady clock, or into no deadline when it is
 * zero or too large to represent.
 */
#include "tm_env/query_budget.hpp"

namespace tm_env {

std::optional<std::chrono::steady_clock::time_point> query_deadline(std::uint64_t timeout_secs,
                                                                    std::chrono::steady_clock::time_point start) {
  using Clock = std::chrono::steady_clock;
  if (timeout_secs == 0) return std::nullopt;
  auto room = Clock::time_point::max() - start;  // non-negative for any reachable start
  auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // Checked before the addition, which would otherwise overflow: with 100 seconds of room, 100 is
  // accepted and 101 means no deadline.
  if (room_secs < 0 || timeout_secs > static_cast<std::uint64_t>(room_secs)) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::seconds(static_cast<std::chrono::seconds::rep>(timeout_secs)));
}

}  // namespace tm_env
