// The built-ins that read the datastore: query_bucket, query_bucket_names
// and find_bucket, against a real in-memory datastore.
#include <gtest/gtest.h>

#include "query_fixture.hpp"

namespace tm_query::testing {
namespace {

class BucketBuiltinsTest : public QueryTest {};

// The expected values fix the window as 1 May 2024, midnight to midnight UTC. Events that overlap
// it are cut to it in the result.
TEST_F(BucketBuiltinsTest, QueryBucketReadsTheWindowCutToIt) {
  add_bucket("b", "hostA",
             {event("2024-04-30T23:59:00Z", 120, R"({"app":"across-start"})"),  // cut at the start
              event("2024-04-30T23:00:00Z", 3600, R"({"app":"touching"})"),     // ends at the start
              event("2024-05-01T10:00:00Z", 1.5, R"({"app":"inside"})"),
              event("2024-05-01T23:59:59Z", 10, R"({"app":"across-end"})"),
              event("2024-05-03T00:00:00Z", 5, R"({"app":"after"})")});
  auto r = run("RETURN = query_bucket(\"b\");");
  ASSERT_TRUE(r.has_value()) << r.error().fmt_display();
  const auto& list = r->as_list();
  // Four of the five events remain. The one of 3 May starts after the window's end, while the one
  // that ends exactly at the window's start still counts as a hit.
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> apps;
  for (const auto& v : list) apps.push_back(v.to_event().data["app"].get<std::string>());
  // Latest start first.
  EXPECT_EQ(apps, (std::vector<std::string>{"across-end", "inside", "across-start", "touching"}));
  // Starts at 23:59:59 and lasts 10 s, of which 1 s lies before midnight.
  EXPECT_EQ(list[0].to_event().duration, tm_models::Span::seconds(1));
  // Stored as 23:59:00 plus 120 s, so it runs to 00:01:00; moving the start to midnight leaves 60
  // s. After the cut this event and the touching one have the same timestamp, so their order in
  // the list shows the stored starts, 23:59 before 23:00.
  EXPECT_EQ(list[2].to_event().timestamp, at("2024-05-01T00:00:00Z"));
  EXPECT_EQ(list[2].to_event().duration, tm_models::Span::seconds(60));
  EXPECT_EQ(list[3].to_event().timestamp, at("2024-05-01T00:00:00Z"));
  // 23:00:00 plus 3600 s ends at midnight, so nothing of it lies inside the window and it comes
  // back with zero length.
  EXPECT_TRUE(list[3].to_event().duration.is_zero());
}

TEST_F(BucketBuiltinsTest, QueryBucketFindsALongEventThatStartedDaysBefore) {
  // The window read is bounded by the bucket's longest event, which the
  // long one stored after the first query raises.
  add_bucket("b", "hostA", {event("2024-05-01T10:00:00Z", 10, R"({"app":"a"})"),
                            event("2024-05-01T11:00:00Z", 10, R"({"app":"b"})")});
  // This query has to run before the insert: it reads the bucket while its longest event is 10 s,
  // so the next query shows whether the bound follows the new event.
  EXPECT_EQ(run("RETURN = query_bucket(\"b\");")->as_list().size(), 2u);
  ASSERT_TRUE(ds.insert_events("b", {event("2024-04-28T00:00:00Z", 4 * 86400, R"({"app":"long"})")}).has_value());
  auto r = run("RETURN = query_bucket(\"b\");");
  ASSERT_TRUE(r.has_value()) << r.error().fmt_display();
  const auto& list = r->as_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].to_event().data["app"], "long");
  // Four days from 28 April end at midnight on 2 May, so the event covers the whole window and is
  // cut to one day, 86400 s. It comes last because its start is the earliest.
  EXPECT_EQ(list[2].to_event().duration, tm_models::Span::seconds(86400));
}

TEST_F(BucketBuiltinsTest, SumDurationsOfABucketIsExact) {
  add_bucket("b", "hostA",
             {event("2024-05-01T01:00:00Z", 1.5, "{}"), event("2024-05-01T02:00:00Z", 2.25, "{}"),
              event("2024-05-01T03:00:00Z", 0.125, "{}"), event("2024-05-01T04:00:00Z", 0.000000001, "{}")});
  auto r = run("RETURN = sum_durations(query_bucket(\"b\"));");
  ASSERT_TRUE(r.has_value()) << r.error().fmt_display();
  // The four durations add up to 3,875,000,001 ns. The comparison has no tolerance, so the sum
  // must be divided once at the end; adding rounded doubles could end in another last digit.
  EXPECT_EQ(r->as_number(), 3875000001.0 / 1e9);
  EXPECT_EQ(json_of("events = query_bucket(\"b\"); RETURN = sum_durations(events);"), "3.875000001");
}

