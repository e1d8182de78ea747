/*
 * Runs three long-lived loops: an hourly check-in, a new-day notice and a watch on whether the
 * server answers. Each loop sleeps through env.wait on its own stop receiver, so a stop signal or
 * a closed channel ends the sleep and then the loop. Failed queries and sends are logged and the
 * loop carries on. Time comes from the notifier's queries, while the wait and the server probe
 * come from PeriodicEnv, so a caller can replace them.
 */
#include "tm_notify/periodic.hpp"

#include <chrono>

#include "tm_client/blocking.hpp"
#include "tm_notify/checkin.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";
const tm_models::Span kScheduleRetry = tm_models::Span::seconds(60);
const tm_models::Span kNewDayPoll = tm_models::Span::seconds(300);
const tm_models::Span kScoreDelay = tm_models::Span::seconds(5);
const tm_models::Span kMonitorPoll = tm_models::Span::seconds(10);

// The shutdown lines every job writes, with its own name.
bool stopped(WaitOutcome w, std::string_view what) {
  if (w == WaitOutcome::Stop) {
    TM_INFO(kTarget, "Shutdown signal received, stopping {}", what);
    return true;
  }
  if (w == WaitOutcome::Disconnected) {
    TM_WARN(kTarget, "Shutdown channel disconnected, stopping {}", what);
    return true;
  }
  // A wait that simply ran out is the normal case and lets the loop go on.
  return false;
}

}  // namespace

// The result holds a pointer to the notifier and a lambda that captures it by reference, so the
// notifier must outlive every thread using this environment.
PeriodicEnv PeriodicEnv::real(Notifier& notifier) {
  PeriodicEnv env;
  env.notifier = &notifier;
  env.wait = &wait_on_stop;
  env.server_alive = [&notifier] {
    // Having no client counts as a dead server, just like a failed request.
    auto c = notifier.server().client();
    return c && (*c)->get_info().has_value();
  };
  return env;
}

// Works on local clock fields, so it finds the local hour even where the zone's offset is not a
// whole hour. 14:20 gives 15:00, and exactly 15:00 gives 16:00, not itself. 23:40 gives hour 24,
// which becomes hour 0 of the next date.
std::expected<tm_models::Instant, Error> next_full_hour(tm_models::Instant now, const tm_platform::TimeZone& zone) {
  const LocalDateTime local = to_local(now, zone);
  CivilDate date = local.date;
  unsigned hour = local.hour + 1;
  if (hour == 24) {
    auto next = next_day(date);
    if (!next) return std::unexpected(next.error());
    date = *next;
    hour = 0;
  }
  return from_local(date, hour, 0, 0, zone);
}

void hourly_checkin_thread(Receiver<StopSignal> stop, std::string hostname, const PeriodicEnv& env) {
  TM_INFO(kTarget, "Starting hourly checkin thread");
  Notifier& n = *env.notifier;
  CategoryQueries& q = n.queries();
  std::optional<tm_models::Instant> last_fired;
  for (;;) {
    // Example for the check below: after firing for 15:00 with the clock reading 14:59:59, this
    // gives 15:00 again, so the target is worked out from 15:00 instead and becomes 16:00.
    auto target = next_full_hour(q.now(), q.zone());
    // A wait that ended a little before the hour (the wall clock slewed)
    // would give the same hour again: each hour fires at most once.
    if (target && last_fired && *target <= *last_fired) target = next_full_hour(*last_fired, q.zone());
    if (!target) {
      TM_ERROR(kTarget, "Unable to schedule hourly checkin: {}", target.error().message);
      // Leaves on a stop or a closed channel without the line stopped() would log; after a timeout
      // the hour is computed afresh.
      if (env.wait(stop, kScheduleRetry) != WaitOutcome::Timeout) break;
      continue;
    }
    if (stopped(env.wait(stop, target->since(q.now())), "hourly checkin thread")) break;
    // Recorded before the activity check, so an hour that is skipped or fails is not tried again.
    last_fired = *target;
    auto active = q.check_recent_activity(hostname);
    // The answer has three layers: the expected tells whether the query worked, the optional
    // whether the reply held a duration, and the bool whether the user was active.
    if (!active) {
      TM_ERROR(kTarget, "Error getting AFK status: {}", active.error().message);
    } else if (!*active) {
      TM_WARN(kTarget, "Can't determine AFK status, skipping hourly checkin");
    } else if (!**active) {
      TM_INFO(kTarget, "User is AFK, skipping hourly checkin");
    } else {
      TM_INFO(kTarget, "User is active, sending hourly checkin");
      if (auto sent = send_checkin(n, "Hourly summary", std::nullopt); !sent) {
        TM_ERROR(kTarget, "Failed to send hourly checkin: {}", sent.error().message);
      }
    }
  }
  TM_INFO(kTarget, "Hourly checkin thread stopped");
}

