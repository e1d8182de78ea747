// Event reading and writing routes, heartbeats, deletes, and what they record
// in the query cache, in process.
#include "resources_fixture.hpp"

#include "tm_models/timeinterval.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/fault_injection.hpp"
#include "tm_platform/log.hpp"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace restest {
namespace {

using tm_server::endpoints::QueryCache;

// Adds cache probes to the fixture. A test primes entries over chosen intervals, sends a write
// through call, then reads cached() to learn which entries the write dropped: those whose interval
// overlaps, or only touches, a range it recorded. The cache's generation shows how many recordings
// took place, so a refused request must leave it unchanged.
struct Events : ResourcesFixture {
  // Caches one result for [start, end]; true when it is (still) there later.
  void prime(const std::string& start, const std::string& end) {
    // Both parse results are dereferenced unchecked, so start and end must be valid timestamps.
    tm_models::TimeInterval p{*tm_models::parse_timestamp(start), *tm_models::parse_timestamp(end)};
    auto& c = *state->cache;
    // The key joins both texts with the interval, so different intervals get separate entries. A
    // failed ASSERT_TRUE leaves only this helper; the calling test runs on.
    ASSERT_TRUE(c.insert(QueryCache::make_key(start + end, p), p, std::make_shared<const std::string>("1"),
                         c.generation()));
  }
  std::size_t cached() { return state->cache->entry_count(); }
  // Fits only listings that should succeed: a status other than 200 is a non-fatal failure and the
  // body is still parsed. Tests of error replies use call directly.
  tm_models::Json events(const std::string& bucket, const std::string& query = "") {
    auto r = call("GET", "/api/0/buckets/" + bucket + "/events" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r);
  }
};

TEST_F(Events, HeartbeatsMergeWithinPulseTimeAndSplitOnOtherData) {
  make_bucket("w");
  auto hb = [&](const char* ts, const char* data) {
    return call("POST", "/api/0/buckets/w/heartbeat?pulsetime=10", event(ts, 0, data));
  };
  auto a = hb("2024-01-01T10:00:00Z", R"({"app":"x"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto b = hb("2024-01-01T10:00:03Z", R"({"app":"x"})");
  ASSERT_EQ(b.status, 200);
  // The zero-length event at 10:00:00 is stretched to the heartbeat at 10:00:03, which gives 3.0.
  // The reply is the merged event under the first id, not a new one.
  EXPECT_EQ(json_of(b)["duration"], 3.0);
  EXPECT_EQ(json_of(b)["id"], json_of(a)["id"]);
  auto list = events("w");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["duration"], 3.0);
  EXPECT_EQ(list[0]["timestamp"], "2024-01-01T10:00:00Z");
  // This is one second after the last heartbeat, well within the pulse time of 10, so the
  // different data alone forces a new event.
  auto c = hb("2024-01-01T10:00:04Z", R"({"app":"y"})");
  ASSERT_EQ(c.status, 200);
  EXPECT_NE(json_of(c)["id"], json_of(a)["id"]);
  EXPECT_EQ(events("w").size(), 2u);
  // Beyond the pulse time the same data starts a new event too.
  ASSERT_EQ(call("POST", "/api/0/buckets/w/heartbeat?pulsetime=1", event("2024-01-01T11:00:00Z", 0, R"({"app":"y"})")).status,
            200);
  EXPECT_EQ(events("w").size(), 3u);
}

TEST_F(Events, HeartbeatPulseTimeAndDurationChecks) {
  make_bucket("w");
  // Collects the log output so that the refusals can be counted below.
  tm_platform::log::ScopedCapture capture;
  // A value that reads as a negative number gives 400 and is echoed in the message. One that is
  // absent or cannot be read as a number gives 422 with the generic text.
  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"?pulsetime=-1", 400, "Invalid pulsetime: must be non-negative, got -1"},
      {"?pulsetime=-0.5", 400, "Invalid pulsetime: must be non-negative, got -0.5"},
      {"?pulsetime=-inf", 400, "Invalid pulsetime: must be non-negative, got -inf"},
      {"?pulsetime=abc", 422, "Unprocessable Entity"},
      {"", 422, "Unprocessable Entity"},
      {"?other=1", 422, "Unprocessable Entity"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/0/buckets/w/heartbeat" + c.query, event("2024-01-01T10:00:00Z", 0));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(message_of(r), c.message) << c.query;
  }
  // Three of the six cases are negative numbers; the 422 cases log no such message.
  EXPECT_EQ(capture.sink().count("Invalid pulsetime", "tm_server::endpoints::bucket"), 3u);
  // The query is read before the body: a broken body still gets the 422.
  EXPECT_EQ(call("POST", "/api/0/buckets/w/heartbeat", "{").status, 422);
  // None of the refused requests, the broken body included, may have stored an event.
  EXPECT_EQ(events("w").size(), 0u);
  // Neither -0 nor nan is less than zero, so both pass the check. With the parameter given twice
  // the first value counts: 5 is used, while -1 would have been refused.
  for (const char* ok : {"?pulsetime=-0", "?pulsetime=nan", "?pulsetime=inf", "?pulsetime=5&pulsetime=-1"})
    EXPECT_EQ(call("POST", std::string("/api/0/buckets/w/heartbeat") + ok, event("2024-01-01T10:00:00Z", 0)).status, 200)
        << ok;
  // A negative duration is refused like event creation refuses it.
  auto neg = call("POST", "/api/0/buckets/w/heartbeat?pulsetime=5", event("2024-01-02T10:00:00Z", -1.5));
  EXPECT_EQ(neg.status, 400);
  EXPECT_EQ(message_of(neg), "Invalid event: duration must be non-negative, got -1.5s");
  // The start bound leaves out what the accepted heartbeats of 1 January stored, so the count
  // concerns only the refused one.
  EXPECT_EQ(events("w", "?start=2024-01-02T00:00:00Z").size(), 0u);
  auto missing = call("POST", "/api/0/buckets/none/heartbeat?pulsetime=5", event("2024-01-01T10:00:00Z", 0));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message_of(missing), "The requested bucket 'none' does not exist");
}

