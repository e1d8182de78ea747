/*
 * Converts between calendar dates, seconds since 1970 and 128-bit nanosecond counts, and does
 * range-checked arithmetic on the results. Span and Instant both hold whole seconds plus a
 * nanosecond field, and wide totals are brought back to that pair by floor division, so the field
 * is not negative even before the epoch. An Instant may also carry a nanosecond field of 1e9 or
 * more, which marks a leap second. Checked operations return nullopt when a value leaves the
 * range, and the saturating ones turn that into the nearest bound.
 */
#include "tm_models/time.hpp"

#include <chrono>

namespace tm_models {
namespace {

constexpr std::int64_t kNs = 1'000'000'000;
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

// Built-in division truncates toward zero, so the quotient is lowered by one when there is a
// remainder and the signs differ: -1 by 1e9 gives 0, then -1. b must not be zero.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Years are counted from March, so the leap day falls at the end of the year. The month and day
// are not checked here. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4
// * 146097 + 135080 - 719468 is 0.
constexpr std::int64_t days_from_civil_c(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Taking off 399 first makes this a floor for negative years: -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr std::int64_t kMinSecs = days_from_civil_c(kMinYear, 1, 1) * 86400;
constexpr std::int64_t kMaxSecs = days_from_civil_c(kMaxYear, 12, 31) * 86400 + 86399;
constexpr std::int64_t min_secs() { return kMinSecs; }
constexpr std::int64_t max_secs() { return kMaxSecs; }

// Floor division and remainder by 1e9 of a count that fits 64 bits: the
// common case of the 128-bit helpers, without a 128-bit division.
constexpr void split_nanos(std::int64_t ns, std::int64_t& secs, std::int64_t& rest) {
  secs = ns / kNs;
  rest = ns % kNs;
  // For -1,500,000,000 the division gives -1 and -500,000,000, which becomes -2 seconds and
  // 500,000,000.
  if (rest < 0) {
    rest += kNs;
    --secs;
  }
}

bool fits_i64(i128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

}  // namespace

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Guards the table index; a result of 0 makes the day check in from_civil fail as well.
  if (m < 1 || m > 12) return 0;
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) { return days_from_civil_c(y, m, d); }

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so the calendar year is
  // one higher.
  y = yoe + era * 400 + (m <= 2);
}

// nanos may be negative or exceed a second, as the total is split again: (1, -1) becomes 0 seconds
// and 999,999,999.
std::optional<Span> Span::from_parts(std::int64_t secs, std::int64_t nanos) {
  return from_nanos_wide(static_cast<i128>(secs) * kNs + nanos);
}

std::optional<Span> Span::from_nanos_wide(i128 ns) {
  if (fits_i64(ns)) {
    std::int64_t secs, rest;
    split_nanos(static_cast<std::int64_t>(ns), secs, rest);
    return Span(secs, static_cast<std::int32_t>(rest));
  }
  i128 s = floor_div(ns, kNs);
  if (s < INT64_MIN || s > INT64_MAX) return std::nullopt;
  return Span(static_cast<std::int64_t>(s), static_cast<std::int32_t>(ns - s * kNs));
}

Span Span::from_nanos_saturating(i128 ns) {
  if (auto s = from_nanos_wide(ns)) return *s;
  return ns < 0 ? min() : max();
}

std::optional<std::int64_t> Span::nanos_i64() const {
  i128 t = total_nanos();
  if (t < INT64_MIN || t > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<Instant> Instant::from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second, std::uint32_t nanosecond) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60 || nanosecond >= kNs) return std::nullopt;
  std::uint32_t n = nanosecond;
  // Second 60 is stored as second 59 with 1e9 added, so 23:59:60.5 keeps the field 1,500,000,000.
  // The sum stays below 2e9 and fits 32 bits.
  if (second == 60) {
    second = 59;
    n += kNs;
  }
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Instant(secs, n);
}

std::optional<Instant> Instant::from_unix_nanos(i128 ns) {
  if (fits_i64(ns)) {
    std::int64_t secs, rest;
    split_nanos(static_cast<std::int64_t>(ns), secs, rest);
    if (secs < min_secs() || secs > max_secs()) return std::nullopt;
    return Instant(secs, static_cast<std::uint32_t>(rest));
  }
  i128 s = floor_div(ns, kNs);
  // The bounds are compared in 128 bits, before the narrowing casts.
  if (s < min_secs() || s > max_secs()) return std::nullopt;
  return Instant(static_cast<std::int64_t>(s), static_cast<std::uint32_t>(ns - s * kNs));
}

Instant Instant::from_unix_nanos_saturating(i128 ns) {
  if (auto i = from_unix_nanos(ns)) return *i;
  return ns < 0 ? min() : max();
}