void new_day_thread(Receiver<StopSignal> stop, std::string hostname, bool productivity_score, const PeriodicEnv& env) {
  TM_INFO(kTarget, "Starting new day notification thread");
  Notifier& n = *env.notifier;
  CategoryQueries& q = n.queries();
  // The day at startup counts as already announced, so starting the service in the middle of a day
  // sends no notice.
  CivilDate last_day = notifier_day(q.now(), q.zone());
  TM_INFO(kTarget, "Starting new day detection with local timezone: {}", local_text(to_local(q.now(), q.zone())));
  for (;;) {
    const tm_models::Instant now = q.now();
    const CivilDate day = notifier_day(now, q.zone());
    TM_DEBUG(kTarget, "Checking new day: current local time = {}, day = {}", local_text(to_local(now, q.zone())),
             date_text(day));
    // last_day stays behind until the user is found active, so the notice waits for them. If the
    // day turns overnight and activity is first seen by the 08:10 poll, the notice goes out then,
    // and the polls before it just find the days still unequal.
    if (day != last_day) {
      auto active = q.check_recent_activity(hostname);
      if (!active) {
        TM_ERROR(kTarget, "Error getting AFK status: {}", active.error().message);
      } else if (!*active) {
        TM_WARN(kTarget, "Can't determine AFK status, skipping new day check");
      } else if (!**active) {
        TM_DEBUG(kTarget, "User is AFK, not sending new day notification yet");
      } else {
        TM_INFO(kTarget, "New day, sending notification");
        const std::string message = "It is " + std::string(weekday_name(day)) + ", " + date_text(day);
        if (auto sent = send_notification(n, NotificationKind::NewDay, "New day", message); !sent) {
          TM_ERROR(kTarget, "Failed to send new day notification: {}", sent.error().message);
        }
        // Set even when the send failed: the failure is logged once, and the notice is not
        // repeated on every poll.
        last_day = day;
        if (productivity_score) {
          // The pause also listens for a stop, in which case the score is not sent.
          if (stopped(env.wait(stop, kScoreDelay), "new day notification thread")) break;
          if (auto sent = send_productivity_score(n); !sent) {
            TM_WARN(kTarget, "Failed to send yesterday's productivity score: {}", sent.error().message);
          }
        }
      }
    }
    TM_DEBUG(kTarget, "Using 5-minute polling for new day detection");
    TM_DEBUG(kTarget, "New day thread sleeping for 5 minutes until next check");
    if (stopped(env.wait(stop, kNewDayPoll), "new day notification thread")) break;
  }
  TM_INFO(kTarget, "New day notification thread stopped");
}

void server_monitor_thread(Receiver<StopSignal> stop, const PeriodicEnv& env) {
  TM_INFO(kTarget, "Starting server monitor thread");
  Notifier& n = *env.notifier;
  // Starting from true means that a server already down at the first probe is reported at once,
  // while one that is up causes no message. After that a notice goes out on changes alone: probes
  // of up, down, down, up give one "Unavailable" and one "Available". The belief changes even if
  // the notice could not be sent.
  bool server_up = true;  // what the monitor last believed
  for (;;) {
    const bool alive = env.server_alive();
    if (alive && !server_up) {
      TM_INFO(kTarget, "Server is back online");
      if (auto sent = send_notification(n, NotificationKind::ServerStatus, "Server Available",
                                        "Timora server is back online.");
          !sent) {
        TM_ERROR(kTarget, "Failed to send server available notification: {}", sent.error().message);
      }
      server_up = true;
    } else if (!alive && server_up) {
      TM_WARN(kTarget, "Server went offline");
      if (auto sent = send_notification(n, NotificationKind::ServerStatus, "Server Unavailable",
                                        "Timora server is down. Data may not be saved!");
          !sent) {
        TM_ERROR(kTarget, "Failed to send server unavailable notification: {}", sent.error().message);
      }
      server_up = false;
    }
    if (stopped(env.wait(stop, kMonitorPoll), "server monitor thread")) break;
  }
  TM_INFO(kTarget, "Server monitor thread stopped");
}

}  // namespace tm_notify
