/*
 * Runs heartbeat on pairs of events and checks that it either folds the second into the first or
 * refuses. A table covers the ordinary outcomes, and separate tests cover the pulse conversion,
 * very long pulses, a merged duration too big to hold, and inputs staying as they were. A refusal
 * comes back as an empty result, and its reason appears just in the debug log, so a ScopedCapture
 * has to be alive before heartbeat is called if the reason is to be checked.
 */
#include "tm_transform/heartbeat.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "event_fixture.hpp"
#include "tm_platform/log.hpp"

namespace tm_transform {
namespace {

using namespace tm_transform::testing;
using tm_models::Span;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;

constexpr const char* kT0 = "2024-05-01T10:00:00Z";

// A row is either a merge or a refusal. The loop looks at reason only when merged_ns is empty,
// which is why the merging rows leave it null.
struct MergeCase {
  const char* name;
  tm_models::Event last;
  tm_models::Event hb;
  double pulse;
  // Expected merged duration in ns, or nullopt for a refusal with `reason`.
  std::optional<std::int64_t> merged_ns;
  const char* reason;
};

// A merged event starts at last and runs to the later of the two ends. With last at 10:00:00 for
// 10 s and pulse 5, a heartbeat at 10:00:15 is just within reach, and its own 2 s bring the result
// to 17 s. One nanosecond later it is refused. A heartbeat lying inside last leaves the 10 s as
// they are.
TEST(Heartbeat, MergeTable) {
  // A negative pulse pulls the limit back before the end: -2 on an event ending at 10:00:10
  // accepts 10:00:08 and refuses 10:00:09.
  const char* kAfter = "Can't merge, heartbeat timestamp is after last event endtime";
  // The pulse reaches forward only. A heartbeat 1 ns before the start is refused even with a pulse
  // of 1e9 seconds.
  const char* kBefore = "Can't merge, last event timestamp is after heartbeat timestamp";
  // Data is compared by kind and by array order, so 1 against 1.0 and [1,2] against [2,1] both
  // count as different.
  const char* kData = "Can't merge, data is different";
  // Needs both ends to lie before the start: durations of -5 s and -3 s leave -3 s, whereas a
  // heartbeat of 0 s lifts the result to 0 and merges.
  const char* kNeg = "Merging heartbeats would result in a negative duration, refusing to merge!";
  const MergeCase cases[] = {
      {"same timestamp", ev(kT0, 0, R"({"a":1})", 4), ev(kT0, 0, R"({"a":1})"), 0, 0, nullptr},
      {"at end, pulse 0", ev(kT0, 10 * kSec, "{}"), ev("2024-05-01T10:00:10Z", 0), 0, 10 * kSec, nullptr},
      {"1ns after end, pulse 0", ev(kT0, 10 * kSec), ev("2024-05-01T10:00:10.000000001Z", 0), 0, std::nullopt, kAfter},
      {"5s after end, pulse 5, extends", ev(kT0, 10 * kSec), ev("2024-05-01T10:00:15Z", 2 * kSec), 5.0, 17 * kSec,
       nullptr},
      {"5s+1ns after end, pulse 5", ev(kT0, 10 * kSec), ev("2024-05-01T10:00:15.000000001Z", 0), 5.0, std::nullopt,
       kAfter},
      {"1ns before start", ev(kT0, 10 * kSec), ev("2024-05-01T09:59:59.999999999Z", 5 * kSec), 1e9, std::nullopt,
       kBefore},
      {"wholly inside", ev(kT0, 10 * kSec), ev("2024-05-01T10:00:02Z", 3 * kSec), 0, 10 * kSec, nullptr},
      {"int vs float", ev(kT0, 0, R"({"a":1})"), ev(kT0, 0, R"({"a":1.0})"), 1, std::nullopt, kData},
      {"array order", ev(kT0, 0, R"({"a":[1,2]})"), ev(kT0, 0, R"({"a":[2,1]})"), 1, std::nullopt, kData},
      {"nested equal", ev(kT0, 0, R"({"a":{"b":[1,"x"]}})"), ev(kT0, 0, R"({"a":{"b":[1,"x"]}})"), 1, 0, nullptr},
      {"negative last, negative hb", ev(kT0, -5 * kSec), ev(kT0, -3 * kSec), 10, std::nullopt, kNeg},
      {"negative last, zero hb", ev(kT0, -5 * kSec), ev(kT0, 0), 10, 0, nullptr},
      {"NaN pulse is 0: at end", ev(kT0, kSec), ev("2024-05-01T10:00:01Z", 0), std::nan(""), kSec, nullptr},
      {"NaN pulse is 0: past end", ev(kT0, kSec), ev("2024-05-01T10:00:01.000000001Z", 0), std::nan(""),
       std::nullopt, kAfter},
      {"negative pulse", ev(kT0, 10 * kSec), ev("2024-05-01T10:00:09Z", 0), -2.0, std::nullopt, kAfter},
      {"negative pulse within", ev(kT0, 10 * kSec), ev("2024-05-01T10:00:08Z", 0), -2.0, 10 * kSec, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals are logged at Debug, so a higher level would miss them. One capture per row keeps
    // the line counts below apart.
    ScopedCapture cap(Level::Debug);
    auto r = heartbeat(c.last, c.hb, c.pulse);
    if (c.merged_ns) {
      ASSERT_TRUE(r.has_value());
      // The merged event carries no id, even in the first row, where last has id 4.
      EXPECT_FALSE(r->id.has_value());
      EXPECT_EQ(r->timestamp, c.last.timestamp);
      EXPECT_EQ(r->duration, Span::from_nanos(*c.merged_ns));
      EXPECT_TRUE(tm_models::json_equal(r->data, c.last.data));
      EXPECT_TRUE(cap.sink().lines().empty());
    } else {
      EXPECT_FALSE(r.has_value());
      auto lines = cap.sink().lines();
      // Must stop the test on failure, since lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, Level::Debug);
      EXPECT_EQ(lines[0].target, "tm_transform::heartbeat");
      EXPECT_EQ(lines[0].message, c.reason);
    }
  }
}

// Halves round away from zero, so 2.5 ns becomes 3 and -2.5 ns becomes -3. Values outside the
// 64-bit nanosecond range stick to its nearest limit, including 2^63 ns, which is one more than
// INT64_MAX. NaN turns into 0.
TEST(Heartbeat, PulseTimeConversion) {
  struct Case { double secs; std::int64_t ns; };
  const Case cases[] = {
      {0.0, 0},
      {5.0, 5 * kSec},
      {0.0000000005, 1},
      {0.0000000004, 0},
      {0.0000000025, 3},
      {-0.0000000025, -3},
      {-1.5, -1'500'000'000},
      {1e300, INT64_MAX},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0 / 1e9, INT64_MAX},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(pulsetime_span(c.secs), Span::from_nanos(c.ns));
  }
  // Negative spans split into floored seconds and a positive remainder.
  EXPECT_EQ(pulsetime_span(-1.5).secs(), -2);
  EXPECT_EQ(pulsetime_span(-1.5).subsec_nanos(), 500'000'000);
}

TEST(Heartbeat, HugePulseMergesFarHeartbeat) {
  auto last = ev(kT0, kSec);
  auto hb = ev("2100-01-01T00:00:00Z", kSec);
  // The pulse of 1e300 sticks at INT64_MAX ns, roughly 292 years, which still covers the gap of
  // about 76 years.
  auto r = heartbeat(last, hb, 1e300);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->calculate_endtime(), at("2100-01-01T00:00:01Z"));
}

TEST(Heartbeat, MergedDurationBeyond64BitsIsRefused) {
  // Events outside the datastore's range: the merged span exceeds 2^63-1 ns.
  auto last = ev("1000-01-01T00:00:00Z", 0);
  // Some 200 years fit in 64-bit nanoseconds, and so does the gap between the two starts. Only
  // their sum, near 400 years, does not, so the refusal comes from the merged duration and not
  // from the pulse check.
  auto hb = ev("1200-01-01T00:00:00Z", std::int64_t{200} * 365 * 24 * 3600 * kSec);
  ScopedCapture cap(Level::Debug);
  EXPECT_FALSE(heartbeat(last, hb, 1e300));
  EXPECT_EQ(cap.sink().count("Merging heartbeats would overflow the duration, refusing to merge!",
                             "tm_transform::heartbeat"),
            1u);
}

TEST(Heartbeat, InputsUnchanged) {
  const auto last = ev(kT0, 10 * kSec, R"({"x":"y"})", 9);
  const auto hb = ev("2024-05-01T10:00:12Z", 3 * kSec, R"({"x":"y"})", 10);
  auto last_copy = last;
  auto hb_copy = hb;
  // The heartbeat starts 2 s past the end, within the pulse of 5, and ends 15 s after last began.
  auto r = heartbeat(last, hb, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->duration, Span::seconds(15));
  EXPECT_EQ(last, last_copy);
  EXPECT_EQ(*last.id, 9);
  EXPECT_EQ(hb, hb_copy);
}

}  // namespace
}  // namespace tm_transform
