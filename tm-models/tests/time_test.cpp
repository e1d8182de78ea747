/*
 * Checks the arithmetic of Span, a signed length of time, and Instant, a point in time that can be
 * built from calendar fields or unix nanoseconds. Checked operations give an empty result when
 * they leave the range, and saturating ones stop at the nearest end. Instant arithmetic is also
 * compared with plain sums of nanoseconds, and leap seconds have a test of their own because they
 * do not fit that model.
 */
#include "tm_models/time.hpp"

#include <gtest/gtest.h>

namespace tm_models {
namespace {

TEST(Span, NormalisesNegativeValuesForward) {
  // The nanosecond part is never negative, so -1.5 s is held as -2 s plus 500,000,000 ns.
  Span s = Span::from_nanos(-1'500'000'000);
  EXPECT_EQ(s.secs(), -2);
  EXPECT_EQ(s.subsec_nanos(), 500'000'000);
  EXPECT_EQ(s.total_nanos(), -1'500'000'000);
  // A nanosecond part of -1 borrows from the seconds: 1 s less 1 ns is 999,999,999 ns.
  EXPECT_EQ(Span::from_parts(1, -1)->total_nanos(), 999'999'999);
}

TEST(Span, ArithmeticSaturatesAndChecks) {
  EXPECT_EQ(Span::max().saturating_add(Span::seconds(1)), Span::max());
  EXPECT_EQ(Span::min().saturating_sub(Span::seconds(1)), Span::min());
  EXPECT_FALSE(Span::max().checked_add(Span::from_nanos(1)).has_value());
  EXPECT_EQ(Span::seconds(3).checked_sub(Span::from_nanos(1))->total_nanos(), 2'999'999'999);
  // Ten billion seconds are 10^19 ns, above the int64 limit of about 9.22 * 10^18, though the Span
  // itself can hold them.
  EXPECT_FALSE(Span::seconds(10'000'000'000).nanos_i64().has_value());
  EXPECT_EQ(Span::from_nanos(INT64_MAX).nanos_i64(), INT64_MAX);
}

TEST(Instant, CivilRoundTripAcrossTheRange) {
  struct Case { std::int64_t y; unsigned m, d, hh, mm, ss; std::uint32_t ns; };
  // Besides ordinary dates the table has a leap day, a negative year, the first and last accepted
  // days, and a second of 60, which must come back as 60 and not roll into the next minute.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},      {2024, 2, 29, 23, 59, 59, 999'999'999}, {-1, 12, 31, 1, 2, 3, 4},
      {-262143, 1, 1, 0, 0, 0, 0},   {262142, 12, 31, 23, 59, 59, 999'999'999},
      {2016, 12, 31, 23, 59, 60, 5}, {1600, 3, 1, 12, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = Instant::from_civil(c.y, c.m, c.d, c.hh, c.mm, c.ss, c.ns);
    ASSERT_TRUE(t) << c.y;
    Civil v = t->civil();
    EXPECT_EQ(v.year, c.y);
    EXPECT_EQ(v.month, c.m);
    EXPECT_EQ(v.day, c.d);
    EXPECT_EQ(v.hour, c.hh);
    EXPECT_EQ(v.minute, c.mm);
    EXPECT_EQ(v.second, c.ss);
    EXPECT_EQ(v.nanosecond, c.ns);
  }
}

TEST(Instant, RefusesImpossibleFields) {
  EXPECT_FALSE(Instant::from_civil(2023, 2, 29, 0, 0, 0, 0));
  EXPECT_FALSE(Instant::from_civil(2024, 13, 1, 0, 0, 0, 0));
  EXPECT_FALSE(Instant::from_civil(2024, 1, 1, 24, 0, 0, 0));
  EXPECT_FALSE(Instant::from_civil(2024, 1, 1, 0, 60, 0, 0));
  // These two dates lie in the years just outside the accepted range, -262143 to 262142.
  EXPECT_FALSE(Instant::from_civil(262143, 1, 1, 0, 0, 0, 0));
  EXPECT_FALSE(Instant::from_civil(-262144, 12, 31, 0, 0, 0, 0));
}

TEST(Instant, AdditionIsExactAndSaturatesAtTheEnds) {
  auto t = *Instant::from_civil(2024, 5, 1, 10, 20, 30, 500'000'000);
  // 30.5 s plus 1.6 s is 32.1 s, so the nanoseconds carry into the seconds.
  auto u = t.saturating_add(Span::from_nanos(1'600'000'000));
  EXPECT_EQ(u.civil().second, 32u);
  EXPECT_EQ(u.civil().nanosecond, 100'000'000u);
  EXPECT_EQ(u.since(t), Span::from_nanos(1'600'000'000));
  EXPECT_EQ(t.saturating_add(Span::max()), Instant::max());
  EXPECT_EQ(t.saturating_add(Span::min()), Instant::min());
  EXPECT_FALSE(Instant::max().checked_add(Span::from_nanos(1)));
  EXPECT_EQ(Instant::min().since(Instant::max()).is_negative(), true);
}

// Additions and differences agree with the exact nanosecond arithmetic,
// carries and borrows of the nanoseconds included.
TEST(Instant, ArithmeticMatchesExactNanoseconds) {
  // The first start has full nanoseconds, so adding one carries; the second lies before 1970,
  // where unix seconds are negative.
  const Instant starts[] = {*Instant::from_civil(2024, 5, 1, 10, 20, 30, 999'999'999), *Instant::from_civil(1969, 12, 31, 23, 59, 59, 1),
                            Instant::min(), Instant::max()};
  const Span spans[] = {Span::from_nanos(1), Span::from_nanos(-1), Span::from_nanos(999'999'999), Span::from_nanos(-1'000'000'001),
                        Span::seconds(86400 * 365), *Span::from_parts(-123456789, 987654321), Span::max(), Span::min()};
  for (const Instant& t : starts) {
    for (const Span& s : spans) {
      // Out of range, from_unix_nanos gives an empty result and checked_add must do the same; two
      // empty results compare equal.
      auto exact = Instant::from_unix_nanos(t.unix_nanos() + s.total_nanos());
      EXPECT_EQ(t.checked_add(s), exact) << t.unix_seconds() << " " << s.secs();
      if (exact) {
        EXPECT_EQ(exact->since(t), s);
      }
    }
  }
}

TEST(Instant, LeapSecondCountsAsOneSecond) {
  auto leap = *Instant::from_civil(2016, 12, 31, 23, 59, 60, 0);
  auto before = *Instant::from_civil(2016, 12, 31, 23, 59, 59, 0);
  auto after = *Instant::from_civil(2017, 1, 1, 0, 0, 0, 0);
  // In the ordering the leap second is a separate point between its neighbours.
  EXPECT_LT(before, leap);
  EXPECT_LT(leap, after);
  EXPECT_EQ(leap.saturating_add(Span::zero()), leap);
  EXPECT_EQ(leap.saturating_add(Span::seconds(1)), after);
  // Half a second into the leap second still reads as second 60; only a full second reaches
  // midnight.
  EXPECT_EQ(leap.saturating_add(Span::from_nanos(500'000'000)).civil().second, 60u);
  EXPECT_EQ(after.since(leap), Span::seconds(1));
  EXPECT_EQ(after.since(before), Span::seconds(1));  // the leap second is not between them in unix time
}

TEST(Instant, UnixNanosecondsOfTheStorableRange) {
  EXPECT_EQ(Instant::from_unix_nanos(0)->unix_nanos_i64(), 0);
  auto low = *Instant::from_unix_nanos(INT64_MIN);
  // INT64_MIN nanoseconds reach back about 292 years from 1970.
  EXPECT_EQ(low.civil().year, 1677);
  EXPECT_EQ(low.unix_nanos_i64(), INT64_MIN);
  // One nanosecond earlier is still a valid Instant, but its count no longer fits in an int64.
  EXPECT_FALSE(Instant::from_unix_nanos(INT64_MIN).value().checked_sub(Span::from_nanos(1))->unix_nanos_i64());
}

}  // namespace
}  // namespace tm_models
