// Edits of the newest event reach the other device as edits: whatever the
// event's duration (the current state of a watcher has none), after a
// heartbeat that extends it, and after its deletion, the receiving server
// never holds two versions of it. Real servers and the real binary.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.hpp"
#include "tm_models/json.hpp"

namespace tm_sync {
namespace {

using test::Device;
const std::vector<std::string> kJson = {"Content-Type: application/json"};
const std::string kBucket = "afk_alpha";
const std::string kCopy = "afk_alpha-synced-from-alpha";

class EditSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = a_.server().request(
        "POST", "/api/0/buckets/" + kBucket,
        R"({"id":")" + kBucket + R"(","type":"afkstatus","client":"test","hostname":"alpha"})", kJson);
    ASSERT_TRUE(made && made->status == 200);
  }
  void post(const std::string& target, const std::string& body) {
    auto r = a_.server().request("POST", "/api/0/buckets/" + kBucket + target, body, kJson);
    ASSERT_TRUE(r && r->status < 300) << target << ": " << (r ? r->body : "no reply");
  }
  // The id of the source's newest event.
  std::int64_t newest_id() {
    auto events = a_.client().get_events(kBucket, std::nullopt, std::nullopt, 1);
    EXPECT_TRUE(events && !events->empty());
    return events && !events->empty() ? events->front().id.value_or(-1) : -1;
  }
  // Push on A, pull on B.
  void round() {
    auto pushed = a_.sync(sync_.path(), {"sync", "--mode", "push"});
    ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;
    auto pulled = b_.sync(sync_.path(), {"sync", "--mode", "pull"});
    ASSERT_EQ(pulled.code, 0) << pulled.out << pulled.err;
  }
  std::vector<std::string> source() { return test::server_events(a_.client(), kBucket); }
  std::vector<std::string> copy() { return test::server_events(b_.client(), kCopy); }
  // No two events of the copy start at the same instant.
  void expect_no_doubles() {
    auto events = b_.client().get_events(kCopy, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(events);
    std::set<std::string> starts;
    for (const auto& e : *events) {
      std::string t = tm_models::to_json_text(tm_models::Json(e.timestamp.unix_nanos_i64().value_or(0)));
      EXPECT_TRUE(starts.insert(t).second) << "two events start at " << t;
    }
  }

  tm_testsupport::TempDir sync_{"tm-sync-edits"};
  Device a_;
  Device b_;
};

TEST_F(EditSync, EditsOfTheNewestEventReplaceItsCopy) {
  post("/events", R"([{"timestamp":"2026-12-20T09:00:00Z","duration":600,"data":{"status":"not-afk"}},)"
                  R"({"timestamp":"2026-12-20T09:10:00Z","duration":0,"data":{"status":"afk"}}])");
  round();
  ASSERT_EQ(copy(), source());

  struct Step {
    const char* what;
    std::string target;
    std::function<std::string(std::int64_t)> body;
  };
  const std::vector<Step> steps = {
      {"zero-duration newest edited", "/events",
       [](std::int64_t id) {
         return R"([{"id":)" + std::to_string(id) +
                R"(,"timestamp":"2026-12-20T09:10:00Z","duration":0,"data":{"status":"not-afk"}}])";
       }},
      {"newest extended by a heartbeat", "/heartbeat?pulsetime=120",
       [](std::int64_t) { return std::string(R"({"timestamp":"2026-12-20T09:11:00Z","duration":0,"data":{"status":"not-afk"}})"); }},
      {"extended newest edited", "/events",
       [](std::int64_t id) {
         return R"([{"id":)" + std::to_string(id) +
                R"(,"timestamp":"2026-12-20T09:10:00Z","duration":60,"data":{"status":"afk"}}])";
       }},
      {"new zero-duration event", "/heartbeat?pulsetime=0",
       [](std::int64_t) { return std::string(R"({"timestamp":"2026-12-20T09:20:00Z","duration":0,"data":{"status":"not-afk"}})"); }},
      {"it edited at once", "/events",
       [](std::int64_t id) {
         return R"([{"id":)" + std::to_string(id) +
                R"(,"timestamp":"2026-12-20T09:20:00Z","duration":0,"data":{"status":"afk","edited":true}}])";
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    post(step.target, step.body(newest_id()));
    round();
    EXPECT_EQ(copy(), source());
    expect_no_doubles();
  }

  // A deleted event stays in the copy (deletions do not travel), once.
  auto gone = a_.server().request("DELETE", "/api/0/buckets/" + kBucket + "/events/" + std::to_string(newest_id()));
  ASSERT_TRUE(gone && gone->status == 200);
  round();
  expect_no_doubles();
  auto held = copy();
  ASSERT_EQ(held.size(), source().size() + 1);
  EXPECT_NE(held.front().find(R"("edited":true)"), std::string::npos) << held.front();
}

}  // namespace
}  // namespace tm_sync
