// The check-in summaries and the productivity score, over the notifier's
// queries, sent through send_notification. Each runs on the calling thread;
// thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "tm_models/time.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/queries.hpp"

namespace tm_notify {

class Notifier;

// The day's top-level summary (at most four lines) with `title`, kind
// checkin; nothing sent, and success, when no category is above the cut.
// Errors: the category query's, the send's.
std::expected<void, Error> send_checkin(Notifier& notifier, std::string_view title,
                                        std::optional<tm_models::Instant> moment);

// Today at every category level, at most ten lines, "Detailed Time Summary".
std::expected<void, Error> detailed_checkin(Notifier& notifier);

// Yesterday's score (the same local time one calendar day back), kind
// productivity_score, "Productivity Score". Nothing sent, and success, when
// the category query fails, there are no category rules or no time.
// Errors: the date conversion's, the send's.
std::expected<void, Error> send_productivity_score(Notifier& notifier);

}  // namespace tm_notify
