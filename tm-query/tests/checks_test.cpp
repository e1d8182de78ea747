// The argument checkers and the rule readers, through the built-ins that use
// them: every message, and the order in which arguments are checked.
#include <gtest/gtest.h>

#include <limits>

#include "query_fixture.hpp"
#include "tm_query/checks.hpp"

namespace tm_query::testing {
namespace {

// One table row: `code` is an expression that a test splices into a larger query, and `message` is
// the exact error text that query must give. The error kind has no field because both loops over
// these rows expect the same one.
struct Case {
  const char* code;
  const char* message;  // of InvalidFunctionParameters
};

class ChecksTest : public QueryTest {
 protected:
  // The first of the `exclude_keyvals` rows below spells this event out in full: id 1, this
  // timestamp, one second, app "a". A change to the event, or another one added before it, must be
  // carried over to that text.
  void SetUp() override { add_bucket("b", "hostA", {event("2024-05-01T10:00:00Z", 1, R"({"app":"a"})")}); }
};

// Most rows hold a single fault, but some hold two on purpose and so fix which one is reported.
// The wording is part of the contract: a wrong argument is usually shown after "got" and a wrong
// element after "list contains", yet the string checker says "list contains" even for a lone
// argument, as in `query_bucket(1)`.
TEST_F(ChecksTest, CheckerMessages) {
  // For rule lists the text tells two faults apart. An entry that is no list is shown as a value,
  // `got String(x)`, while an entry that is too short is shown by its bare items, so `[["Work"]]`
  // gives `[List([String(Work)])]`. The row ending in `5` has a good first entry, which proves
  // that later entries are checked too.
  const Case cases[] = {
      // validate_arg_count
      {"query_bucket_names(1)", "Expected 0 parameters in function, got 1"},
      {"query_bucket()", "Expected 1 parameters in function, got 0"},
      {"find_bucket()", "Expected 2 parameters in function, got 0"},
      {"find_bucket(\"a\", \"b\", \"c\")", "Expected 2 parameters in function, got 3"},
      {"flood()", "Expected 2 parameters in function, got 0"},
      {"flood([], 1, 2)", "Expected 2 parameters in function, got 3"},
      {"merge_subwatcher_fields([], [])", "Expected 3 or 4 parameters in function, got 2"},
      {"merge_subwatcher_fields([], [], [], \"base_wins\", 1)", "Expected 3 or 4 parameters in function, got 5"},
      {"sort_by_duration(1, 2)", "Expected 1 parameters in function, got 2"},  // the count before the arguments
      {"sum_durations()", "Expected 1 parameters in function, got 0"},
      {"contains([1])", "Expected 2 parameters in function, got 1"},
      {"filter_keyvals([], \"a\")", "Expected 3 parameters in function, got 2"},
      // expect_string
      {"query_bucket(1)", "Expected function parameter of type String, list contains Number(1)"},
      {"find_bucket(\"a\", [\"h\"])", "Expected function parameter of type String, list contains List([String(h)])"},
      {"filter_keyvals([], 1, [])", "Expected function parameter of type String, list contains Number(1)"},
      // expect_number
      {"limit_events([], \"x\")", "Expected function parameter of type Number, got String(x)"},
      {"flood([], true)", "Expected function parameter of type Number, got Bool(true)"},
      // expect_string_list
      {"merge_events_by_keys([], \"app\")", "Expected function parameter of type List, got String(app)"},
      {"merge_events_by_keys([], [\"app\", 1, 2])", "Expected function parameter of type String, list contains Number(1)"},
      // expect_event_list
      {"sort_by_duration(\"x\")", "Expected function parameter of type List, got String(x)"},
      {"sort_by_duration(limit_events(query_bucket(\"b\"), 1) + [1, true])",
       "Expected function parameter of type List of Events, list contains Number(1)"},
      {"flood(1, \"x\")", "Expected function parameter of type List, got Number(1)"},  // leftmost argument first
      {"concat(query_bucket(\"b\"), [2])", "Expected function parameter of type List of Events, list contains Number(2)"},
      // expect_value_list
      {"filter_keyvals([], \"app\", \"x\")", "Expected function parameter of type List, got String(x)"},
      {"filter_keyvals([], \"app\", [1, {}])",
       "Query support for parsing values is limited, does not support parsing Dict({})"},
      {"exclude_keyvals([], \"app\", [[query_bucket(\"b\")]])",
       "Query support for parsing values is limited, does not support parsing Event(Event { id: Some(1), "
       "timestamp: 2024-05-01T10:00:00Z, duration: Duration { secs: 1, nanos: 0 }, data: {\"app\": String(\"a\")} "
       "})"},  // the innermost failing item
      // expect_category_rules
      {"categorize([], \"x\")", "Expected function parameter of type List, got String(x)"},
      {"categorize([], [\"x\"])", "Expected function parameter of type list of (category, rule) tuples, got String(x)"},
      {"categorize([], [[]])", "Expected function parameter of type list of (category, rule) tuples, list contains []"},
      {"categorize([], [[[\"Work\"]]])",
       "Expected function parameter of type list of (category, rule) tuples, list contains [List([String(Work)])]"},
      {"categorize([], [[\"Work\", {\"type\": \"none\"}]])", "Expected function parameter of type List, got String(Work)"},
      {"categorize([], [[[\"Work\", 1], {\"type\": \"none\"}]])",
       "Expected function parameter of type String, list contains Number(1)"},
      {"categorize([], [[[\"Work\"], {\"type\": \"none\"}], 5])",
       "Expected function parameter of type list of (category, rule) tuples, got Number(5)"},
      // expect_tag_rules
      {"tag([], 1)", "Expected function parameter of type List, got Number(1)"},
      {"tag([], [1])", "Expected function parameter of type list of (tag, rule) tuples, got Number(1)"},
      {"tag([], [[]])", "Expected function parameter of type list of (tag, rule) tuples, list contains []"},
      {"tag([], [[\"a\"]])", "Expected function parameter of type list of (tag, rule) tuples, list contains [String(a)]"},
      {"tag([], [[[\"a\"], {\"type\": \"none\"}]])",
       "Expected function parameter of type String, list contains List([String(a)])"},
  };
  for (const auto& c : cases) {
    auto r = run(std::string("RETURN = ") + c.code + ";");
    // ASSERT leaves the test here, because the lines below read `error()`, which a successful
    // result does not have. A row that unexpectedly succeeds therefore also hides the rows after
    // it; a wrong message does not, since EXPECT lets the loop go on.
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().kind, QueryErrorKind::InvalidFunctionParameters) << c.code;
    EXPECT_EQ(r.error().message, c.message) << c.code;
  }
}

// An empty list has no element that could be of the wrong type, so it passes as events, rules,
// keys or values alike. `concat` also accepts no arguments at all and still gives an empty list.
TEST_F(ChecksTest, EmptyListsPassTheChecks) {
  for (const char* code : {"sort_by_duration([])", "concat()", "concat([], [])", "categorize([], [])", "tag([], [])",
                           "merge_events_by_keys([], [])", "filter_keyvals([], \"a\", [])"})
    EXPECT_EQ(json_of(std::string("RETURN = ") + code + ";"), "[]") << code;
}

// The event list is empty in every query here, so these errors show that rules are read and
// checked even when there is no event to apply them to.
TEST_F(ChecksTest, RuleDictMessages) {
  // Type names are case-sensitive: "Regex" is unknown where "regex" is accepted. The "bogus" row
  // is wrong in both type and priority, and must report the priority. A fraction and a non-finite
  // number get different messages, which is why `1.5` and `5 % 0` are separate rows.
  const Case cases[] = {
      {"{\"regex\": \"a\"}", "rule does not have a type"},
      {"{}", "rule does not have a type"},
      {"{\"type\": 1}", "rule type is not a string"},
      {"{\"type\": \"Regex\", \"regex\": \"a\"}", "Unknown rule type 'Regex'"},
      {"\"x\"", "Expected rule dict, got String(x)"},
      {"{\"type\": \"regex\"}", "regex rule is missing the 'regex' field"},
      {"{\"type\": \"regex\", \"regex\": 1}", "the regex field of the regex rule is not a string"},
      {"{\"type\": \"regex\", \"regex\": \"a\", \"ignore_case\": 1}", "the ignore_case field of the regex rule is not a bool"},
      {"{\"type\": \"regex\", \"regex\": \"a\", \"select_keys\": \"app\"}",
       "the select_keys field of the regex rule is not a list"},
      {"{\"type\": \"regex\", \"regex\": \"a\", \"select_keys\": [1]}",
       "the select_keys field of the regex rule must contain only strings"},
      // The priority is read before the type, for categorize only.
      {"{\"type\": \"none\", \"priority\": 1.5}", "priority/weight must be an integer"},
      {"{\"type\": \"bogus\", \"priority\": \"high\"}", "priority/weight must be an integer"},
      {"{\"type\": \"none\", \"weight\": 0.5}", "priority/weight must be an integer"},
      {"{\"type\": \"none\", \"priority\": 5 % 0}", "priority/weight must be a finite integer"},
  };
  for (const auto& c : cases) {
    // The row's text becomes the second item of an entry whose category is valid, so only the rule
    // itself can cause the error.
    auto r = run(std::string("RETURN = categorize([], [[[\"Work\"], ") + c.code + "]]);");
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().kind, QueryErrorKind::InvalidFunctionParameters) << c.code;
    EXPECT_EQ(r.error().message, c.message) << c.code;
  }
  // A 1 followed by 400 zeros is far above the largest double, about 1.8e308, so the number cannot
  // be held as a finite value. It must be refused as such and not be clamped to the largest
  // integer.
  std::string infinite = "{\"type\": \"none\", \"priority\": 1" + std::string(400, '0') + "}";
  EXPECT_EQ(error_of("RETURN = categorize([], [[[\"W\"], " + infinite + "]]);"),
            "InvalidFunctionParameters(\"priority/weight must be a finite integer\")");
  // tag reads no priority.
  EXPECT_EQ(json_of("RETURN = tag([], [[\"t\", {\"type\": \"none\", \"priority\": 1.5}]]);"), "[]");
  // With priority present, weight is not looked at.
  EXPECT_EQ(json_of("RETURN = categorize([], [[[\"W\"], {\"type\": \"regex\", \"regex\": \"a\", \"priority\": 5, "
                    "\"weight\": 1.5}]]);"),
            "[]");
  // A third element of a rule entry is not examined.
  EXPECT_EQ(json_of("RETURN = categorize([], [[[\"W\"], {\"type\": \"none\"}, 3]]);"), "[]");
}

