// The interpreter through the query entry: operators, variables, calls,
// conditions and the value semantics of variable reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "query_fixture.hpp"
#include "tm_platform/log.hpp"
#include "tm_query/interpret.hpp"
#include "tm_query/last_reads.hpp"
#include "tm_query/parser.hpp"

namespace tm_query::testing {
namespace {

struct Case {
  // The expected text is the JSON of RETURN in the table of values and the display form of the
  // error in the table of failures.
  const char* code;
  const char* expected;
};

class InterpretTest : public QueryTest {};

TEST_F(InterpretTest, ValuesOfPrograms) {
  // A return stores into RETURN and lets the program run on, so the later of two returns wins. An
  // assignment used as a value gives an empty list, hence [[],1.0]. A remainder takes the sign of
  // the left operand and NaN comes out as JSON null. The operators share one level, so 10 - 4 / 2
  // is (10 - 4) / 2 = 3.
  const Case cases[] = {
      {"RETURN = 1 + 2 * 3;", "9.0"},  // one precedence level, left to right
      {"RETURN = 10 - 4 / 2;", "3.0"},
      {"RETURN = 1 + (2 * 3);", "7.0"},
      {"RETURN = \"ab\" + \"cd\";", "\"abcd\""},
      {"RETURN = [1] + [2, 3];", "[1.0,2.0,3.0]"},
      {"RETURN = [] + [];", "[]"},
      {"RETURN = 5 % 0;", "null"},
      {"RETURN = 7 % -3;", "1.0"},
      {"RETURN = -7 % 3;", "-1.0"},
      {"RETURN = 7.5 % 2;", "1.5"},
      {"RETURN = 1 / 4;", "0.25"},
      {"RETURN = 5 / (5 % 0);", "null"},  // a NaN divisor is no division by zero
      {"RETURN = 1 == 1;", "true"},
      {"RETURN = 0 == -0;", "true"},
      {"RETURN = (5 % 0) == (5 % 0);", "false"},
      {"RETURN = [1] == [\"1\"];", "false"},
      {"RETURN = {\"a\": 1} == {\"a\": 1};", "true"},
      {"RETURN = 1 == 1 == true;", "true"},
      {"return 1; return 2;", "2.0"},
      {"RETURN = 1; RETURN = 2;", "2.0"},
      {"return x = 1; RETURN = [RETURN, x];", "[[],1.0]"},
      {"RETURN = {\"b\": 1, \"a\": [true, \"x\", -0]};", "{\"a\":[true,\"x\",-0.0],\"b\":1.0}"},
      {"x = 1; if x == 1 { RETURN = \"one\"; } elif undefined_b { RETURN = 2; }", "\"one\""},
      {"if false { RETURN = 1; } elif true { RETURN = 2; } else { RETURN = 3; }", "2.0"},
      {"if false { RETURN = 1; } elif false { RETURN = 2; } else { RETURN = 3; }", "3.0"},
      {"if true { RETURN = 1; } else { RETURN = 3; }", "1.0"},
      {"RETURN = 4; if false { RETURN = 1; }", "4.0"},
      {"if true { if false { RETURN = 1; } else { RETURN = 2; } }", "2.0"},
      {"if true { y = 5; } RETURN = y;", "5.0"},
      {"f = sort_by_duration; RETURN = f([]);", "[]"},
      {"p = print; RETURN = p(1, \"two\");", "[]"},
      {"RETURN = contains([1, 2], 2);", "true"},
      {"x = [1, 2]; RETURN = contains(x, 3);", "false"},
      {"RETURN = TIMEINTERVAL;", "\"2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00\""},
      // A read is a copy: changing one variable leaves the other alone.
      {"a = [1]; b = a; a = a + [2]; RETURN = [a, b];", "[[1.0,2.0],[1.0]]"},
      {"x = [1]; x = x + x; RETURN = x;", "[1.0,1.0]"},
      {"a = [1]; if false { b = a; } RETURN = a;", "[1.0]"},
      {"a = [1]; if true { b = a; } else { c = a; } RETURN = [a, b];", "[[1.0],[1.0]]"},
      {"a = [1]; if a == [2] { b = 1; } elif a == [1] { b = a; } RETURN = [a, b];", "[[1.0],[1.0]]"},
      {"a = [1]; if true { a = [2]; } RETURN = a;", "[2.0]"},
      {"RETURN = 1; y = RETURN; RETURN = [RETURN, y];", "[1.0,1.0]"},
      {"d = {\"k\": [1]}; e = {\"a\": d, \"b\": d}; RETURN = e;", "{\"a\":{\"k\":[1.0]},\"b\":{\"k\":[1.0]}}"},
      {"x = 3; RETURN = [x, x, x];", "[3.0,3.0,3.0]"},
      {"x = 1; x = [x] + [x]; RETURN = x;", "[1.0,1.0]"},
      {"t = TIMEINTERVAL; e = query_bucket(\"b\"); RETURN = t;",
       "\"2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00\""},
  };
  // The last row queries bucket b and then checks that t still holds the interval it read before
  // the call.
  add_bucket("b", "hostA");
  for (const auto& c : cases) EXPECT_EQ(json_of(c.code), c.expected) << c.code;
}

TEST_F(InterpretTest, Failures) {
  // Evaluation order decides several rows. Arguments are evaluated before the function is looked
  // up, so undefined_fn(x) reports x until x is defined. The left operand of + picks the wording:
  // a list on the left asks for a list on the right. An if compares its condition with true, which
  // is why a number there fails as a comparison of types. A function cannot be compared even with
  // itself, and a variable that takes the name of a built-in hides it.
  const Case cases[] = {
      {"RETURN = 5 / 0;", "MathError(\"Tried to divide by zero!\")"},
      {"RETURN = 5 / -0;", "MathError(\"Tried to divide by zero!\")"},
      {"RETURN = 1 + \"a\";", "InvalidType(\"Cannot use + on something that is not a number with a number!\")"},
      {"RETURN = true + 1;", "InvalidType(\"Cannot use + on something that is not a number, list or string!\")"},
      {"RETURN = {} + {};", "InvalidType(\"Cannot use + on something that is not a number, list or string!\")"},
      {"RETURN = [1] + 1;", "InvalidType(\"Cannot use + on something that is not a list with a list!\")"},
      {"RETURN = \"a\" + 1;", "InvalidType(\"Cannot use + on something that is not a string with a string!\")"},
      {"RETURN = \"a\" - 1;", "InvalidType(\"Cannot sub something that is not a number!\")"},
      {"RETURN = 1 - \"a\";", "InvalidType(\"Cannot sub something that is not a number!\")"},
      {"RETURN = \"a\" * 1;", "InvalidType(\"Cannot multiply something that is not a number!\")"},
      {"RETURN = 1 / [];", "InvalidType(\"Cannot divide something that is not a number!\")"},
      {"RETURN = 1 % true;", "InvalidType(\"Cannot use % on something that is not a number!\")"},
      {"RETURN = 1 == \"1\";", "InvalidType(\"Cannot compare values of different types Number(1) and String(1)\")"},
      {"RETURN = 1 == print;", "InvalidType(\"Cannot compare values of different types Number(1) and Function(print)\")"},
      {"RETURN = flood == flood;",
       "InvalidType(\"Cannot compare values of different types Function(flood) and Function(flood)\")"},
      {"if 1 { RETURN = 1; }", "InvalidType(\"Cannot compare values of different types Number(1) and Bool(true)\")"},
      {"if [true] { RETURN = 1; }",
       "InvalidType(\"Cannot compare values of different types List([Bool(true)]) and Bool(true)\")"},
      {"x = 2; if x == 1 { } elif b { }", "VariableNotDefined(\"b\")"},
      {"RETURN = x;", "VariableNotDefined(\"x\")"},
      {"return 1; y = undefined;", "VariableNotDefined(\"undefined\")"},
      {"RETURN = 1 / 0 + undefined;", "MathError(\"Tried to divide by zero!\")"},  // left fails first
      {"RETURN = [1, undefined, 1 / 0];", "VariableNotDefined(\"undefined\")"},
      {"query_bucket = 1; RETURN = query_bucket(\"b\");", "InvalidType(\"query_bucket\")"},
      {"flood = 5; RETURN = flood([]);", "InvalidType(\"flood\")"},
      {"RETURN = undefined_fn(x);", "VariableNotDefined(\"x\")"},
      {"x = 1; RETURN = undefined_fn(x);", "VariableNotDefined(\"undefined_fn\")"},
      {"RETURN = print(nope);", "VariableNotDefined(\"nope\")"},
      {"RETURN = print([nope]);", "VariableNotDefined(\"nope\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.code), c.expected) << c.code;
}

TEST_F(InterpretTest, MissingReturnIsEmptyQuery) {
  // These programs parse, and the last two even store x, yet none of them sets RETURN, so there is
  // no result to give.
  for (const char* code : {"", "# only a comment\n", ";;", "x = 1;", "if true { x = 1; }"})
    EXPECT_EQ(error_of(code), "EmptyQuery") << code;
}

TEST_F(InterpretTest, FailedAssignmentStoresNothing) {
  Lexer lexer("x = 1; x = 1 / 0;");
  auto program = parse(lexer);
  ASSERT_TRUE(program.has_value());
  VarEnv env;
  // Both statements share env, and interpret is called once for each so that the state left
  // between and after them can be inspected directly.
  ASSERT_TRUE(interpret(*program->statements[0], env, ds, std::nullopt).has_value());
  auto r = interpret(*program->statements[1], env, ds, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, QueryErrorKind::MathError);
  // The right side fails before the store, so x keeps the 1 from the first statement.
  ASSERT_TRUE(env.contains("x"));
  EXPECT_EQ(env.at("x").fmt_display(), "Number(1)");
}

TEST_F(InterpretTest, DeepTreesEvaluateWithoutDeepRecursion) {
  constexpr int kDepth = 100000;
  // Grouping from the left puts each sum inside the left side of the next, which gives a tree
  // 100000 levels deep; a native call per level could exhaust the stack. The value is 1 + 100000.
  std::string sum = "RETURN = 1";
  for (int i = 0; i < kDepth; ++i) sum += " + 1";
  sum += ";";
  EXPECT_EQ(json_of(sum), "100001.0");

  std::string nested = "RETURN = ";
  for (int i = 0; i < kDepth; ++i) nested += "[";
  for (int i = 0; i < kDepth; ++i) nested += "]";
  nested += ";";
  const std::string out = json_of(nested);
  // Each level adds one [ and one ] and no separator, so 100000 levels give 200000 characters.
  EXPECT_EQ(out.size(), 2u * kDepth);
  EXPECT_EQ(out.substr(0, 3), "[[[");

  // Parentheses leave no node in the tree, so the depth here falls on the parser and not on
  // evaluation.
  std::string parens = "RETURN = ";
  for (int i = 0; i < kDepth; ++i) parens += "(";
  parens += "2";
  for (int i = 0; i < kDepth; ++i) parens += ")";
  parens += ";";
  EXPECT_EQ(json_of(parens), "2.0");

  // Here the depth lies in statements: each block holds the next if, and the assignment in the
  // innermost one must still set the RETURN that is read at the end.
  std::string ifs;
  for (int i = 0; i < 5000; ++i) ifs += "if true { ";
  ifs += "RETURN = 7;";
  for (int i = 0; i < 5000; ++i) ifs += " }";
  EXPECT_EQ(json_of(ifs), "7.0");
}

TEST_F(InterpretTest, DeepValuesPassThroughBuiltins) {
  // Built-ins that compare, convert and print values nested this deep.
  constexpr int kDepth = 50000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "[";
  for (int i = 0; i < kDepth; ++i) deep += "]";
  {
    // The capture has to be in place before the program runs, because the output of print is read
    // back from the log; the inner scope ends the capture before the test does.
    tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Trace, "tm_query");
    // contains must find two lists of 50000 levels equal. filter_keyvals gets no events and so
    // yields [], but it is still handed the deep value.
    EXPECT_EQ(json_of("x = " + deep + "; print(x); RETURN = [contains([x], x), filter_keyvals([], \"k\", [x])];"),
              "[true,[]]");
    auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 1u);
    // Each level prints as List([ and ]), 8 characters together, so the message holds 8 * 50000 =
    // 400000.
    EXPECT_EQ(lines[0].message.size(), std::string("List([])").size() * kDepth);
  }

}

// Which reads may move their value out of the environment.
struct LastReadCase {
  const char* code;
  std::vector<std::size_t> marked;  // byte offsets of the marked reads
};

TEST(LastReads, MarksOnlyReadsNotFollowedByAnotherRead) {
  // A later read counts just when it can still see the same value. In x = 1; x = x; y = x; the
  // read at 11 is marked although x is read again, since the assignment stores a new value first.
  // Both branches of an if can hold a mark, as one of them runs: 18 and 34. A condition is
  // followed by later conditions and bodies, so the a at 10 stays unmarked when an elif reads it.
  // Reads of RETURN and TIMEINTERVAL get no mark, nor do the names being called.
  const LastReadCase cases[] = {
      {"a = 1; b = a; c = a;", {18}},
      {"x = f(x);", {6}},
      {"return r;", {7}},
      {"a = 1; if c { b = a; } RETURN = a;", {10, 32}},
      {"a = 1; if c { b = a; } else { d = a; }", {10, 18, 34}},
      {"a = 1; if a == 1 { } RETURN = 2;", {10}},
      {"a = 1; if c { a = 2; } RETURN = a;", {10, 32}},
      {"t = TIMEINTERVAL; x = query_bucket(\"b\");", {}},
      {"x = [1]; y = x + x;", {17}},
      {"RETURN = 1; y = RETURN;", {}},
      {"a = 1; if a == 1 { b = 1; } elif a == 2 { b = a; } RETURN = b;", {46, 60}},
      {"x = 1; x = x; y = x;", {11, 18}},
      {"x = print(x);", {10}},
  };
  for (const auto& c : cases) {
    Lexer lexer(c.code);
    auto program = parse(lexer);
    ASSERT_TRUE(program.has_value()) << c.code;
    // The marks are pointers to nodes of program, so program must stay alive while they are read.
    const LastReads marks = find_last_reads(*program);
    std::vector<std::size_t> got;
    for (const Expr* e : marks) got.push_back(e->span.lo);
    // Sorting makes the comparison independent of the order in which the marks are iterated.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.marked) << c.code;
  }
}

}  // namespace
}  // namespace tm_query::testing

namespace tm_query::testing {
namespace {

TEST(ValueFootprint, CountsEveryItemAndTheBytesOfTextsAndKeys) {
  constexpr std::size_t node = sizeof(DataType);
  DataType::Dict d;
  d.emplace("key", DataType("abcd"));
  DataType::List l;
  l.push_back(DataType(1.0));
  // d is moved into l here, and l into the table below, so neither may be read for its value
  // afterwards.
  l.push_back(DataType(std::move(d)));
  // This local Case hides the one at namespace level, whose fields are both C strings. The last
  // row, [1.0, {"key": "abcd"}], costs four nodes (list, number, dictionary, string) plus 3 key
  // bytes and 4 text bytes.
  struct Case {
    DataType value;
    std::size_t expected;
  } cases[] = {
      {DataType(1.0), node},
      {DataType("hello"), node + 5},
      {DataType(DataType::List{}), node},
      {DataType(std::move(l)), node + node + (node + 3 + node + 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(value_footprint(c.value), c.expected) << c.value.fmt_display();
}

}  // namespace
}  // namespace tm_query::testing
