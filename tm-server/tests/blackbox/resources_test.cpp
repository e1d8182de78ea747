// The REST resources against the real binary: buckets, heartbeats, windowed
// reads, bulk delete limits and settings, over loopback.
#include <gtest/gtest.h>

#include "tm_testsupport/server_process.hpp"
#include "tm_models/json.hpp"

namespace bbtest {
namespace {

// Sends HTTP requests to a running server and checks the status, the body and the effect on later
// reads for the bucket, event and settings routes. Each test gets its own server, since gtest
// builds a new fixture object per test, so two tests can both use a bucket "b". Requests go
// through one helper that turns a missing reply into a test failure, and two others read the reply
// body as JSON. Within a test the order matters: later reads check what earlier writes left.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

struct Resources : ::testing::Test {
  // A fatal failure here makes gtest skip the test body, so no request goes to a server that never
  // became ready.
  void SetUp() override { ASSERT_TRUE(server.ready()) << server.err(); }
  // Without a reply this records a failure and returns a default Reply, so the caller's checks go
  // on without dereferencing an empty result. Only POST sends the JSON content type.
  fwtest::Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = server.request(method, target, body, method == "POST" ? kJson : std::vector<std::string>{});
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : fwtest::Reply{};
  }
  // A body that is not JSON fails the test but still yields a default value, so the tests that
  // index into event lists assert the size first.
  static tm_models::Json parse(const fwtest::Reply& r) {
    auto v = tm_models::parse_json(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : tm_models::Json();
  }
  // "(none)" covers a body that is not JSON, not an object or has no message, so the comparison in
  // the test fails with readable text.
  static std::string message(const fwtest::Reply& r) {
    auto v = tm_models::parse_json(r.body);
    return v && v->is_object() && v->contains("message") ? (*v)["message"].get<std::string>() : "(none)";
  }
  // ASSERT_EQ needs a void function, and its failure returns from this helper only, not from the
  // test that called it.
  void make_bucket(const std::string& id) {
    ASSERT_EQ(call("POST", "/api/0/buckets/" + id, R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h"})")
                  .status,
              200);
  }
  ServerProcess server;
};

TEST_F(Resources, CreateBucketTwice200Then304WithEmptyBody) {
  auto first = call("POST", "/api/0/buckets/b1", R"({"id":"b1","type":"t","client":"c","hostname":"h"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.empty());
  auto second = call("POST", "/api/0/buckets/b1", R"({"id":"b1","type":"t","client":"c","hostname":"h"})");
  EXPECT_EQ(second.status, 304);
  EXPECT_TRUE(second.body.empty());
  // A 304 may leave Content-Length out or send "0"; another value would announce a body that does
  // not come.
  EXPECT_FALSE(second.headers.get("Content-Length").has_value() && *second.headers.get("Content-Length") != "0");
  EXPECT_EQ(parse(call("GET", "/api/0/buckets/"))["b1"]["id"], "b1");
  EXPECT_EQ(call("DELETE", "/api/0/buckets/b1").status, 200);
  EXPECT_EQ(call("GET", "/api/0/buckets/b1").status, 404);
}

TEST_F(Resources, HeartbeatsMergeAndSplit) {
  make_bucket("w");
  const std::string hb = "/api/0/buckets/w/heartbeat?pulsetime=10";
  ASSERT_EQ(call("POST", hb, R"({"timestamp":"2024-01-01T10:00:00Z","duration":0,"data":{"a":1}})").status, 200);
  // Three seconds after the first and with equal data, so within the pulsetime of 10: the two
  // become one event lasting 3 s.
  auto merged = call("POST", hb, R"({"timestamp":"2024-01-01T10:00:03Z","duration":0,"data":{"a":1}})");
  ASSERT_EQ(merged.status, 200);
  EXPECT_EQ(merged.headers.get("Content-Type"), "application/json");
  auto list = parse(call("GET", "/api/0/buckets/w/events"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["duration"], 3.0);
  // Only 1 s after the merged event ends, but the data differ, so a new event starts. The listing
  // is newest first, which puts it at index 0.
  ASSERT_EQ(call("POST", hb, R"({"timestamp":"2024-01-01T10:00:04Z","duration":0,"data":{"a":2}})").status, 200);
  list = parse(call("GET", "/api/0/buckets/w/events"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["data"]["a"], 2);
  EXPECT_EQ(list[1]["duration"], 3.0);

  // -1 reads as a number and is refused by range with 400 and its own message; "abc" is no number
  // and gets the generic 422.
  auto negative = call("POST", "/api/0/buckets/w/heartbeat?pulsetime=-1", R"({"timestamp":"2024-01-01T10:00:05Z","duration":0,"data":{}})");
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(message(negative), "Invalid pulsetime: must be non-negative, got -1");
  auto word = call("POST", "/api/0/buckets/w/heartbeat?pulsetime=abc", R"({"timestamp":"2024-01-01T10:00:05Z","duration":0,"data":{}})");
  EXPECT_EQ(word.status, 422);
  EXPECT_EQ(message(word), "Unprocessable Entity");
}

// "count" must not be taken for an event id; "xyz" in the same place is refused with 422.
TEST_F(Resources, CountRouteWinsAndWindowsClip) {
  make_bucket("b");
  ASSERT_EQ(call("POST", "/api/0/buckets/b/events",
                 R"([{"timestamp":"2024-01-01T10:00:00Z","duration":3600,"data":{}},)"
                 R"({"timestamp":"2024-01-01T12:00:00Z","duration":60,"data":{}}])")
                .status,
            200);
  auto count = call("GET", "/api/0/buckets/b/events/count");
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(count.body, "2");
  // The first event runs from 10:00 to 11:00, so the window cuts it to 10:30 to 10:45, 900 s. The
  // second starts at 12:00 and drops out.
  auto clipped = parse(call("GET", "/api/0/buckets/b/events?start=2024-01-01T10:30:00Z&end=2024-01-01T10:45:00Z"));
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0]["timestamp"], "2024-01-01T10:30:00Z");
  EXPECT_EQ(clipped[0]["duration"], 900.0);
  // The first event is over by 11:00, so only the one at 12:00 counts.
  EXPECT_EQ(call("GET", "/api/0/buckets/b/events/count?start=2024-01-01T11:30:00Z").body, "1");
  EXPECT_EQ(call("GET", "/api/0/buckets/b/events/xyz").status, 422);
}

TEST_F(Resources, BulkDeleteOverTheLimitIs413) {
  make_bucket("b");
  std::string body = R"({"ids":[)";
  // The ids 0 to 10000 make 10001, one more than the limit.
  for (int i = 0; i < 10001; ++i) body += (i ? "," : "") + std::to_string(i);
  body += "]}";
  auto r = call("POST", "/api/0/buckets/b/events/delete", body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(message(r), "Too many ids in bulk delete request: 10001 (max 10000)");
  // The bucket has no events, so a request within the limit deletes nothing and answers 0.
  EXPECT_EQ(call("POST", "/api/0/buckets/b/events/delete", R"({"ids":[1,2]})").body, "0");
}

TEST_F(Resources, SettingsRoundTripAndKeyLimit) {
  EXPECT_EQ(call("POST", "/api/0/settings/k", R"({"b":1,"a":1.0})").status, 201);
  // Keys come back sorted, and 1.0 stays a float instead of turning into 1.
  EXPECT_EQ(call("GET", "/api/0/settings/k").body, R"({"a":1.0,"b":1})");
  EXPECT_EQ(call("GET", "/api/0/settings/").body, R"({"k":{"a":1.0,"b":1}})");
  auto long_key = call("GET", "/api/0/settings/" + std::string(128, 'x'));
  EXPECT_EQ(long_key.status, 400);
  EXPECT_EQ(message(long_key), "Too long key");
  EXPECT_EQ(call("DELETE", "/api/0/settings/k").status, 200);
  // A deleted key reads as JSON null.
  EXPECT_EQ(call("GET", "/api/0/settings/k").body, "null");
}

}  // namespace
}  // namespace bbtest
