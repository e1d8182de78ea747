// print, sum_durations and contains: the built-ins that only read their
// arguments.
#include <gtest/gtest.h>

#include "query_fixture.hpp"
#include "tm_platform/log.hpp"
#include "tm_query/builtins.hpp"

namespace tm_query::testing {
namespace {

// Adds a way to run a built-in without parsing a program, so tests can pass values, such as
// extreme durations, that are awkward to write as a query.
class ValueBuiltinsTest : public QueryTest {
 protected:
  // Calls a reading built-in directly with the given values.
  QueryResult call(std::string_view name, const std::vector<DataType>& args) {
    for (const auto& e : builtin_table()) {
      if (e.name != name) continue;
      // The built-in receives pointers to the caller's values. They remain valid because the
      // argument vector outlives the call.
      std::vector<const DataType*> refs;
      for (const auto& a : args) refs.push_back(&a);
      VarEnv env;
      return e.ref_fn(refs, env, ds);
    }
    // An unknown name becomes an error result, so a misspelt one does not pass for a success.
    return std::unexpected(QueryError::make(QueryErrorKind::VariableNotDefined, std::string(name)));
  }
  static DataType span_event(tm_models::Span d) {
    tm_models::Event e;
    e.duration = d;
    return DataType(std::move(e));
  }
};

TEST_F(ValueBuiltinsTest, PrintLogsEachArgument) {
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Trace, "tm_query");
  EXPECT_EQ(json_of("RETURN = print();"), "[]");
  // With no arguments nothing is logged, so the two lines counted below both come from the second
  // call.
  EXPECT_EQ(capture.sink().lines().size(), 0u);
  EXPECT_EQ(json_of("x = [1, \"a\"]; RETURN = print(x, {\"k\": true});"), "[]");
  // One line per argument, in argument order.
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, tm_platform::log::Level::Info);
  EXPECT_EQ(lines[0].target, "tm_query::functions::qfunctions");
  EXPECT_EQ(lines[0].message, "List([Number(1), String(a)])");
  EXPECT_EQ(lines[1].message, "Dict({\"k\": Bool(true)})");
}

TEST_F(ValueBuiltinsTest, PrintEscapesControlCharacters) {
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Trace, "tm_query");
  // A line feed would forge a second log line; ESC and CSI drive terminals.
  const std::string code = "RETURN = print(\"ok\nFAKE [ERROR] x\", \"\x1b[31mred\t\", \"\xc2\x9b" "2J é\");";
  EXPECT_EQ(json_of(code), "[]");
  auto lines = capture.sink().lines();
  // Three arguments must give three lines; a raw line feed in the first would make its text span
  // two.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "String(ok\\nFAKE [ERROR] x)");
  EXPECT_EQ(lines[1].message, "String(\\u{1b}[31mred\\t)");
  // The bytes C2 9B are the UTF-8 form of U+009B, a control character, so it is escaped by its
  // code point. The printable é next to it is kept.
  EXPECT_EQ(lines[2].message, "String(\\u{9b}2J é)");
}

TEST_F(ValueBuiltinsTest, PrintWritesNothingBelowItsLevel) {
  // The capture accepts warnings and above, while print logs at Info. The return value stays the
  // same.
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Warn);
  EXPECT_EQ(json_of("RETURN = print(1);"), "[]");
  EXPECT_EQ(capture.sink().lines().size(), 0u);
}

