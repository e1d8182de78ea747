/*
 * Extends the last event by a heartbeat with equal data that starts no earlier than that event and
 * no later than its end plus the pulse time. An empty result means the two stay separate; neither
 * input is changed.
 */
#include "tm_transform/heartbeat.hpp"

#include <cmath>

#include "tm_platform/log.hpp"

namespace tm_transform {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Span;

namespace {
constexpr const char* kTarget = "tm_transform::heartbeat";
}

Span pulsetime_span(double secs) {
  const double ns = std::round(secs * 1'000'000'000.0);
  // NaN and out-of-range values must be handled before the cast below, which is undefined for
  // them.
  if (std::isnan(ns)) return Span::zero();
  // 2^63 is exactly representable; anything at or above it saturates.
  if (ns >= 9223372036854775808.0) return Span::from_nanos(INT64_MAX);
  if (ns < -9223372036854775808.0) return Span::from_nanos(INT64_MIN);
  return Span::from_nanos(static_cast<std::int64_t>(ns));
}

std::optional<Event> heartbeat(const Event& last, const Event& hb, double pulsetime) {
  if (!tm_models::json_equal(last.data, hb.data)) {
    TM_DEBUG(kTarget, "Can't merge, data is different");
    return std::nullopt;
  }
  const Instant last_end = last.calculate_endtime();
  const Instant hb_end = hb.calculate_endtime();
  const Instant latest_start = last_end.saturating_add(pulsetime_span(pulsetime));

  if (hb.timestamp < last.timestamp) {
    TM_DEBUG(kTarget, "Can't merge, last event timestamp is after heartbeat timestamp");
    return std::nullopt;
  }
  if (hb.timestamp > latest_start) {
    TM_DEBUG(kTarget, "Can't merge, heartbeat timestamp is after last event endtime");
    return std::nullopt;
  }

  // Taking the later end keeps a heartbeat inside the last event from shortening it: 0-10 s with
  // 4-6 s stays 10 s long.
  const Instant end = std::max(last_end, hb_end);
  const Span dur = end.since(last.timestamp);
  if (!dur.nanos_i64()) {
    TM_DEBUG(kTarget, "Merging heartbeats would overflow the duration, refusing to merge!");
    return std::nullopt;
  }
  if (dur.is_negative()) {
    TM_DEBUG(kTarget, "Merging heartbeats would result in a negative duration, refusing to merge!");
    return std::nullopt;
  }
  Event merged;
  merged.timestamp = last.timestamp;
  merged.duration = dur;
  merged.data = last.data;
  return merged;
}

}  // namespace tm_transform
