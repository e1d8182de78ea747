/*
 * Checks the text forms of the records: Info written as JSON, TimeInterval parsed, printed and
 * joined, and Query read from a JSON body. The Query tests depend on TimeInterval parsing, since
 * each period in a body is such an interval and a bad one fails the whole read. Error texts are
 * compared in full, position included, so a change of wording or of the point where the reader
 * stops shows up here.
 */
#include <gtest/gtest.h>

#include "tm_models/info.hpp"
#include "tm_models/query.hpp"
#include "tm_models/timeinterval.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"

namespace tm_models {
namespace {

// The result is dereferenced unchecked, so pass only text that parses; tests of bad text call
// TimeInterval::parse themselves.
TimeInterval ti(const char* text) { return *TimeInterval::parse(text); }

TEST(Info, TextForm) {
  Info i{"host\"1", "v0.1.0", true, "testing", "abc"};
  std::string out;
  i.serialize_json(out);
  EXPECT_EQ(out, R"({"hostname":"host\"1","version":"v0.1.0","testing":true,"profile":"testing","device_id":"abc"})");
}

TEST(TimeInterval, ParseAndDisplay) {
  // The start is midnight at +02:00, which is 22:00 UTC on the day before. Both ends are printed
  // in UTC whatever offset they were given in.
  auto t = ti("2024-05-01T00:00:00+02:00/2024-05-01T12:00:00Z");
  EXPECT_EQ(timestamp_text(t.start), "2024-04-30T22:00:00Z");
  EXPECT_EQ(timestamp_text(t.end), "2024-05-01T12:00:00Z");
  EXPECT_EQ(t.to_string(), "2024-04-30T22:00:00+00:00/2024-05-01T12:00:00+00:00");
  EXPECT_EQ(ti("2024-05-01T00:00:00Z/2024-05-02T00:00:00.5Z").to_string(),
            "2024-05-01T00:00:00+00:00/2024-05-02T00:00:00.500+00:00");
  EXPECT_EQ(ti(t.to_string().c_str()), t);
  // An end before the start is accepted, and the duration is then negative, here minus one day.
  EXPECT_EQ(ti("2024-05-02T00:00:00Z/2024-05-01T00:00:00Z").duration(), Span::seconds(-86400));
  // In order: a single time, three times, an offset without its colon, a time without an offset,
  // and a leading space.
  for (const char* bad : {"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z/2024-05-01T00:00:00Z/2024-05-01T00:00:00Z",
                          "2024-05-01T00:00:00+0200/2024-05-01T00:00:00Z", "2024-05-01T00:00:00/2024-05-01T00:00:00Z",
                          " 2024-05-01T00:00:00Z/2024-05-01T00:00:00Z"}) {
    auto r = TimeInterval::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "ParseError");
  }
}

TEST(TimeInterval, Union) {
  // Intervals that only touch, one ending at 11:00 and the next starting there, still join.
  auto joined = TimeInterval::union_of(ti("2024-05-01T10:00:00Z/2024-05-01T11:00:00Z"),
                                       ti("2024-05-01T11:00:00Z/2024-05-01T12:00:00Z"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, ti("2024-05-01T10:00:00Z/2024-05-01T12:00:00Z"));
  // A gap of one nanosecond is enough for there to be no union.
  EXPECT_FALSE(TimeInterval::union_of(ti("2024-05-01T10:00:00Z/2024-05-01T11:00:00Z"),
                                      ti("2024-05-01T11:00:00.000000001Z/2024-05-01T12:00:00Z")));
  // The second interval lies inside the first, so the end must be the later of the two ends and
  // not simply the second one's.
  EXPECT_EQ(*TimeInterval::union_of(ti("2024-05-01T10:00:00Z/2024-05-01T12:00:00Z"),
                                    ti("2024-05-01T10:30:00Z/2024-05-01T11:00:00Z")),
            ti("2024-05-01T10:00:00Z/2024-05-01T12:00:00Z"));
}

TEST(Query, ReadsPeriodsAndLines) {
  // The members may come in either order, and an unknown one such as "x" is ignored.
  auto q = Query::deserialize(R"({"query":["a;","RETURN = a;"],"x":{},"timeperiods":["2024-05-01T00:00:00Z/2024-05-02T00:00:00Z"]})");
  ASSERT_TRUE(q) << q.error().to_string();
  ASSERT_EQ(q->timeperiods.size(), 1u);
  EXPECT_EQ(q->query, (std::vector<std::string>{"a;", "RETURN = a;"}));
  // A body may also be an array holding the two fields by position instead of by name.
  auto seq = Query::deserialize(R"([[],[]])");
  ASSERT_TRUE(seq);
  EXPECT_TRUE(seq->timeperiods.empty());
}

TEST(Query, BadPeriodFailsTheWholeBodyAfterOneWarning) {
  // The capture has to exist before the read, or the warning would not land in its sink.
  tm_platform::log::ScopedCapture cap;
  auto q = Query::deserialize(R"({"timeperiods":["2024-05-01T00:00:00Z/2024-05-02T00:00:00Z","bad"],"query":["x"]})");
  ASSERT_FALSE(q);
  // Column 65 is the closing quote of "bad": 16 characters up to the bracket, 43 for the first
  // period with its quotes, a comma, then 5.
  EXPECT_EQ(q.error().to_string(),
            "invalid value: string \"bad\", expected an string in ISO timeinterval format (such as "
            "2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00) at line 1 column 65");
  EXPECT_TRUE(q.error().is_data());
  auto lines = cap.sink().lines();
  // One line in all: the good period before the bad one logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "ParseError");
  EXPECT_EQ(lines[0].target, "tm_models::timeinterval");
  EXPECT_EQ(lines[0].level, tm_platform::log::Level::Warn);
}

TEST(Query, ReaderMessages) {
  struct Case { const char* in; const char* out; };
  // The column is that of the last character read when the fault is found. A missing field shows
  // only at the closing brace, column 18 in the second case, while a duplicate is reported at the
  // end of the repeated key, column 31, before its value is read. With both fields missing,
  // `timeperiods` is the one named.
  const Case cases[] = {
      {"{}", "missing field `timeperiods` at line 1 column 2"},
      {R"({"timeperiods":[]})", "missing field `query` at line 1 column 18"},
      {R"({"timeperiods":5,"query":[]})", "invalid type: integer `5`, expected a sequence at line 1 column 16"},
      {R"({"timeperiods":[5],"query":[]})",
       "invalid type: integer `5`, expected an string in ISO timeinterval format (such as "
       "2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00) at line 1 column 17"},
      {R"({"timeperiods":[],"query":[1]})", "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"timeperiods":[],"timeperiods":[],"query":[]})", "duplicate field `timeperiods` at line 1 column 31"},
      {R"([[]])", "invalid length 1, expected struct Query with 2 elements at line 1 column 4"},
      {"null", "invalid type: null, expected struct Query at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto q = Query::deserialize(c.in);
    ASSERT_FALSE(q) << c.in;
    EXPECT_EQ(q.error().to_string(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tm_models
