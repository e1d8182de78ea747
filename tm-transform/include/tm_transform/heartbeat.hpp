// Heartbeat merge: does a heartbeat continue the bucket's last event?
#pragma once

#include <cstdint>
#include <optional>

#include "tm_models/event.hpp"
#include "tm_models/time.hpp"

namespace tm_transform {

// The pulse time in seconds as a span: round(secs * 1e9) nanoseconds, halves
// away from zero, saturated to signed 64 bits (NaN gives 0). Never fails.
tm_models::Span pulsetime_span(double secs);

// Merges `heartbeat` into `last` when their data are equal (numbers by kind)
// and last.timestamp <= heartbeat.timestamp <= end(last) + pulse time, both
// bounds inclusive. The result has no id, last's timestamp and data, and
// lasts until the later of the two end times. Returns nullopt (and logs a
// debug line with the reason, target tm_transform::heartbeat) on refusal,
// also when the merged duration would be negative or beyond 2^63-1 ns.
// Pure; callable from any thread.
std::optional<tm_models::Event> heartbeat(const tm_models::Event& last, const tm_models::Event& heartbeat,
                                          double pulsetime);

}  // namespace tm_transform
