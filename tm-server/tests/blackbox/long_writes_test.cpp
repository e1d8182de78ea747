// Writes that keep the writer busy for long (a replace of thousands of events
// by id, a bulk delete, a large setting, a bucket deletion, an import), scaled
// down but each past the size at which the writer splits it: each is
// answered as before and stored whole, heartbeats sent meanwhile are all
// answered and merged in their order, the query cache sees what the write
// changed, and a bucket deletion cut short by a crash is finished at the
// next start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tm_datastore/sqlite.hpp"
#include "tm_models/json.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

using tm_models::Json;

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Larger than the writer's chunks of stored events (1,000), of deleted ids
// (2,000) and of a deleted bucket's events (5,000), so every case takes
// several chunks.
constexpr int kEvents = 12'000;

std::string stamp(int year, int second) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-01-01T%02d:%02d:%02dZ", year, second / 3600, second / 60 % 60, second % 60);
  return text;
}

// `count` one-second events a second apart from the start of `year`, with
// ids when given.
std::string events_json(int count, int year, const std::string& tag, const std::vector<std::int64_t>& ids = {}) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    out += "{";
    if (!ids.empty()) out += R"("id":)" + std::to_string(ids[static_cast<std::size_t>(i)]) + ",";
    out += R"("timestamp":")" + stamp(year, i) + R"(","duration":1,"data":{"tag":")" + tag + R"(","i":)" +
           std::to_string(i) + "}}";
  }
  return out + "]";
}

Json parsed(const std::optional<fwtest::Reply>& r) {
  if (!r) return {};
  auto v = tm_models::parse_json(r->body);
  return v ? *v : Json();
}

void create_bucket(const ServerProcess& s, const std::string& id) {
  auto r = s.request("POST", "/api/0/buckets/" + id,
                     R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h"})", kJson);
  ASSERT_TRUE(r && r->status == 200) << id << (r ? " " + r->body : " no reply");
}

// Stores the events and hands back their ids in order.
std::vector<std::int64_t> seed(const ServerProcess& s, const std::string& bucket, int count, int year) {
  create_bucket(s, bucket);
  auto r = s.request("POST", "/api/0/buckets/" + bucket + "/events", events_json(count, year, "a"), kJson);
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body.substr(0, 200) : "no reply");
  std::vector<std::int64_t> ids;
  for (const auto& e : parsed(r)) ids.push_back(e["id"].get<std::int64_t>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
  return ids;
}

long count_events(const ServerProcess& s, const std::string& bucket) {
  auto r = s.request("GET", "/api/0/buckets/" + bucket + "/events/count");
  EXPECT_TRUE(r && r->status == 200) << bucket << (r ? " " + r->body : " no reply");
  return r && r->status == 200 ? std::stol(r->body) : -1;
}

// The events a query finds in the first hour of `year` (a period long past,
// so its result is cached and must be dropped by any write into it).
std::size_t queried(const ServerProcess& s, int year) {
  const std::string from = stamp(year, 0), to = stamp(year, 3599);
  auto r = s.request("POST", "/api/0/query/",
                     R"({"timeperiods":[")" + from + "/" + to + R"("],"query":["RETURN = query_bucket(\"big\");"]})",
                     kJson);
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body.substr(0, 200) : "no reply");
  auto v = parsed(r);
  return v.is_array() && !v.empty() ? v[0].size() : 0;
}

// Heartbeats to their own bucket, one after the other, until told to stop:
// each must be answered 200, and all of them merge into one event.
class Heartbeats {
 public:
  explicit Heartbeats(const ServerProcess& s) : s_(s) {
    create_bucket(s, "hb");
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto r = s_.request("POST", "/api/0/buckets/hb/heartbeat?pulsetime=100000",
                            R"({"timestamp":")" + stamp(2030, sent_) + R"(","duration":0,"data":{"k":1}})", kJson);
        if (!r || r->status != 200) ++failed_;
        ++sent_;
      }
    });
  }
  // Stops after at least one more heartbeat; checks what they left.
  void finish() {
    const int before = sent_.load();
    while (sent_.load() < before + 1) std::this_thread::yield();
    stop_ = true;
    thread_.join();
    EXPECT_EQ(failed_.load(), 0);
    auto r = s_.request("GET", "/api/0/buckets/hb/events?limit=10");
    auto events = parsed(r);
    ASSERT_EQ(events.size(), 1u) << (r ? r->body : "no reply");
    // In order: the one event runs from the first heartbeat to the last.
    EXPECT_EQ(events[0]["timestamp"].get<std::string>(), "2030-01-01T00:00:00Z");
    EXPECT_EQ(events[0]["duration"].get<double>(), static_cast<double>(sent_.load() - 1));
  }

 private:
  const ServerProcess& s_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> failed_{0};
};

