// The event-list built-ins: their conversions (pulse time, counts, values),
// their messages and the transforms they hand the lists to.
#include <gtest/gtest.h>

#include "query_fixture.hpp"
#include "tm_platform/log.hpp"

namespace tm_query::testing {
namespace {

struct Case {
  const char* code;
  const char* expected;
};

class EventBuiltinsTest : public QueryTest {
 protected:
  // The tests' numbers follow from these times. Bucket "e" holds 10 s, a gap of 2 s, 5 s, and 30 s
  // a minute after the first start: 45 s in all. Bucket "f" holds 10 s, a gap of 3 s and 10 s. The
  // two "n" values differ only in kind, integer 5 and floating-point 5.0.
  void SetUp() override {
    add_bucket("e", "hostA",
               {event("2024-05-01T10:00:00Z", 10, R"({"app":"a","n":5})"),
                event("2024-05-01T10:00:12Z", 5, R"({"app":"a","n":5.0})"),
                event("2024-05-01T10:01:00Z", 30, R"({"app":"b","url":"https://www.example.com/path?q=1"})")});
    add_bucket("f", "hostA",
               {event("2024-05-01T10:00:00Z", 10, R"({"app":"x"})"), event("2024-05-01T10:00:13Z", 10, R"({"app":"x"})")});
  }
  // Failures do not stop the loop, and each prints its own query, so one run shows every case that
  // broke.
  void check(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) EXPECT_EQ(json_of(c->code), c->expected) << c->code;
  }
};

TEST_F(EventBuiltinsTest, FloodPulseTime) {
  // Filling the 3 s gap turns 20 s into 23 s. The default pulse time does so, and so does 3, while
  // 2.999 falls short, which shows that fractions are neither dropped nor rounded up.
  // 9223372036.854775807 s is the largest signed 64-bit count of nanoseconds and is still
  // accepted; 10000000000 is not. NaN, from 5 % 0, and negative values are refused, even when the
  // event list is empty.
  const Case cases[] = {
      {"f = flood(query_bucket(\"f\")); RETURN = [sum_durations(f), limit_events(f, 0)];", "[23.0,[]]"},
      {"RETURN = sum_durations(flood(query_bucket(\"f\"), 0));", "20.0"},
      {"RETURN = sum_durations(flood(query_bucket(\"f\"), -0));", "20.0"},
      {"RETURN = sum_durations(flood(query_bucket(\"f\"), 2.999));", "20.0"},
      {"RETURN = sum_durations(flood(query_bucket(\"f\"), 3));", "23.0"},
      {"RETURN = sum_durations(flood(query_bucket(\"f\"), 9223372036.854775807));", "23.0"},
      {"RETURN = flood(query_bucket(\"f\"), -1);",
       "error: InvalidFunctionParameters(\"flood pulsetime must be a non-negative number of seconds (at most ~292 "
       "years), got -1\")"},
      {"RETURN = flood(query_bucket(\"f\"), 5 % 0);",
       "error: InvalidFunctionParameters(\"flood pulsetime must be a non-negative number of seconds (at most ~292 "
       "years), got NaN\")"},
      {"RETURN = flood(query_bucket(\"f\"), 10000000000);",
       "error: InvalidFunctionParameters(\"flood pulsetime must be a non-negative number of seconds (at most ~292 "
       "years), got 10000000000\")"},
      {"RETURN = flood([], -0.5);",
       "error: InvalidFunctionParameters(\"flood pulsetime must be a non-negative number of seconds (at most ~292 "
       "years), got -0.5\")"},
  };
  check(std::begin(cases), std::end(cases));
  auto two = run("RETURN = flood(query_bucket(\"f\"), 0);");
  ASSERT_TRUE(two.has_value());
  // The sum of 20 s would also fit a single joined event, so the count is checked separately.
  EXPECT_EQ(two->as_list().size(), 2u);
}

TEST_F(EventBuiltinsTest, LimitEventsSaturates) {
  // The count is cut to a whole number, so 2.9 keeps two events. Negative numbers and NaN count as
  // zero, and a count above the list's length keeps the whole list.
  const Case cases[] = {
      {"RETURN = sum_durations(limit_events(query_bucket(\"e\"), 2.9));", "35.0"},  // newest first: 30 + 5
      {"RETURN = limit_events(query_bucket(\"e\"), -1);", "[]"},
      {"RETURN = limit_events(query_bucket(\"e\"), 5 % 0);", "[]"},
      {"RETURN = sum_durations(limit_events(query_bucket(\"e\"), 100));", "45.0"},
  };
  check(std::begin(cases), std::end(cases));
  // 10 to the power 30 does not fit a 64-bit integer, and in C++ a plain cast of such a double is
  // undefined, so the conversion has to clamp it.
  const std::string huge = "1" + std::string(30, '0');
  EXPECT_EQ(json_of("RETURN = sum_durations(limit_events(query_bucket(\"e\"), " + huge + "));"), "45.0");
}

TEST_F(EventBuiltinsTest, SortsMergesAndConcat) {
  // Writes each event as app, slash, duration and a space, in list order, so one string checks
  // order, number and length of the events. A failed query returns its error text instead.
  auto apps = [&](const std::string& code) {
    std::string out;
    auto r = run(code);
    if (!r) return r.error().fmt_display();
    for (const auto& v : r->as_list()) {
      const auto d = v.to_event().data;
      out += d["app"].get<std::string>();
      out += "/";
      tm_models::append_duration(out, v.to_event().duration);
      out += " ";
    }
    return out;
  };
  EXPECT_EQ(apps("RETURN = sort_by_duration(query_bucket(\"e\"));"), "b/30.0 a/10.0 a/5.0 ");
  // The reverse of what query_bucket returns, which is latest start first.
  EXPECT_EQ(apps("RETURN = sort_by_timestamp(query_bucket(\"e\"));"), "a/10.0 a/5.0 b/30.0 ");
  // The two "a" events join into 10 + 5 = 15 s, although there is a gap between them.
  EXPECT_EQ(apps("RETURN = merge_events_by_keys(query_bucket(\"e\"), [\"app\"]);"), "b/30.0 a/15.0 ");
  // With no keys to merge by, the result is empty and not the unchanged input.
  EXPECT_EQ(apps("RETURN = merge_events_by_keys(query_bucket(\"e\"), []);"), "");
  // The lists are put one after the other without sorting: "f" stays ahead of "e", and each keeps
  // its latest-first order.
  EXPECT_EQ(apps("RETURN = concat(query_bucket(\"f\"), query_bucket(\"e\"));"), "x/10.0 x/10.0 b/30.0 a/5.0 a/10.0 ");
  EXPECT_EQ(apps("RETURN = concat();"), "");
  // The periods of "f" are seconds 0 to 10 and 13 to 23. The first event of "e" fits inside; the
  // second, 12 to 17, keeps only 13 to 17, which is 4 s; the third meets no period and is dropped.
  EXPECT_EQ(apps("RETURN = filter_period_intersect(query_bucket(\"e\"), query_bucket(\"f\"));"), "a/10.0 a/4.0 ");
  EXPECT_EQ(apps("RETURN = filter_period_intersect(query_bucket(\"e\"), []);"), "");
  // Seconds 0 to 10 give 10 s, 12 to 17 joined with 13 to 23 gives 11 s, and the late event gives
  // 30 s: 51 s.
  EXPECT_EQ(json_of("RETURN = sum_durations(period_union(query_bucket(\"e\"), query_bucket(\"f\")));"), "51.0");
  // The first list stays whole at 20 s. From the second, only the uncovered second from 12 to 13
  // and the late 30 s are added: also 51 s.
  EXPECT_EQ(json_of("RETURN = sum_durations(union_no_overlap(query_bucket(\"f\"), query_bucket(\"e\")));"), "51.0");
}

TEST_F(EventBuiltinsTest, KeyValueFiltersCompareNumberKinds) {
  // Excluding [5] keeps the event with integer 5 and the one without the key, 10 + 30 = 40 s. The
  // regex filter on "url" likewise drops events that lack the key. The lookbehind case needs a
  // regex engine that supports it.
  const Case cases[] = {
      // Query numbers are doubles: 5 matches the stored 5.0, not the stored integer 5.
      {"RETURN = sum_durations(filter_keyvals(query_bucket(\"e\"), \"n\", [5]));", "5.0"},
      {"RETURN = sum_durations(exclude_keyvals(query_bucket(\"e\"), \"n\", [5]));", "40.0"},
      {"RETURN = sum_durations(filter_keyvals(query_bucket(\"e\"), \"app\", [\"b\", \"zz\"]));", "30.0"},
      {"RETURN = filter_keyvals(query_bucket(\"e\"), \"app\", []);", "[]"},
      {"RETURN = sum_durations(filter_keyvals_regex(query_bucket(\"e\"), \"app\", \"^b$\"));", "30.0"},
      {"RETURN = sum_durations(filter_keyvals_regex(query_bucket(\"e\"), \"url\", \"(?<=www\\.)example\"));", "30.0"},
      {"RETURN = filter_keyvals_regex(query_bucket(\"e\"), 1, \"a\");",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list contains Number(1)\")"},
      {"RETURN = filter_keyvals_regex(query_bucket(\"e\"), \"app\", [\"a\"]);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list contains "
       "List([String(a)])\")"},
  };
  check(std::begin(cases), std::end(cases));
  const std::string bad = error_of("RETURN = filter_keyvals_regex(query_bucket(\"e\"), \"app\", \"(\");");
  EXPECT_TRUE(bad.starts_with("RegexCompileError(\"Failed to compile regex string '(': Parsing error at position 1"))
      << bad;
}

TEST_F(EventBuiltinsTest, RegexFilterStopsAtTheStepLimit) {
  add_bucket("slow", "hostA", {event("2024-05-01T11:00:00Z", 1, R"({"title":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"})")});
  // Opened before the query and limited to the transform library's target, where the message is
  // logged.
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Trace, "tm_transform");
  EXPECT_EQ(json_of("RETURN = filter_keyvals_regex(query_bucket(\"slow\"), \"title\", \"^(a|aa)+$\");"), "[]");
  // The pattern could not match this title anyway, so the empty list alone proves little. The
  // logged message shows that the search was stopped, while the query itself still succeeded.
  EXPECT_EQ(capture.sink().count("Failed to run regex", "tm_transform::filter_keyvals"), 1u);
}

TEST_F(EventBuiltinsTest, SubwatcherFields) {
  // Covers exactly the time of the "b" event, so that event alone receives the fields.
  add_bucket("sub", "hostA", {event("2024-05-01T10:01:00Z", 30, R"({"app":"sub","tab":"t1"})")});
  // By default the base event keeps its own "app", so selecting by the new "tab" and by app "b"
  // gives the same list; with "sub_wins" the app becomes "sub". The total stays 45 s because
  // uncovered events are kept. In the last case three arguments are bad and the second is
  // reported, so the arguments are checked from left to right.
  const Case cases[] = {
      {"m = merge_subwatcher_fields(query_bucket(\"e\"), query_bucket(\"sub\"), [\"tab\", \"app\"]); "
       "RETURN = [sum_durations(m), filter_keyvals(m, \"tab\", [\"t1\"]) == filter_keyvals(m, \"app\", [\"b\"])];",
       "[45.0,true]"},
      {"m = merge_subwatcher_fields(query_bucket(\"e\"), query_bucket(\"sub\"), [\"app\"], \"sub_wins\"); "
       "RETURN = sum_durations(filter_keyvals(m, \"app\", [\"sub\"]));",
       "30.0"},
      {"RETURN = merge_subwatcher_fields([], [], [], \"other\");",
       "error: InvalidFunctionParameters(\"conflict must be 'base_wins' or 'sub_wins', got \\\"other\\\"\")"},
      {"RETURN = merge_subwatcher_fields([], [], [], 1);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list contains Number(1)\")"},
      {"RETURN = merge_subwatcher_fields([], [1], \"x\", 1);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List of Events, list contains "
       "Number(1)\")"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST_F(EventBuiltinsTest, SplitUrlEvents) {
  auto r = run("RETURN = split_url_events(query_bucket(\"e\"));");
  ASSERT_TRUE(r.has_value());
  const auto& list = r->as_list();
  ASSERT_EQ(list.size(), 3u);
  const auto d = list[0].to_event().data;
  EXPECT_EQ(d["$protocol"], "https");
  EXPECT_EQ(d["$domain"], "example.com");
  EXPECT_EQ(d["$path"], "/path");
  EXPECT_EQ(d["$params"], "q=1");
  // An event without a URL stays in the list and gets no domain key.
  EXPECT_FALSE(list[1].to_event().data.contains("$domain"));
}

// The only test of this binary that calls chunk_events_by_key: the flag is
// spent for the rest of the process by the first call.
TEST_F(EventBuiltinsTest, DeprecationWarningOncePerProcess) {
  constexpr const char* kText =
      "chunk_events_by_key is deprecated and will be removed. There is no drop-in replacement: merge_events_by_keys "
      "merges all events with the same value (also across gaps).";
  // Must be in place before the first call below, because that call spends the warning.
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Trace, "tm_query");
  // The first call warns even though it fails on its argument count.
  EXPECT_EQ(error_of("RETURN = chunk_events_by_key();"),
            "InvalidFunctionParameters(\"Expected 2 parameters in function, got 0\")");
  EXPECT_EQ(json_of("RETURN = sum_durations(chunk_events_by_key(query_bucket(\"e\"), \"app\"));"), "45.0");
  EXPECT_EQ(json_of("RETURN = chunk_events_by_key(query_bucket(\"e\"), \"n\") == [];"), "false");
  auto lines = capture.sink().lines();
  // Three calls, one line: the failed call warned and the two later ones stayed silent.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, tm_platform::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "tm_query::functions::qfunctions");
  EXPECT_EQ(lines[0].message, kText);
}

TEST_F(EventBuiltinsTest, LongPipelineKeepsEveryValueIntact) {
  // Moves of last reads must give what copies give.
  const Case cases[] = {
      {"e = query_bucket(\"e\"); a = e; e = flood(e); e = merge_events_by_keys(e, [\"app\"]); "
       "RETURN = [sum_durations(a), sum_durations(e), sum_durations(query_bucket(\"e\"))];",
       "[45.0,47.0,45.0]"},
      {"e = query_bucket(\"e\"); if sum_durations(e) == 45 { e = limit_events(e, 1); } RETURN = sum_durations(e);",
       "30.0"},
      {"e = query_bucket(\"e\"); f = concat(e, e); RETURN = [sum_durations(e), sum_durations(f)];", "[45.0,90.0]"},
  };
  // In the first case flood fills the 2 s gap, 45 + 2 = 47 s, while the copy in "a" and the stored
  // bucket stay at 45 s. In the second, reading "e" in the condition must leave it there for the
  // body, which keeps the newest 30 s. In the third, one call reads "e" twice and a later
  // statement reads it again.
  check(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace tm_query::testing