// Both rules are well-formed dicts, so they pass the checks of the tests above and fail only when
// the regex is built. That is why the kind is RegexCompileError and not InvalidFunctionParameters.
TEST_F(ChecksTest, PatternsThatDoNotCompile) {
  // The pattern `a` is valid by itself. An empty `select_keys` is a list without a wrong element,
  // so the field checks accept it, and the refusal arrives as a compile error that still names the
  // pattern.
  auto empty_keys = run("RETURN = tag([], [[\"t\", {\"type\": \"regex\", \"regex\": \"a\", \"select_keys\": []}]]);");
  ASSERT_FALSE(empty_keys.has_value());
  EXPECT_EQ(empty_keys.error().kind, QueryErrorKind::RegexCompileError);
  EXPECT_TRUE(empty_keys.error().message.starts_with("Failed to compile regex string 'a': '")) << empty_keys.error().message;
  EXPECT_NE(empty_keys.error().message.find("select_keys must not be empty"), std::string::npos);

  // The message shows the pattern as written, without the case prefix.
  auto bad = run("RETURN = categorize([], [[[\"W\"], {\"type\": \"regex\", \"regex\": \"(\", \"ignore_case\": true}]]);");
  // The lone `(` is never closed. With `ignore_case` on, the expected text must still quote just
  // that one character.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, QueryErrorKind::RegexCompileError);
  // Only the start is compared, which leaves the position and the rest of the inner message open.
  EXPECT_TRUE(bad.error().message.starts_with("Failed to compile regex string '(': 'Parsing error at position"))
      << bad.error().message;
  // A quote opens before `Parsing error`, but the message must not end with one. Code that takes
  // the inner text out of the message cannot rely on a closing quote.
  EXPECT_NE(bad.error().message.back(), '\'');
}

