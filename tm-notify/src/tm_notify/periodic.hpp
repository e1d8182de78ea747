// The periodic jobs of the service, each the body of a thread of its own:
// the hourly check-in, the new-day greeting and the server monitor. Each
// ends when its stop channel delivers a message or is disconnected. Log
// lines carry the target "tm_notify".
#pragma once

#include <functional>
#include <string>

#include "tm_models/time.hpp"
#include "tm_notify/channel.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/queries.hpp"
#include "tm_notify/stop_wait.hpp"

namespace tm_notify {

class Notifier;

// What the jobs read of the world; tests inject theirs. `wait` waits up to
// the span on the stop channel (every pause of a job, the 5 s before the
// score included); `server_alive` asks the server for its information.
struct PeriodicEnv {
  Notifier* notifier = nullptr;  // its queries give the clock and the zone
  StopWait wait;
  std::function<bool()> server_alive;

  // Over `notifier`: the channel's own timed receive and the client's
  // get_info (no client counts as down).
  static PeriodicEnv real(Notifier& notifier);
};

// The next full hour on the local clock after `now` (the hour carried into
// the next date after 23:00; a local time that does not exist or exists
// twice resolved as in from_local). Errors: from_local's, next_day's.
std::expected<tm_models::Instant, Error> next_full_hour(tm_models::Instant now, const tm_platform::TimeZone& zone);

// At every full hour while the user is active: send_checkin "Hourly
// summary". A skipped hour is not made up.
void hourly_checkin_thread(Receiver<StopSignal> stop, std::string hostname, const PeriodicEnv& env);

// Polls every 5 minutes; when the notifier day has changed and the user is
// active: "New day" / "It is {weekday}, {date}", then, with
// `productivity_score`, after 5 s yesterday's score. No greeting for the day
// the thread starts on.
void new_day_thread(Receiver<StopSignal> stop, std::string hostname, bool productivity_score,
                    const PeriodicEnv& env);

// Every 10 s, from the start: "Server Unavailable" when the server stops
// answering, "Server Available" when it answers again; one notice per edge.
void server_monitor_thread(Receiver<StopSignal> stop, const PeriodicEnv& env);

}  // namespace tm_notify
