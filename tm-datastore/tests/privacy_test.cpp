/*
 * Checks the privacy rules as plain functions, without a datastore. Rule text goes through
 * parse_privacy_filter_rules, which gives a list of rules or one error message. That list, a
 * bucket id and an event then go to apply_privacy_filters, which returns the event, possibly
 * changed, or nothing if a rule drops it. Small helpers build events from JSON and turn results
 * back into text, so that each expectation compares two strings.
 */
#include "privacy.hpp"

#include <gtest/gtest.h>

#include "tm_models/json.hpp"

namespace tm_datastore {
namespace {

// Only the data is set, as these tests filter on nothing else. The parse result is used unchecked,
// so `data` must be valid JSON.
tm_models::Event ev(const char* data) {
  tm_models::Event e;
  e.data = *tm_models::parse_json(data);
  return e;
}

// A refusal fails the test but gives an empty list, so the test goes on without touching a missing
// value. The error text is only read when the expectation fails.
std::vector<PrivacyFilterRule> rules(const char* text) {
  auto r = parse_privacy_filter_rules(text);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : std::vector<PrivacyFilterRule>{};
}

// "dropped" without quotes is not valid JSON, so it cannot be confused with the data of an event
// that was kept.
std::string data_of(const std::optional<tm_models::Event>& e) {
  return e ? tm_models::to_json_text(e->data) : "dropped";
}

TEST(PrivacyRules, ParseForms) {
  // Three spellings of a rule: an object, whose unknown key "extra" is ignored; an array with the
  // fields in the order enabled, bucket prefix, field, pattern, action, replacement; and an object
  // with all fields. The action may also be written as {"redact":null}.
  auto r = rules(R"([{"enabled":true,"field":"title","pattern":"x","action":"drop","extra":1},
                     [false,null,"url","y",{"redact":null},"***"],
                     {"enabled":true,"bucket_prefix":"tm-watcher-web","field":"a.b","pattern":"z","action":"redact","replacement":"R"}])");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].action, PrivacyFilterAction::Drop);
  EXPECT_FALSE(r[1].enabled);
  EXPECT_EQ(r[1].action, PrivacyFilterAction::Redact);
  EXPECT_EQ(r[1].replacement, "***");
  EXPECT_EQ(r[2].bucket_prefix, "tm-watcher-web");
  EXPECT_TRUE(rules("[]").empty());
}

TEST(PrivacyRules, RefusalMessages) {
  struct Case { const char* in; const char* out; };
  // Messages about the form of the text carry a position. For the missing `enabled`, column 44 is
  // the brace that closes the rule; for the duplicate, column 26 is the end of the second key.
  // Messages about a rule's meaning name its pattern instead, and they come for disabled rules
  // too.
  const Case cases[] = {
      {"null", "Failed to parse privacy filter rules: invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "Failed to parse privacy filter rules: invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"field":"t","pattern":"x","action":"drop"}])",
       "Failed to parse privacy filter rules: missing field `enabled` at line 1 column 44"},
      {R"([{"enabled":true,"field":"t","pattern":"x","action":"Drop"}])",
       "Failed to parse privacy filter rules: unknown variant `Drop`, expected `drop` or `redact` at line 1 column 58"},
      {R"([{"enabled":true,"enabled":true}])",
       "Failed to parse privacy filter rules: duplicate field `enabled` at line 1 column 26"},
      {R"([5])", "Failed to parse privacy filter rules: invalid type: integer `5`, expected struct PrivacyFilterRule at line 1 column 2"},
      {R"([{"enabled":true,"field":"t","pattern":"a\"b","action":"redact","replacement":""}])",
       "Redact rule with pattern \"a\\\"b\" is missing `replacement` \xE2\x80\x94 add a non-empty replacement string or use action=drop"},
      {R"([{"enabled":true,"pattern":"x","action":"redact","replacement":"r"}])",
       "Redact rule with pattern \"x\" is missing `field` \xE2\x80\x94 specify which data field to redact (e.g. \"title\")"},
      {R"([{"enabled":false,"pattern":"x","action":"drop"}])",
       "Drop rule with pattern \"x\" is missing `field` \xE2\x80\x94 without a field path the pattern is never evaluated "
       "and every event in the matching bucket is dropped (specify a dotted field path, e.g. \"title\")"},
  };
  for (const auto& c : cases) {
    auto r = parse_privacy_filter_rules(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.out) << c.in;
  }
  auto bad = parse_privacy_filter_rules(R"([{"enabled":false,"field":"t","pattern":"(","action":"drop"}])");
  ASSERT_FALSE(bad);
  // Only the beginning is compared, as the rest describes the fault in the regex. The rule is
  // disabled and still refused.
  EXPECT_TRUE(bad.error().starts_with("Rule with pattern \"(\" has an invalid regex: ")) << bad.error();
}

TEST(PrivacyRules, ApplyDropAndRedact) {
  auto r = rules(R"([{"enabled":true,"field":"title","pattern":"secret","action":"redact","replacement":"[hidden]"},
                     {"enabled":true,"field":"title","pattern":"hidden","action":"redact","replacement":"twice"},
                     {"enabled":true,"bucket_prefix":"web","field":"url","pattern":"bank","action":"drop"},
                     {"enabled":false,"field":"title","pattern":".","action":"drop"}])");
  // Rules run in order, each on the result of the one before. The first replaces the whole title
  // with "[hidden]", the second then matches that and gives "twice". Were only the matching part
  // replaced, "my" and "plan" would remain. Keys come out sorted, so "n" is first.
  EXPECT_EQ(data_of(apply_privacy_filters(r, "win", ev(R"({"title":"my secret plan","n":1})"))),
            R"({"n":1,"title":"twice"})");
  EXPECT_EQ(data_of(apply_privacy_filters(r, "web-1", ev(R"({"url":"https://mybank.test"})"))), "dropped");
  // The same data passes here because "win" does not begin with "web".
  EXPECT_EQ(data_of(apply_privacy_filters(r, "win", ev(R"({"url":"https://mybank.test"})"))),
            R"({"url":"https://mybank.test"})");
  // Matching is case-sensitive. The disabled rule with the pattern "." would drop this title if it
  // were applied.
  EXPECT_EQ(data_of(apply_privacy_filters(r, "win", ev(R"({"title":"Secret"})"))), R"({"title":"Secret"})");
  // A value that is not a string is left alone.
  EXPECT_EQ(data_of(apply_privacy_filters(r, "win", ev(R"({"title":42})"))), R"({"title":42})");
}

TEST(PrivacyRules, FieldPaths) {
  auto r = rules(R"([{"enabled":true,"field":"a.b","pattern":"x","action":"redact","replacement":"R"},
                     {"enabled":true,"field":"","pattern":"y","action":"redact","replacement":"E"}])");
  // The dot steps into the nested object. "xx" becomes one "R" and not "RR", since the whole value
  // is replaced.
  EXPECT_EQ(data_of(apply_privacy_filters(r, "b", ev(R"({"a":{"b":"xx","c":1}})"))), R"({"a":{"b":"R","c":1}})");
  // Here "a" is a string, so the path a.b leads nowhere and the rule does not apply.
  EXPECT_EQ(data_of(apply_privacy_filters(r, "b", ev(R"({"a":"xx"})"))), R"({"a":"xx"})");
  // An empty field is a real path: it names the key "".
  EXPECT_EQ(data_of(apply_privacy_filters(r, "b", ev(R"({"":"yy"})"))), R"({"":"E"})");
}

}  // namespace
}  // namespace tm_datastore
