#include "tm_notify/day_range.hpp"

#include <array>

#include <fmt/format.h>

namespace tm_notify {
namespace {

constexpr std::int32_t kMinYear = -9999;
constexpr std::int32_t kMaxYear = 9999;
constexpr unsigned kDayStartHour = 4;

std::int64_t days_of(const CivilDate& d) { return tm_models::days_from_civil(d.year, d.month, d.day); }

CivilDate date_of_days(std::int64_t days) {
  std::int64_t y = 0;
  unsigned m = 0, dd = 0;
  tm_models::civil_from_days(days, y, m, dd);
  return CivilDate{static_cast<std::int32_t>(y), m, dd};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::expected<CivilDate, Error> checked(const CivilDate& d) {
  if (d.year < kMinYear || d.year > kMaxYear) {
    return std::unexpected(Error{fmt::format("parameter 'year' with value {} is not in the required range of {}..={}",
                                             d.year, kMinYear, kMaxYear),
                                 {}});
  }
  return d;
}

}  // namespace

std::string date_text(const CivilDate& d) {
  if (d.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -d.year, d.month, d.day);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string_view weekday_name(const CivilDate& d) {
  static constexpr std::array<std::string_view, 7> kNames = {"Thursday", "Friday", "Saturday", "Sunday",
                                                             "Monday",   "Tuesday", "Wednesday"};
  std::int64_t k = days_of(d) % 7;  // 1970-01-01 was a Thursday
  if (k < 0) k += 7;
  return kNames[static_cast<std::size_t>(k)];
}

std::expected<CivilDate, Error> next_day(const CivilDate& d) { return checked(date_of_days(days_of(d) + 1)); }
std::expected<CivilDate, Error> previous_day(const CivilDate& d) { return checked(date_of_days(days_of(d) - 1)); }

LocalDateTime to_local(tm_models::Instant t, const tm_platform::TimeZone& zone) {
  const std::int32_t offset = zone.offset_at(t.unix_seconds());
  const std::int64_t local = t.unix_seconds() + offset;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t in_day = local - days * 86400;
  LocalDateTime out;
  out.date = date_of_days(days);
  out.hour = static_cast<unsigned>(in_day / 3600);
  out.minute = static_cast<unsigned>(in_day / 60 % 60);
  out.second = static_cast<unsigned>(in_day % 60);
  out.offset = offset;
  return out;
}

std::string local_text(const LocalDateTime& t) {
  const std::int32_t a = t.offset < 0 ? -t.offset : t.offset;
  return fmt::format("{} {:02}:{:02}:{:02} {}{:02}{:02}", date_text(t.date), t.hour, t.minute, t.second,
                     t.offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

std::expected<tm_models::Instant, Error> from_local(const CivilDate& d, unsigned hour, unsigned minute,
                                                    unsigned second, const tm_platform::TimeZone& zone) {
  const std::int64_t local = days_of(d) * 86400 + hour * 3600 + minute * 60 + second;
  // Unique: the one offset. Overlap: the earlier instant, which is the one
  // under the offset before the change. Gap: the offset before the change
  // moves the time forward by the length of the gap.
  const std::int64_t utc = local - zone.lookup_local(local).before;
  auto t = tm_models::Instant::from_unix_nanos(static_cast<tm_models::i128>(utc) * 1'000'000'000);
  if (!t) return std::unexpected(Error{"Timestamp is out of range", {}});
  return *t;
}

CivilDate notifier_day(tm_models::Instant t, const tm_platform::TimeZone& zone) {
  // The day whose range holds t, so that the day changes exactly where
  // day_range starts one (04:00 local, wherever the clocks change): taking
  // the date of t minus 4 hours would use the offset of 4 hours earlier and
  // be an hour off on the nights the clocks change.
  CivilDate d = to_local(t, zone).date;
  // A few steps at most: the local date is that day or the next one.
  for (int step = 0; step < 3; ++step) {
    auto range = day_range(d, zone);
    if (!range) break;
    if (t < range->start) {
      auto before = previous_day(d);
      if (!before) break;
      d = *before;
    } else if (!(t < range->end)) {
      auto after = next_day(d);
      if (!after) break;
      d = *after;
    } else {
      return d;
    }
  }
  // Only at the ends of the calendar: the rule of the local clock.
  return to_local(t.saturating_sub(tm_models::Span::seconds(kDayStartHour * 3600)), zone).date;
}

std::expected<DayRange, Error> day_range(const CivilDate& d, const tm_platform::TimeZone& zone) {
  auto start = from_local(d, kDayStartHour, 0, 0, zone);
  if (!start) return std::unexpected(start.error());
  auto next = next_day(d);
  if (!next) return std::unexpected(next.error());
  auto end = from_local(*next, kDayStartHour, 0, 0, zone);
  if (!end) return std::unexpected(end.error());
  return DayRange{*start, *end};
}

std::expected<tm_models::Instant, Error> previous_day_moment(tm_models::Instant t,
                                                             const tm_platform::TimeZone& zone) {
  auto before = previous_day(notifier_day(t, zone));
  if (!before) return std::unexpected(Error{"Timestamp is out of range", {}});
  auto range = day_range(*before, zone);
  if (!range) return std::unexpected(range.error());
  return range->start;
}

CategoryTimes top_level_totals(const CategoryTimes& times) {
  CategoryTimes out;
  for (const auto& [name, seconds] : times) {
    if (name == "All") {
      out["All"] = seconds;
      continue;
    }
    const auto cut = name.find(" > ");
    out[cut == std::string::npos ? name : name.substr(0, cut)] += seconds;
  }
  return out;
}

}  // namespace tm_notify
