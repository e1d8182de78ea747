// The query endpoint against the real binary: exact result bytes, the error
// replies, the query cache (hits, ?cache=off, invalidation by a heartbeat)
// and the request's time budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tm_testsupport/server_process.hpp"
#include "tm_models/json.hpp"

namespace bbtest {
namespace {

// The query route is matched by content type as well: the same body sent as text/plain gets 404.
const std::vector<std::string> kJson = {"Content-Type: application/json"};
// Ended long ago: cacheable.
const std::string kOldPeriod = "2024-01-01T00:00:00Z/2024-01-02T00:00:00Z";

// The result includes the surrounding quotes, so body() adds none of its own and program lines may
// contain quotes themselves.
std::string json_string(const std::string& s) {
  std::string out;
  tm_models::write_json_string(out, s);
  return out;
}

// A request body: the periods and the program lines.
std::string body(const std::vector<std::string>& periods, const std::vector<std::string>& lines) {
  // With periods {"p"} and lines {"a", "b"} this gives {"timeperiods":["p"],"query":["a","b"]}.
  // Empty lists give empty arrays.
  std::string out = R"({"timeperiods":[)";
  for (std::size_t i = 0; i < periods.size(); ++i) out += (i ? "," : "") + json_string(periods[i]);
  out += R"(],"query":[)";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "," : "") + json_string(lines[i]);
  return out + "]}";
}

// When there is no message string, the raw body is returned inside a "(none: " text. That matches
// none of the expected prefixes, and the failure output shows what really arrived.
std::string message(const fwtest::Reply& r) {
  auto v = tm_models::parse_json(r.body);
  return v && v->is_object() && v->contains("message") && (*v)["message"].is_string()
             ? (*v)["message"].get<std::string>()
             : "(none: " + r.body + ")";
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so each starts its own server with an empty query
// cache and a log of its own. runs() reads that log to tell a computed answer from a cached one.
struct QueryEndpoint : ::testing::Test {
  // Without --verbose the "Query took" lines are not logged, and runs() would miss the ordinary
  // queries.
  explicit QueryEndpoint(Options o = {{"--verbose"}}) : server(std::move(o)) {}
  // A fatal failure in SetUp keeps the test body from running against a server that never came up.
  void SetUp() override { ASSERT_TRUE(server.ready()) << server.err(); }
  // A missing reply is recorded as a failure and turned into a default Reply, so callers can read
  // status and body without a check of their own.
  fwtest::Reply post(const std::string& target, const std::string& text) {
    auto r = server.request("POST", target, text, kJson);
    EXPECT_TRUE(r) << target;
    return r ? *r : fwtest::Reply{};
  }
  void make_bucket(const std::string& id) {
    ASSERT_EQ(post("/api/0/buckets/" + id, R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h"})").status,
              200);
  }
  // The queries run so far: a run logs "Query took" (debug level, --verbose),
  // or "Slow query" when it took a second or more, as a loaded machine may.
  std::size_t runs() const { return count_of(server.out(), "Query took") + count_of(server.out(), "Slow query ("); }
  ServerProcess server;
};

TEST_F(QueryEndpoint, ArithmeticGivesExactBytesOnBothPathForms) {
  auto r = post("/api/0/query", body({kOldPeriod}, {"RETURN = 1 + 2 * 3;"}));
  EXPECT_EQ(r.status, 200) << r.body;
  // The language works from left to right: (1 + 2) * 3 is 9, where the usual precedence would give
  // 7. Whole numbers are written with a decimal part.
  EXPECT_EQ(r.body, "[9.0]");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  // Lines joined with a line break; two periods give two results in order.
  auto two = post("/api/0/query/", body({kOldPeriod, "2024-02-01T00:00:00Z/2024-02-01T01:00:00Z"},
                                        {"x = 2;", "RETURN = [x, \"a\\\"b\"];"}));
  EXPECT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(two.body, R"([[2.0,"a\"b"],[2.0,"a\"b"]])");
  auto none = post("/api/0/query", body({}, {"RETURN = 1;"}));
  EXPECT_EQ(none.status, 200);
  // Without periods there is nothing to run, and the answer is an empty array, not an error.
  EXPECT_EQ(none.body, "[]");
}

