/*
 * Waits on a stop channel for a given span and tells a stop, a closed channel and a plain timeout
 * apart.
 */
#include "tm_notify/stop_wait.hpp"

#include <cstdint>

namespace tm_notify {

// Negative spans become zero, and those too long for 64-bit nanoseconds become the maximum, about
// 292 years.
std::chrono::nanoseconds to_chrono(tm_models::Span s) {
  if (s.is_negative()) return std::chrono::nanoseconds(0);
  auto n = s.nanos_i64();
  return std::chrono::nanoseconds(n ? *n : INT64_MAX);
}

WaitOutcome wait_on_stop(Receiver<StopSignal>& stop, tm_models::Span span) {
  auto r = stop.recv_timeout(to_chrono(span));
  if (r) return WaitOutcome::Stop;
  return r.error() == RecvError::Disconnected ? WaitOutcome::Disconnected : WaitOutcome::Timeout;
}

}  // namespace tm_notify
