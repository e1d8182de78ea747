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

// The log target of the query endpoint. Tests count its "Query took" lines to learn how many
// periods were really run rather than served from the cache.
constexpr const char* kTarget = "tm_server::endpoints::query";
// Two whole days in the past that do not overlap, so a write inside one never touches the other.
const std::string kOld = "2024-01-01T00:00:00Z/2024-01-02T00:00:00Z";
const std::string kOther = "2024-06-01T00:00:00Z/2024-06-02T00:00:00Z";

// The line is pasted into JSON unescaped, so quotes in a query must arrive as a backslash and a
// quote.
std::string one_query(const std::string& period, const std::string& line) {
  return R"({"timeperiods":[")" + period + R"("],"query":[")" + line + R"("]})";
}

tm_models::Instant at(const char* text) { return tm_models::TimeInterval::parse(std::string(text) + "/" + text)->start; }

// The cache is on unless exactly one field named "cache" holds off, false or no. The value's case
// is ignored; the field name's is not.
TEST(QueryCacheField, OnlyOneFalseValueTurnsTheCacheOff) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields fields;
    bool expected;
  };
  // The near misses all keep the cache on: "no " is not trimmed, "0" is not one of the false
  // values, "Cache" is a different field, and "off" given twice counts as no valid choice. An
  // unrelated field beside the right one does no harm.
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

// Errors answer 400 apart from two: a failing bucket query is a 500 and a spent time budget a 503.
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

// The break stands between lines only, with none at the end. An empty line keeps its place, so
// "a", "", "b" gives two breaks in a row.
TEST(QueryLines, JoinedWithLineBreaksBetween) {
  EXPECT_EQ(join_query_lines({}), "");
  EXPECT_EQ(join_query_lines({"a"}), "a");
  EXPECT_EQ(join_query_lines({"a", "", "b"}), "a\n\nb");
}

using QueryFlush = ResourcesFixture;

TEST_F(QueryFlush, LinesSplitDifferentlyShareTheCacheEntry) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Debug, kTarget);
  // Inside the raw string, \n is the two-character JSON escape. Parsing turns it into a real line
  // break, so this body yields the same query text as the two lines joined.
  const auto split = R"({"timeperiods":[")" + kOld + R"("],"query":["x = 2;","RETURN = x;"]})";
  const auto joined = R"({"timeperiods":[")" + kOld + R"("],"query":["x = 2;\nRETURN = x;"]})";
  EXPECT_EQ(call("POST", "/api/0/query", split).body, "[2.0]");
  EXPECT_EQ(call("POST", "/api/0/query", joined).body, "[2.0]");
  // Two requests but one run: the second was answered from the entry the first one stored.
  EXPECT_EQ(cap.sink().count("Query took"), 1u);
  EXPECT_EQ(state->cache->entry_count(), 1u);
}

