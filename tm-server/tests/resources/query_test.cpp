// The query endpoint in process: the "cache" field rule, the status of each
// query error, and the flush decision with a reader present (commit, prune,
// and no caching when the commit failed).
#include "resources_fixture.hpp"

#include "tm_platform/log.hpp"
#include "tm_server/endpoints/query.hpp"

namespace restest {
namespace {

using namespace tm_server::endpoints;
using tm_query::QueryErrorKind;

constexpr const char* kTarget = "tm_server::endpoints::query";
const std::string kOld = "2024-01-01T00:00:00Z/2024-01-02T00:00:00Z";
const std::string kOther = "2024-06-01T00:00:00Z/2024-06-02T00:00:00Z";

std::string one_query(const std::string& period, const std::string& line) {
  return R"({"timeperiods":[")" + period + R"("],"query":[")" + line + R"("]})";
}

tm_models::Instant at(const char* text) { return tm_models::TimeInterval::parse(std::string(text) + "/" + text)->start; }

TEST(QueryCacheField, OnlyOneFalseValueTurnsTheCacheOff) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields fields;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"cache", "off"}}, false},
      {{{"cache", "FaLsE"}}, false},
      {{{"cache", "NO"}}, false},
      {{{"cache", "no "}}, true},
      {{{"cache", ""}}, true},
      {{{"cache", "0"}}, true},
      {{{"cache", "yes"}}, true},
      {{{"cache", "off"}, {"cache", "off"}}, true},
      {{{"Cache", "off"}}, true},
      {{{"other", "x"}, {"cache", "false"}}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.fields) shown += k + "=" + v + "&";
    EXPECT_EQ(cache_requested(c.fields), c.expected) << shown;
  }
}

TEST(QueryErrorStatus, EachKindMapsToItsStatus) {
  const std::vector<std::pair<QueryErrorKind, int>> cases = {
      {QueryErrorKind::ParsingError, 400},       {QueryErrorKind::EmptyQuery, 400},
      {QueryErrorKind::VariableNotDefined, 400}, {QueryErrorKind::MathError, 400},
      {QueryErrorKind::InvalidType, 400},        {QueryErrorKind::InvalidFunctionParameters, 400},
      {QueryErrorKind::TimeIntervalError, 400},  {QueryErrorKind::BucketNotFound, 400},
      {QueryErrorKind::BucketQueryError, 500},   {QueryErrorKind::RegexCompileError, 400},
      {QueryErrorKind::TimeBudgetExceeded, 503},
  };
  for (const auto& [kind, status] : cases) EXPECT_EQ(query_error_status(kind), status) << query_error_name(kind);
}

TEST(QueryLines, JoinedWithLineBreaksBetween) {
  EXPECT_EQ(join_query_lines({}), "");
  EXPECT_EQ(join_query_lines({"a"}), "a");
  EXPECT_EQ(join_query_lines({"a", "", "b"}), "a\n\nb");
}

using QueryFlush = ResourcesFixture;

TEST_F(QueryFlush, LinesSplitDifferentlyShareTheCacheEntry) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Debug, kTarget);
  const auto split = R"({"timeperiods":[")" + kOld + R"("],"query":["x = 2;","RETURN = x;"]})";
  const auto joined = R"({"timeperiods":[")" + kOld + R"("],"query":["x = 2;\nRETURN = x;"]})";
  EXPECT_EQ(call("POST", "/api/0/query", split).body, "[2.0]");
  EXPECT_EQ(call("POST", "/api/0/query", joined).body, "[2.0]");
  EXPECT_EQ(cap.sink().count("Query took"), 1u);
  EXPECT_EQ(state->cache->entry_count(), 1u);
}

TEST_F(QueryFlush, PendingWriteIsCommittedAndPrunedOnlyForItsPeriods) {
  make_bucket("w");
  // The same connection reads and writes, so the query sees the events;
  // what is tested is the write log's handling.
  state->reader = state->datastore;
  state->cache->set_reader_present();
  ASSERT_EQ(call("POST", "/api/0/buckets/w/heartbeat?pulsetime=0", event("2024-01-01T10:00:00Z", 3)).status, 200);
  const auto old = *tm_models::TimeInterval::parse(kOld);
  const auto other = *tm_models::TimeInterval::parse(kOther);
  ASSERT_TRUE(state->cache->writes_intersect({old}));

  // A query of another period leaves the pending write alone.
  EXPECT_EQ(call("POST", "/api/0/query", one_query(kOther, "RETURN = 1;")).body, "[1.0]");
  EXPECT_TRUE(state->cache->writes_intersect({old}));
  EXPECT_FALSE(state->cache->writes_intersect({other}));

  auto r = call("POST", "/api/0/query", one_query(kOld, "RETURN = sum_durations(query_bucket(\\\"w\\\"));"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[3.0]");
  EXPECT_FALSE(state->cache->writes_intersect({old})) << "the commit must prune the pending write";
  EXPECT_EQ(state->cache->entry_count(), 2u);
}

TEST_F(QueryFlush, FailedCommitAnswersButKeepsTouchedPeriodsOutOfTheCache) {
  make_bucket("w");
  state->reader = state->datastore;
  state->cache->set_reader_present();
  // A writer whose worker is gone: every commit fails.
  auto dead = tm_datastore::Datastore::open_in_memory();
  dead.close();
  state->datastore = dead;
  state->cache->record_write({{at("2024-01-01T10:00:00Z"), at("2024-01-01T10:00:05Z")}});

  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Debug, kTarget);
  const std::string both =
      R"({"timeperiods":[")" + kOld + R"(",")" + kOther + R"("],"query":["RETURN = 5;"]})";
  for (int round = 1; round <= 2; ++round) {
    auto r = call("POST", "/api/0/query", both);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "[5.0,5.0]");
    EXPECT_EQ(cap.sink().count("Failed to flush writes before query: "), static_cast<std::size_t>(round));
  }
  // The untouched period ran once and came from the cache after; the touched
  // one ran on both requests.
  EXPECT_EQ(cap.sink().count("Query took", kTarget), 3u);
  EXPECT_EQ(state->cache->entry_count(), 1u);
  EXPECT_TRUE(state->cache->writes_intersect({*tm_models::TimeInterval::parse(kOld)}));
}

}  // namespace
}  // namespace restest