TEST_F(Events, HeartbeatRecordsTheResultAndTheHeartbeat) {
  make_bucket("w");
  // Leaves a zero-length event at 10:00:00. The pulse time of 100 seconds covers the 35 seconds to
  // the next heartbeat, so the two merge.
  ASSERT_EQ(call("POST", "/api/0/buckets/w/heartbeat?pulsetime=100", event("2024-01-01T10:00:00Z", 0)).status, 200);
  prime("2024-01-01T09:00:00Z", "2024-01-01T10:00:00Z");   // touches the merged event's start
  prime("2024-01-01T10:00:30Z", "2024-01-01T10:00:40Z");   // only the heartbeat's instant
  prime("2024-01-01T12:00:00Z", "2024-01-01T13:00:00Z");   // elsewhere
  auto g = state->cache->generation();
  ASSERT_EQ(call("POST", "/api/0/buckets/w/heartbeat?pulsetime=100", event("2024-01-01T10:00:35Z", 0)).status, 200);
  // The merged event runs from 10:00:00 to 10:00:35. It meets the first interval at its end point
  // and overlaps the second, so both entries go and only the one at 12:00 stays.
  EXPECT_EQ(cached(), 1u);
  // One heartbeat is one step of the generation, although it dropped two entries.
  EXPECT_EQ(state->cache->generation(), g + 1);
  // A refused heartbeat records nothing.
  call("POST", "/api/0/buckets/w/heartbeat?pulsetime=-1", event("2024-01-01T12:30:00Z", 0));
  EXPECT_EQ(state->cache->generation(), g + 1);
}

