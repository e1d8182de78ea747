// How instants, spans and bucket creation times are stored in the database.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tm_datastore/error.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"
#include "tm_models/time.hpp"

namespace tm_datastore {

// (start ns, end ns) since the epoch when timestamp, duration and end all fit
// signed 64 bits; else InvalidEvent "Event at {} with duration {}s is outside
// the supported time range (1677-2262)".
Result<std::pair<std::int64_t, std::int64_t>> event_nanos_span(const tm_models::Event& event);

// A stored count of nanoseconds as an instant (floor division; always valid).
tm_models::Instant instant_from_nanos(std::int64_t ns);

// True when no stored event can overlap the window: the start lies after
// 2262-04-11 or the end before 1677-09-21.
bool window_outside_range(std::optional<tm_models::Instant> start, std::optional<tm_models::Instant> end);

// The window in stored nanoseconds: absent or below-range starts become
// INT64_MIN, absent or above-range ends INT64_MAX.
std::int64_t window_start_nanos(std::optional<tm_models::Instant> start);
std::int64_t window_end_nanos(std::optional<tm_models::Instant> end);

// True when a read of [qs, qe] should use the index that begins with endtime:
// no limit, known bounds, and 4 * (be - max(qs, bs)) < min(qe, be) - bs.
bool prefers_endtime_index(const tm_models::Bucket& bucket, std::int64_t qs, std::int64_t qe, bool limited);

// "2024-05-01 10:20:30.123+00:00" (fraction only when not zero).
std::string created_text(tm_models::Instant t);
// Reads that form back, also with "T" as separator, without an offset (UTC)
// or with an hours-only offset.
std::optional<tm_models::Instant> parse_created(std::string_view text);

}  // namespace tm_datastore
