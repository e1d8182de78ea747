/*
 * Runs flood on small event lists and checks the returned events, the warnings it logs and the
 * text form of spans. A scoped capture collects the log around the calls, so warnings can be
 * counted by message and target or read line by line. Taken together, the expected lists describe
 * how flood sorts events, closes short gaps and resolves overlaps.
 */
#include "tm_transform/flood.hpp"

#include <gtest/gtest.h>

#include "event_fixture.hpp"
#include "tm_platform/log.hpp"

namespace tm_transform {
namespace {

using namespace tm_transform::testing;
using tm_models::Event;
using tm_models::Span;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;

// Neither text contains the other, so a warning of one kind is not counted as the other.
constexpr const char* kMerged = "but could be safely merged";
constexpr const char* kUnmerged = "could NOT be safely merged";

struct FloodCase {
  const char* name;
  std::vector<Event> in;
  std::int64_t pulse_ns;
  std::vector<Event> out;  // ids matter: compared through show()
  // Expected counts are 0 or 1 however many overlaps a case has, because one flood call logs each
  // kind once.
  int merged_warnings;
  int unmerged_warnings;
};

// Two different payloads: neighbours with equal data can be joined, others only have their common
// border moved.
const char* A = R"({"a":1})";
const char* B = R"({"b":1})";

// Equal data within the pulse becomes one event: 0-10 s and 13-18 s leave a gap of 3 s, under the
// pulse of 5 s, and give one event of 18 s. It keeps the id of the longer one, or of the first
// when both are equally long. When they overlap the first keeps its id even if it is shorter, as
// the case with 5 s and 10 s at one timestamp shows.
TEST(Flood, Table) {
  // With different data a gap within the pulse is halved: 4 s moves the border by 2 s. Halves
  // round down, so a 1 ns gap gives A nothing and B 1 ns, and an overlap of 3 ns (-3, halved to
  // -2) takes 2 ns from A and 1 ns from B. An overlap of 50 ms is split too, but at 100 ms or 2 s
  // A is cut back to B's start, with a warning for 2 s. An event left without length, as with
  // equal starts, is dropped.
  const FloodCase cases[] = {
      {"empty", {}, 5 * kSec, {}, 0, 0},
      {"single", {ev("2024-01-01T10:00:00Z", kSec, A, 1)}, 5 * kSec, {ev("2024-01-01T10:00:00Z", kSec, A, 1)}, 0, 0},
      {"single zero length", {ev("2024-01-01T10:00:00Z", 0, A, 1)}, 5 * kSec, {}, 0, 0},
      {"equal data, gap 3s, A longer",
       {ev("2024-01-01T10:00:13Z", 5 * kSec, A, 2), ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 18 * kSec, A, 1)},
       0,
       0},
      {"equal data, B longer",
       {ev("2024-01-01T10:00:00Z", 2 * kSec, A, 1), ev("2024-01-01T10:00:04Z", 5 * kSec, A, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 9 * kSec, A, 2)},
       0,
       0},
      {"different data, gap 4s shared",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:14Z", 5 * kSec, B, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 12 * kSec, A, 1), ev("2024-01-01T10:00:12Z", 7 * kSec, B, 2)},
       0,
       0},
      {"different data, gap 6s kept",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:16Z", 5 * kSec, B, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:16Z", 5 * kSec, B, 2)},
       0,
       0},
      {"different data, gap 1ns goes to B",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:10.000000001Z", 5 * kSec, B, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:10Z", 5 * kSec + 1, B, 2)},
       0,
       0},
      {"different data, overlap 3ns: half floors to -2ns",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:09.999999997Z", 5 * kSec, B, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 10 * kSec - 2, A, 1), ev("2024-01-01T10:00:09.999999998Z", 5 * kSec - 1, B, 2)},
       0,
       0},
      {"different data, overlap 50ms cut in the middle",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:09.950Z", 5 * kSec, B, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 10 * kSec - 25 * kMs, A, 1),
        ev("2024-01-01T10:00:09.975Z", 5 * kSec - 25 * kMs, B, 2)},
       0,
       0},
      {"different data, overlap exactly 100ms: cut back in the last phase",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:09.900Z", 5 * kSec, B, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 9900 * kMs, A, 1), ev("2024-01-01T10:00:09.900Z", 5 * kSec, B, 2)},
       0,
       0},
      {"different data, overlap 2s",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:08Z", 5 * kSec, B, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 8 * kSec, A, 1), ev("2024-01-01T10:00:08Z", 5 * kSec, B, 2)},
       0,
       1},
      {"different data, same start: the shorter earlier one is removed",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, B, 2), ev("2024-01-01T10:00:00Z", 5 * kSec, A, 1)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 10 * kSec, B, 2)},
       0,
       1},
      {"equal data, B inside A",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:02Z", 3 * kSec, A, 2)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1)},
       1,
       0},
      {"many overlaps: each warning once",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1), ev("2024-01-01T10:00:05Z", 10 * kSec, A, 2),
        ev("2024-01-01T10:00:10Z", 10 * kSec, A, 3), ev("2024-01-01T10:00:15Z", 10 * kSec, B, 4),
        ev("2024-01-01T10:00:20Z", 10 * kSec, A, 5), ev("2024-01-01T10:00:25Z", 10 * kSec, B, 6)},
       0,
       {ev("2024-01-01T10:00:00Z", 15 * kSec, A, 1), ev("2024-01-01T10:00:15Z", 5 * kSec, B, 4),
        ev("2024-01-01T10:00:20Z", 5 * kSec, A, 5), ev("2024-01-01T10:00:25Z", 10 * kSec, B, 6)},
       1,
       1},
      {"three touching, pulse 0",
       {ev("2024-01-01T10:00:00Z", kSec, A, 1), ev("2024-01-01T10:00:01Z", kSec, A, 2),
        ev("2024-01-01T10:00:02Z", kSec, A, 3)},
       0,
       {ev("2024-01-01T10:00:00Z", 3 * kSec, A, 1)},
       0,
       0},
      {"same timestamp 5s and 10s: the shorter sorts first and takes both",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 2), ev("2024-01-01T10:00:00Z", 5 * kSec, A, 1)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 1)},
       1,
       0},
      {"zero length and 10s at the same timestamp",
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 2), ev("2024-01-01T10:00:00Z", 0, A, 1)},
       5 * kSec,
       {ev("2024-01-01T10:00:00Z", 10 * kSec, A, 2)},
       0,
       0},
      {"negative durations dropped",
       {ev("2024-01-01T10:00:00Z", -kSec, A, 1), ev("2024-01-01T11:00:00Z", kSec, B, 2)},
       0,
       {ev("2024-01-01T11:00:00Z", kSec, B, 2)},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps its counts apart from those of the case before.
    ScopedCapture cap(Level::Warn);
    auto out = flood(c.in, Span::from_nanos(c.pulse_ns));
    // Comparing the text form covers timestamp, duration, data and id at once and makes a failure
    // readable.
    EXPECT_EQ(show(out), show(c.out));
    EXPECT_EQ(cap.sink().count(kMerged, "tm_transform::flood"), static_cast<std::size_t>(c.merged_warnings));
    EXPECT_EQ(cap.sink().count(kUnmerged, "tm_transform::flood"), static_cast<std::size_t>(c.unmerged_warnings));
    // In every case the result must be in time order and free of overlaps. Counting from 1 also
    // copes with an empty result.
    for (std::size_t i = 1; i < out.size(); ++i) {
      EXPECT_LE(out[i - 1].calculate_endtime(), out[i].timestamp);
    }
  }
}

