// Queries whose every period is already cached are answered on the request
// worker: a cache hit is served while the heavy pool is taken, a cold query
// still waits for it, and the probe refuses whatever would run or flush.
#include "resources_fixture.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tm_server/endpoints/query.hpp"
#include "tm_server/endpoints/routes.hpp"
#include "tm_testsupport/gate.hpp"
#include "tm_testsupport/running_server.hpp"

namespace restest {
namespace {

using fwtest::Gate;

using namespace tm_server::endpoints;
using namespace std::chrono_literals;

// Both periods lie well in the past, so their results may be cached, and they do not overlap, so a
// write or a cache entry for one leaves the other alone.
const std::string kOld = "2024-01-01T00:00:00Z/2024-01-02T00:00:00Z";
const std::string kOther = "2024-06-01T00:00:00Z/2024-06-02T00:00:00Z";

// The line goes into the JSON string as it is, so a caller whose query holds quotes must pass them
// already escaped.
std::string one_query(const std::string& period, const std::string& line) {
  return R"({"timeperiods":[")" + period + R"("],"query":[")" + line + R"("]})";
}

// Builds the raw request text for the socket. Content-Length is the body's byte count, which tells
// the server where the request ends.
std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Parses the text as an interval from the instant to itself and takes its start. The result is
// dereferenced unchecked, so the text must be a valid timestamp.
tm_models::Instant at(const char* text) { return tm_models::TimeInterval::parse(std::string(text) + "/" + text)->start; }

using QueryLight = ResourcesFixture;

TEST_F(QueryLight, ProbeTakesOnlyRequestsWhoseEveryPeriodIsCached) {
  // Asks query_answered_from_cache directly, past routing and the handler, so the query itself is
  // not run. The managed state and the limits are attached by hand because no server does it on
  // this path.
  auto probe = [&](const std::string& target, const std::string& body) {
    Headers h;
    h.add("Content-Type", "application/json");
    Request req("POST", target, 11, h);
    req.set_body(body);
    req.set_managed(&server->managed());
    req.set_limits(&server->settings().limits);
    return query_answered_from_cache(req);
  };
  const std::string both = R"({"timeperiods":[")" + kOld + R"(",")" + kOther + R"("],"query":["RETURN = 2;"]})";
  EXPECT_FALSE(probe("/api/0/query", one_query(kOld, "RETURN = 2;"))) << "cold";
  // This call runs the query and fills the cache for kOld; the "light" cases below depend on it.
  ASSERT_EQ(call("POST", "/api/0/query", one_query(kOld, "RETURN = 2;")).body, "[2.0]");
  const auto entries_before = state->cache->entry_count();

  struct Case {
    std::string target, body;
    bool light;
  };
  // Only the first case repeats the cached query and period exactly. The others differ in one
  // thing each: caching switched off, another query text, a second period that is cold, no period,
  // or a body that does not parse.
  const std::vector<Case> cases = {
      {"/api/0/query", one_query(kOld, "RETURN = 2;"), true},
      {"/api/0/query?cache=off", one_query(kOld, "RETURN = 2;"), false},
      {"/api/0/query", one_query(kOld, "RETURN = 3;"), false},
      {"/api/0/query", both, false},  // one period cached, the other not
      {"/api/0/query", R"({"timeperiods":[],"query":["RETURN = 2;"]})", false},
      {"/api/0/query", "{not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.target, c.body), c.light) << c.target << " " << c.body;
  // The count is unchanged after all the probes, so asking does not itself store a result.
  EXPECT_EQ(state->cache->entry_count(), entries_before);

  // A period that ended just now is never cached, so never light.
  const auto now = tm_models::Instant::now();
  // A one-minute period whose end is the current time. The query succeeds, yet the probe after it
  // still says no.
  const std::string recent = tm_models::TimeInterval{now.saturating_sub(tm_models::Span::seconds(60)), now}.to_string();
  ASSERT_EQ(call("POST", "/api/0/query", one_query(recent, "RETURN = 2;")).status, 200);
  EXPECT_FALSE(probe("/api/0/query", one_query(recent, "RETURN = 2;")));

  // With a reader, a pending write over the period would have the handler
  // commit first: that stays on the heavy pool.
  state->reader = state->datastore;
  // The probe right after this still says yes: a reader alone does not make a cached query heavy,
  // only a pending write over its period does.
  state->cache->set_reader_present();
  EXPECT_TRUE(probe("/api/0/query", one_query(kOld, "RETURN = 2;")));
  // Five seconds inside the day of kOld, so the write intersects that period although its result
  // is still cached.
  state->cache->record_write({{at("2024-01-01T10:00:00Z"), at("2024-01-01T10:00:05Z")}});
  EXPECT_FALSE(probe("/api/0/query", one_query(kOld, "RETURN = 2;")));
}

TEST_F(QueryLight, CacheHitIsAnsweredWhileTheHeavyPoolIsTakenAndAColdQueryWaits) {
  auto s = fwtest::test_settings();
  s.workers = 2;
  // With a single heavy slot, the one request to /hold takes up the whole pool.
  s.heavy_workers = 1;
  s.limits.set("json", 1'000'000);
  HttpServer live(s);
  // The live server shares the fixture's state, and with it the query cache.
  live.managed().manage(state);
  for (auto& [base, routes] : api_route_table()) ASSERT_TRUE(live.mount(base, std::move(routes)));
  Gate gate;
  ASSERT_TRUE(live.mount("/hold", {Route("GET", "/", [&gate](Request&) {
                                     gate.pass();
                                     return Outcome::success(Response::sized(200, "text/plain", "held"));
                                   }).heavy_work()}));
  fwtest::Running run(live);

  // Sent before the pool is taken, since this first query is cold and needs the heavy slot to run
  // and fill the cache.
  auto warm = fwtest::fetch(run.port(), post("/api/0/query", one_query(kOld, "RETURN = 2;")));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->body, "[2.0]");

  auto held = std::async(std::launch::async, [&] { return fwtest::fetch(run.port(), "GET /hold HTTP/1.1\r\n\r\n"); });
  // The held request must be inside the gate before the cold query starts, or the cold one could
  // get the slot first and finish.
  ASSERT_TRUE(gate.wait_inside(1));
  auto cold = std::async(std::launch::async, [&] {
    return fwtest::fetch(run.port(), post("/api/0/query", one_query(kOther, "RETURN = 7;")));
  });

  // Same bytes as the first answer, while the only heavy slot is held.
  for (int i = 0; i < 3; ++i) {
    auto hit = fwtest::fetch(run.port(), post("/api/0/query", one_query(kOld, "RETURN = 2;")));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, 200);
    EXPECT_EQ(hit->body, warm->body);
    EXPECT_EQ(hit->headers.get("Content-Type"), warm->headers.get("Content-Type"));
  }
  EXPECT_EQ(cold.wait_for(200ms), std::future_status::timeout) << "a cold query must wait for the heavy pool";

  // The gate has to open before either get() below, because both requests wait for the slot it
  // holds.
  gate.release();
  auto cold_reply = cold.get();
  ASSERT_TRUE(cold_reply);
  EXPECT_EQ(cold_reply->status, 200);
  EXPECT_EQ(cold_reply->body, "[7.0]");
  auto held_reply = held.get();
  ASSERT_TRUE(held_reply);
  EXPECT_EQ(held_reply->body, "held");
}

}  // namespace
}  // namespace restest