// Calls the reader directly, without a bucket or a query, to reach limits that would be awkward to
// see through `categorize`, whose output does not show the priority chosen.
TEST(RulePriority, SaturatingWholeNumbers) {
  // Wraps the number in a dict whose single entry is `priority`, the smallest rule the reader
  // accepts.
  auto priority = [](double x) {
    DataType::Dict d;
    d.emplace("priority", DataType(x));
    return parse_rule_priority(DataType(std::move(d)));
  };
  // The `*` unwraps the result and leaves an optional. An empty optional is unequal to 25, so this
  // line also fails if the priority was not found.
  EXPECT_EQ(*priority(25), 25);
  EXPECT_EQ(*priority(-0.0), 0);
  // This is 2^63, one more than the largest int64, 9223372036854775807. It is accepted and clamped
  // to that maximum. The negative bound on the next line is exactly the smallest int64 and needs
  // no clamping.
  EXPECT_EQ(*priority(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*priority(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  // 1e19 is a whole number, but it lies beyond 2^63, about 9.22e18. It is refused with the same
  // message as a fraction, not clamped.
  EXPECT_EQ(priority(1e19).error().message, "priority/weight must be an integer");
  EXPECT_EQ(priority(-1e19).error().message, "priority/weight must be an integer");
  EXPECT_EQ(priority(2.5).error().message, "priority/weight must be an integer");
  // A value that is no dict is not an error at this stage; it simply has no priority. The
  // complaint "Expected rule dict" comes from reading the rule itself, so the two readers must
  // both run.
  EXPECT_EQ(*parse_rule_priority(DataType(1.0)), std::nullopt);
  EXPECT_EQ(*parse_rule_priority(DataType(DataType::Dict{})), std::nullopt);
  DataType::Dict weight;
  weight.emplace("weight", DataType(7.0));
  // With no `priority` entry, `weight` is read in its place and follows the same conversion to an
  // integer.
  EXPECT_EQ(*parse_rule_priority(DataType(std::move(weight))), 7);
}

}  // namespace
}  // namespace tm_query::testing
