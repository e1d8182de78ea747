/*
 * Pins down, character by character, how strings, doubles and query errors are turned into text.
 * Each test walks a table of inputs and exact outputs, so a change in escaping or number layout
 * fails the row that shows it. The error rows follow the same escaping as the quoting rows, with
 * the variant name put around the quoted message.
 */
#include "tm_query/debug_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tm_query/query_error.hpp"

namespace tm_query {
namespace {

TEST(DebugText, QuotedTextEscapesWhatIsNotPrintable) {
  // The NUL row gives std::string its length, since a plain literal would end at the NUL and test
  // just the n. The literal with \xff is split in two because the hex escape would otherwise take
  // the b as a further digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"events", "\"events\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nc\rt\t", "\"l\\nc\\rt\\t\""},
      {std::string("n\0x", 3), "\"n\\0x\""},
      {"it's", "\"it's\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      // Printable non-ASCII stays; C1 controls, format characters, line
      // separators, no-break space and combining marks are escaped.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"\xe2\x80\x8b", "\"\\u{200b}\""},
      {"\xe2\x80\xa8", "\"\\u{2028}\""},
      {"\xc2\xa0", "\"\\u{a0}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"\xee\x80\x80", "\"\\u{e000}\""},
      // Bytes that are not UTF-8 show as the replacement character.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out) << in;
}

TEST(DebugText, NumbersAsTokensShowThem) {
  // The rows sit on both sides of each switch to exponent form: 0.0001 and 1e15 are written out,
  // 9.9e-5 and 1e16 are not.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},           {0.0, "0.0"},        {-0.0, "-0.0"},        {1.5, "1.5"},
      {123.456, "123.456"},   {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e-5, "1.5e-5"},
      {0.0001, "0.0001"},     {9.9e-5, "9.9e-5"},      {1.7976931348623157e308, "1.7976931348623157e308"},
      {INFINITY, "inf"},      {-INFINITY, "-inf"},          {NAN, "NaN"},     {-2.5e20, "-2.5e20"},
  };
  for (const auto& [x, text] : cases) {
    std::string out;
    append_number_debug(out, x);
    // Comparing texts instead of doubles lets the NaN row pass, as NaN equals nothing, and tells
    // -0.0 from 0.0, which compare equal.
    EXPECT_EQ(out, text) << x;
  }
}

TEST(QueryErrorText, VariantNameAndQuotedMessage) {
  // A kind without a message shows its bare name; an empty message still gets parentheses and
  // quotes.
  EXPECT_EQ(QueryError::empty_query().fmt_display(), "EmptyQuery");
  const std::vector<std::pair<QueryError, std::string>> cases = {
      {QueryError::make(QueryErrorKind::MathError, "Tried to divide by zero!"),
       "MathError(\"Tried to divide by zero!\")"},
      {QueryError::make(QueryErrorKind::VariableNotDefined, "events"), "VariableNotDefined(\"events\")"},
      {QueryError::make(QueryErrorKind::ParsingError, "a\nb"), "ParsingError(\"a\\nb\")"},
      {QueryError::make(QueryErrorKind::InvalidType, "say \"x\""), "InvalidType(\"say \\\"x\\\"\")"},
      {QueryError::make(QueryErrorKind::InvalidFunctionParameters, ""), "InvalidFunctionParameters(\"\")"},
      {QueryError::make(QueryErrorKind::TimeIntervalError, "t"), "TimeIntervalError(\"t\")"},
      {QueryError::make(QueryErrorKind::BucketNotFound, "b"), "BucketNotFound(\"b\")"},
      {QueryError::make(QueryErrorKind::BucketQueryError, "q"), "BucketQueryError(\"q\")"},
      {QueryError::make(QueryErrorKind::RegexCompileError, "r"), "RegexCompileError(\"r\")"},
      {QueryError::make(QueryErrorKind::TimeBudgetExceeded, "late"), "TimeBudgetExceeded(\"late\")"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.fmt_display(), text);
    EXPECT_EQ(e.fmt_debug(), text);
  }
}

}  // namespace
}  // namespace tm_query
