/*
 * Checks the two timestamp readers and the two writers. parse_timestamp is lenient about spacing,
 * digit counts and offset forms and gives an error with a message, while parse_rfc3339_strict
 * takes the narrow form only. Accepted text is converted to UTC, and most checks compare what
 * timestamp_text writes for it, so those cases test reader and writer together.
 */
#include "tm_models/timestamp.hpp"

#include <gtest/gtest.h>

namespace tm_models {
namespace {

TEST(Timestamp, LenientReaderAcceptsItsForms) {
  struct Case { const char* in; const char* out; };
  // The writer uses no fraction or one of 3, 6 or 9 digits, whichever is the shortest that loses
  // nothing: .1234567 needs nine. Digits past the ninth are dropped on reading. The escaped bytes
  // are the UTF-8 minus sign; the literal is split after them because a hex escape would otherwise
  // swallow the 01 that follows. Years of more than four digits carry a sign.
  const Case cases[] = {
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01 10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01t10:20:30.5utc", "2024-05-01T10:20:30.500Z"},
      {"2024-05-01T10:20:30.500000000001-00:00", "2024-05-01T10:20:30.500Z"},
      {"2024-05-01T12:20:30.25+02:00", "2024-05-01T10:20:30.250Z"},
      {"2024-05-01T10:20:30.1234567Z", "2024-05-01T10:20:30.123456700Z"},
      {"2024-5-1T1:2:3Z", "2024-05-01T01:02:03Z"},
      {" 2024 - 05 - 01T 10 : 20 : 30 Z ", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30+0130", "2024-05-01T08:50:30Z"},
      {"2024-05-01T10:20:30 \xE2\x88\x92" "01 : 00", "2024-05-01T11:20:30Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2017-01-01T00:59:60.5+01:00", "2016-12-31T23:59:60.500Z"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
      {"-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z"},
      {"0-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"2024-05-01T10:20:30.000001Z", "2024-05-01T10:20:30.000001Z"},
      {"2024-05-01T10:20:30.0000001Z", "2024-05-01T10:20:30.000000100Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is called only when
    // there is an error.
    ASSERT_TRUE(t) << c.in << ": " << timestamp_error_text(t.error());
    EXPECT_EQ(timestamp_text(*t), c.out) << c.in;
  }
}

TEST(Timestamp, LenientReaderMessages) {
  struct Case { const char* in; const char* message; };
  // A fifth year digit without a sign is an invalid character, because a dash is expected there,
  // while +262143 is well formed and fails on range. In the last case it is the x that counts as
  // trailing input, since a space after the Z is accepted.
  const Case cases[] = {
      {"2024-05-01T10:20:30", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01X10:20:30Z", "input contains invalid characters"},
      {"2024/05/01T10:20:30Z", "input contains invalid characters"},
      {"20245-05-01T10:20:30Z", "input contains invalid characters"},
      {"2024-05-01T10:20:30.Z", "input contains invalid characters"},
      {"2024-13-01T10:20:30Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:60:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"+262143-01-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T10:20:30Z x", "trailing input"},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(timestamp_error_text(t.error()), c.message) << c.in;
  }
}

TEST(Timestamp, StrictReader) {
  EXPECT_EQ(timestamp_text(*parse_rfc3339_strict("2024-05-01T00:00:00+02:00")), "2024-04-30T22:00:00Z");
  // Even the strict reader takes a space for the T and a lower-case z.
  EXPECT_EQ(timestamp_text(*parse_rfc3339_strict("2024-05-01 00:00:00.5z")), "2024-05-01T00:00:00.500Z");
  // The lenient reader accepts several of these forms: the offset without a colon, outer spaces, a
  // one-digit month and the UTC suffix.
  for (const char* bad : {"2024-05-01T00:00:00+0200", "2024-05-01T00:00:00", " 2024-05-01T00:00:00Z",
                          "2024-05-01T00:00:00Z ", "2024-5-01T00:00:00Z", "+2024-05-01T00:00:00Z",
                          "2024-05-01T00:00:00UTC", "2023-02-29T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339_strict(bad)) << bad;
  }
}

TEST(Timestamp, OffsetWriter) {
  std::string s;
  // This writer appends to the string it is given and ends in +00:00, where timestamp_text writes
  // Z.
  append_timestamp_offset(s, *parse_timestamp("2024-05-02T00:00:00.5Z"));
  EXPECT_EQ(s, "2024-05-02T00:00:00.500+00:00");
}

}  // namespace
}  // namespace tm_models