TEST_F(ValueBuiltinsTest, SumDurations) {
  const struct {
    const char* code;
    const char* expected;
  } cases[] = {
      {"RETURN = sum_durations([]);", "0.0"},
      {"RETURN = sum_durations(\"x\");",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got String(x)\")"},
      {"RETURN = sum_durations([1]);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List of Events, list contains "
       "Number(1)\")"},
      {"RETURN = sum_durations(1, 2);", "error: InvalidFunctionParameters(\"Expected 1 parameters in function, got 2\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.code), c.expected) << c.code;

  using tm_models::Span;
  // Takes the list by value, so a test can sum the same list again after adding to it.
  auto sum = [&](std::vector<DataType> list) { return call("sum_durations", {DataType(std::move(list))}); };
  std::vector<DataType> halves;
  halves.push_back(span_event(Span::from_nanos(1'500'000'000)));
  halves.push_back(span_event(Span::from_nanos(2'250'000'000)));
  EXPECT_EQ(sum(halves)->as_number(), 3.75);

  // 300 years of seconds: beyond 64-bit nanoseconds, summed through whole milliseconds.
  const std::int64_t years300 = 300LL * 365 * 86400;
  std::vector<DataType> long_list;
  long_list.push_back(span_event(*Span::from_parts(years300, 123'456'789)));
  // 300 years are 9,460,800,000 s, above the roughly 9,223,372,036 s that 64-bit nanoseconds can
  // hold. On the millisecond path the 123,456,789 ns part counts as 123 ms.
  EXPECT_EQ(sum(long_list)->as_number(), static_cast<double>(years300 * 1000 + 123) / 1000);

  // Past ±(2^63 - 1) ms, and the earlier of two failures wins.
  std::vector<DataType> over;
  // 9,223,372,036,854,775 s and 807 ms are exactly 2^63 - 1 ms, the largest sum accepted.
  over.push_back(span_event(*Span::from_parts(9'223'372'036'854'775, 807'000'000)));
  EXPECT_TRUE(sum(over).has_value());
  // A single nanosecond more is enough to fail, although it is less than a millisecond.
  over.push_back(span_event(Span::from_nanos(1)));
  // Not an event, so it is an error of its own; it stands after the overflow and is therefore not
  // the one reported.
  over.push_back(DataType(1.0));
  EXPECT_EQ(sum(over).error().fmt_display(), "InvalidFunctionParameters(\"sum_durations overflowed\")");
  std::vector<DataType> under;
  // The nanosecond part counts upwards from the negative seconds: -9,223,372,036,854,776,000 ms
  // plus 193 ms is -(2^63 - 1) ms, the lowest sum accepted.
  under.push_back(span_event(*Span::from_parts(-9'223'372'036'854'776, 193'000'000)));
  EXPECT_TRUE(sum(under).has_value());
  under.push_back(span_event(Span::from_nanos(-1)));
  EXPECT_EQ(sum(under).error().message, "sum_durations overflowed");
  // Negative durations count as they are.
  std::vector<DataType> mixed;
  mixed.push_back(span_event(Span::seconds(5)));
  mixed.push_back(span_event(Span::from_nanos(-2'500'000'000)));
  // 5 s minus 2.5 s; a negative duration is neither skipped nor taken as zero.
  EXPECT_EQ(sum(mixed)->as_number(), 2.5);
}

TEST_F(ValueBuiltinsTest, Contains) {
  // Lists are searched by value and type, so the number 2 is not the string "2", while equal dicts
  // match by content. A function does not equal even itself, so [print] does not contain print.
  // For a dict the second argument is looked up among the keys, which is why it must be a string.
  const struct {
    const char* code;
    const char* expected;
  } cases[] = {
      {"RETURN = contains([1, 2, 3], 2);", "true"},
      {"RETURN = contains([1, 2, 3], \"2\");", "false"},
      {"RETURN = contains([], 1);", "false"},
      {"RETURN = contains([[1], {\"a\": 1}], {\"a\": 1});", "true"},
      {"RETURN = contains([print], print);", "false"},
      {"d = {\"a\": 1}; RETURN = [contains(d, \"a\"), contains(d, \"b\")];", "[true,false]"},
      {"RETURN = contains({\"a\": 1}, 1);",
       "error: InvalidFunctionParameters(\"function contains got second argument Number(1), expected type "
       "String\")"},
      {"RETURN = contains(\"abc\", \"a\");",
       "error: InvalidFunctionParameters(\"function contains got first argument String(abc), expected type List or "
       "Dict\")"},
      {"RETURN = contains([1]);", "error: InvalidFunctionParameters(\"Expected 2 parameters in function, got 1\")"},
      {"RETURN = contains([1], 1, 1);", "error: InvalidFunctionParameters(\"Expected 2 parameters in function, got 3\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace tm_query::testing