TEST_F(QueryEndpoint, SumsTheDurationsOfPostedEventsPerPeriod) {
  make_bucket("w");
  ASSERT_EQ(post("/api/0/buckets/w/events",
                 R"([{"timestamp":"2024-01-01T10:00:00Z","duration":60,"data":{"app":"a"}},)"
                 R"({"timestamp":"2024-01-01T11:00:00Z","duration":30.5,"data":{"app":"b"}},)"
                 R"({"timestamp":"2024-01-03T11:00:00Z","duration":7,"data":{"app":"b"}}])")
                .status,
            200);
  const std::vector<std::string> lines = {"events = query_bucket(\"w\");", "RETURN = sum_durations(events);"};
  auto r = post("/api/0/query?cache=off",
                body({kOldPeriod, "2024-01-03T00:00:00Z/2024-01-04T00:00:00Z", "2025-01-01T00:00:00Z/2025-01-02T00:00:00Z"},
                     lines));
  EXPECT_EQ(r.status, 200) << r.body;
  // The first day adds 60 + 30.5 = 90.5, the second has only the event of 7 seconds, and the
  // period in 2025 has no events, which sums to 0.0.
  EXPECT_EQ(r.body, "[90.5,7.0,0.0]");
}

TEST_F(QueryEndpoint, FailedQueriesAnswerWithTheErrorText) {
  struct Case {
    std::vector<std::string> lines;
    int status;
    std::string prefix;
  };
  // The first four fail in the program itself and are answered with 400. The last one evaluates
  // well and fails only when its result is written as JSON, hence 500.
  const std::vector<Case> cases = {
      {{"RETURN = ;"}, 400, "ParsingError(\""},
      {{"RETURN = query_bucket(\"nope\");"}, 400, "BucketNotFound(\""},
      {{"x = 1;"}, 400, "EmptyQuery"},
      {{"RETURN = y;"}, 400, "VariableNotDefined(\""},
      // A built-in function value has no JSON form.
      {{"RETURN = [1, query_bucket];"}, 500, "cannot write Function("},
  };
  for (const auto& c : cases) {
    auto r = post("/api/0/query", body({kOldPeriod}, c.lines));
    EXPECT_EQ(r.status, c.status) << c.lines[0] << ": " << r.body;
    // Only the start of the text is compared, so the details after it may change without breaking
    // the test.
    EXPECT_TRUE(message(r).starts_with(c.prefix)) << c.lines[0] << ": " << message(r);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  }
  // The loop checks a prefix only; this pins the whole message, which has no details in
  // parentheses.
  EXPECT_EQ(message(post("/api/0/query", body({kOldPeriod}, {"x = 1;"}))), "EmptyQuery");
  // The second period's failure answers only the error.
  auto mixed = post("/api/0/query", body({kOldPeriod, kOldPeriod}, {"RETURN = query_bucket(\"nope\");"}));
  EXPECT_EQ(mixed.status, 400);
  EXPECT_TRUE(server.out().find("Query failed after") != std::string::npos);
}

