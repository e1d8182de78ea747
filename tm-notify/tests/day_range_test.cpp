// The notifier's day and the local-time conversions, in named zones and
// under TZ.
#include <gtest/gtest.h>

#include "tm_models/timestamp.hpp"
#include "tm_notify/day_range.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify {
namespace {

using tm_models::Instant;
using tm_platform::TimeZone;

// Checks how a civil date and a zone become a half-open span of instants, from 04:00 local on that
// date to 04:00 local on the next, and how an instant leads back to its date. Expected values are
// mostly UTC timestamp strings, so a case passes through zone lookup, conversion and formatting
// before it is compared. Tests that depend on TZ or TZDIR set them through scoped objects and must
// ask for the local zone while those objects live. The rest covers the POSIX rule syntax, calendar
// steps at the edges of the year range, and the summing of category times.
Instant at(const char* text) { return tm_models::parse_timestamp(text).value(); }
std::string text(Instant t) { return tm_models::timestamp_text(t); }

// Uses EXPECT because ASSERT needs a function that returns void. An unknown name is recorded as a
// failure, and UTC is handed back so that the caller still has a zone to go on with.
TimeZone zone(const char* name) {
  auto z = TimeZone::named(name);
  EXPECT_TRUE(z) << name;
  return z.value_or(TimeZone::utc());
}

TEST(DayRange, TwentyThreeTwentyFourAndTwentyFiveHours) {
  struct Case {
    const char* zone;
    CivilDate day;
    const char* start;
    const char* end;
    // The length is checked from the instants themselves, apart from the two formatted ends.
    std::int64_t hours;
  };
  // Etc names carry the sign reversed: Etc/GMT-1 is one hour east of UTC, so 04:00 there is
  // 03:00Z. A clock change belongs to the day before its calendar date, because it comes ahead of
  // 04:00. Berlin's 29 March starts at 04:00 +0100 (03:00Z) and ends at 04:00 +0200 (02:00Z),
  // which leaves 23 hours, while the 30th is a plain 24.
  const Case cases[] = {
      {"Etc/GMT-1", {2025, 3, 29}, "2025-03-29T03:00:00Z", "2025-03-30T03:00:00Z", 24},
      {"Etc/GMT-1", {2025, 10, 25}, "2025-10-25T03:00:00Z", "2025-10-26T03:00:00Z", 24},
      // The clocks go forward at 02:00 on 30 March and back at 03:00 on 26 October.
      {"Europe/Berlin", {2025, 3, 29}, "2025-03-29T03:00:00Z", "2025-03-30T02:00:00Z", 23},
      {"Europe/Berlin", {2025, 3, 30}, "2025-03-30T02:00:00Z", "2025-03-31T02:00:00Z", 24},
      {"Europe/Berlin", {2025, 10, 25}, "2025-10-25T02:00:00Z", "2025-10-26T03:00:00Z", 25},
      {"Europe/Berlin", {2024, 2, 29}, "2024-02-29T03:00:00Z", "2024-03-01T03:00:00Z", 24},
      {"UTC", {2024, 12, 31}, "2024-12-31T04:00:00Z", "2025-01-01T04:00:00Z", 24},
      {"America/New_York", {2025, 11, 1}, "2025-11-01T08:00:00Z", "2025-11-02T09:00:00Z", 25},
  };
  for (const Case& c : cases) {
    auto r = day_range(c.day, zone(c.zone));
    // Stops here on an error, since the lines below dereference the result.
    ASSERT_TRUE(r) << c.zone;
    EXPECT_EQ(text(r->start), c.start) << c.zone << " " << date_text(c.day);
    EXPECT_EQ(text(r->end), c.end) << c.zone << " " << date_text(c.day);
    EXPECT_EQ(r->end.since(r->start).secs(), c.hours * 3600) << c.zone << " " << date_text(c.day);
  }
}

TEST(DayRange, UnderTheTzVariable) {
  {
    tm_testsupport::EnvVar tz("TZ", "Europe/Berlin");
    EXPECT_EQ(TimeZone::local().name(), "Europe/Berlin");
    auto r = day_range({2025, 10, 25}, TimeZone::local());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end.since(r->start).secs(), 25 * 3600);
  }
  {
    // The leading colon is part of the TZ syntax, not of the zone name.
    tm_testsupport::EnvVar tz("TZ", ":Etc/GMT-1");
    EXPECT_EQ(text(day_range({2025, 3, 29}, TimeZone::local())->start), "2025-03-29T03:00:00Z");
  }
  {
    // A TZ that is set but empty means UTC, not the machine's configured zone.
    tm_testsupport::EnvVar tz("TZ", "");
    EXPECT_EQ(TimeZone::local().name(), "UTC");
  }
}

