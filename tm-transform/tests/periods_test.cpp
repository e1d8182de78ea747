/*
 * Checks three ways of combining two event lists by time. period_union reduces both to the
 * stretches they cover, filter_period_intersect cuts the first list down to the periods of the
 * second, and union_no_overlap keeps the first list and lets the second fill the free time. They
 * share one row type and one loop pattern, and the inputs may come unsorted while the expected
 * results are in time order.
 */
#include "tm_transform/periods.hpp"

#include <gtest/gtest.h>

#include "event_fixture.hpp"

namespace tm_transform {
namespace {

using namespace tm_transform::testing;
using tm_models::Event;

constexpr std::int64_t kMin = 60 * kSec;
// Two distinct data values let a row show which event a piece came from, or that the data was
// emptied.
const char* D1 = R"({"app":"x"})";
const char* D2 = R"({"app":"y"})";

// The order of the lists matters for two of the functions: first holds the events to be cut for
// the intersection, and the events that win for the union without overlap.
struct TwoListCase {
  const char* name;
  std::vector<Event> first;
  std::vector<Event> second;
  std::vector<Event> out;
};

// Periods join when they overlap or touch: 10:00 to 10:10 and 10:10 to 10:20 become 20 minutes,
// while a gap of one second keeps them apart. Data is emptied, and the id comes from the event
// that starts first, whichever list it is in.
TEST(PeriodUnion, Table) {
  // In the chain row, 10:00 to 10:10, 10:08 to 10:16 and 10:15 to 10:25 join into 25 minutes,
  // although the first and the third do not meet. The nested row shows that a shorter inner period
  // must not pull the end back.
  const TwoListCase cases[] = {
      {"both empty", {}, {}, {}},
      {"one event, data emptied", {ev("2024-01-01T10:00:00Z", kMin, D1, 1)}, {}, {ev("2024-01-01T10:00:00Z", kMin, "{}", 1)}},
      {"touching joins",
       {ev("2024-01-01T10:10:00Z", 10 * kMin, D2, 2)},
       {ev("2024-01-01T10:00:00Z", 10 * kMin, D1, 1)},
       {ev("2024-01-01T10:00:00Z", 20 * kMin, "{}", 1)}},
      {"one second apart stays two",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, D1, 1)},
       {ev("2024-01-01T10:10:01Z", 10 * kMin, D2, 2)},
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1), ev("2024-01-01T10:10:01Z", 10 * kMin, "{}", 2)}},
      {"nested keeps the outer",
       {ev("2024-01-01T10:05:00Z", 5 * kMin, D2, 2)},
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)},
       {ev("2024-01-01T10:00:00Z", 30 * kMin, "{}", 1)}},
      {"chain across both lists",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, D1, 1), ev("2024-01-01T10:15:00Z", 10 * kMin, D1, 3)},
       {ev("2024-01-01T10:08:00Z", 8 * kMin, D2, 2), ev("2024-01-01T11:00:00Z", kMin, D2, 4)},
       {ev("2024-01-01T10:00:00Z", 25 * kMin, "{}", 1), ev("2024-01-01T11:00:00Z", kMin, "{}", 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call, so that a change made to the argument would show in the second
    // comparison.
    const auto first = c.first;
    EXPECT_EQ(show(period_union(c.first, c.second)), show(c.out));
    EXPECT_EQ(show(c.first), show(first));  // inputs are only read
  }
}

// An event yields one piece for each filter period it shares time with, so several pieces can
// carry the same id and data. The periods' own data plays no part.
TEST(FilterPeriodIntersect, Table) {
  // With filter periods 10:10 to 10:50 and 10:30 to 10:55, the second piece begins at 10:50, where
  // the first ended, so no minute is counted twice, and the pieces are not joined. Merely touching
  // a period gives nothing, but an event of zero length inside one is kept.
  const TwoListCase cases[] = {
      {"two filter periods",
       {ev("2024-01-01T10:00:00Z", 60 * kMin, D1, 7)},
       {ev("2024-01-01T10:40:00Z", 50 * kMin, D2), ev("2024-01-01T10:10:00Z", 10 * kMin, D2)},
       {ev("2024-01-01T10:10:00Z", 10 * kMin, D1, 7), ev("2024-01-01T10:40:00Z", 20 * kMin, D1, 7)}},
      {"overlapping filter periods do not count twice",
       {ev("2024-01-01T10:00:00Z", 60 * kMin, D1, 7)},
       {ev("2024-01-01T10:10:00Z", 40 * kMin), ev("2024-01-01T10:30:00Z", 25 * kMin)},
       {ev("2024-01-01T10:10:00Z", 40 * kMin, D1, 7), ev("2024-01-01T10:50:00Z", 5 * kMin, D1, 7)}},
      {"touching gives nothing",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, D1, 7)},
       {ev("2024-01-01T10:10:00Z", 10 * kMin)},
       {}},
      {"zero-length event inside",
       {ev("2024-01-01T10:15:00Z", 0, D1, 7)},
       {ev("2024-01-01T10:10:00Z", 10 * kMin)},
       {ev("2024-01-01T10:15:00Z", 0, D1, 7)}},
      {"empty filter", {ev("2024-01-01T10:00:00Z", kMin, D1, 7)}, {}, {}},
      {"several events, one filter period",
       {ev("2024-01-01T10:20:00Z", 20 * kMin, D2, 2), ev("2024-01-01T10:00:00Z", 10 * kMin, D1, 1),
        ev("2024-01-01T11:30:00Z", 10 * kMin, D1, 3)},
       {ev("2024-01-01T10:05:00Z", 30 * kMin)},
       {ev("2024-01-01T10:05:00Z", 5 * kMin, D1, 1), ev("2024-01-01T10:20:00Z", 15 * kMin, D2, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(filter_period_intersect(c.first, c.second)), show(c.out));
  }
}

