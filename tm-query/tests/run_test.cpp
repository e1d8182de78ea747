// The query entry and program run: parse errors, the time budget, the
// period variable and a fresh registry per run.
#include <gtest/gtest.h>

#include <thread>

#include "query_fixture.hpp"
#include "tm_platform/log.hpp"
#include "tm_query/builtins.hpp"
#include "tm_query/interpret.hpp"
#include "tm_query/parser.hpp"

namespace tm_query::testing {
namespace {

using namespace std::chrono_literals;

// Shared tail of every deadline message. Tests put the stopping point in front of it, so
// "statement 2 of 5" passed to check_deadline becomes "query stopped before statement 2 of 5" plus
// this text.
constexpr const char* kBudget =
    ": time budget exceeded (split the query into shorter timeperiods, or raise query_timeout_secs)";

// Gives these tests their own suite name. GoogleTest builds a new fixture for each test, so each
// one starts with its own empty in-memory datastore.
class RunTest : public QueryTest {};

// The missing semicolon makes the input end right after an expression. The offending token is
// therefore None, and the expected list names what may follow a number there. The capture has to
// be in place before run, because the log line is written during the call.
TEST_F(RunTest, ParseErrorIsReportedAndLogged) {
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Warn);
  auto r = run("x = 5");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, QueryErrorKind::ParsingError);
  const std::string text =
      "(None, \"expected `Comma`, `Equals`, `LBrace`, `Minus`, `Percent`, `Plus`, `RBrace`, `RBracket`, `RParen`, "
      "`Semi`, `Slash`, or `Star`\")";
  EXPECT_EQ(r.error().message, text);
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, tm_platform::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "tm_query");
  EXPECT_EQ(lines[0].message, "ParsingError: " + text);

  // Here an actual token is at fault, so the message carries it with its span. The brace is the
  // eighth character, which gives the zero-based offset 7 and the exclusive end 8.
  auto brace = run("x = 1; }");
  ASSERT_FALSE(brace.has_value());
  EXPECT_TRUE(brace.error().message.starts_with("(Some((RBrace, Span { lo: 7, hi: 8, line: 1 })), \"expected"))
      << brace.error().message;
}

// The deadline is already one second past when the query starts, so not even print may run.
// Capturing from Trace upwards means the empty log proves two things: print did not execute, and a
// budget error, unlike a parse error, writes no line under this target.
TEST_F(RunTest, PassedDeadlineStopsBeforeTheFirstStatement) {
  add_bucket("b", "hostA");
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Trace, "tm_query");
  // print would log if the first statement ran.
  auto r = query("print(1); b = 2; RETURN = 3;", day(), ds, MonotonicClock::now() - 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, QueryErrorKind::TimeBudgetExceeded);
  EXPECT_EQ(r.error().message, std::string("query stopped before statement 1 of 3") + kBudget);
  EXPECT_EQ(capture.sink().lines().size(), 0u);
}

// An hour is far more than the query needs, so the deadline must not change the result. The
// assignment inside the if block has to reach the outer x, which is why 2 comes back. The second
// query goes through run, which passes no deadline at all.
TEST_F(RunTest, FutureDeadlineAndNoDeadlineRunToTheEnd) {
  auto r = query("x = 1; if true { x = x + 1; } RETURN = x;", day(), ds, MonotonicClock::now() + 1h);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fmt_display(), "Number(2)");
  EXPECT_EQ(json_of("x = 1; RETURN = x;"), "1.0");
}

// Calls interpret directly on the parsed if statement. Going through query with a passed deadline
// would stop before statement 1 and never reach the check inside the block.
TEST_F(RunTest, DeadlineInsideAnIfBlockStopsTheNextStatement) {
  Lexer lexer("if true { x = 1; y = 2; }");
  auto program = parse(lexer);
  ASSERT_TRUE(program.has_value());
  VarEnv env;
  Deadline passed = MonotonicClock::now() - 1ms;
  auto r = interpret(*program->statements[0], env, ds, passed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, QueryErrorKind::TimeBudgetExceeded);
  EXPECT_EQ(r.error().message, std::string("query stopped before the next statement of an if block") + kBudget);
  // The check also comes before the first statement of the block, so x was never assigned.
  EXPECT_FALSE(env.contains("x"));

  // A false condition runs no statement and so checks nothing.
  Lexer lexer2("if false { x = 1; }");
  auto skipped = parse(lexer2);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(interpret(*skipped->statements[0], env, ds, passed).has_value());
}

