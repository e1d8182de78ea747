/*
 * Pins the text forms that go into request URLs: path segments, query pairs, time bounds and pulse
 * times. Path segments and query pairs follow different escaping rules, so each has its own table
 * or example. The expected texts are exact.
 */
#include "encoding.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tm_client {
namespace {

// append_path_segment() adds to what is already there; starting from an empty string shows its
// output alone.
std::string segment(std::string_view s) {
  std::string out;
  append_path_segment(out, s);
  return out;
}

// Tab, line feed and carriage return are dropped, while other control bytes are escaped. Dropping
// comes before the dot check: ".\t." turns into ".." and so into %2E%2E.
TEST(ClientEncoding, PathSegmentKeepsOneSegment) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a b", "a%20b"},
      {"x/y", "x%2Fy"},
      {"q?x#f", "q%3Fx%23f"},
      {"100%", "100%25"},
      {"back\\slash", "back%5Cslash"},
      {"<\"`{}>", "%3C%22%60%7B%7D%3E"},
      {"t\tab\nc\rd", "tabcd"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\x7f", "%7F"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"keep-._~!$&'()*+,;=:@[]^|", "keep-._~!$&'()*+,;=:@[]^|"},
      {"tm-watcher_host.local", "tm-watcher_host.local"},
      // A dot segment keeps its place as a segment: its dots escaped.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {".\t.", "%2E%2E"},
      {"...", "..."},
      {".a.", ".a."},
  };
  for (const auto& c : cases) EXPECT_EQ(segment(c.in), c.out) << c.in;
}

// "%2e" is not a dot segment here, since the input is raw text whose percent sign gets escaped
// itself.
TEST(ClientEncoding, DotSegments) {
  EXPECT_TRUE(is_dot_segment("."));
  EXPECT_TRUE(is_dot_segment(".."));
  EXPECT_TRUE(is_dot_segment(".\t."));
  EXPECT_TRUE(is_dot_segment("\n."));
  EXPECT_FALSE(is_dot_segment("..."));
  EXPECT_FALSE(is_dot_segment(""));
  EXPECT_FALSE(is_dot_segment("%2e"));
  EXPECT_FALSE(is_dot_segment(".a"));
}

// The first call writes "?" and clears the flag, and later calls write "&", so one flag must go
// with one URL. Here a space becomes "+" and "~" is escaped, unlike in a path.
TEST(ClientEncoding, FormPairs) {
  std::string url = "http://h/x";
  bool first = true;
  append_query_pair(url, first, "start", "2024-01-02T03:04:05.120+00:00");
  append_query_pair(url, first, "q", "a b*-._~/");
  EXPECT_EQ(url, "http://h/x?start=2024-01-02T03%3A04%3A05.120%2B00%3A00&q=a+b*-._%7E%2F");
}

// Fractions have 0, 3, 6 or 9 digits, so 120 ms is .120 and not .12. A leap second stays 60, and a
// five-digit year gets a plus sign.
TEST(ClientEncoding, BoundsUseOffsetAndFewestFractionDigits) {
  auto t = [](std::uint32_t ns) { return *tm_models::Instant::from_civil(2024, 1, 2, 3, 4, 5, ns); };
  EXPECT_EQ(bound_text(t(0)), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(bound_text(t(120'000'000)), "2024-01-02T03:04:05.120+00:00");
  EXPECT_EQ(bound_text(t(123'456'000)), "2024-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(bound_text(t(1)), "2024-01-02T03:04:05.000000001+00:00");
  EXPECT_EQ(bound_text(*tm_models::Instant::from_civil(2016, 12, 31, 23, 59, 60, 0)), "2016-12-31T23:59:60+00:00");
  EXPECT_EQ(bound_text(*tm_models::Instant::from_civil(10000, 1, 1, 0, 0, 0, 0)), "+10000-01-01T00:00:00+00:00");
}

// No exponent may appear: 1e21 is written as a 1 with 21 zeros. Negative zero keeps its sign.
TEST(ClientEncoding, PulsetimeInPlainDigits) {
  struct Case { double in; const char* out; };
  const Case cases[] = {
      {120.0, "120"}, {60.0, "60"}, {0.25, "0.25"}, {0.5, "0.5"}, {1e21, "1000000000000000000000"},
      {0.0, "0"}, {-0.0, "-0"}, {-5.5, "-5.5"}, {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(pulsetime_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tm_client
