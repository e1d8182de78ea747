// The import in batches: buckets larger than one batch, the merge across
// batch boundaries, refusals found late in a document, and repeated keys.
#include "resources_fixture.hpp"

#include <algorithm>

#include "tm_models/bucket.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_server/endpoints/import.hpp"

namespace restest {
namespace {

using tm_server::endpoints::import_buckets;
using tm_server::endpoints::plan_import;

std::string bucket_text(const std::string& id, const std::vector<std::string>& events) {
  std::string list;
  for (const auto& e : events) list += (list.empty() ? "" : ",") + e;
  return R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h","created":"2024-01-01T00:00:00Z",)"
         R"("data":{"k":1},"events":[)" + list + "]}";
}
std::string doc(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string m;
  for (const auto& [key, bucket] : members) m += (m.empty() ? "" : ",") + ("\"" + key + "\":" + bucket);
  return R"({"buckets":{)" + m + "}}";
}
std::string at(int minute) {
  char ts[32];
  std::snprintf(ts, sizeof ts, "2024-02-01T%02d:%02d:00Z", minute / 60, minute % 60);
  return ts;
}

struct ImportBatches : ResourcesFixture {
  // The bucket's events oldest id first.
  std::vector<tm_models::Event> stored(const std::string& id) {
    auto ev = state->datastore.get_events_unclipped(id, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(ev) << id;
    auto out = ev ? *ev : std::vector<tm_models::Event>{};
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return *a.id < *b.id; });
    return out;
  }
  std::int64_t put(const std::string& bucket, const std::string& ev) {
    auto r = call("POST", "/api/0/buckets/" + bucket + "/events", "[" + ev + "]");
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)[0]["id"].get<std::int64_t>();
  }
  // The import with batches of `batch` events, as the route runs it.
  std::expected<void, tm_server::endpoints::HttpErrorJson> import(const std::string& text, std::size_t batch) {
    auto plan = plan_import(text);
    EXPECT_TRUE(plan) << plan.error().to_string();
    if (!plan) return std::unexpected(tm_server::endpoints::HttpErrorJson{0, "no plan"});
    return import_buckets(state->datastore, text, *plan, batch);
  }
  void drop_rule(const std::string& prefix) {
    ASSERT_EQ(call("POST", "/api/0/settings/privacy_filters",
                   R"([{"enabled":true,"bucket_prefix":")" + prefix +
                       R"(","field":"title","pattern":"^drop","action":"drop","replacement":null}])")
                  .status,
              201);
  }
};

TEST_F(ImportBatches, NewBucketLargerThanABatchGetsEveryEventInOrderUnderNewIds) {
  std::vector<std::string> events;
  for (int i = 0; i < 7; ++i) events.push_back(event(at(i), 30, R"({"n":)" + std::to_string(i) + "}", 900 + i));
  for (std::size_t batch : {1u, 2u, 3u, 7u, 100u}) {
    const std::string id = "n" + std::to_string(batch);
    ASSERT_TRUE(import(doc({{id, bucket_text(id, events)}}), batch)) << batch;
    auto got = stored(id);
    ASSERT_EQ(got.size(), 7u) << batch;
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(got[i].data["n"], i) << batch;
      EXPECT_LT(*got[i].id, 900) << "a fresh id, batch " << batch;
    }
    auto b = json_of(call("GET", "/api/0/buckets/" + id));
    EXPECT_EQ(b["created"], "2024-01-01T00:00:00Z");
    EXPECT_EQ(b["data"]["k"], 1);
    EXPECT_EQ(b["metadata"]["start"], at(0));
    EXPECT_EQ(b["metadata"]["end"], "2024-02-01T00:06:30Z");
  }
}

TEST_F(ImportBatches, MergeChecksEveryBatchAgainstWhatTheBucketHeldBefore) {
  drop_rule("m");
  // The same merge in batches of 2 and in one batch, twice each.
  auto merge = [&](const std::string& id, std::size_t batch) {
    make_bucket(id);
    const auto s1 = put(id, event(at(10), 10, R"({"v":1})"));
    put(id, event(at(20), 5, R"({"v":2})"));
    put(id, event(at(90), 5, R"({"v":3})"));  // only the last batch reaches out to it
    const std::vector<std::string> incoming = {
        event(at(20), 5, R"({"v":2})"),           // stored: skipped
        event(at(30), 1, R"({"v":"new"})"),       // new
        event(at(10), 10, R"({"v":1})"),          // stored: skipped
        event(at(30), 1, R"({"v":"new"})"),       // the same again: incoming copies are all kept
        event(at(10), 20, R"({"v":1})", s1),      // a longer state of s1: replaces it
        event(at(40), 1, R"({"title":"drop"})"),  // a privacy rule drops it
        event(at(90), 5, R"({"v":3})"),           // stored, far from the first batch's events: skipped
    };
    std::vector<std::vector<tm_models::Event>> after;
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(import(doc({{id, bucket_text(id, incoming)}}), batch));
      after.push_back(stored(id));
    }
    EXPECT_EQ(*after[0][0].id, s1);
    return after;
  };
  auto batched = merge("m-batched", 2);
  auto whole = merge("m-whole", 1000);
  ASSERT_EQ(batched[0].size(), 5u);
  EXPECT_EQ(batched[0][0].duration, *tm_models::duration_from_secs_f64(20));
  EXPECT_EQ(batched[0][3].data["v"], "new");
  EXPECT_EQ(batched[0][4].data["v"], "new");
  // The second round stores the shorter state of s1 as an event of its own.
  EXPECT_EQ(batched[1].size(), 6u);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(batched[round].size(), whole[round].size()) << round;
    for (std::size_t i = 0; i < whole[round].size(); ++i)
      EXPECT_TRUE(batched[round][i] == whole[round][i]) << round << " " << i;
  }
}