TEST_F(Events, CreateChecksDurationsThenStoresAndReplacesById) {
  make_bucket("b");
  tm_platform::log::ScopedCapture capture;
  // The first event is valid and only the second is negative. Durations are checked for the whole
  // list before anything is stored, so the valid one must not remain either.
  auto neg = call("POST", "/api/0/buckets/b/events",
                  "[" + event("2024-01-01T10:00:00Z", 1) + "," + event("2024-01-01T11:00:00Z", -0.5) + "]");
  EXPECT_EQ(neg.status, 400);
  EXPECT_EQ(message_of(neg), "Invalid event: duration must be non-negative, got -0.5s");
  EXPECT_EQ(capture.sink().count("duration must be non-negative", "tm_server::endpoints::bucket"), 1u);
  // Half a millisecond below zero is still refused, but the message cuts the value to whole
  // milliseconds and so shows 0s.
  auto tiny = call("POST", "/api/0/buckets/b/events", "[" + event("2024-01-01T10:00:00Z", -0.0005) + "]");
  EXPECT_EQ(message_of(tiny), "Invalid event: duration must be non-negative, got 0s");
  EXPECT_EQ(events("b").size(), 0u);

  auto made = call("POST", "/api/0/buckets/b/events",
                   "[" + event("2024-01-01T10:00:00Z", 0) + "," + event("2024-01-01T11:00:00Z", 60, R"({"k":1})") + "]");
  ASSERT_EQ(made.status, 200) << made.body;
  auto stored = json_of(made);
  ASSERT_EQ(stored.size(), 2u);
  // The request gave no ids, so the store assigned them.
  EXPECT_TRUE(stored[0]["id"].is_number_integer());
  EXPECT_EQ(stored[1]["data"]["k"], 1);
  std::int64_t id = stored[1]["id"];

  // Replacing by id records the old and the new range.
  prime("2024-01-01T11:00:30Z", "2024-01-01T11:00:40Z");  // inside the old event only
  prime("2024-01-05T00:00:00Z", "2024-01-05T00:00:01Z");  // inside the new one only
  prime("2024-02-01T00:00:00Z", "2024-02-02T00:00:00Z");  // neither
  auto replaced = call("POST", "/api/0/buckets/b/events", "[" + event("2024-01-05T00:00:00Z", 5, "{}", id) + "]");
  ASSERT_EQ(replaced.status, 200);
  EXPECT_EQ(json_of(replaced)[0]["id"], id);
  EXPECT_EQ(cached(), 1u);
  // Still two events: the one with the given id was moved to 5 January, not added beside the old
  // one.
  EXPECT_EQ(events("b").size(), 2u);
}

// Another bucket's id is treated as absent: that bucket's event stays, so
// cached results over its range stay valid; the new event's range is recorded.
TEST_F(Events, CreateByIdHeldInAnotherBucketLeavesThatEventAndItsCachedRange) {
  make_bucket("a");
  make_bucket("b");
  auto made = call("POST", "/api/0/buckets/a/events", "[" + event("2024-03-01T10:00:00Z", 600) + "]");
  std::int64_t id = json_of(made)[0]["id"];
  prime("2024-03-01T10:05:00Z", "2024-03-01T10:06:00Z");  // inside a's event only
  prime("2024-04-01T00:00:00Z", "2024-04-01T00:00:01Z");  // inside the new event
  auto created = call("POST", "/api/0/buckets/b/events", "[" + event("2024-04-01T00:00:00Z", 1, "{}", id) + "]");
  ASSERT_EQ(created.status, 200);
  // The requested id is taken by the event in bucket a, so the new event is stored under another
  // one.
  EXPECT_NE(json_of(created)[0]["id"], id);
  // The event in a runs from 10:00 to 10:10 and covers the first entry, which would be lost if
  // that event counted as replaced. Only the April entry goes.
  EXPECT_EQ(cached(), 1u);
  EXPECT_EQ(events("a").size(), 1u);
  EXPECT_EQ(events("b").size(), 1u);
}

