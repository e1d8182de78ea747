// Events read by query_bucket keep their data as text until a built-in needs
// its members. Every query must give the same bytes (and the same errors) as
// over the same events held in full, and lists mixing both forms too.
#include <gtest/gtest.h>

#include "query_fixture.hpp"

namespace tm_query::testing {
namespace {

class CompactEventsTest : public QueryTest {
 protected:
  void SetUp() override {
    add_bucket("b", "hostA",
               {event("2024-05-01T10:00:00Z", 10, R"({"app":"x","n":1})"),
                event("2024-05-01T10:00:12Z", 10, R"({"app":"x","n":1})"),
                event("2024-05-01T10:00:20Z", 5, R"({"app":"x","n":1.0})"),
                event("2024-05-01T10:01:00Z", 30, R"({"app":"y","n":-0.0})"),
                event("2024-05-01T10:01:31Z", 30, R"({"app":"y","n":0.0})"),
                event("2024-05-01T10:02:30Z", 2, R"({"app":"x","n":-5,"url":"https://example.com:8080/p?q=1"})"),
                event("2024-05-01T10:03:00Z", 3,
                      R"({"app":"\u00e9t\u00e9 \ud83d\ude00","title":"q\"uote\\ \u0007"})"),
                event("2024-05-01T10:04:00Z", 4, R"({"app":"x","nested":{"b":[1,2.5,{"c":null}],"a":true}})"),
                event("2024-05-01T10:05:00Z", 5, "{}"),
                event("2024-05-01T10:06:00Z", 6,
                      R"({"app":"z","big":18446744073709551615,"neg":-9223372036854775808,"huge":1e300})"),
                event("2024-05-01T10:06:03Z", 1, R"({"app":"z","big":18446744073709551615,"neg":-9223372036854775808,"huge":1e300})"),
                // Keys that sort before and after "$category", one already
                // there, escaped keys and strings.
                event("2024-05-01T09:50:00Z", 7, R"({"!a":"x","$category":["Old"],"app":"x","\u0024b":1})"),
                event("2024-05-01T09:51:00Z", 8, R"({"\n":"k","app":"slack\n","title":"\u00e9clair \"x\""})"),
                event("2024-05-01T09:52:00Z", 9, R"({"app":"x","title":"\u00e9clair \"x\""})")});
    add_bucket("c", "hostA",
               {event("2024-05-01T10:01:15Z", 20, R"({"app":"y","n":0.0})"),
                event("2024-05-01T10:00:05Z", 10, R"({"app":"x","n":1})"),
                event("2024-05-01T11:00:00Z", 60, R"({"app":"w","title":"other"})")});
  }
};

// Each body reads `events` (and may read `others`).
const char* const kBodies[] = {
    "RETURN = events;",
    "RETURN = sort_by_duration(events);",
    "RETURN = sort_by_timestamp(events);",
    "RETURN = limit_events(events, 3);",
    "RETURN = flood(events);",
    "RETURN = flood(sort_by_timestamp(events), 30);",
    "RETURN = merge_events_by_keys(events, [\"app\"]);",
    "RETURN = merge_events_by_keys(events, [\"app\", \"n\"]);",
    "RETURN = merge_events_by_keys(events, []);",
    "RETURN = chunk_events_by_key(events, \"app\");",
    "RETURN = filter_keyvals(events, \"app\", [\"x\", \"z\"]);",
    "RETURN = filter_keyvals(events, \"n\", [1, 0]);",
    "RETURN = exclude_keyvals(events, \"n\", [1]);",
    "RETURN = filter_keyvals_regex(events, \"app\", \"^[xy]$\");",
    "RETURN = filter_keyvals_regex(events, \"title\", \"uote\");",
    "RETURN = categorize(events, [[[\"X\"], {\"type\": \"regex\", \"regex\": \"x|uote\"}]]);",
    "RETURN = split_url_events(events);",
    "RETURN = filter_period_intersect(events, others);",
    "RETURN = period_union(events, others);",
    "RETURN = union_no_overlap(events, others);",
    "RETURN = concat(events, others);",
    "RETURN = events + others;",
    "RETURN = merge_subwatcher_fields(events, others, [\"title\"]);",
    "RETURN = sum_durations(events);",
    "RETURN = {\"d\": sum_durations(events), \"e\": events, \"m\": merge_events_by_keys(events, [\"app\"])};",
    "RETURN = [events == others, events == events, contains([events], events)];",
    "RETURN = filter_keyvals(events, events, []);",
    "RETURN = merge_events_by_keys(events, events);",
    "RETURN = sum_durations([events, 1]);",
    "RETURN = filter_keyvals(events, \"app\", [events]);",
    "RETURN = merge_events_by_keys(events, [\"title\"]);",
    "RETURN = merge_events_by_keys(events, [\"app\", \"title\"]);",
    "RETURN = categorize(events, []);",
    "RETURN = categorize(events, [[[\"A\"], {\"type\": \"regex\", \"regex\": \"x\", \"select_keys\": [\"app\", \"$b\"]}], "
    "[[\"B\", \"C\"], {\"type\": \"regex\", \"regex\": \"CLAIR|^k$\", \"ignore_case\": true}], "
    "[[\"D\"], {\"type\": \"regex\", \"regex\": \"slack\", \"priority\": 5}]]);",
    "RETURN = categorize(merge_events_by_keys(events, [\"app\"]), [[[\"A\"], {\"type\": \"regex\", \"regex\": \"^z$\"}]]);",
    "RETURN = categorize(events, [[[\"A\"], {\"type\": \"regex\", \"regex\": \"x\"}]]) + events;",
};

struct Form {
  const char* name;
  const char* setup;
};

// Compact (as read), full (concat takes every event apart into its full
// form) and mixed lists, each beside its all-full twin.
const std::pair<Form, Form> kForms[] = {
    {{"compact", "events = query_bucket(\"b\"); others = query_bucket(\"c\");"},
     {"full", "events = concat(query_bucket(\"b\")); others = concat(query_bucket(\"c\"));"}},
    {{"mixed", "events = query_bucket(\"b\") + concat(query_bucket(\"c\")); others = concat(query_bucket(\"c\")) + query_bucket(\"b\");"},
     {"mixed in full", "events = concat(query_bucket(\"b\")) + concat(query_bucket(\"c\")); "
                       "others = concat(query_bucket(\"c\")) + concat(query_bucket(\"b\"));"}},
};

TEST_F(CompactEventsTest, EveryQueryGivesTheBytesOfTheFullForm) {
  for (const auto& [form, twin] : kForms) {
    for (const char* body : kBodies) {
      const std::string a = json_of(std::string(form.setup) + body);
      const std::string b = json_of(std::string(twin.setup) + body);
      EXPECT_EQ(a, b) << form.name << " vs " << twin.name << ": " << body;
      EXPECT_FALSE(a.empty());
    }
  }
}

TEST_F(CompactEventsTest, ReadEventsStayCompactUntilTheirMembersAreNeeded) {
  auto forms = [&](const std::string& code) {
    std::string out;
    auto r = run(code);
    if (!r) return "error: " + r.error().fmt_display();
    for (const auto& v : r->as_list()) out += v.is<tm_models::CompactEvent>() ? 'c' : v.is<tm_models::Event>() ? 'f' : '?';
    return out;
  };
  EXPECT_EQ(forms("RETURN = query_bucket(\"c\");"), "ccc");
  EXPECT_EQ(forms("RETURN = concat(query_bucket(\"c\"));"), "fff");
  EXPECT_EQ(forms("RETURN = filter_keyvals(query_bucket(\"c\") + concat(query_bucket(\"c\")), \"app\", [\"x\", \"w\"]);"),
            "ccff");
  EXPECT_EQ(forms("RETURN = exclude_keyvals(query_bucket(\"c\"), \"app\", [\"x\"]);"), "cc");
  EXPECT_EQ(forms("RETURN = filter_keyvals_regex(query_bucket(\"c\"), \"app\", \"w\");"), "c");
  // Moved, cut or compared only: never parsed (in the flood the full twins,
  // sorted after their compact ones, are the ones absorbed).
  EXPECT_EQ(forms("RETURN = sort_by_duration(query_bucket(\"c\"));"), "ccc");
  EXPECT_EQ(forms("RETURN = sort_by_timestamp(query_bucket(\"c\"));"), "ccc");
  EXPECT_EQ(forms("RETURN = limit_events(query_bucket(\"c\"), 2);"), "cc");
  EXPECT_EQ(forms("RETURN = flood(query_bucket(\"c\") + concat(query_bucket(\"c\")), 1000);"), "ccc");
  EXPECT_EQ(forms("RETURN = filter_period_intersect(query_bucket(\"c\"), concat(query_bucket(\"b\")));"), "cccc");
  // Grouped and categorised as text: the events that start a group and the
  // categorised ones stay compact; in a mixed list each keeps its form.
  EXPECT_EQ(forms("RETURN = merge_events_by_keys(query_bucket(\"c\") + concat(query_bucket(\"b\")), [\"app\"]);"),
            "cccfff");
  EXPECT_EQ(forms("RETURN = categorize(query_bucket(\"c\"), [[[\"A\"], {\"type\": \"regex\", \"regex\": \"w\"}]]);"),
            "ccc");
}

TEST_F(CompactEventsTest, ExpectedOutputOfAFewQueries) {
  // Anchors for the comparisons above: the bytes as they must be. Zeros of
  // either sign equal the number 0; the integer 1 is not 1.0.
  EXPECT_EQ(json_of("RETURN = filter_keyvals(query_bucket(\"b\"), \"n\", [0]);"),
            R"([{"id":5,"timestamp":"2024-05-01T10:01:31Z","duration":30.0,"data":{"app":"y","n":0.0}},)"
            R"({"id":4,"timestamp":"2024-05-01T10:01:00Z","duration":30.0,"data":{"app":"y","n":-0.0}}])");
  EXPECT_EQ(json_of("RETURN = limit_events(query_bucket(\"b\"), 1);"),
            R"([{"id":11,"timestamp":"2024-05-01T10:06:03Z","duration":1.0,"data":)"
            R"({"app":"z","big":18446744073709551615,"huge":1e300,"neg":-9223372036854775808}}])");
  EXPECT_EQ(json_of("RETURN = filter_keyvals_regex(query_bucket(\"b\"), \"title\", \"uote\");"),
            R"([{"id":7,"timestamp":"2024-05-01T10:03:00Z","duration":3.0,"data":)"
            R"({"app":"été 😀","title":"q\"uote\\ \u0007"}}])");
}

}  // namespace
}  // namespace tm_query::testing