TEST(Flood, WarningTexts) {
  ScopedCapture cap(Level::Warn);
  // A at 0-10 s and B at 8-13 s overlap by 2 s with different data; the last two events overlap by
  // 0.25 s with equal data. The unmerged warning is expected first because its overlap comes
  // earlier in time.
  flood({ev("2024-01-01T10:00:00Z", 10 * kSec, A), ev("2024-01-01T10:00:08Z", 5 * kSec, B),
         ev("2024-01-01T10:00:20Z", 10 * kSec, A), ev("2024-01-01T10:00:29.750Z", 5 * kSec, A)},
        Span::zero());
  auto lines = cap.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].message,
            "Gap was of negative duration and could NOT be safely merged (-PT2Ss). This warning will only show once "
            "per batch.");
  EXPECT_EQ(lines[1].message,
            "Gap was of negative duration (-PT0.25Ss), but could be safely merged. This warning will only show once "
            "per batch.");
}

TEST(Flood, WarningCountsEvenWhenSuppressed) {
  // With warnings filtered out the flag is still set, so nothing leaks out later.
  ScopedCapture cap(Level::Error);
  // This is the 2 s overlap that logs a warning in the test above, where the level lets it
  // through.
  flood({ev("2024-01-01T10:00:00Z", 10 * kSec, A), ev("2024-01-01T10:00:08Z", 5 * kSec, B)}, Span::zero());
  EXPECT_TRUE(cap.sink().lines().empty());
}

TEST(Flood, Iso8601Span) {
  struct Case { std::int64_t ns; const char* text; };
  // Seconds are not carried into minutes, so 61.12 s stays PT61.12S. Trailing zeros of the
  // fraction are dropped, the sign stands before the P, and zero has its own form, P0D.
  const Case cases[] = {
      {0, "P0D"},          {-250 * kMs, "-PT0.25S"}, {-1500 * kMs, "-PT1.5S"}, {2 * kSec, "PT2S"},
      {-2 * kSec, "-PT2S"}, {1, "PT0.000000001S"},    {-1, "-PT0.000000001S"}, {61 * kSec + 120 * kMs, "PT61.12S"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_span(Span::from_nanos(c.ns)), c.text) << c.ns;
  // The smallest span is -2^63 seconds. Its magnitude does not fit a signed 64-bit integer, so
  // simply negating the seconds in that type would overflow.
  EXPECT_EQ(iso8601_span(Span::min()), "-PT9223372036854775808S");
}

}  // namespace
}  // namespace tm_transform