std::string bulk_ids(const std::vector<std::int64_t>& ids, std::size_t n) {
  std::string out = R"({"ids":[)";
  for (std::size_t i = 0; i < n; ++i) out += std::to_string(ids[i]) + ",";
  for (std::size_t i = 0; i < 100; ++i) out += std::to_string(ids[i]) + ",";  // repeats count once
  return out + "999999999]}";                                                   // unknown: not counted
}

std::string import_document(int count) {
  return R"({"buckets":{"imported":{"id":"imported","type":"t","client":"c","hostname":"h",)"
         R"("created":"2024-01-01T00:00:00Z","events":)" +
         events_json(count, 2024, "i") + "}}}";
}

// Row counts of the database file, read beside the running server.
struct FileCounts {
  std::int64_t events = -1, retired = -1;
};
FileCounts file_counts(const std::string& db) {
  FileCounts c;
  auto conn = tm_datastore::Connection::open(db, tm_datastore::kOpenReadOnly);
  if (!conn) return c;
  if (auto n = (*conn)->query_i64("SELECT count(*) FROM events")) c.events = *n;
  if (auto n = (*conn)->query_i64("SELECT count(*) FROM buckets WHERE substr(name, 1, 1) = char(31)")) c.retired = *n;
  return c;
}

// Waits for the server to have removed every retired bucket's events: the
// file then holds only `live` events and no retired row.
void wait_for_purge(const std::string& db, std::int64_t live) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  FileCounts c;
  while (std::chrono::steady_clock::now() < give_up) {
    c = file_counts(db);
    if (c.events == live && c.retired == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "left in the file: " << c.events << " events, " << c.retired << " retired buckets";
}

TEST(LongWrites, EachIsAnsweredAndStoredWholeWithHeartbeatsInBetween) {
  struct Case {
    const char* name;
    // Seeds, sends the long write while heartbeats run and checks the reply
    // and what was stored.
    std::function<void(const ServerProcess&, const std::string& db)> run;
  };
  const Case cases[] = {
      {"replace by id moves every event a year on",
       [](const ServerProcess& s, const std::string&) {
         auto ids = seed(s, "big", kEvents, 2020);
         ASSERT_EQ(queried(s, 2020), 3600u);  // now cached
         Heartbeats hb(s);
         auto r = s.request("POST", "/api/0/buckets/big/events", events_json(kEvents, 2021, "b", ids), kJson);
         hb.finish();
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body.substr(0, 200) : "no reply");
         auto stored = parsed(r);
         ASSERT_EQ(stored.size(), ids.size());
         for (std::size_t i = 0; i < ids.size(); i += 997) {
           EXPECT_EQ(stored[i]["id"].get<std::int64_t>(), ids[i]);
           EXPECT_EQ(stored[i]["data"]["tag"].get<std::string>(), "b");
         }
         EXPECT_EQ(count_events(s, "big"), kEvents);
         // The replaced events' old ranges reached the cache's write log.
         EXPECT_EQ(queried(s, 2020), 0u);
         EXPECT_EQ(queried(s, 2021), 3600u);
         auto last = parsed(s.request("GET", "/api/0/buckets/big/events/" + std::to_string(ids.back())));
         EXPECT_EQ(last["timestamp"].get<std::string>(), "2021-01-01T03:19:59Z");
       }},
      {"bulk delete counts each found id once",
       [](const ServerProcess& s, const std::string&) {
         auto ids = seed(s, "big", kEvents, 2020);
         ASSERT_EQ(queried(s, 2020), 3600u);
         Heartbeats hb(s);
         auto r = s.request("POST", "/api/0/buckets/big/events/delete", bulk_ids(ids, 9000), kJson);
         hb.finish();
         ASSERT_TRUE(r && r->status == 200);
         EXPECT_EQ(r->body, "9000");
         EXPECT_EQ(count_events(s, "big"), kEvents - 9000);
         EXPECT_EQ(queried(s, 2020), 0u);  // the first 9,000 seconds are empty now
       }},
      {"a large setting is stored whole",
       [](const ServerProcess& s, const std::string&) {
         const std::string value = "\"" + std::string(300'000, 'x') + "\"";
         Heartbeats hb(s);
         auto r = s.request("POST", "/api/0/settings/big", value, kJson);
         hb.finish();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 201);
         EXPECT_EQ(r->body, "");
         auto got = s.request("GET", "/api/0/settings/big");
         ASSERT_TRUE(got && got->status == 200);
         EXPECT_EQ(got->body, value);
       }},
      {"a deleted bucket is gone at once and its id is free",
       [](const ServerProcess& s, const std::string& db) {
         seed(s, "big", kEvents, 2020);
         ASSERT_EQ(queried(s, 2020), 3600u);
         Heartbeats hb(s);
         auto r = s.request("DELETE", "/api/0/buckets/big");
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
         EXPECT_EQ(r->body, "");
         auto gone = s.request("GET", "/api/0/buckets/big");
         ASSERT_TRUE(gone);
         EXPECT_EQ(gone->status, 404);
         EXPECT_FALSE(parsed(s.request("GET", "/api/0/buckets/")).contains("big"));
         create_bucket(s, "big");
         EXPECT_EQ(count_events(s, "big"), 0);
         EXPECT_EQ(queried(s, 2020), 0u);
         hb.finish();
         wait_for_purge(db, 1);  // the heartbeats' one event
       }},
      {"an import stores every event",
       [](const ServerProcess& s, const std::string&) {
         Heartbeats hb(s);
         auto r = s.request("POST", "/api/0/import", import_document(kEvents), kJson);
         hb.finish();
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
         EXPECT_EQ(count_events(s, "imported"), kEvents);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"tm-long"};
    const std::string db = dir.path() + "/sqlite.db";
    Options o;
    o.args = {"--dbpath", db};
    ServerProcess s(o);
    ASSERT_TRUE(s.ready());
    c.run(s, db);
  }
}

TEST(LongWrites, ABucketDeletionCutShortByACrashIsFinishedAtTheNextStart) {
  TempDir dir{"tm-long"};
  const std::string db = dir.path() + "/sqlite.db";
  Options o;
  o.args = {"--dbpath", db};
  constexpr int kMany = 40'000;  // eight chunks of the purge
  {
    ServerProcess s(o);
    ASSERT_TRUE(s.ready());
    seed(s, "big", kMany, 2020);
    seed(s, "other", 10, 2022);
    auto r = s.request("DELETE", "/api/0/buckets/big");
    ASSERT_TRUE(r && r->status == 200);
    s.kill_now();
  }
  auto left = file_counts(db);
  RecordProperty("events_left_at_crash", static_cast<int>(left.events));
  // The deletion is committed whatever the purge had done: at most the
  // retired row and some of its events are left.
  EXPECT_LE(left.retired, 1);
  EXPECT_GE(left.events, 10);
  if (left.retired == 0) {
    EXPECT_EQ(left.events, 10);
  }
  ServerProcess again(o);
  ASSERT_TRUE(again.ready());
  auto gone = again.request("GET", "/api/0/buckets/big");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  auto listing = parsed(again.request("GET", "/api/0/buckets/"));
  EXPECT_FALSE(listing.contains("big"));
  EXPECT_TRUE(listing.contains("other"));
  create_bucket(again, "big");
  EXPECT_EQ(count_events(again, "big"), 0);
  EXPECT_EQ(count_events(again, "other"), 10);
  wait_for_purge(db, 10);
  EXPECT_EQ(count_events(again, "other"), 10);
}

}  // namespace
}  // namespace bbtest
