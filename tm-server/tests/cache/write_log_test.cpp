// The write log from the writers' side: where the recent-writes log still
// reaches back, which writes are pending for a reader, and what pruning keeps.
#include <gtest/gtest.h>

#include "tm_server/endpoints/query_cache.hpp"

namespace tm_server::endpoints {
namespace {

using tm_models::Instant;
using tm_models::TimeInterval;

Instant at(int minute) { return *Instant::from_civil(2024, 5, 1, 10, static_cast<unsigned>(minute), 0, 0); }
TimeRange range(int a, int b) { return {at(a), at(b)}; }
TimeInterval period(int a, int b) { return {at(a), at(b)}; }
SharedText text() { return std::make_shared<const std::string>("r"); }

TEST(WriteLog, ExactlyCapacityWritesSinceTheStartStillReachBack) {
  QueryCache c;
  auto k = QueryCache::make_key("q", period(10, 20));
  auto g = c.generation();
  for (int i = 0; i < 10000; ++i) c.record_write({range(40, 41)});
  EXPECT_TRUE(c.insert(k, period(10, 20), text(), g)) << "the log still holds every write after g";
  // One touching write among them refuses, wherever it sits in the log.
  g = c.generation();
  c.record_write({range(20, 25)});  // touches the period's end
  for (int i = 0; i < 9999; ++i) c.record_write({range(40, 41)});
  EXPECT_FALSE(c.insert(k, period(10, 20), text(), g));
}

TEST(WriteLog, WritesBeforeAndAfterTheStartGeneration) {
  QueryCache c;
  auto k = QueryCache::make_key("q", period(10, 20));
  c.record_write({range(12, 13)});  // before the query started: no effect on it
  auto g = c.generation();
  c.record_write({range(0, 9)});   // after, but elsewhere
  c.record_write({range(21, 30)});  // after, just past the end
  EXPECT_TRUE(c.insert(k, period(10, 20), text(), g));
  EXPECT_EQ(c.entry_count(), 1u);
  c.record_write({range(0, 10)});  // ends exactly at the start: removes it
  EXPECT_EQ(c.entry_count(), 0u);
}

TEST(WriteLog, OnlyWritesAfterTheReaderArrivedArePendingAndPruneKeepsLaterOnes) {
  QueryCache c;
  c.record_write({range(10, 11)});
  c.set_reader_present();
  EXPECT_FALSE(c.writes_intersect({period(10, 11)})) << "written before the reader existed";
  c.record_write({range(30, 31)});
  auto g = c.writes_intersect({period(30, 30)});
  ASSERT_TRUE(g);
  c.record_write({range(50, 51)});  // lands after the check
  c.prune_pending_writes(*g);
  EXPECT_FALSE(c.writes_intersect({period(30, 31)}));
  EXPECT_TRUE(c.writes_intersect({period(50, 50)}));
  // An empty write is no write.
  auto before = c.generation();
  c.record_write({});
  EXPECT_EQ(c.generation(), before);
}

}  // namespace
}  // namespace tm_server::endpoints
