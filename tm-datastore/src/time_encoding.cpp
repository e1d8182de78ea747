/*
 * Converts instants to the signed 64-bit nanosecond counts and the text kept in the database, and
 * back. Events are held to the range strictly: one whose start, duration or end does not fit is
 * refused. Query windows are clamped to the limits instead, so window_outside_range is needed to
 * tell a window wholly beyond the range from one that touches its edge.
 */
#include "time_encoding.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tm_models/number_text.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_datastore {

using tm_models::i128;
using tm_models::Instant;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// "2300-01-01 00:00:00.5" from the RFC 3339 writer: the first 'T' becomes a
// blank and the trailing zone is cut.
std::string blank_separated(Instant t) {
  std::string s;
  tm_models::append_timestamp(s, t);
  if (auto p = s.find('T'); p != std::string::npos) s[p] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s;
}

}  // namespace

Result<std::pair<std::int64_t, std::int64_t>> event_nanos_span(const tm_models::Event& e) {
  auto start = e.timestamp.unix_nanos_i64();
  auto dur = e.duration.nanos_i64();
  std::int64_t end = 0;
  // Start and duration can each fit while their sum does not, so the addition is checked as well.
  if (start && dur && !__builtin_add_overflow(*start, *dur, &end)) return std::pair{*start, end};
  // The duration in seconds, cut to whole milliseconds towards zero.
  i128 ms = e.duration.total_nanos() / 1'000'000;
  // For example, 1,234,567,890 ns becomes 1234 ms and is shown as 1.234.
  double secs = static_cast<double>(ms) / 1000.0;
  return std::unexpected(DatastoreError::invalid_event(
      fmt::format("Event at {} UTC with duration {}s is outside the supported time range (1677-2262)",
                  blank_separated(e.timestamp), tm_models::f64_plain(secs))));
}

Instant instant_from_nanos(std::int64_t ns) { return *Instant::from_unix_nanos(ns); }

bool window_outside_range(std::optional<Instant> start, std::optional<Instant> end) {
  if (start && !start->unix_nanos_i64() && start->unix_nanos() > 0) return true;
  if (end && !end->unix_nanos_i64() && end->unix_nanos() < 0) return true;
  return false;
}

std::int64_t window_start_nanos(std::optional<Instant> start) {
  if (!start) return kMin;
  if (auto n = start->unix_nanos_i64()) return *n;
  // A start below the range admits everything stored; one above it moves to the upper limit.
  return start->unix_nanos() < 0 ? kMin : kMax;
}

std::int64_t window_end_nanos(std::optional<Instant> end) {
  if (!end) return kMax;
  if (auto n = end->unix_nanos_i64()) return *n;
  return end->unix_nanos() > 0 ? kMax : kMin;
}

// Compares the stretch from the query start to the bucket's end with the stretch from the bucket's
// start to the query end. For a bucket 0..100 read to 100, a start at 90 gives 4 * 10 < 100, true;
// a start at 70 gives 4 * 30, false.
bool prefers_endtime_index(const tm_models::Bucket& bucket, std::int64_t qs, std::int64_t qe, bool limited) {
  if (limited) return false;
  if (!bucket.metadata.start || !bucket.metadata.end) return false;
  auto bs = bucket.metadata.start->unix_nanos_i64();
  auto be = bucket.metadata.end->unix_nanos_i64();
  if (!bs || !be) return false;
  // The difference of two 64-bit values can need 65 bits, hence i128.
  i128 tail = static_cast<i128>(*be) - std::max<i128>(qs, *bs);
  if (tail < 0) tail = 0;
  i128 span = std::min<i128>(qe, *be) - static_cast<i128>(*bs);
  return 4 * tail < span;
}

std::string created_text(Instant t) { return blank_separated(t) + "+00:00"; }

std::optional<Instant> parse_created(std::string_view text) {
  std::string s(text);
  // Only a blank or a "T" in the eleventh place separate date and time.
  if (s.size() >= 11 && s[10] != ' ' && s[10] != 'T') return std::nullopt;
  // The text is tried unchanged first, so an offset it carries is kept. "10:20:30+02" passes only
  // at the last attempt, as "+02:00".
  if (auto r = tm_models::parse_timestamp(s)) return *r;
  if (auto r = tm_models::parse_timestamp(s + "Z")) return *r;  // no offset: UTC
  if (auto r = tm_models::parse_timestamp(s + ":00")) return *r;  // hours-only offset
  return std::nullopt;
}

}  // namespace tm_datastore
