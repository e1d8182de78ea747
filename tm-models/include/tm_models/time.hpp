// Instants (UTC, nanosecond resolution, years -262143..262142, leap second
// held as second 59 with 1e9 or more nanoseconds) and spans (signed whole
// seconds plus 0..999999999 ns). Arithmetic is exact; operations without a
// failure path saturate at the ends of the range instead of overflowing.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace tm_models {

using i128 = __int128;

class Span {
 public:
  constexpr Span() = default;

  // Normalises any (seconds, nanoseconds) pair; nullopt when out of range.
  static std::optional<Span> from_parts(std::int64_t secs, std::int64_t nanos);
  static constexpr Span from_nanos(std::int64_t ns) {
    std::int64_t s = ns / 1'000'000'000;
    std::int64_t n = ns % 1'000'000'000;
    if (n < 0) {
      n += 1'000'000'000;
      s -= 1;
    }
    return Span(s, static_cast<std::int32_t>(n));
  }
  static constexpr Span seconds(std::int64_t s) { return Span(s, 0); }
  static std::optional<Span> from_nanos_wide(i128 ns);
  // Clamps to [min(), max()].
  static Span from_nanos_saturating(i128 ns);
  static constexpr Span zero() { return Span(); }
  static constexpr Span max() { return Span(INT64_MAX, 999'999'999); }
  static constexpr Span min() { return Span(INT64_MIN, 0); }

  constexpr std::int64_t secs() const { return secs_; }
  constexpr std::int32_t subsec_nanos() const { return nanos_; }
  // Exact total nanoseconds (never overflows).
  constexpr i128 total_nanos() const { return static_cast<i128>(secs_) * 1'000'000'000 + nanos_; }
  // Total nanoseconds when they fit a signed 64-bit integer.
  std::optional<std::int64_t> nanos_i64() const;
  bool is_negative() const { return secs_ < 0; }
  bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  std::optional<Span> checked_add(Span o) const { return from_nanos_wide(total_nanos() + o.total_nanos()); }
  std::optional<Span> checked_sub(Span o) const { return from_nanos_wide(total_nanos() - o.total_nanos()); }
  Span saturating_add(Span o) const { return from_nanos_saturating(total_nanos() + o.total_nanos()); }
  Span saturating_sub(Span o) const { return from_nanos_saturating(total_nanos() - o.total_nanos()); }

  friend constexpr bool operator==(Span a, Span b) = default;
  friend constexpr auto operator<=>(Span a, Span b) = default;

 private:
  constexpr Span(std::int64_t s, std::int32_t n) : secs_(s), nanos_(n) {}
  std::int64_t secs_ = 0;
  std::int32_t nanos_ = 0;
};

// Broken-down UTC time of an instant. `second` is 60 for a leap second and
// `nanosecond` is then below 1e9.
struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanosecond;
};

class Instant {
 public:
  constexpr Instant() = default;  // the Unix epoch

  // Validates the calendar date, hour 0-23, minute 0-59, second 0-59 (or 60
  // for a leap second), nanosecond < 1e9, and the instant range.
  static std::optional<Instant> from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second, std::uint32_t nanosecond);
  // Nanoseconds since the Unix epoch (never a leap second).
  static std::optional<Instant> from_unix_nanos(i128 ns);
  static Instant from_unix_nanos_saturating(i128 ns);
  static constexpr Instant from_unix_seconds_unchecked(std::int64_t s) { return Instant(s, 0); }
  // Raw fields: seconds since the epoch and 0..1999999999 nanoseconds (1e9 and
  // more only at second 59 of a minute). nullopt outside the instant range.
  static std::optional<Instant> from_fields(std::int64_t unix_seconds, std::uint32_t nanos_field);
  static Instant min();
  static Instant max();
  static Instant now();

  Civil civil() const;
  // Seconds since the epoch of the civil second (a leap second counts as :59).
  constexpr std::int64_t unix_seconds() const { return secs_; }
  // 0..1999999999; 1e9 and more only during a leap second.
  constexpr std::uint32_t nanos_field() const { return nanos_; }
  constexpr bool is_leap_second() const { return nanos_ >= 1'000'000'000; }
  // unix_seconds * 1e9 + nanos_field (a leap second overlaps the next second).
  constexpr i128 unix_nanos() const { return static_cast<i128>(secs_) * 1'000'000'000 + nanos_; }
  // The same when it fits signed 64 bits (1677-09-21 .. 2262-04-11).
  std::optional<std::int64_t> unix_nanos_i64() const;

  // Adding a span counts a leap second as one extra second. nullopt, or the
  // nearest end of the range, when the result falls outside the instant range.
  std::optional<Instant> checked_add(Span s) const;
  Instant saturating_add(Span s) const;
  std::optional<Instant> checked_sub(Span s) const;
  Instant saturating_sub(Span s) const;
  // this - earlier, exact.
  Span since(Instant earlier) const;

  friend constexpr bool operator==(Instant a, Instant b) = default;
  friend constexpr auto operator<=>(Instant a, Instant b) = default;

 private:
  constexpr Instant(std::int64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);
bool is_leap_year(std::int64_t y);
unsigned days_in_month(std::int64_t y, unsigned m);

}  // namespace tm_models
