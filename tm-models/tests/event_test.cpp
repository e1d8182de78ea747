/*
 * Feeds JSON text to the event reader and checks the fields it yields, the text written back and
 * the exact wording and position of each error. An event can arrive as an object or as a
 * four-element sequence, from text or from an already parsed value, and the tests hold these
 * routes to the same meaning. Error cases run through two small helpers, one turning a read into a
 * string and one working out the expected column from a piece of the input, so the tables need no
 * hand-counted offsets.
 */
#include "tm_models/event.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tm_models/timestamp.hpp"
#include "tm_platform/buffered_writer.hpp"

namespace tm_models {
namespace {

// Gives "ok" for accepted text, so a case that should fail but doesn't shows up as a plain string
// mismatch.
std::string read_err(std::string_view text) {
  auto e = Event::deserialize(text);
  return e ? "ok" : e.error().to_string();
}

// Builds the position suffix from the end of the first occurrence of `piece`, which is the 1-based
// column of its last byte: "5" in the text "5" gives 0 + 1 = column 1. The piece must occur in the
// text, its first occurrence must be the intended one, and the text must be a single line.
std::string column_after(std::string_view text, std::string_view piece) {
  return "at line 1 column " + std::to_string(text.find(piece) + piece.size());
}

TEST(Event, MinimalEventRoundTrip) {
  auto e = Event::deserialize(R"({"timestamp":"2024-05-01T10:20:30Z","data":{}})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->id);
  EXPECT_TRUE(e->duration.is_zero());
  EXPECT_EQ(e->to_json(), R"({"id":null,"timestamp":"2024-05-01T10:20:30Z","duration":0.0,"data":{}})");
}

// to_json() writes the event's own keys in a fixed order and sorts only those inside data.
// serialize_value() goes through a JSON object, which sorts the outer keys too, so there data
// comes first and timestamp last.
TEST(Event, TextFormOrdersKeysAndData) {
  Event e;
  e.timestamp = *parse_timestamp("2024-05-01T10:20:30.5Z");
  e.duration = Span::seconds(5);
  e.data = *parse_json(R"({"title":"x","app":"y"})");
  EXPECT_EQ(e.to_json(), R"({"id":null,"timestamp":"2024-05-01T10:20:30.500Z","duration":5.0,"data":{"app":"y","title":"x"}})");
  e.id = -3;
  EXPECT_EQ(to_json_text(e.serialize_value()),
            R"({"data":{"app":"y","title":"x"},"duration":5.0,"id":-3,"timestamp":"2024-05-01T10:20:30.500Z"})");
}

TEST(Event, ExportWriterWritesTheSameBytes) {
  auto e = *Event::deserialize(R"({"id":7,"timestamp":"2024-05-01T10:20:30Z","duration":1.5,"data":{"b":[1,2.5]}})");
  int p[2];
  // The pipe holds the short text until it is read, so writing first and reading afterwards on one
  // thread does not block.
  ASSERT_EQ(::pipe(p), 0);
  {
    // The scope ends the writer before its descriptor is closed.
    tm_platform::BufferedWriter w(p[1]);
    // A true result means an error here, hence ASSERT_FALSE on both calls.
    ASSERT_FALSE(e.serialize_export(w));
    ASSERT_FALSE(w.flush());
  }
  ::close(p[1]);
  char buf[512];
  auto n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), e.to_json());
}

TEST(Event, Durations) {
  struct Case { const char* in; const char* out; std::int64_t ns; };
  // Each row gives the input, the text written back and the nanoseconds between them. INT64_MAX
  // nanoseconds has more digits than a double can carry, so that row is written rounded, as
  // 9223372036.854776.
  const Case cases[] = {
      {"5", "5.0", 5'000'000'000}, {"0.000000001", "1e-9", 1}, {"-0.25", "-0.25", -250'000'000},
      {"0", "0.0", 0},             {"1.5", "1.5", 1'500'000'000},
      {"9223372036.854775807", "9223372036.854776", INT64_MAX},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"timestamp":"2024-05-01T10:20:30Z","data":{},"duration":)") + c.in + "}";
    auto e = Event::deserialize(text);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a result that holds an event.
    ASSERT_TRUE(e) << c.in << ": " << e.error().to_string();
    EXPECT_EQ(e->duration.nanos_i64(), c.ns) << c.in;
    std::string out;
    append_duration(out, e->duration);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // The limit is INT64_MAX nanoseconds, about 9223372036.85 s, which the message shows rounded to
  // whole seconds.
  EXPECT_EQ(duration_from_secs_f64(1e10).error(),
            "duration 10000000000 s is not finite or out of range (at most ±9223372037 s)");
  EXPECT_FALSE(duration_from_secs_f64(std::nan("")));
}

TEST(Event, ReaderMessages) {
  const std::string ts = R"("timestamp":"2024-05-01T10:20:30Z")";
  struct Case { std::string in; std::string message; std::string at; };
  // The third member is the input up to the byte where the error is placed. For the duplicate `id`
  // it has to start at the brace: `"id"` alone would match the first key, while `{"id":1,"id"`
  // ends at column 12, the closing quote of the second.
  const Case cases[] = {
      {"{" + ts + R"(,"duration":1e10,"data":{}})",
       "duration 10000000000 s is not finite or out of range (at most ±9223372037 s)", "1e10"},
      {"{" + ts + R"(,"duration":"5","data":{}})", "invalid type: string \"5\", expected f64", "\"5\""},
      {R"({"id":1.5,)" + ts + R"(,"data":{}})", "invalid type: floating point `1.5`, expected i64", "1.5"},
      {R"({"id":9223372036854775808,)" + ts + R"(,"data":{}})",
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {R"({"id":1,"id":2,)" + ts + R"(,"data":{}})", "duplicate field `id`", R"({"id":1,"id")"},
      {R"({"data":{}})", "missing field `timestamp`", "}}"},
      {"{" + ts + "}", "missing field `data`", "}"},
      {R"({"timestamp":"2024-05-01T10:20:30","data":{}})", "premature end of input", "30\""},
      {R"({"timestamp":5,"data":{}})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", "5"},
      {"{" + ts + R"(,"data":[]})", "invalid type: sequence, expected a map", R"(,"data":)"},
      {"5", "invalid type: integer `5`, expected struct Event", "5"},
      {"[]", "invalid length 0, expected struct Event with 4 elements", "[]"},
      {"[null]", "invalid length 1, expected struct Event with 4 elements", "]"},
      {R"([null,"2024-05-01T10:20:30Z"])", "invalid length 3, expected struct Event with 4 elements", "]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_err(c.in), c.message + " " + column_after(c.in, c.at)) << c.in;
  }
  // Column 35 is the fifth element itself: the text reader stops there instead of counting the
  // surplus.
  EXPECT_EQ(read_err(R"([null,"2024-05-01T10:20:30Z",1,{},5])"), "trailing characters at line 1 column 35");
}

TEST(Event, UnknownKeysAreSkippedAndSequenceFormReads) {
  auto e = Event::deserialize(R"({"title":{"x":[1]},"timestamp":"2024-05-01T10:20:30Z","data":{"a":1},"duration":2})");
  ASSERT_TRUE(e);
  EXPECT_EQ(to_json_text(e->data), R"({"a":1})");
  // The sequence form has no names, so position decides: id, timestamp, duration, data.
  auto s = Event::deserialize(R"([4,"2024-05-01T10:20:30Z",2.5,{"k":"v"}])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, 4);
  EXPECT_EQ(s->to_json(), R"({"id":4,"timestamp":"2024-05-01T10:20:30Z","duration":2.5,"data":{"k":"v"}})");
}

// Field names and the timestamp are read from the text in place; written
// with escapes they are decoded first and mean the same.
TEST(Event, EscapedFieldNamesAndTimestamp) {
  // The escapes spell `data`, a full stop and `id`.
  auto e = Event::deserialize(R"({"\u0064ata":{"a":1},"timestamp":"2024-05-01T10:20:30\u002e5Z","\u0069d":7})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->to_json(), R"({"id":7,"timestamp":"2024-05-01T10:20:30.500Z","duration":0.0,"data":{"a":1}})");
  // The second key is spelled differently but decodes to the same name, so duplicates have to be
  // judged after decoding.
  const std::string twice = R"({"data":{},"timestamp":"2024-05-01T10:20:30Z","\u0064ata":{}})";
  EXPECT_EQ(read_err(twice), "duplicate field `data` " + column_after(twice, R"("\u0064ata")"));
}

// Errors from a parsed value carry no line or column, as the text is gone by then. A surplus
// element is reported by the total length, unlike in the text reader.
TEST(Event, FromValue) {
  auto ok = Event::from_value(*parse_json(R"([null,"2024-05-01T10:20:30Z",1,{}])"));
  ASSERT_TRUE(ok);
  auto five = Event::from_value(*parse_json(R"([null,"2024-05-01T10:20:30Z",1,{},5])"));
  EXPECT_EQ(five.error().to_string(), "invalid length 5, expected fewer elements in array");
  auto missing = Event::from_value(*parse_json(R"({"data":{}})"));
  EXPECT_EQ(missing.error().to_string(), "missing field `timestamp`");
  EXPECT_EQ(Event::from_value(Json(3)).error().to_string(), "invalid type: integer `3`, expected struct Event");
}

TEST(Event, EqualityIgnoresIdAndTellsNumberKindsApart) {
  auto a = *Event::deserialize(R"({"id":1,"timestamp":"2024-05-01T10:20:30Z","data":{"n":1}})");
  auto b = *Event::deserialize(R"({"id":2,"timestamp":"2024-05-01T10:20:30Z","data":{"n":1}})");
  auto c = *Event::deserialize(R"({"id":1,"timestamp":"2024-05-01T10:20:30Z","data":{"n":1.0}})");
  // Differs from the first event only in duration, 1 against the default of zero.
  auto d = *Event::deserialize(R"({"id":1,"timestamp":"2024-05-01T10:20:30Z","duration":1,"data":{"n":1}})");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
}

TEST(Event, LeapSecondAndSignedYearsRoundTrip) {
  for (const char* ts : {"2016-12-31T23:59:60Z", "+10000-01-01T00:00:00.000000100Z", "-0001-12-31T23:59:59.123Z"}) {
    std::string text = std::string(R"({"timestamp":")") + ts + R"(","data":{}})";
    auto e = Event::deserialize(text);
    ASSERT_TRUE(e) << ts;
    EXPECT_NE(e->to_json().find(ts), std::string::npos) << e->to_json();
  }
}

// 9e9 s is 104166 days and 16 hours. Added to the late first timestamp it passes the last
// representable instant and is clamped; added to 10:20:30 it lands on 02:20:30 of a later day.
TEST(Event, EndTimeSaturatesAndHugeDurationsStillWrite) {
  Event e;
  e.timestamp = *parse_timestamp("+262142-12-31T00:00:00Z");
  e.duration = *duration_from_secs_f64(9e9);
  EXPECT_EQ(e.calculate_endtime(), Instant::max());
  e.timestamp = *parse_timestamp("2024-05-01T10:20:30Z");
  EXPECT_EQ(timestamp_text(e.calculate_endtime()), "2309-07-14T02:20:30Z");
  // Spans built by arithmetic can exceed 64-bit nanoseconds; the writer still writes them.
  e.duration = Span::seconds(20'000'000'000);
  // 2e10 s is 2e19 nanoseconds, while a signed 64-bit count ends near 9.2e18.
  EXPECT_EQ(e.to_json(), R"({"id":null,"timestamp":"2024-05-01T10:20:30Z","duration":20000000000.0,"data":{}})");
}

TEST(Event, StrictListFailsOnTheFirstBadElement) {
  auto ok = deserialize_event_list(R"([{"timestamp":"2024-05-01T10:20:30Z","data":{}},[null,"2024-05-01T10:20:31Z",1,{}]])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // One bad element fails the whole list, although the event before it is good.
  auto bad = deserialize_event_list(R"([{"timestamp":"2024-05-01T10:20:30Z","data":{}},{"data":{}}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `timestamp`");
  EXPECT_EQ(deserialize_event_list("{}").error().message, "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace tm_models