TEST_F(RunTest, DeadlineCheckedBeforeEachTopLevelStatement) {
  EXPECT_TRUE(check_deadline(std::nullopt, "x").has_value());
  EXPECT_TRUE(check_deadline(MonotonicClock::now() + 1h, "x").has_value());
  // The deadline is taken just before the check, so both may show the same instant if the clock
  // has not ticked. The test relies on a deadline equal to the current time counting as passed.
  auto late = check_deadline(MonotonicClock::now(), "statement 2 of 5");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, std::string("query stopped before statement 2 of 5") + kBudget);
}

// The two events lie in different years, so the sum tells which period was read: 30 s for the
// fixture day, 60 s once the program assigns the day in 2020.
TEST_F(RunTest, TimeIntervalVariable) {
  add_bucket("b", "hostA", {event("2020-01-01T10:00:00Z", 60, R"({"app":"old"})"),
                            event("2024-05-01T10:00:00Z", 30, R"({"app":"new"})")});
  EXPECT_EQ(error_of("TIMEINTERVAL = 5; RETURN = query_bucket(\"b\");"),
            "TimeIntervalError(\"TIMEINTERVAL is not of type string!\")");
  EXPECT_EQ(error_of("TIMEINTERVAL = \"x\"; RETURN = query_bucket(\"b\");"),
            "TimeIntervalError(\"Failed to parse TIMEINTERVAL: x\")");
  // The period text the program sets is the one query_bucket reads.
  EXPECT_EQ(json_of("RETURN = sum_durations(query_bucket(\"b\"));"), "30.0");
  EXPECT_EQ(json_of("TIMEINTERVAL = \"2020-01-01T00:00:00+00:00/2020-01-02T00:00:00+00:00\"; "
                    "RETURN = sum_durations(query_bucket(\"b\"));"),
            "60.0");

  VarEnv env;
  EXPECT_EQ(get_timeinterval(env).error().fmt_display(), "TimeIntervalError(\"TIMEINTERVAL not defined!\")");
  // The end carries a +02:00 offset, so 01:00 becomes 23:00 UTC on the previous day. That puts the
  // end before the start, and the interval is still accepted and printed in the given order.
  env.insert_or_assign("TIMEINTERVAL", DataType("2024-05-01T00:00:00Z/2024-05-01T01:00:00+02:00"));
  auto ti = get_timeinterval(env);
  ASSERT_TRUE(ti.has_value());
  EXPECT_EQ(ti->to_string(), "2024-05-01T00:00:00+00:00/2024-04-30T23:00:00+00:00");
}

// Neither program assigns RETURN. The unknown bucket is reported instead of EmptyQuery, which
// shows that the statements run before the missing result is noticed.
TEST_F(RunTest, EmptyQueryAfterReadingTheBucket) {
  add_bucket("b", "hostA");
  EXPECT_EQ(error_of("events = query_bucket(\"b\");"), "EmptyQuery");
  EXPECT_EQ(error_of("events = query_bucket(\"nope\");"), "BucketNotFound(\"Failed to find bucket 'nope'\")");
}

