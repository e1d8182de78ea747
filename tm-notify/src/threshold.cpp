#include "tm_notify/threshold.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "tm_notify/notifier.hpp"
#include "tm_notify/queries.hpp"
#include "tm_notify/summaries.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";
const tm_models::Span kPassInterval = tm_models::Span::seconds(10);

tm_models::Span minutes_span(std::uint64_t minutes) {
  constexpr std::uint64_t kMaxMinutes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 60;
  return tm_models::Span::seconds(static_cast<std::int64_t>(std::min(minutes, kMaxMinutes) * 60));
}

// Whole seconds toward zero; not-a-number counts as nothing, and values past
// the span's range are held at its ends.
tm_models::Span whole_seconds(double secs) {
  if (std::isnan(secs)) return tm_models::Span::zero();
  constexpr double kLimit = 9.2e18;
  return tm_models::Span::seconds(static_cast<std::int64_t>(std::clamp(std::trunc(secs), -kLimit, kLimit)));
}

std::vector<tm_models::Span> pending_thresholds(const AlertState& a) {
  std::vector<tm_models::Span> out;
  for (auto t : a.thresholds)
    if (t > a.highest_fired) out.push_back(t);
  return out;
}

// When the next query is due: the smallest pending threshold's distance
// from `spent` after `queried_at`; with all fired, the end of the notifier
// day of the last query's date plus the smallest threshold, when they can be
// due again. (Measured from the last query, not from now: a wait counted
// from now but added to the last query would come due halfway.)
std::expected<tm_models::Instant, Error> query_due(const AlertState& a, const tm_platform::TimeZone& zone) {
  auto pending = pending_thresholds(a);
  if (!pending.empty()) {
    auto wait = std::ranges::min(pending).saturating_sub(a.spent);
    return a.queried_at.saturating_add(wait.is_negative() ? tm_models::Span::zero() : wait);
  }
  auto range = day_range(notifier_day(a.queried_at, zone), zone);
  if (!range) return std::unexpected(range.error());
  tm_models::Span smallest = a.thresholds.empty() ? tm_models::Span::zero() : std::ranges::min(a.thresholds);
  return range->end.saturating_add(smallest);
}

void refresh_lease(const ThresholdEnv& env) {
  if (!env.refresh_lease) return;
  if (auto r = env.refresh_lease(); r && !*r) {
    TM_WARN(kTarget, "Failed to refresh lease heartbeat: {}", r->error().message);
  }
}

}  // namespace

ThresholdEnv ThresholdEnv::real(Notifier& notifier) {
  ThresholdEnv env;
  env.notifier = &notifier;
  CategoryQueries* q = &notifier.queries();
  env.now = [q] { return q->now(); };
  env.zone = q->zone();
  // Without an instant, so that the passes within a minute share one
  // answer; the cache keys it by the notifier day.
  env.durations = [q] { return q->category_durations(std::nullopt, CategoryLevel::AllLevels); };
  env.wait = &wait_on_stop;
  env.refresh_lease = [&notifier, q] {
    return notifier.lease().update([q](CapabilityLease& lease) { lease.heartbeat.last = q->now(); });
  };
  return env;
}

AlertState AlertState::from(const AlertConfig& alert) {
  AlertState s;
  s.category = alert.category;
  s.label = alert.label.value_or(alert.category);
  for (auto m : alert.thresholds_minutes) s.thresholds.push_back(minutes_span(m));
  s.positive = alert.positive;
  return s;
}

void AlertState::rearm() {
  highest_fired = tm_models::Span::zero();
  spent = tm_models::Span::zero();
  queried_at = tm_models::Instant::from_unix_seconds_unchecked(0);
}

void update_alert(AlertState& alert, const ThresholdEnv& env) {
  const tm_models::Instant now = env.now();
  auto due = query_due(alert, env.zone);
  if (!due) {
    TM_ERROR(kTarget, "Unable to schedule threshold for {}: {}", alert.category, due.error().message);
    return;
  }
  if (now <= *due) return;
  auto times = env.durations();
  if (!times) {
    TM_ERROR(kTarget, "Error getting time for {}: {}", alert.category, times.error().message);
  } else if (auto it = times->find(alert.category); it != times->end()) {
    alert.spent = whole_seconds(it->second);
  }
  alert.queried_at = now;
}

void fire_alert(Notifier& notifier, AlertState& alert, bool silent) {
  auto pending = pending_thresholds(alert);
  std::ranges::sort(pending, std::greater<>());
  auto reached = std::ranges::find_if(pending, [&](tm_models::Span t) { return t <= alert.spent; });
  if (reached == pending.end()) return;
  const tm_models::Span threshold = *reached;
  alert.highest_fired = threshold;
  if (silent) return;
  const std::string threshold_text = format_duration(threshold);
  const std::string spent_text = format_duration(alert.spent);
  const std::string title = alert.positive ? "Goal reached!" : "Time spent";
  std::string body = alert.label + ": " + threshold_text;
  if (threshold_text != spent_text) body += "  (" + spent_text + ")";
  if (auto sent = send_notification(notifier, NotificationKind::Threshold, title, body); !sent) {
    TM_ERROR(kTarget, "Failed to send notification: {}", sent.error().message);
  }
}

void threshold_loop(Receiver<StopSignal> stop, const NotificationConfig& config, const ThresholdEnv& env) {
  TM_INFO(kTarget, "Starting threshold alerts monitoring...");
  if (config.alerts.empty()) {
    TM_INFO(kTarget, "No alerts configured, threshold monitoring disabled");
    // The lease still says the service runs: its heartbeat keeps the pace
    // of the passes, or it would read as expired after two minutes.
    do {
      refresh_lease(env);
    } while (env.wait(stop, kPassInterval) == WaitOutcome::Timeout);
    return;
  }
  std::vector<AlertState> alerts;
  for (const auto& a : config.alerts) alerts.push_back(AlertState::from(a));
  TM_INFO(kTarget, "Configured {} alert(s)", alerts.size());

  CivilDate day = notifier_day(env.now(), env.zone);
  for (auto& a : alerts) {
    update_alert(a, env);
    fire_alert(*env.notifier, a, true);
  }
  for (;;) {
    // A new notifier day starts every alert over: today's thresholds are
    // announced again as they are reached, with no silent pass.
    if (CivilDate today = notifier_day(env.now(), env.zone); today != day) {
      TM_INFO(kTarget, "New day {}, threshold alerts re-armed", date_text(today));
      day = today;
      for (auto& a : alerts) a.rearm();
    }
    // Before the queries, so that a slow server cannot make a live
    // service's lease look expired.
    refresh_lease(env);
    for (auto& a : alerts) {
      update_alert(a, env);
      fire_alert(*env.notifier, a, false);
    }
    const WaitOutcome w = env.wait(stop, kPassInterval);
    if (w == WaitOutcome::Stop) {
      TM_INFO(kTarget, "Shutdown signal received, stopping threshold alerts monitoring");
      break;
    }
    if (w == WaitOutcome::Disconnected) {
      TM_WARN(kTarget, "Shutdown channel disconnected, stopping threshold alerts monitoring");
      break;
    }
  }
  TM_INFO(kTarget, "Threshold alerts monitoring stopped");
}

}  // namespace tm_notify