TEST_F(ImportBatches, AnUnstorableEventLateInABucketRefusesAllOfItAsOneRequestWould) {
  drop_rule("b");
  std::vector<std::string> good;
  for (int i = 0; i < 5; ++i) good.push_back(event(at(i), 1));
  auto with = [&](std::vector<std::string> tail) {
    auto all = good;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::string dropped_late = event("2299-01-01T00:00:00Z", 1, R"({"title":"drop"})");
  const std::string late = event("2300-01-01T00:00:00Z", 1);
  // What the datastore answers for the same events in one creation request.
  auto one_request = [&](const std::vector<std::string>& events) {
    auto b = tm_models::Bucket::deserialize(bucket_text("b-probe", events));
    EXPECT_TRUE(b);
    auto r = state->datastore.create_bucket(*b);
    EXPECT_FALSE(r);
    return r ? std::string() : "Failed to import bucket: " + r.error().diagnostic();
  };
  const std::string expected = one_request(with({dropped_late, late}));
  EXPECT_NE(expected.find("2300-01-01"), std::string::npos) << expected;

  // "a" comes first in key order and stays; "b" and "c" are not written.
  auto text = doc({{"c", bucket_text("c", good)}, {"b", bucket_text("b", with({dropped_late, late}))},
                   {"a", bucket_text("a", good)}});
  auto r = import(text, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().message, expected);
  EXPECT_EQ(stored("a").size(), 5u);
  EXPECT_EQ(call("GET", "/api/0/buckets/b").status, 404);
  EXPECT_EQ(call("GET", "/api/0/buckets/c").status, 404);

  // An existing bucket merges nothing of such a list.
  make_bucket("b");
  r = import(doc({{"b", bucket_text("b", with({late}))}}), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, expected);
  EXPECT_TRUE(stored("b").empty());

  // When the privacy rules drop every unstorable event, the rest is imported.
  ASSERT_TRUE(import(doc({{"b2", bucket_text("b2", with({dropped_late}))}}), 2));
  EXPECT_EQ(stored("b2").size(), 5u);
}

TEST_F(ImportBatches, ARepeatedKeyImportsTheLaterBucketOnly) {
  auto text = doc({{"k", bucket_text("one", {event(at(1), 1)})},
                   {"k", bucket_text("two", {event(at(2), 1), event(at(3), 1)})}});
  auto r = call("POST", "/api/0/import", text);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(call("GET", "/api/0/buckets/one").status, 404);
  EXPECT_EQ(stored("two").size(), 2u);
}

// Through the route, with more events than one batch of the server's.
TEST_F(ImportBatches, ARefusalAtTheVeryEndOfALargeDocumentImportsNothing) {
  std::vector<std::string> events;
  for (std::size_t i = 0; i < tm_server::endpoints::kImportBatchEvents + 700; ++i)
    events.push_back(event(at(static_cast<int>(i % 1400)), 1, R"({"i":)" + std::to_string(i) + "}"));
  const std::string whole = doc({{"a", bucket_text("a", events)}, {"b", bucket_text("b", {event(at(1), 1)})}});
  std::string no_host = whole;
  no_host.replace(no_host.rfind(R"("hostname":"h",)"), 15, "");
  const std::string cases[] = {
      whole.substr(0, whole.size() - 1),  // the last brace missing
      whole + "x",
      whole + R"(,)",
      no_host,  // the last bucket, after every event, lacks a member
  };
  for (const auto& text : cases) {
    auto want = tm_models::BucketsExport::deserialize(text);
    ASSERT_FALSE(want);
    auto r = call("POST", "/api/0/import", text);
    EXPECT_EQ(r.status, want.error().is_data() ? 422 : 400);
    EXPECT_EQ(message_of(r), std::string(want.error().is_data() ? "Unprocessable Entity" : "Bad Request") +
                                 ": parse error: " + want.error().to_string());
    EXPECT_EQ(call("GET", "/api/0/buckets/a").status, 404);
    EXPECT_EQ(call("GET", "/api/0/buckets/b").status, 404);
  }
  auto r = call("POST", "/api/0/import", whole);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored("a").size(), events.size());
  EXPECT_EQ(stored("b").size(), 1u);
}

}  // namespace
}  // namespace restest