// Pins both the order of the table and the kind of each entry. Every row fills exactly one of the
// two function pointers: ref_fn for the three listed by name below, fn for the rest. A new builtin
// must be added here at its place in the table.
TEST_F(RunTest, RegistryHoldsTheBuiltinsInOrder) {
  const char* names[] = {"print",
                         "query_bucket",
                         "query_bucket_names",
                         "sort_by_duration",
                         "sort_by_timestamp",
                         "sum_durations",
                         "limit_events",
                         "contains",
                         "flood",
                         "find_bucket",
                         "merge_events_by_keys",
                         "merge_subwatcher_fields",
                         "chunk_events_by_key",
                         "exclude_keyvals",
                         "filter_keyvals",
                         "filter_keyvals_regex",
                         "filter_period_intersect",
                         "split_url_events",
                         "concat",
                         "categorize",
                         "tag",
                         "period_union",
                         "union_no_overlap"};
  auto table = builtin_table();
  // Must stop the test on a mismatch, since the loop indexes names by the table's size.
  ASSERT_EQ(table.size(), std::size(names));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, names[i]);
    const bool reads_only = table[i].name == "print" || table[i].name == "sum_durations" || table[i].name == "contains";
    EXPECT_EQ(table[i].ref_fn != nullptr, reads_only) << names[i];
    EXPECT_EQ(table[i].fn != nullptr, !reads_only) << names[i];
  }
  VarEnv env;
  // Registering over an existing variable replaces it. The size stays at the 23 builtins and flood
  // is a function again instead of the number.
  env.insert_or_assign("flood", DataType(1.0));
  register_builtins(env);
  EXPECT_EQ(env.size(), 23u);
  EXPECT_EQ(env.at("flood").fmt_display(), "Function(flood)");
  EXPECT_TRUE(env.at("contains").is<FunctionRef>());
}

// The order of the queries matters: the first overwrites flood and a later one sets x, and the
// query after each shows that nothing was carried over.
TEST_F(RunTest, EachRunStartsFromTheFullRegistry) {
  EXPECT_EQ(json_of("flood = 5; RETURN = flood;"), "5.0");
  EXPECT_EQ(json_of("RETURN = flood([]);"), "[]");
  EXPECT_EQ(error_of("RETURN = x;"), "VariableNotDefined(\"x\")");
  EXPECT_EQ(json_of("x = 1; RETURN = x;"), "1.0");
  EXPECT_EQ(error_of("RETURN = x;"), "VariableNotDefined(\"x\")");
}

TEST_F(RunTest, ConcurrentRunsShareOnlyTheDatastore) {
  std::vector<tm_models::Event> events;
  for (int i = 0; i < 200; ++i)
    events.push_back(event("2024-05-01T08:00:00Z", 1, i % 3 ? R"({"app":"code","title":"x.cpp"})" : R"({"app":"web"})"));
  // Spaces the one-second events two seconds apart. They start at 0, 2, up to 398 s, so the last
  // one ends at 399 s.
  for (int i = 0; i < 200; ++i) events[i].timestamp = *events[i].timestamp.checked_add(tm_models::Span::seconds(2 * i));
  add_bucket("b", "hostA", events);
  const std::string code =
      "e = flood(query_bucket(\"b\")); "
      "e = categorize(e, [[[\"Work\"], {\"type\": \"regex\", \"regex\": \"code\"}]]); "
      "w = filter_keyvals(e, \"$category\", [[\"Work\"]]); RETURN = [sum_durations(e), sum_durations(w)];";
  // The single-threaded result is the reference for the threads. Between different apps the gap is
  // split in the middle, so the first code run spans 1.5 to 5.5 s. The 66 full cycles give 264 s,
  // and event 199, starting at 397.5 s after flooding, adds 1.5 s, hence 265.5.
  const std::string expected = json_of(code);
  // Flood closes the 1 s gaps: 0..399 s in all; per 6 s cycle (web, code,
  // code) the code run holds 4 s, and the last code event 1.5 s.
  ASSERT_EQ(expected, "[399.0,265.5]");
  // Sized up front so that the vector never reallocates while threads write. Thread t owns slots
  // t*10 to t*10+9, so no two threads touch the same string and no lock is needed.
  std::vector<std::string> results(8 * 10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) results[t * 10 + i] = json_of(code);
    });
  // The threads hold references to locals of this test, and the results may only be read once
  // every writer has finished.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// The run itself succeeds with a function inside a list; only writing the result as JSON fails.
TEST_F(RunTest, FunctionValuesHaveNoJsonForm) {
  auto r = run("RETURN = [print];");
  ASSERT_TRUE(r.has_value());
  std::string out;
  EXPECT_FALSE(r->serialize_json(out).has_value());
}

}  // namespace
}  // namespace tm_query::testing
