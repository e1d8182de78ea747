// The notification service (`start`, notification_service in commands.hpp):
// the lease, the queue and its worker, the liveness heartbeats, the stop
// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT), the start-up check-ins, the
// optional periodic jobs and the threshold alerts on the calling thread
// until a stop signal. These are its start-up pieces. Log lines carry the
// target "tm_notify".
#pragma once

#include <expected>

#include "tm_models/time.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/queries.hpp"

namespace tm_notify {

// The same local clock time one calendar day back, as an instant (a
// repeated local time takes the earlier instant, a skipped one moves on by
// the gap). "Timestamp is out of range" when it cannot be held.
std::expected<tm_models::Instant, Error> yesterday_moment(tm_models::Instant now, const tm_platform::TimeZone& zone);

// "Time yesterday" then "Time today": through the queue, or with
// --output-only as one write of at most two lines (counted as forwarded
// check-ins). Failures are logged; start-up goes on.
void send_initial_checkins(CategoryQueries& queries);

// After 5 s, yesterday's productivity score when `productivity_score`.
void startup_score_thread(bool productivity_score);

}  // namespace tm_notify