// Events of the first list come through whole. Those of the second are cut around them: 09:50 to
// 10:40 against 10:00 to 10:30 leaves ten minutes on either side. Cut pieces are expected without
// an id, while an event that needed no cut keeps its own.
TEST(UnionNoOverlap, Table) {
  // One long event can be cut repeatedly: 10:05 to 10:35 against two events leaves 10:10 to 10:20
  // and 10:30 to 10:35. Zero-length events of the second list survive before the first list's
  // event and vanish inside it, even when a longer neighbour was cut just before.
  const TwoListCase cases[] = {
      {"B around A is split",
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)},
       {ev("2024-01-01T09:50:00Z", 50 * kMin, D2, 2)},
       {ev("2024-01-01T09:50:00Z", 10 * kMin, D2), ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1),
        ev("2024-01-01T10:30:00Z", 10 * kMin, D2)}},
      {"B inside A dropped",
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)},
       {ev("2024-01-01T10:05:00Z", 15 * kMin, D2, 2)},
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)}},
      {"B touching A after it kept whole",
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)},
       {ev("2024-01-01T10:30:00Z", 10 * kMin, D2, 2)},
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1), ev("2024-01-01T10:30:00Z", 10 * kMin, D2, 2)}},
      {"B before A kept whole",
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)},
       {ev("2024-01-01T09:00:00Z", 60 * kMin, D2, 2)},
       {ev("2024-01-01T09:00:00Z", 60 * kMin, D2, 2), ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)}},
      {"empty A gives B sorted",
       {},
       {ev("2024-01-01T11:00:00Z", kMin, D2, 2), ev("2024-01-01T10:00:00Z", kMin, D2, 3)},
       {ev("2024-01-01T10:00:00Z", kMin, D2, 3), ev("2024-01-01T11:00:00Z", kMin, D2, 2)}},
      {"empty B gives A sorted",
       {ev("2024-01-01T11:00:00Z", kMin, D1, 2), ev("2024-01-01T10:00:00Z", kMin, D1, 3)},
       {},
       {ev("2024-01-01T10:00:00Z", kMin, D1, 3), ev("2024-01-01T11:00:00Z", kMin, D1, 2)}},
      {"zero-length B events before A's start follow the head piece",
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)},
       {ev("2024-01-01T09:50:00Z", 20 * kMin, D2, 2), ev("2024-01-01T09:55:00Z", 0, D2, 3)},
       {ev("2024-01-01T09:50:00Z", 10 * kMin, D2), ev("2024-01-01T09:55:00Z", 0, D2, 3),
        ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)}},
      {"zero-length B events inside A after a tail cut are dropped",
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1)},
       {ev("2024-01-01T10:20:00Z", 20 * kMin, D2, 2), ev("2024-01-01T10:25:00Z", 0, D2, 3),
        ev("2024-01-01T10:50:00Z", kMin, D2, 4)},
       {ev("2024-01-01T10:00:00Z", 30 * kMin, D1, 1), ev("2024-01-01T10:30:00Z", 10 * kMin, D2),
        ev("2024-01-01T10:50:00Z", kMin, D2, 4)}},
      {"one B spanning two A events fills the gap between them",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, D1, 1), ev("2024-01-01T10:20:00Z", 10 * kMin, D1, 3)},
       {ev("2024-01-01T10:05:00Z", 30 * kMin, D2, 2)},
       {ev("2024-01-01T10:00:00Z", 10 * kMin, D1, 1), ev("2024-01-01T10:10:00Z", 10 * kMin, D2),
        ev("2024-01-01T10:20:00Z", 10 * kMin, D1, 3), ev("2024-01-01T10:30:00Z", 5 * kMin, D2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(union_no_overlap(c.first, c.second)), show(c.out));
  }
}

}  // namespace
}  // namespace tm_transform
