// The check-in summaries and the productivity score, sent through
// send_notification. Each runs on the calling thread; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "tm_models/time.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/queries.hpp"

namespace tm_notify {

// The day's top-level summary (at most four lines) with `title`, kind
// checkin; nothing sent, and success, when no category is above the cut.
// Errors: the category query's, the send's.
std::expected<void, Error> send_checkin(CategoryQueries& queries, std::string_view title,
                                        std::optional<tm_models::Instant> moment);

// Today at every category level, at most ten lines, "Detailed Time Summary".
std::expected<void, Error> detailed_checkin(CategoryQueries& queries);

// Yesterday's score (the same local time one calendar day back), kind
// productivity_score, "Productivity Score". Nothing sent, and success, when
// the category query fails, there are no category rules or no time.
// Errors: the date conversion's, the send's.
std::expected<void, Error> send_productivity_score(CategoryQueries& queries);
// Over the process-wide queries.
std::expected<void, Error> send_productivity_score();

}  // namespace tm_notify
