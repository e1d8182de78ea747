// The canonical head and the query call's body.
#include <gtest/gtest.h>

#include "tm_client/lib.hpp"
#include "tm_client/queries.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_client {
namespace {

// The rule list is built into the query text, so one changed space or quote changes the query that
// is sent.
TEST(CanonicalQuery, WithoutAndWithPattern) {
  // The last three rules probe the type name. Exactly "none" drops the regex from the output,
  // while "None" and "none " (trailing space) count as other types and keep it.
  std::vector<QueryRule> rules{{{"Work", "Programming"}, "regex", R"(\bvim\b|"q")", true}, {{}, "none", "x", false},
                               {{"N"}, "None", "y", false}, {{"S"}, "none ", "z", false}};
  // Double quotes in a regex gain a backslash, but its own backslashes are not doubled: \b stays
  // \b.
  const std::string list =
      R"([[["Work", "Programming"], {"type": "regex", "regex": "\bvim\b|\"q\"", "ignore_case": true}], )"
      R"([[], {"type": "none", "ignore_case": false}], )"
      R"([["N"], {"type": "None", "regex": "y", "ignore_case": false}], )"
      R"([["S"], {"type": "none ", "regex": "z", "ignore_case": false}]])";
  EXPECT_EQ(classes_to_query_json(rules), list);
  // Without a pattern no period_union step appears, and events are cut to the not-afk periods
  // alone.
  EXPECT_EQ(canonical_desktop_query("tm-watcher-window_h\"x", "tm-watcher-afk_h", std::nullopt, rules),
            "events = flood(query_bucket(find_bucket(\"tm-watcher-window_h\\\"x\")));\n"
            "not_afk = flood(query_bucket(find_bucket(\"tm-watcher-afk_h\")));\n"
            "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
            "events = filter_period_intersect(events, not_afk);\n"
            "events = categorize(events, " + list + ");");
  // With a pattern, events whose app or title match are added to not_afk. This must come before
  // filter_period_intersect, which would already have removed matches from the afk time.
  EXPECT_EQ(canonical_desktop_query("w", "a", std::string("zoom|\"meet\""), {}),
            "events = flood(query_bucket(find_bucket(\"w\")));\n"
            "not_afk = flood(query_bucket(find_bucket(\"a\")));\n"
            "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
            "not_treat_as_afk = filter_keyvals_regex(events, \"app\", \"zoom|\\\"meet\\\"\");\n"
            "not_afk = period_union(not_afk, not_treat_as_afk);\n"
            "not_treat_as_afk = filter_keyvals_regex(events, \"title\", \"zoom|\\\"meet\\\"\");\n"
            "not_afk = period_union(not_afk, not_treat_as_afk);\n"
            "events = filter_period_intersect(events, not_afk);\n"
            "events = categorize(events, []);");
}

// Backslashes pass through quoting unchanged, so a value that ends in one would swallow the
// closing quote. Two at the end are refused as well, while a\" is accepted because its last
// character is a quote.
TEST(CanonicalQuery, QuotableValues) {
  EXPECT_TRUE(can_quote(""));
  EXPECT_TRUE(can_quote(R"(a\b)"));
  EXPECT_TRUE(can_quote(R"(a\")"));
  EXPECT_FALSE(can_quote(R"(a\)"));
  EXPECT_FALSE(can_quote(R"(\\)"));
  EXPECT_EQ(quote_value(R"(a"b\c)"), R"(a\"b\c)");
}

tm_models::Instant at(const char* t) { return tm_models::parse_timestamp(t).value(); }

TEST(QueryBody, LinesAndPeriods) {
  // Fractions are written with no digits, or with 3, 6 or 9: .5 becomes .500 and .12345678 becomes
  // .123456780. The second period ends before it starts and is still written as given.
  std::vector<tm_models::TimeInterval> periods{
      {at("2024-05-01T04:00:00Z"), at("2024-05-02T04:00:00Z")},
      {at("2024-05-01T04:00:00.5Z"), at("2024-05-01T04:00:00.000001Z")},
      {at("2024-05-01T04:00:00.000000001Z"), at("2024-05-01T04:00:00.12345678Z")},
  };
  // The text is split at each newline, so a final newline leaves an empty last line.
  EXPECT_EQ(query_body("a\nb\n", periods),
            R"({"query":["a","b",""],"timeperiods":["2024-05-01T04:00:00+00:00/2024-05-02T04:00:00+00:00",)"
            R"("2024-05-01T04:00:00.500+00:00/2024-05-01T04:00:00.000001+00:00",)"
            R"("2024-05-01T04:00:00.000000001+00:00/2024-05-01T04:00:00.123456780+00:00"]})");
  // Only \n splits: the \r stays at the end of its line, and the blank line is kept as "".
  EXPECT_EQ(query_body("x = \"q\\\"\";\r\n\nRETURN = x;", {}),
            R"({"query":["x = \"q\\\"\";\r","","RETURN = x;"],"timeperiods":[]})");
  EXPECT_EQ(query_body("", {}), R"({"query":[""],"timeperiods":[]})");
}

}  // namespace
}  // namespace tm_client
