// Threshold alerts: every 10 s the service's calling thread checks each
// configured alert and announces the largest threshold the category's time
// today has newly reached ("Goal reached!" or "Time spent"). An alert asks
// the server only once its next threshold can have been reached. When the
// notifier day changes, every alert starts over. Log lines carry the target
// "tm_notify".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tm_models/time.hpp"
#include "tm_notify/channel.hpp"
#include "tm_notify/config.hpp"
#include "tm_notify/day_range.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/periodic.hpp"
#include "tm_platform/time_zone.hpp"

namespace tm_notify {

class Notifier;

// What the alerts read of the world; tests inject their own.
struct ThresholdEnv {
  Notifier* notifier = nullptr;  // where the alerts go
  std::function<tm_models::Instant()> now;
  tm_platform::TimeZone zone = tm_platform::TimeZone::utc();
  // Today's seconds per category at every level (with "All").
  std::function<std::expected<CategoryTimes, Error>()> durations;
  // Waits up to the span on the stop channel (the 10 s between passes).
  StopWait wait;
  // Refreshes the lease heartbeat; nullopt when there is no lease record.
  std::function<std::optional<std::expected<void, Error>>()> refresh_lease;

  // Over `notifier`: its queries' clock, zone and category times, the
  // channel's timed receive and its lease.
  static ThresholdEnv real(Notifier& notifier);
};

struct AlertState {
  std::string category;
  std::string label;  // the category when the alert has none
  std::vector<tm_models::Span> thresholds;  // configuration order
  tm_models::Span highest_fired;
  tm_models::Span spent;
  tm_models::Instant queried_at = tm_models::Instant::from_unix_seconds_unchecked(0);
  bool positive = false;

  // A fresh state for `alert`; thresholds beyond the span's range are
  // clamped to its largest value. Pure.
  static AlertState from(const AlertConfig& alert);
  // Back to the start of a day: nothing fired, nothing spent, due at once.
  void rearm();
};

// Queries the category's time when its next threshold can be due (or, with
// all fired, after the end of today's notifier day plus the smallest
// threshold); failures are logged and retried after the same wait.
void update_alert(AlertState& alert, const ThresholdEnv& env);

// Records the largest pending threshold `spent` has reached and, unless
// `silent`, announces it (kind threshold). At most one per call.
void fire_alert(Notifier& notifier, AlertState& alert, bool silent);

// The loop, until the stop channel delivers or disconnects: an initial
// silent pass, then a pass every 10 s, each after a lease refresh.
// With no alerts it only refreshes the lease every 10 s until the stop.
void threshold_loop(Receiver<StopSignal> stop, const NotificationConfig& config, const ThresholdEnv& env);

}  // namespace tm_notify