TEST_F(QueryFlush, PendingWriteIsCommittedAndPrunedOnlyForItsPeriods) {
  make_bucket("w");
  // The same connection reads and writes, so the query sees the events;
  // what is tested is the write log's handling.
  state->reader = state->datastore;
  state->cache->set_reader_present();
  // The heartbeat goes through its route so that the handler itself records the write in the
  // cache's log, which the check on kOld below confirms.
  ASSERT_EQ(call("POST", "/api/0/buckets/w/heartbeat?pulsetime=0", event("2024-01-01T10:00:00Z", 3)).status, 200);
  const auto old = *tm_models::TimeInterval::parse(kOld);
  const auto other = *tm_models::TimeInterval::parse(kOther);
  ASSERT_TRUE(state->cache->writes_intersect({old}));

  // A query of another period leaves the pending write alone.
  EXPECT_EQ(call("POST", "/api/0/query", one_query(kOther, "RETURN = 1;")).body, "[1.0]");
  EXPECT_TRUE(state->cache->writes_intersect({old}));
  EXPECT_FALSE(state->cache->writes_intersect({other}));

  // In C++ the quotes are written with three backslashes in all, which leaves a JSON-escaped quote
  // in the body. The query adds up the one heartbeat of 3 seconds.
  auto r = call("POST", "/api/0/query", one_query(kOld, "RETURN = sum_durations(query_bucket(\\\"w\\\"));"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[3.0]");
  EXPECT_FALSE(state->cache->writes_intersect({old})) << "the commit must prune the pending write";
  // One entry for each period. The result for kOld could be stored because its pending write was
  // committed first.
  EXPECT_EQ(state->cache->entry_count(), 2u);
}

TEST_F(QueryFlush, FailedCommitAnswersButKeepsTouchedPeriodsOutOfTheCache) {
  make_bucket("w");
  // The reader takes the working datastore before the writer is replaced below, so queries still
  // have something to read from.
  state->reader = state->datastore;
  state->cache->set_reader_present();
  // A writer whose worker is gone: every commit fails.
  auto dead = tm_datastore::Datastore::open_in_memory();
  dead.close();
  state->datastore = dead;
  // The write lies in kOld only; kOther stays untouched and may be cached.
  state->cache->record_write({{at("2024-01-01T10:00:00Z"), at("2024-01-01T10:00:05Z")}});

  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Debug, kTarget);
  const std::string both =
      R"({"timeperiods":[")" + kOld + R"(",")" + kOther + R"("],"query":["RETURN = 5;"]})";
  // The failed commit leaves the write pending, so the second request tries again and logs a
  // second failure: the count equals the round.
  for (int round = 1; round <= 2; ++round) {
    auto r = call("POST", "/api/0/query", both);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "[5.0,5.0]");
    EXPECT_EQ(cap.sink().count("Failed to flush writes before query: "), static_cast<std::size_t>(round));
  }
  // The untouched period ran once and came from the cache after; the touched
  // one ran on both requests.
  EXPECT_EQ(cap.sink().count("Query took", kTarget), 3u);
  // The single entry belongs to kOther. Storing kOld as well could later serve a result that lacks
  // the write still waiting.
  EXPECT_EQ(state->cache->entry_count(), 1u);
  EXPECT_TRUE(state->cache->writes_intersect({*tm_models::TimeInterval::parse(kOld)}));
}

using QueryReply = ResourcesFixture;