TEST_F(QueryEndpoint, NonJsonBodyMatchesNoRoute) {
  auto r = server.request("POST", "/api/0/query", body({kOldPeriod}, {"RETURN = 1;"}), {"Content-Type: text/plain"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The content type is right here, so the route matches, but the period has a start and no
  // "/end". That is refused with 422 before any query runs.
  auto bad = post("/api/0/query", R"({"timeperiods":["2024-01-01T00:00:00Z"],"query":["RETURN = 1;"]})");
  EXPECT_EQ(bad.status, 422) << bad.body;
}

TEST_F(QueryEndpoint, OldPeriodIsServedFromTheCacheUntilAWriteTouchesIt) {
  make_bucket("w");
  // The heartbeats in this test carry different data, so they stay separate events and their
  // durations add up.
  const std::string hb = "/api/0/buckets/w/heartbeat?pulsetime=0";
  ASSERT_EQ(post(hb, R"({"timestamp":"2024-01-01T10:00:00Z","duration":5,"data":{"a":1}})").status, 200);
  const std::string q = body({kOldPeriod}, {"RETURN = sum_durations(query_bucket(\"w\"));"});
  // Counts are compared with this starting value, so they measure only the queries below.
  const std::size_t before = runs();

  auto first = post("/api/0/query", q);
  EXPECT_EQ(first.body, "[5.0]");
  EXPECT_EQ(runs(), before + 1);
  // The path with the trailing slash must find the result stored through the path without it.
  auto second = post("/api/0/query/", q);
  EXPECT_EQ(second.body, "[5.0]");
  EXPECT_EQ(runs(), before + 1) << "the second request must come from the cache";

  // A single false "cache" field runs it again; other values still use it.
  for (const std::string v : {"off", "FALSE", "No"}) {
    EXPECT_EQ(post("/api/0/query?cache=" + v, q).body, "[5.0]");
  }
  EXPECT_EQ(runs(), before + 4);
  // "0" is not among the false values, a repeated field is not a single one, and a bare or true
  // field does not switch the cache off. All four are answered from the cache, so the count stays
  // at before + 4.
  for (const std::string t : {"?cache=0", "?cache=off&cache=off", "?cache", "?cache=on"}) {
    EXPECT_EQ(post("/api/0/query" + t, q).body, "[5.0]") << t;
  }
  EXPECT_EQ(runs(), before + 4);

  // A heartbeat into the period makes the cached result stale.
  ASSERT_EQ(post(hb, R"({"timestamp":"2024-01-01T12:00:00Z","duration":2,"data":{"a":2}})").status, 200);
  auto after = post("/api/0/query", q);
  // The first heartbeat's 5 seconds plus the new 2 give 7. A stale cached answer would still say
  // 5.0.
  EXPECT_EQ(after.body, "[7.0]");
  EXPECT_EQ(runs(), before + 5);
  // A heartbeat elsewhere in time leaves it cached.
  ASSERT_EQ(post(hb, R"({"timestamp":"2024-03-01T12:00:00Z","duration":2,"data":{"a":3}})").status, 200);
  // The March heartbeat is in the same bucket but outside the queried day, so invalidation has to
  // go by time as well as by bucket.
  EXPECT_EQ(post("/api/0/query", q).body, "[7.0]");
  EXPECT_EQ(runs(), before + 5);
}

TEST_F(QueryEndpoint, RecentPeriodsAreNeverCached) {
  // Ends in the far future: never cacheable.
  const std::string q = body({"2024-01-01T00:00:00Z/2999-01-01T00:00:00Z"}, {"RETURN = 1;"});
  const std::size_t before = runs();
  EXPECT_EQ(post("/api/0/query", q).body, "[1.0]");
  EXPECT_EQ(post("/api/0/query", q).body, "[1.0]");
  // Both requests ran, although the program reads no bucket and its result could not have changed.
  EXPECT_EQ(runs(), before + 2);
}

TEST_F(QueryEndpoint, SamePeriodTwiceInOneRequestRunsOnce) {
  const std::size_t before = runs();
  // One run supplies both places in the answer; the result still has one entry per requested
  // period.
  EXPECT_EQ(post("/api/0/query", body({kOldPeriod, kOldPeriod}, {"RETURN = 4;"})).body, "[4.0,4.0]");
  EXPECT_EQ(runs(), before + 1);
}

// Results past the size from which a body goes beside the head, and past a
// socket buffer's worth, arrive whole: computed, from the cache, and as one
// of several periods.
TEST_F(QueryEndpoint, LargeResultsArriveWholeComputedAndFromTheCache) {
  make_bucket("big");
  const std::string title(1000, 't');
  // Uses the event number as the second of the day: 3999 becomes 01:06:39. Numbers must stay below
  // 86,400, or the hour would pass 23.
  auto batch = [&](const std::string& day, int from, int count) {
    std::string b = "[";
    for (int i = from; i < from + count; ++i) {
      char ts[40];
      std::snprintf(ts, sizeof ts, "%sT%02d:%02d:%02dZ", day.c_str(), i / 3600, i / 60 % 60, i % 60);
      b += (i > from ? "," : "") + std::string(R"({"timestamp":")") + ts + R"(","duration":1,"data":{"n":)" +
           std::to_string(i) + R"(,"title":")" + title + R"("}})";
    }
    return b + "]";
  };
  // 40 events on one day (about 43 KB of result), 4,000 on another (4.3 MB).
  ASSERT_EQ(post("/api/0/buckets/big/events", batch("2024-01-01", 0, 40)).status, 200);
  // Eight requests of 500 events, each a little over half a megabyte, instead of one body of more
  // than 4 MB.
  for (int from = 0; from < 4000; from += 500)
    ASSERT_EQ(post("/api/0/buckets/big/events", batch("2024-02-01", from, 500)).status, 200);
  const std::string small_day = kOldPeriod;
  const std::string large_day = "2024-02-01T00:00:00Z/2024-02-02T00:00:00Z";
  const std::vector<std::string> line = {"RETURN = query_bucket(\"big\");"};
  struct Case {
    std::vector<std::string> periods;
    // A lower bound from the titles alone: 40 events of 1,000 characters are 40,000 bytes, 4,000
    // events are 4,000,000.
    std::size_t at_least;
  };
  // The order matters: the first two cases put their day into the cache, and the third expects to
  // find both there.
  for (const Case& c : std::vector<Case>{{{small_day}, 40'000}, {{large_day}, 4'000'000}, {{small_day, large_day}, 4'040'000}}) {
    const std::string q = body(c.periods, line);
    auto uncached = post("/api/0/query?cache=off", q);
    ASSERT_EQ(uncached.status, 200);
    ASSERT_GE(uncached.body.size(), c.at_least);
    auto result = tm_models::parse_json(uncached.body);
    ASSERT_TRUE(result && result->is_array() && result->size() == c.periods.size());
    // Checks the last period only. In the third case that is the large day, whose 4,000 events
    // come after the small day's result.
    EXPECT_EQ((*result)[c.periods.size() - 1].size(), c.periods.back() == large_day ? 4000u : 40u);
    const std::size_t before = runs();
    auto filling = post("/api/0/query", q);
    auto cached = post("/api/0/query", q);
    // A case with a single period runs once, for the filling request, and the repeat comes from
    // the cache. The case with two periods adds no run at all.
    EXPECT_EQ(runs(), before + (c.periods.size() == 1 && c.periods[0] == large_day ? 1u : 0u) +
                          (c.periods.size() == 1 && c.periods[0] == small_day ? 1u : 0u))
        << "periods cached by an earlier case are not run again";
    for (const auto* r : {&filling, &cached}) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(uncached.body.size()));
      EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies, several megabytes,
      // on a mismatch.
      EXPECT_TRUE(r->body == uncached.body) << r->body.size() << " bytes, expected " << uncached.body.size();
    }
  }
}

// Starts its own server instead of using the fixture, because the budget has to be set in a
// configuration file before the start.
TEST(QueryBudget, SlowQueryGets503) {
  TempDir cfg;
  cfg.write("config.toml", "query_timeout_secs = 1\n");
  ServerProcess s({{"--config", cfg.path() + "/config.toml"}});
  ASSERT_TRUE(s.ready()) << s.err();
  ASSERT_EQ(s.request("POST", "/api/0/buckets/w", R"({"id":"w","type":"t","client":"c","hostname":"h"})", kJson)->status,
            200);
  std::string events = "[";
  // One event per second from midnight, the last (4999) at 01:23:19, with hours, minutes and
  // seconds padded to two digits by hand. The key i % 7 leaves seven groups to merge.
  for (int i = 0; i < 5000; ++i) {
    events += (i ? "," : "") + std::string(R"({"timestamp":"2024-01-01T)") + (i / 3600 < 10 ? "0" : "") +
              std::to_string(i / 3600) + ":" + (i / 60 % 60 < 10 ? "0" : "") + std::to_string(i / 60 % 60) + ":" +
              (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + R"(Z","duration":1,"data":{"k":)" +
              std::to_string(i % 7) + "}}";
  }
  events += "]";
  auto posted = s.request("POST", "/api/0/buckets/w/events", events, kJson);
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200) << posted->body;
  // Many statements over many periods: far more than a second of work.
  std::vector<std::string> lines;
  // Each statement overwrites e, so only the work counts: 50 merges for each of 400 periods make
  // 20,000 merges over 5,000 events.
  for (int i = 0; i < 50; ++i) lines.push_back("e = merge_events_by_keys(query_bucket(\"w\"), [\"k\"]);");
  lines.push_back("RETURN = sum_durations(e);");
  std::vector<std::string> periods(400, kOldPeriod);
  // The 400 periods are identical, so cache=off is essential. With the cache, one run could answer
  // them all within the budget.
  auto r = s.request("POST", "/api/0/query?cache=off", body(periods, lines), kJson);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503) << r->body.substr(0, 200);
  const std::string m = message(*r);
  // Either wording is accepted, because where the time runs out depends on the speed of the
  // machine.
  EXPECT_TRUE(m.starts_with("query stopped before ") || m.starts_with("TimeBudgetExceeded(")) << m;
  EXPECT_NE(m.find("time budget exceeded"), std::string::npos) << m;
}

}  // namespace
}  // namespace bbtest