std::optional<Instant> Instant::from_fields(std::int64_t unix_seconds, std::uint32_t nanos_field) {
  if (unix_seconds < min_secs() || unix_seconds > max_secs() || nanos_field >= 2 * kNs) return std::nullopt;
  // A leap second is accepted just on second 59 of a minute. The extra 60 handles times before the
  // epoch, where -1 % 60 is -1 and must count as 59.
  if (nanos_field >= kNs && ((unix_seconds % 60) + 60) % 60 != 59) return std::nullopt;
  return Instant(unix_seconds, nanos_field);
}

Instant Instant::min() { return Instant(min_secs(), 0); }
Instant Instant::max() { return Instant(max_secs(), 999'999'999); }

Instant Instant::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Instant::from_unix_nanos_saturating(ns);
}

Civil Instant::civil() const {
  // Floor division keeps sod in 0..86399 before 1970 too: secs_ of -1 gives day -1 and sod 86399,
  // or 23:59:59.
  std::int64_t days = static_cast<std::int64_t>(floor_div(secs_, 86400));
  std::int64_t sod = secs_ - days * 86400;
  Civil c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanosecond = nanos_;
  if (nanos_ >= kNs) {
    c.second = 60;
    c.nanosecond = nanos_ - kNs;
  }
  return c;
}

std::optional<std::int64_t> Instant::unix_nanos_i64() const {
  i128 t = unix_nanos();
  if (t < INT64_MIN || t > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<Instant> Instant::checked_add(Span s) const {
  if (s.is_zero()) return *this;
  i128 d = s.total_nanos();
  if (is_leap_second()) {
    // Inside the leap second the instant stays in it; moving past its end
    // counts the leap second as one extra second.
    i128 rest = 2 * static_cast<i128>(kNs) - nanos_;
    // With nanos_ at 1,500,000,000 and d at 600,000,000, rest is 500,000,000 and the result lies
    // 100,000,000 ns into the next second.
    if (d >= rest) return from_unix_nanos((static_cast<i128>(secs_) + 1) * kNs + (d - rest));
    // A step back of up to nanos_ changes the nanosecond field alone. A longer one falls through
    // to the sum at the end.
    if (d >= -static_cast<i128>(nanos_)) {
      i128 f = nanos_ + d;
      return Instant(secs_, static_cast<std::uint32_t>(f));
    }
  }
  // The limits on s.secs() keep the 64-bit sum below from overflowing.
  if (!is_leap_second() && s.secs() > -kMaxSecs && s.secs() < kMaxSecs) {
    // Whole seconds and nanoseconds apart: the same instant as the 128-bit
    // sum below, as both fields are in range.
    std::int64_t secs = secs_ + s.secs();
    std::int64_t nanos = static_cast<std::int64_t>(nanos_) + s.subsec_nanos();
    // Both parts are below 1e9 here, so one carry is enough.
    if (nanos >= kNs) {
      nanos -= kNs;
      ++secs;
    }
    if (secs < min_secs() || secs > max_secs()) return std::nullopt;
    return Instant(secs, static_cast<std::uint32_t>(nanos));
  }
  return from_unix_nanos(unix_nanos() + d);
}

Instant Instant::saturating_add(Span s) const {
  if (auto r = checked_add(s)) return *r;
  return s.is_negative() ? min() : max();
}

std::optional<Instant> Instant::checked_sub(Span s) const {
  if (s.is_zero()) return *this;
  // The total is negated and split again, because negating the two fields apart would leave a
  // negative nanosecond part.
  auto neg = Span::from_nanos_wide(-s.total_nanos());
  if (!neg) return std::nullopt;  // only Span::min(), far outside the instant range
  return checked_add(*neg);
}

Instant Instant::saturating_sub(Span s) const {
  if (auto r = checked_sub(s)) return *r;
  // Subtracting a negative span moves forward, so the bounds are swapped against saturating_add.
  return s.is_negative() ? max() : min();
}

Span Instant::since(Instant earlier) const {
  // A leap second between the two counts as one second.
  std::int64_t adjust = 0;
  // From 23:59:60.0 to 00:00:00 the seconds differ by 1 and the nanosecond fields by -1e9; the
  // adjustment makes that one second instead of zero.
  if (secs_ > earlier.secs_) adjust = earlier.nanos_ >= kNs ? 1 : 0;
  else if (secs_ < earlier.secs_) adjust = nanos_ >= kNs ? -1 : 0;
  i128 d = (static_cast<i128>(secs_) - earlier.secs_ + adjust) * kNs +
           (static_cast<i128>(nanos_) - earlier.nanos_);
  return Span::from_nanos_saturating(d);
}

}  // namespace tm_models
