// The notifier's day, from 04:00 local time to 04:00 on the next calendar
// day, the local-time conversions around it, and the roll-up of category
// times to top-level categories.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "tm_models/time.hpp"
#include "tm_notify/error.hpp"
#include "tm_platform/time_zone.hpp"

namespace tm_notify {

// Category name (path joined with " > ", "All" for the total) to seconds.
using CategoryTimes = std::map<std::string, double>;

// A proleptic Gregorian date; years -9999..9999.
struct CivilDate {
  std::int32_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// A local wall-clock date and time to the second.
struct LocalDateTime {
  CivilDate date;
  unsigned hour = 0, minute = 0, second = 0;
  std::int32_t offset = 0;  // seconds east of UTC in force at that moment
};

// Start included, end excluded.
struct DayRange {
  tm_models::Instant start;
  tm_models::Instant end;
};

// "2025-03-10". Pure.
std::string date_text(const CivilDate& d);
// "Monday" .. "Sunday". Pure.
std::string_view weekday_name(const CivilDate& d);

// The next and the previous calendar day; an error past -9999..9999. Pure.
std::expected<CivilDate, Error> next_day(const CivilDate& d);
std::expected<CivilDate, Error> previous_day(const CivilDate& d);

// The local date and time of an instant in `zone` (the fraction dropped).
LocalDateTime to_local(tm_models::Instant t, const tm_platform::TimeZone& zone);
// "%Y-%m-%d %H:%M:%S %z", e.g. "2025-03-10 04:03:00 +0100". Pure.
std::string local_text(const LocalDateTime& t);

// The instant of a local date and time in `zone`: a time that exists twice
// takes the earlier instant; one skipped by a change moves forward by the
// gap (the offset before the change). "Timestamp is out of range" when the
// instant cannot be held.
std::expected<tm_models::Instant, Error> from_local(const CivilDate& d, unsigned hour, unsigned minute,
                                                    unsigned second, const tm_platform::TimeZone& zone);

// The notifier day of a moment: the day D whose day_range holds it, so
// 03:59 local belongs to the day before and 04:00 local starts D, also on
// the nights the clocks change. Every "today" of the notifier is this day.
CivilDate notifier_day(tm_models::Instant t, const tm_platform::TimeZone& zone);

// The notifier day before the one that holds `t`, and a moment in it (its
// start). "Timestamp is out of range" at the ends of the calendar.
std::expected<tm_models::Instant, Error> previous_day_moment(tm_models::Instant t,
                                                             const tm_platform::TimeZone& zone);

// [D 04:00, D+1 04:00) local time in `zone`: 24 hours, or 23/25 where the
// clocks change in between. Errors: no day after D, or an instant that
// cannot be held ("Timestamp is out of range").
std::expected<DayRange, Error> day_range(const CivilDate& d, const tm_platform::TimeZone& zone);

// Each name cut before its first " > " and summed; "All" kept as it is.
// Pure.
CategoryTimes top_level_totals(const CategoryTimes& times);

}  // namespace tm_notify