TEST_F(Events, FreshIdsAreStoredUnderThemAndRecordTheirRanges) {
  make_bucket("b");
  prime("2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z");  // far from every event below
  prime("2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z");  // the first new event
  auto few = call("POST", "/api/0/buckets/b/events",
                  "[" + event("2024-01-01T00:00:00Z", 1, "{}", 900001) + "," + event("2024-01-01T00:00:05Z", 1, "{}", 900002) + "]");
  ASSERT_EQ(few.status, 200);
  // Ids that no event holds are kept as given.
  EXPECT_EQ(json_of(few)[0]["id"], 900001);
  EXPECT_EQ(json_of(few)[1]["id"], 900002);
  // The entry for 2030 is the one that stays. It would be lost if ids without an existing event
  // made the write drop the whole cache.
  EXPECT_EQ(cached(), 1u);
}

TEST_F(Events, CreateEdgeCases) {
  // An empty list is answered before the bucket is looked up, so even an unknown bucket gives 200.
  // One event is enough to turn the same request into a 404.
  auto empty = call("POST", "/api/0/buckets/nobucket/events", "[]");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  auto missing = call("POST", "/api/0/buckets/nobucket/events", "[" + event("2024-01-01T10:00:00Z", 1) + "]");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message_of(missing), "The requested bucket 'nobucket' does not exist");
  make_bucket("b");
  // The year 2300 is a valid date, but it lies beyond what signed 64-bit nanoseconds since 1970
  // can hold, so the request is refused.
  auto far = call("POST", "/api/0/buckets/b/events", "[" + event("2300-01-01T00:00:00Z", 1) + "]");
  EXPECT_EQ(far.status, 400);
  EXPECT_NE(message_of(far).find("is outside the supported time range (1677-2262)"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/0/buckets/b/events", R"({"not":"a list"})").status, 422);
}

TEST_F(Events, WindowedReadsClipLimitAndCount) {
  make_bucket("b");
  ASSERT_EQ(call("POST", "/api/0/buckets/b/events",
                 "[" + event("2024-01-01T10:00:00Z", 3600, R"({"n":1})") + "," +
                     event("2024-01-01T12:00:00Z", 600, R"({"n":2})") + "," +
                     event("2024-01-01T14:00:00Z", 60, R"({"n":3})") + "]")
                .status,
            200);
  auto all = events("b");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["data"]["n"], 3);  // newest first
  EXPECT_EQ(all[2]["duration"], 3600.0);

  // The window cuts both events it meets. The one from 12:00 to 12:10 keeps 5 minutes, or 300
  // seconds; the one from 10:00 to 11:00 keeps its last 30 minutes, or 1800 seconds, and now
  // starts at 10:30. The event at 14:00 falls outside.
  auto clipped = events("b", "?start=2024-01-01T10:30:00Z&end=2024-01-01T12:05:00Z");
  ASSERT_EQ(clipped.size(), 2u);
  EXPECT_EQ(clipped[0]["duration"], 300.0);
  EXPECT_EQ(clipped[1]["timestamp"], "2024-01-01T10:30:00Z");
  EXPECT_EQ(clipped[1]["duration"], 1800.0);
  // An offset names the same instant (sent as %2B).
  EXPECT_EQ(events("b", "?start=2024-01-01T11:30:00%2B01:00&end=2024-01-01T12:05:00Z"), clipped);
  // A window with equal ends is valid and includes that instant, so the event starting at 12:00 is
  // returned, cut to zero length.
  auto instant = events("b", "?start=2024-01-01T12:00:00Z&end=2024-01-01T12:00:00Z");
  ASSERT_EQ(instant.size(), 1u);
  EXPECT_EQ(instant[0]["duration"], 0.0);

  // A limit that is not an unsigned whole number is ignored rather than refused, so all three
  // events come back. So they do for 9223372036854775808, one above the largest signed 64-bit
  // value. A window whose start lies after its end gives an empty list, not an error.
  struct Limit {
    const char* query;
    std::size_t n;
  } limits[] = {{"?limit=0", 0}, {"?limit=1", 1}, {"?limit=abc", 3}, {"?limit=-1", 3}, {"?limit=1.5", 3},
                {"?limit=9223372036854775808", 3}, {"?end=2024-01-01T09:00:00Z", 0},
                {"?start=2024-01-02T00:00:00Z&end=2024-01-01T00:00:00Z", 0}};
  for (const auto& l : limits) EXPECT_EQ(events("b", l.query).size(), l.n) << l.query;
  // The limit is applied in newest-first order, so the event at 14:00 is the one kept.
  EXPECT_EQ(events("b", "?limit=1")[0]["data"]["n"], 3);

  // Counting ignores the limit but respects the window: from 12:00 on, only the events at 12:00
  // and 14:00 count, as the first ended at 11:00.
  struct Count {
    const char* query;
    const char* body;
  } counts[] = {{"", "3"}, {"?limit=1", "3"}, {"?start=2024-01-01T12:00:00Z", "2"},
                {"?start=2024-01-02T00:00:00Z&end=2024-01-01T00:00:00Z", "0"}};
  for (const auto& c : counts) {
    auto r = call("GET", std::string("/api/0/buckets/b/events/count") + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  }
}

TEST_F(Events, BadTimeParametersAndUnknownBuckets) {
  make_bucket("b");
  // The listing and the count must refuse bad times with the same messages.
  for (const char* path : {"/api/0/buckets/b/events", "/api/0/buckets/b/events/count"}) {
    // When both ends are bad, the start is the one reported.
    auto both = call("GET", std::string(path) + "?start=bad&end=bad");
    EXPECT_EQ(both.status, 400);
    EXPECT_EQ(message_of(both), "Failed to parse starttime, datetime needs to be in rfc3339 format: premature end of input");
    // This parses as a date but is out of range, so the message differs from the parse failure and
    // repeats the text as sent.
    auto end = call("GET", std::string(path) + "?end=2263-01-01T00:00:00Z");
    EXPECT_EQ(message_of(end), "endtime 2263-01-01T00:00:00Z is outside the supported range (1677-2262)");
  }
  for (const char* path : {"/api/0/buckets/x/events", "/api/0/buckets/x/events/count", "/api/0/buckets/x/events/1"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(message_of(r), "The requested bucket 'x' does not exist");
  }
}

// A listing that cannot be staged whole is an error reply, never a 200 with
// part of the list.
TEST_F(Events, AListingThatCannotBeStagedIs500WithTheReason) {
  make_bucket("b");
  // The 2000 events must make the listing long enough to need more than one write into the staging
  // file, or the fault on the second write would never strike.
  std::string many = "[";
  for (int i = 0; i < 2000; ++i)
    many += (i ? "," : "") + event("2024-01-01T10:00:00Z", i, R"({"title":"a title long enough to fill the buffer"})");
  ASSERT_EQ(call("POST", "/api/0/buckets/b/events", many + "]").status, 200);
  // Both queries go through the staging file: no limit at all, and a limit too high for the
  // file-free path that a limit of 3 takes below.
  for (const char* query : {"", "?limit=1001"}) {
    // A fresh capture for each query keeps the expected log count at one.
    tm_platform::log::ScopedCapture logs;
    // The second write into the staging file fails, after part of the list went in.
    tm_platform::faults::ScopedFault fault(tm_platform::faults::Op::Write, ENOSPC, 1);
    auto r = call("GET", std::string("/api/0/buckets/b/events") + query);
    EXPECT_EQ(r.status, 500) << query;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(message_of(r), "Failed to write event list: No space left on device");
    EXPECT_EQ(logs.sink().count("Failed to list events: Failed to write event list", "tm_server::endpoints::bucket"), 1u);
  }
  {
    // The folder is shared by all later requests of this test, so it is put back straight after
    // the call.
    const auto folder = state->staging_folder;
    state->staging_folder = "/nonexistent-tm-staging";
    auto r = call("GET", "/api/0/buckets/b/events");
    state->staging_folder = folder;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(message_of(r), "Failed to create event list staging file: No such file or directory (os error 2)");
  }
  // Short listings never touch a file; the unknown bucket stays a 404 either way.
  {
    // Here the fault is not told to let a write pass first, so a listing that wrote to a file at
    // all would fail.
    tm_platform::faults::ScopedFault fault(tm_platform::faults::Op::Write, ENOSPC);
    EXPECT_EQ(events("b", "?limit=3").size(), 3u);
  }
  EXPECT_EQ(call("GET", "/api/0/buckets/x/events").status, 404);
  // With the faults gone, the full listing works again and no event was lost.
  EXPECT_EQ(events("b").size(), 2000u);
}

TEST_F(Events, SingleEventRouteAndCountSegment) {
  make_bucket("b");
  make_bucket("c");
  auto made = json_of(call("POST", "/api/0/buckets/b/events", "[" + event("2024-01-01T10:00:00Z", 5) + "]"));
  std::int64_t id = made[0]["id"];
  auto id_text = std::to_string(id);
  // A leading plus is read as a sign, not as a space, and a query string on this route is ignored.
  for (const std::string& t : {"/api/0/buckets/b/events/" + id_text, "/api/0/buckets/b/events/+" + id_text,
                               "/api/0/buckets/b/events/" + id_text + "?anything=1&x"}) {
    auto r = call("GET", t);
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_EQ(json_of(r)["id"], id);
  }
  // The segment count has its own route and is not tried as an id; other words, such as abc below,
  // are refused with 422.
  EXPECT_EQ(call("GET", "/api/0/buckets/b/events/count").body, "1");
  for (const char* bad : {"/api/0/buckets/b/events/5x", "/api/0/buckets/b/events/-", "/api/0/buckets/b/events/abc"}) {
    auto r = call("GET", bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(message_of(r), "Unprocessable Entity");
  }
  // The event exists, but in bucket b. An id is only found through the bucket that holds it.
  auto other = call("GET", "/api/0/buckets/c/events/" + id_text);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(message_of(other), "The requested event '" + id_text + "' does not exist in bucket 'c'");
}

TEST_F(Events, DeleteById) {
  make_bucket("b");
  auto made = json_of(call("POST", "/api/0/buckets/b/events", "[" + event("2024-01-01T10:00:00Z", 5) + "]"));
  std::int64_t id = made[0]["id"];
  // The event runs from 10:00:00 to 10:00:05, so the two share a single instant. That is enough
  // for the delete to drop the entry.
  prime("2024-01-01T10:00:05Z", "2024-01-01T11:00:00Z");  // touches the event's end
  auto g = state->cache->generation();
  // Deleting an id that does not exist succeeds with an empty body.
  auto none = call("DELETE", "/api/0/buckets/b/events/999999");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.body.empty());
  EXPECT_EQ(state->cache->generation(), g);  // nothing recorded
  EXPECT_EQ(call("DELETE", "/api/0/buckets/b/events/abc").status, 422);
  EXPECT_EQ(call("DELETE", "/api/0/buckets/x/events/1").status, 404);
  EXPECT_EQ(call("DELETE", "/api/0/buckets/b/events/+" + std::to_string(id)).status, 200);
  EXPECT_EQ(events("b").size(), 0u);
  EXPECT_EQ(cached(), 0u);
}

TEST_F(Events, BulkDelete) {
  make_bucket("b");
  auto made = json_of(call("POST", "/api/0/buckets/b/events",
                           "[" + event("2024-01-01T10:00:00Z", 5) + "," + event("2024-01-01T11:00:00Z", 5) + "]"));
  std::int64_t seven = made[0]["id"], eight = made[1]["id"];

  // One id more than allowed, and all of them the same: the limit counts the elements sent, not
  // the distinct ids.
  std::string many = R"({"ids":[)";
  for (int i = 0; i < 10001; ++i) many += (i ? ",1" : "1");
  many += "]}";
  // The size is checked before the bucket is looked up, so an unknown bucket also gets 413 rather
  // than 404.
  for (const char* bucket : {"b", "nobucket"}) {
    auto r = call("POST", std::string("/api/0/buckets/") + bucket + "/events/delete", many);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(message_of(r), "Too many ids in bulk delete request: 10001 (max 10000)");
  }
  // Exactly 10000 ids are accepted. None of them names an event, so the reply counts 0 deleted.
  std::string exactly = R"({"ids":[)";
  for (int i = 0; i < 10000; ++i) exactly += (i ? ",123456789" : "123456789");
  exactly += "]}";
  EXPECT_EQ(call("POST", "/api/0/buckets/b/events/delete", exactly).body, "0");

  EXPECT_EQ(call("POST", "/api/0/buckets/b/events/delete", R"({"ids":[]})").body, "0");
  // Unlike creating from an empty list, deleting with an empty list still looks up the bucket.
  EXPECT_EQ(call("POST", "/api/0/buckets/nobucket/events/delete", R"({"ids":[]})").status, 404);
  struct Bad {
    const char* body;
    int status;
  } bad[] = {{R"({})", 422}, {R"({"ids":[1],"ids":[2]})", 422}, {R"({"ids":[1.5]})", 422}, {"not json", 400}};
  for (const auto& b : bad) {
    auto r = call("POST", "/api/0/buckets/b/events/delete", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(message_of(r), b.status == 400 ? "Bad Request" : "Unprocessable Entity") << b.body;
  }

  prime("2024-01-01T10:00:01Z", "2024-01-01T10:00:02Z");  // inside event seven
  prime("2024-01-01T11:00:01Z", "2024-01-01T11:00:02Z");  // inside event eight
  auto g = state->cache->generation();
  // Event seven is named twice next to an unknown id and an extra key. The reply counts events
  // really deleted, so it is 1, and the whole request is one step of the generation.
  auto r = call("POST", "/api/0/buckets/b/events/delete",
                R"({"ids":[)" + std::to_string(seven) + "," + std::to_string(seven) + ",424242],\"x\":true}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1");
  EXPECT_EQ(state->cache->generation(), g + 1);
  // Only the range of the deleted event was recorded, so the entry inside event eight stays.
  EXPECT_EQ(cached(), 1u);
  auto left = events("b");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], eight);
}

TEST_F(Events, ConcurrentHeartbeatsAllLandAndAreAllRecorded) {
  make_bucket("w");
  // The seed event covers the first second; the threads then stretch it.
  ASSERT_EQ(call("POST", "/api/0/buckets/w/heartbeat?pulsetime=60", event("2024-01-01T00:00:00Z", 1)).status, 200);
  auto g = state->cache->generation();
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i) {
        // For example, thread 0 starts at 0 * 50 + 1 = 1 and thread 7 ends at 7 * 50 + 50 = 400,
        // sent as 00:06:40.
        int sec = t * kEach + i;  // 1 .. 400, each second once
        char ts[32];
        std::snprintf(ts, sizeof ts, "2024-01-01T00:%02d:%02dZ", sec / 60, sec % 60);
        // The pulse time of 600 exceeds the whole span of 400 seconds, so no order of arrival can
        // leave a gap that splits the event. Failures are only counted here and checked after the
        // join.
        if (call("POST", "/api/0/buckets/w/heartbeat?pulsetime=600", event(ts, 1)).status != 200) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each of the 400 heartbeats must add one step; a lost recording would leave the total short.
  EXPECT_EQ(state->cache->generation(), g + kThreads * kEach);
  auto list = events("w");
  ASSERT_EQ(list.size(), 1u);
  // The last heartbeat starts at second 400 and lasts one second, so the merged event is 401
  // seconds long.
  EXPECT_EQ(list[0]["duration"], double(kThreads * kEach + 1));
}

}  // namespace
}  // namespace restest