// Bucket ids are compared with their case, so "Empty" does not find "empty". A bucket that exists
// but holds nothing gives an empty list, not an error.
TEST_F(BucketBuiltinsTest, MissingAndEmptyBuckets) {
  add_bucket("empty", "hostA");
  EXPECT_EQ(error_of("RETURN = query_bucket(\"no-such-bucket\");"),
            "BucketNotFound(\"Failed to find bucket 'no-such-bucket'\")");
  EXPECT_EQ(error_of("RETURN = query_bucket(\"Empty\");"), "BucketNotFound(\"Failed to find bucket 'Empty'\")");
  EXPECT_EQ(json_of("RETURN = query_bucket(\"empty\");"), "[]");
}

TEST_F(BucketBuiltinsTest, DatastoreFailuresAreBucketQueryErrors) {
  add_bucket("b", "hostA");
  // The bucket was added first, so the errors below come from the closed datastore and not from a
  // missing id. Only the start of each text is compared, up to the datastore's own message.
  ds.close();
  const std::string e1 = error_of("RETURN = query_bucket(\"b\");");
  EXPECT_TRUE(e1.starts_with("BucketQueryError(\"Failed to query bucket: InternalError(")) << e1;
  const std::string e2 = error_of("RETURN = query_bucket_names();");
  EXPECT_TRUE(e2.starts_with("BucketQueryError(\"Failed to query bucket names: InternalError(")) << e2;
  // find_bucket reports the same failure text as query_bucket_names, even for an id that was
  // added.
  const std::string e3 = error_of("RETURN = find_bucket(\"b\");");
  EXPECT_TRUE(e3.starts_with("BucketQueryError(\"Failed to query bucket names: InternalError(")) << e3;
  // Argument errors come before any datastore access.
  EXPECT_EQ(error_of("RETURN = query_bucket(1);"),
            "InvalidFunctionParameters(\"Expected function parameter of type String, list contains Number(1)\")");
}

TEST_F(BucketBuiltinsTest, BucketNames) {
  EXPECT_EQ(json_of("RETURN = query_bucket_names();"), "[]");
  add_bucket("watcher_hostB", "hostB");
  add_bucket("watcher_hostA", "hostA");
  auto r = run("RETURN = query_bucket_names();");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> names;
  for (const auto& v : r->as_list()) names.push_back(v.as_string());
  // The order in which names come back is not part of the contract tested here, so they are sorted
  // before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"watcher_hostA", "watcher_hostB"}));
}

TEST_F(BucketBuiltinsTest, FindBucket) {
  // With no bucket stored, even the empty filter has nothing to match.
  EXPECT_EQ(error_of("RETURN = find_bucket(\"\");"), "BucketNotFound(\"Failed to find bucket matching filter ''\")");
  // Stored ahead of "watcher_hostA", whose id is a prefix of this one, so that taking the first
  // prefix match could return the wrong bucket.
  add_bucket("watcher_hostA-old", "hostA");
  add_bucket("watcher_hostA", "hostA");
  add_bucket("watcher_hostB", "hostB");
  // Contains "watcher_hostA" but does not start with it; matching anywhere in the id would make it
  // a candidate.
  add_bucket("awatcher_hostA", "hostA");
  struct Case {
    const char* call;
    // The result as JSON text, or "error: " and the error's text.
    const char* expected;
  };
  // The filter matches from the start of the id, and the optional second argument must equal the
  // bucket's hostname. Both respect case, so "Watcher_" and "hosta" find nothing. An exact id does
  // not override the hostname: "watcher_hostA" with "hostB" fails.
  const Case cases[] = {
      {"find_bucket(\"watcher_hostA\")", "\"watcher_hostA\""},  // the exact id wins over earlier prefixes
      {"find_bucket(\"watcher_hostA-\")", "\"watcher_hostA-old\""},
      {"find_bucket(\"watcher_\", \"hostB\")", "\"watcher_hostB\""},
      {"find_bucket(\"watcher_hostA\", \"hostA\")", "\"watcher_hostA\""},
      {"find_bucket(\"watcher_hostA\", \"hostB\")",
       "error: BucketNotFound(\"Failed to find bucket matching filter 'watcher_hostA' and hostname 'hostB'\")"},
      {"find_bucket(\"Watcher_\")", "error: BucketNotFound(\"Failed to find bucket matching filter 'Watcher_'\")"},
      {"find_bucket(\"watcher_\", \"hosta\")",
       "error: BucketNotFound(\"Failed to find bucket matching filter 'watcher_' and hostname 'hosta'\")"},
      {"find_bucket(\"hostA\")", "error: BucketNotFound(\"Failed to find bucket matching filter 'hostA'\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(std::string("RETURN = ") + c.call + ";"), c.expected) << c.call;

  // Several prefix matches: one of them, whichever the walk meets first.
  auto any = run("RETURN = find_bucket(\"watcher_\");");
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->as_string().starts_with("watcher_")) << any->as_string();
  // The empty filter is a prefix of every id, so any of the four buckets is a valid answer.
  auto all = run("RETURN = find_bucket(\"\");");
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->as_string().empty());
}

}  // namespace
}  // namespace tm_query::testing