// Compares three replies, uncached, filling and cached, with text put together from single-period
// results, then checks by address that the cached reply points at the cache's own strings.
TEST_F(QueryReply, CachedRepliesHaveTheUncachedBytesAndShareTheCachedText) {
  make_bucket("w");
  const std::vector<std::string> periods = {kOld, kOther, "2024-03-01T00:00:00Z/2024-03-02T00:00:00Z"};
  std::string batch = "[";
  // Odd minutes fall on the day of kOld and even ones on the day of kOther, 15 events each; i = 7
  // gives 2024-01-01T10:07:00Z. The third period gets none.
  for (int i = 0; i < 30; ++i) {
    if (i) batch += ',';
    const std::string day = i % 2 ? "2024-01-01" : "2024-06-01";
    batch += event(day + "T10:" + (i < 10 ? "0" : "") + std::to_string(i) + ":00Z", 1.5,
                   R"({"app":"editor","title":"file )" + std::to_string(i) + R"("})");
  }
  batch += "]";
  ASSERT_EQ(call("POST", "/api/0/buckets/w/events", batch).status, 200);
  const std::string line = "RETURN = query_bucket(\\\"w\\\");";
  // The query text after JSON parsing. The cache key is made from this form, not from the escaped
  // one that is sent in the body.
  const std::string code = "RETURN = query_bucket(\"w\");";
  auto request = [&](const std::vector<std::string>& ps) {
    std::string b = R"({"timeperiods":[)";
    for (std::size_t i = 0; i < ps.size(); ++i) b += (i ? ",\"" : "\"") + ps[i] + "\"";
    return b + R"(],"query":[")" + line + R"("]})";
  };
  // Each period alone, uncached: the reply is "[result]".
  std::vector<std::string> alone;
  for (const auto& p : periods) {
    auto r = call("POST", "/api/0/query?cache=off", request({p}));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_GE(r.body.size(), 2u);
    // Drops the outer brackets, so "[[]]" for the period without events leaves "[]".
    alone.push_back(r.body.substr(1, r.body.size() - 2));
  }
  // Requests with cache=off have stored nothing, so the filling request below really starts from
  // an empty cache.
  EXPECT_EQ(state->cache->entry_count(), 0u);
  EXPECT_NE(alone[0], "[]");
  EXPECT_EQ(alone[2], "[]");  // a period without events
  const std::string joined = "[" + alone[0] + "," + alone[1] + "," + alone[2] + "]";

  // The first pass asks for one period, the second for all three. In the second, the filling
  // request finds the first period cached and runs the other two, so it mixes stored and fresh
  // results in one reply.
  for (const auto& ps : {std::vector<std::string>{periods[0]}, periods}) {
    std::string expected = "[";
    for (std::size_t i = 0; i < ps.size(); ++i) expected += (i ? "," : "") + alone[i];
    expected += "]";
    auto uncached = call("POST", "/api/0/query?cache=off", request(ps));
    auto filling = call("POST", "/api/0/query", request(ps));
    auto cached = call("POST", "/api/0/query", request(ps));
    for (const auto* r : {&uncached, &filling, &cached}) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, expected) << ps.size() << " periods";
      // call() fills `body` from the pieces and keeps both, so this also shows that the bytes are
      // not counted twice.
      EXPECT_EQ(r->body_size(), expected.size());
      EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
    }
    // The cached reply's bytes are the cache's own text, not a copy.
    for (std::size_t i = 0; i < ps.size(); ++i) {
      auto key = QueryCache::make_key(code, *tm_models::TimeInterval::parse(ps[i]));
      SharedText text = state->cache->get(key);
      ASSERT_TRUE(text) << ps[i];
      // Equal text would not be enough here: the piece must have the same owner, start at the same
      // address and span the whole cached string.
      const auto shares = [&](const tm_http::SharedPiece& piece) {
        return piece.owner.get() == text.get() && piece.bytes.data() == text->data() && piece.bytes.size() == text->size();
      };
      EXPECT_EQ(std::count_if(cached.pieces.begin(), cached.pieces.end(), shares), 1) << ps[i];
    }
  }
  EXPECT_EQ(call("POST", "/api/0/query", request(periods)).body, joined);
  // One entry per period, although the periods were asked for both alone and in a batch.
  EXPECT_EQ(state->cache->entry_count(), 3u);
}

TEST(QueryReplyPieces, ResultsBetweenBracketsAndCommasKeptAliveByThePieces) {
  auto a = std::make_shared<const std::string>("{\"a\":1}");
  auto b = std::make_shared<const std::string>("2.0");
  // Joins the pieces through Response, the same way the fixture turns a reply into plain text.
  const auto join = [](const std::vector<tm_http::SharedPiece>& ps) {
    tm_http::Response r;
    r.pieces = ps;
    return r.body_bytes();
  };
  EXPECT_EQ(join(reply_pieces({})), "[]");
  EXPECT_EQ(join(reply_pieces({a})), "[{\"a\":1}]");
  std::vector<tm_http::SharedPiece> pieces = reply_pieces({a, b, a});
  EXPECT_EQ(join(pieces), "[{\"a\":1},2.0,{\"a\":1}]");
  // The three owners are the local `a` and the two pieces that show it.
  EXPECT_EQ(a.use_count(), 3);  // held twice by the pieces, not copied
  std::weak_ptr<const std::string> gone = b;
  // With the local pointer gone, the pieces alone keep the string alive. The join after this still
  // reads it, and clearing the pieces frees it.
  b.reset();
  EXPECT_FALSE(gone.expired());
  EXPECT_EQ(join(pieces), "[{\"a\":1},2.0,{\"a\":1}]");
  pieces.clear();
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace restest