// Every TZ form the C library takes (a POSIX rule, a zone file the database
// does not list: below the zoneinfo folder or by absolute path) gives the zone
// of its database twin: the same offsets, the same 04:00-04:00 days (23 and
// 25 hours across the changes), the same gaps and repeated times.
TEST(DayRange, CLibraryFormsOfTzMatchTheirZones) {
  struct Case {
    const char* tz;
    const char* twin;
  };
  // POSIX rules count hours west of UTC as positive, so XXX+9 is nine hours behind and ABC-5:45 is
  // 5:45 ahead. In the Berlin rule, M3.5.0 is the last Sunday of March at the default 02:00, and
  // M10.5.0/3 is the last Sunday of October at 03:00.
  const Case cases[] = {
      {"posix/Europe/Berlin", "Europe/Berlin"},
      {":posix/America/St_Johns", "America/St_Johns"},
      {":/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {"/usr/share/zoneinfo/Asia/Kathmandu", "Asia/Kathmandu"},
      {"XXX+9", "Etc/GMT+9"},
      {":XXX+9", "Etc/GMT+9"},
      {"ABC-5:45", "Asia/Kathmandu"},
      {"<+0545>-5:45", "Asia/Kathmandu"},
      {"KIR-14", "Pacific/Kiritimati"},
      {"SST11", "Pacific/Pago_Pago"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
      {"EST5EDT,M3.2.0/2,M11.1.0/2", "America/New_York"},
  };
  // The days around the European and North American changes, one in midsummer, and one whose end
  // falls in the next year.
  const CivilDate days[] = {{2025, 3, 29}, {2025, 3, 30}, {2025, 7, 1}, {2025, 10, 26}, {2025, 11, 2}, {2025, 12, 31}};
  for (const Case& c : cases) {
    tm_testsupport::EnvVar tz("TZ", c.tz);
    auto checked = TimeZone::local_checked();
    // The unknown field holds the TZ text only when it could not be resolved, so here it has to be
    // empty.
    EXPECT_FALSE(checked.unknown) << c.tz;
    const TimeZone& mine = checked.zone;
    const TimeZone twin = zone(c.twin);
    for (const CivilDate& d : days) {
      auto a = day_range(d, mine), b = day_range(d, twin);
      ASSERT_TRUE(a && b) << c.tz;
      EXPECT_EQ(text(a->start), text(b->start)) << c.tz << " " << date_text(d);
      EXPECT_EQ(text(a->end), text(b->end)) << c.tz << " " << date_text(d);
      // These times straddle the changes: 02:30 does not exist in Berlin on 30 March and comes
      // twice on 26 October, and 01:30 comes twice in New York on 2 November. Both zones must
      // settle such times the same way.
      for (unsigned hour : {1u, 2u, 3u}) {
        EXPECT_EQ(text(from_local(d, hour, 30, 0, mine).value()), text(from_local(d, hour, 30, 0, twin).value()))
            << c.tz << " " << date_text(d) << " " << hour << ":30";
      }
    }
    // Berlin changes at 01:00Z on both dates, so each pair is the last second of the old offset
    // and the first of the new. New York goes back at 06:00Z on 2 November.
    for (const char* moment : {"2025-03-30T00:59:59Z", "2025-03-30T01:00:00Z", "2025-10-26T00:59:59Z",
                               "2025-10-26T01:00:00Z", "2025-11-02T06:00:00Z", "2025-12-31T23:59:59Z"}) {
      // The local text ends in the offset, so this compares offsets as well as clock readings.
      EXPECT_EQ(local_text(to_local(at(moment), mine)), local_text(to_local(at(moment), twin))) << c.tz << " " << moment;
      EXPECT_EQ(notifier_day(at(moment), mine), notifier_day(at(moment), twin)) << c.tz << " " << moment;
    }
  }
}

TEST(DayRange, AnUnknownNameInTzIsUtcAndSaysSo) {
  // Near misses of valid forms: XX has fewer than the three letters a name needs, XXX+ has no
  // hours, <+0> has only two characters between its brackets, and Europe is a folder of zones, not
  // a zone.
  for (const char* name : {"Nowhere/Atlantis", "garbage", "XX+1", "XXX+", "<+0>-5", "posix/Nowhere", "Europe",
                           "/usr/share/zoneinfo/Nowhere", ":/no/such/zone"}) {
    tm_testsupport::EnvVar tz("TZ", name);
    auto checked = TimeZone::local_checked();
    // The text comes back just as it was set, with any leading colon, so that a message can quote
    // it.
    EXPECT_EQ(checked.unknown, std::optional<std::string>(name));
    EXPECT_EQ(checked.zone.name(), "UTC");
    EXPECT_EQ(checked.zone.offset_at(1'750'000'000), 0) << name;
  }
  // An empty value and a lone colon mean UTC on purpose and must not be reported as unknown.
  for (const char* known : {"Europe/Berlin", ":Europe/Berlin", "", ":", "UTC", "XXX+9"}) {
    tm_testsupport::EnvVar tz("TZ", known);
    EXPECT_FALSE(TimeZone::local_checked().unknown) << known;
  }
}

// A relative name is a file below TZDIR when that is set, as for the C
// library; what is no zone file there and no rule is unknown.
TEST(DayRange, TzNamesAFileBelowTzdir) {
  tm_testsupport::TempDir dir("tm-tzdir");
  // The content is a real zone file, so only its place and name are new to the lookup.
  dir.write("Home/Zone", tm_platform::read_whole_file("/usr/share/zoneinfo/America/St_Johns").value());
  dir.write("Home/Notes", "TZ is not in here\n");
  // Stays set to the end of the test, so the twin must still be found by name although this folder
  // has no America/St_Johns.
  tm_testsupport::EnvVar tzdir("TZDIR", dir.path());
  {
    tm_testsupport::EnvVar tz("TZ", "Home/Zone");
    auto checked = TimeZone::local_checked();
    EXPECT_FALSE(checked.unknown);
    // St John's goes forward at 02:00 on 9 March, inside the day of the 8th, so the 23 hours below
    // show that the file's own changes are applied.
    auto mine = day_range({2025, 3, 8}, checked.zone), twin = day_range({2025, 3, 8}, zone("America/St_Johns"));
    ASSERT_TRUE(mine && twin);
    EXPECT_EQ(text(mine->start), text(twin->start));
    EXPECT_EQ(text(mine->end), text(twin->end));
    EXPECT_EQ(mine->end.since(mine->start).secs(), 23 * 3600);
  }
  // A text file, a folder, a missing file, and the text file again by absolute path: being there
  // is not enough, the content must be zone data.
  for (const std::string& name : std::vector<std::string>{"Home/Notes", "Home", "Home/Missing", dir.file("Home/Notes")}) {
    tm_testsupport::EnvVar tz("TZ", name);
    EXPECT_EQ(TimeZone::local_checked().unknown, std::optional<std::string>(name));
  }
}

TEST(PosixTzRule, Syntax) {
  // Minutes and seconds in offsets, bracketed names, a summer name without change dates, and both
  // day-number forms (J60 and plain 300) are all valid.
  for (const char* ok : {"XXX+9", "ABC-5:45", "UTC0", "<+0545>-5:45", "<+05>-5", "CET-1CEST",
                         "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT4,J60/2,300/2:30", "AAA1:02:03"}) {
    EXPECT_TRUE(tm_platform::is_posix_tz_rule(ok)) << ok;
  }
  // Empty text is no rule, although TZ set to it means UTC, so that case has to be settled apart
  // from this check.
  for (const char* bad : {"", "XX1", "XXX", "XXX+", "Europe/Berlin", "Nowhere/Atlantis", "<+0>-5", "<+05-5", "<a b>1"}) {
    EXPECT_FALSE(tm_platform::is_posix_tz_rule(bad)) << bad;
  }
}

TEST(DayRange, LastDayHasNoNextDay) {
  // The range would end at 04:00 on 1 January 10000, past the last supported year, so the result
  // is an error. The 30th still works, as its end falls on the last valid date.
  auto r = day_range({9999, 12, 31}, TimeZone::utc());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("year"), std::string::npos) << r.error().message;
  EXPECT_TRUE(day_range({9999, 12, 30}, TimeZone::utc()));
  EXPECT_TRUE(previous_day({-9999, 1, 2}));
  EXPECT_FALSE(previous_day({-9999, 1, 1}));
}

TEST(LocalTime, GapsMoveForwardAndRepeatedTimesTakeTheEarlier) {
  TimeZone berlin = zone("Europe/Berlin");
  struct Case {
    CivilDate day;
    unsigned hour, minute;
    const char* utc;
  };
  // A skipped time is read with the offset from before the change: 02:30 less one hour is 01:30Z,
  // which the clock shows as 03:30. For the repeated 02:30, +0200 gives 00:30Z and +0100 would
  // give 01:30Z; the first is wanted.
  const Case cases[] = {
      {{2025, 3, 30}, 1, 30, "2025-03-30T00:30:00Z"},  // before the change
      {{2025, 3, 30}, 2, 30, "2025-03-30T01:30:00Z"},  // skipped: 03:30 summer time
      {{2025, 3, 30}, 3, 0, "2025-03-30T01:00:00Z"},
      {{2025, 10, 26}, 2, 30, "2025-10-26T00:30:00Z"},  // twice: the earlier
      {{2025, 10, 26}, 3, 0, "2025-10-26T02:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(from_local(c.day, c.hour, c.minute, 0, berlin).value()), c.utc) << c.hour << ":" << c.minute;
  }
}

TEST(LocalTime, NotifierDayStartsAtFour) {
  TimeZone berlin = zone("Europe/Berlin");
  EXPECT_EQ(notifier_day(at("2025-03-05T02:59:00Z"), berlin), (CivilDate{2025, 3, 4}));  // 03:59 local
  EXPECT_EQ(notifier_day(at("2025-03-05T03:00:00Z"), berlin), (CivilDate{2025, 3, 5}));  // 04:00 local
  EXPECT_EQ(notifier_day(at("2025-03-05T01:00:00Z"), berlin), (CivilDate{2025, 3, 4}));  // 02:00 local
  EXPECT_EQ(local_text(to_local(at("2025-03-10T03:03:00Z"), berlin)), "2025-03-10 04:03:00 +0100");
  // An offset with a half hour: 03:03 less 2:30 is 00:33.
  EXPECT_EQ(local_text(to_local(at("2025-07-10T03:03:00Z"), zone("America/St_Johns"))), "2025-07-10 00:33:00 -0230");
}

// The day of a moment is the day range that holds it: 04:00 local starts
// it, also where the clocks changed a few hours before (the offset of four
// hours earlier is not the one in force at 04:00).
TEST(LocalTime, TheDayOfAMomentIsTheDayRangeThatHoldsIt) {
  struct Case {
    const char* zone;
    const char* utc;
    const char* local;  // what the moment reads on the local clock
    CivilDate day;
  };
  // Taking four hours off the instant before converting would fail here. 02:00Z on 30 March reads
  // 04:00, but four hours earlier is 23:00 on the 29th. 02:00Z on 26 October reads 03:00, but four
  // hours earlier is already 00:00 on the 26th.
  const Case cases[] = {
      {"Europe/Berlin", "2025-03-04T23:30:00Z", "2025-03-05 00:30:00 +0100", {2025, 3, 4}},
      {"Europe/Berlin", "2025-03-05T02:59:00Z", "2025-03-05 03:59:00 +0100", {2025, 3, 4}},
      {"Europe/Berlin", "2025-03-05T03:00:00Z", "2025-03-05 04:00:00 +0100", {2025, 3, 5}},
      // Forward at 02:00 on 30 March.
      {"Europe/Berlin", "2025-03-29T23:30:00Z", "2025-03-30 00:30:00 +0100", {2025, 3, 29}},
      {"Europe/Berlin", "2025-03-30T01:59:00Z", "2025-03-30 03:59:00 +0200", {2025, 3, 29}},
      {"Europe/Berlin", "2025-03-30T02:00:00Z", "2025-03-30 04:00:00 +0200", {2025, 3, 30}},
      {"Europe/Berlin", "2025-03-30T02:59:00Z", "2025-03-30 04:59:00 +0200", {2025, 3, 30}},
      // Back at 03:00 on 26 October.
      {"Europe/Berlin", "2025-10-25T22:30:00Z", "2025-10-26 00:30:00 +0200", {2025, 10, 25}},
      {"Europe/Berlin", "2025-10-26T02:00:00Z", "2025-10-26 03:00:00 +0100", {2025, 10, 25}},
      {"Europe/Berlin", "2025-10-26T02:59:00Z", "2025-10-26 03:59:00 +0100", {2025, 10, 25}},
      {"Europe/Berlin", "2025-10-26T03:00:00Z", "2025-10-26 04:00:00 +0100", {2025, 10, 26}},
      {"America/St_Johns", "2025-07-10T03:00:00Z", "2025-07-10 00:30:00 -0230", {2025, 7, 9}},
      {"America/St_Johns", "2025-07-10T06:29:00Z", "2025-07-10 03:59:00 -0230", {2025, 7, 9}},
      {"America/St_Johns", "2025-07-10T06:30:00Z", "2025-07-10 04:00:00 -0230", {2025, 7, 10}},
      // Forward at 02:00 on 9 March, back at 02:00 on 2 November.
      {"America/St_Johns", "2025-03-09T04:00:00Z", "2025-03-09 00:30:00 -0330", {2025, 3, 8}},
      {"America/St_Johns", "2025-03-09T06:29:00Z", "2025-03-09 03:59:00 -0230", {2025, 3, 8}},
      {"America/St_Johns", "2025-03-09T06:30:00Z", "2025-03-09 04:00:00 -0230", {2025, 3, 9}},
      {"America/St_Johns", "2025-11-02T03:00:00Z", "2025-11-02 00:30:00 -0230", {2025, 11, 1}},
      {"America/St_Johns", "2025-11-02T06:30:00Z", "2025-11-02 03:00:00 -0330", {2025, 11, 1}},
      {"America/St_Johns", "2025-11-02T07:29:00Z", "2025-11-02 03:59:00 -0330", {2025, 11, 1}},
      {"America/St_Johns", "2025-11-02T07:30:00Z", "2025-11-02 04:00:00 -0330", {2025, 11, 2}},
  };
  for (const Case& c : cases) {
    const TimeZone z = zone(c.zone);
    EXPECT_EQ(local_text(to_local(at(c.utc), z)), c.local) << c.zone;
    EXPECT_EQ(notifier_day(at(c.utc), z), c.day) << c.zone << " " << c.local;
    auto range = day_range(c.day, z).value();
    // The start belongs to the day and the end to the next one, so neighbouring days share no
    // moment.
    EXPECT_TRUE(range.start <= at(c.utc) && at(c.utc) < range.end) << c.zone << " " << c.local;
  }
}

// Yesterday of a moment is the notifier day before its own, whatever the
// calendar date says: at 00:30 it is two calendar dates back.
TEST(LocalTime, YesterdayIsTheNotifierDayBefore) {
  const TimeZone berlin = zone("Europe/Berlin");
  struct Case {
    const char* now;
    const char* yesterday_start;
  };
  // The result is the start of the earlier day, not the same clock time a day before. In the third
  // case 04:30 +0200 lies in the day of the 30th, and the 29th began at 04:00 +0100, which is
  // 03:00Z.
  const Case cases[] = {
      {"2025-03-04T23:30:00Z", "2025-03-03T03:00:00Z"},  // 5 March 00:30: the 3rd
      {"2025-03-05T03:00:00Z", "2025-03-04T03:00:00Z"},  // 5 March 04:00: the 4th
      {"2025-03-30T02:30:00Z", "2025-03-29T03:00:00Z"},  // 04:30 summer time, on the change day
      {"2025-03-31T02:30:00Z", "2025-03-30T02:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(previous_day_moment(at(c.now), berlin).value()), c.yesterday_start) << c.now;
  }
}

TEST(LocalTime, WeekdaysAndDates) {
  EXPECT_EQ(weekday_name({2025, 3, 10}), "Monday");
  EXPECT_EQ(weekday_name({1970, 1, 1}), "Thursday");
  // A date before 1970 has a negative day count, which must still give a proper weekday.
  EXPECT_EQ(weekday_name({1969, 12, 28}), "Sunday");
  EXPECT_EQ(date_text({987, 1, 2}), "0987-01-02");
  EXPECT_EQ(next_day({2023, 2, 28}).value(), (CivilDate{2023, 3, 1}));
  EXPECT_EQ(next_day({2024, 2, 28}).value(), (CivilDate{2024, 2, 29}));
  // 1900 divides by 100 but not by 400, so it has no 29 February.
  EXPECT_EQ(next_day({1900, 2, 28}).value(), (CivilDate{1900, 3, 1}));
  EXPECT_EQ(previous_day({2025, 1, 1}).value(), (CivilDate{2024, 12, 31}));
}

TEST(TopLevelTotals, RollsUpAndKeepsAll) {
  // The part before the first separator receives the time: 600 and 300 make 900 for Media. All
  // already holds the sum, 1020, and passes through unchanged.
  CategoryTimes in{{"Media > Social Media", 600}, {"Media", 300}, {"Work", 120}, {"All", 1020}};
  EXPECT_EQ(top_level_totals(in), (CategoryTimes{{"Media", 900}, {"Work", 120}, {"All", 1020}}));
  // With nothing before the separator the time goes to an empty name and is not lost.
  EXPECT_EQ(top_level_totals({{" > x", 5}}), (CategoryTimes{{"", 5}}));
}

}  // namespace
}  // namespace tm_notify
