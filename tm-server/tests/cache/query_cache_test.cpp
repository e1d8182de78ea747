/*
 * Checks the query result cache directly, passing in both the current time and the generation a
 * query started at. Writes are the link between the tests: each non-empty one raises the
 * generation, removes cached results whose period it touches, and is remembered so that a result
 * computed before it can be refused later. A caller therefore reads the generation before running
 * a query and hands it to insert with the result. Once a reader is present, writes are also held
 * as pending until pruned up to a generation. All times are minutes within one fixed hour.
 */
#include "tm_server/endpoints/query_cache.hpp"

#include <gtest/gtest.h>

#include "tm_models/timestamp.hpp"

namespace tm_server::endpoints {
namespace {

using tm_models::Instant;
using tm_models::TimeInterval;

// The result is dereferenced unchecked, so the minute must stay within 0 to 59.
Instant at(int minute) { return *Instant::from_civil(2024, 5, 1, 10, static_cast<unsigned>(minute), 0, 0); }
TimeRange range(int a, int b) { return {at(a), at(b)}; }
TimeInterval period(int a, int b) { return {at(a), at(b)}; }
SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(NormalizeWriteRanges, MergesTouchingAndCollapsesPastTheLimit) {
  EXPECT_TRUE(normalize_write_ranges({}, 64).empty());
  // Input order does not matter. Ranges 1-2 and 2-3 share minute 2 and become 1-3, while 5-6 stays
  // apart.
  auto merged = normalize_write_ranges({range(5, 6), range(1, 2), range(2, 3)}, 64);
  EXPECT_EQ(merged, (std::vector<TimeRange>{range(1, 3), range(5, 6)}));
  std::vector<TimeRange> disjoint;
  // One-second ranges with one-second gaps: 0-1, 2-3, up to 126-127. None touch, so nothing merges
  // and exactly 64 remain, which is still within the limit.
  for (int i = 0; i < 64; ++i) disjoint.push_back({at(0).saturating_add(tm_models::Span::seconds(2 * i)),
                                                  at(0).saturating_add(tm_models::Span::seconds(2 * i + 1))});
  EXPECT_EQ(normalize_write_ranges(disjoint, 64).size(), 64u);
  // The 65th separate range exceeds the limit, so all collapse into one range from the earliest
  // start to the latest end. The result may cover time nobody wrote, but it never misses a write.
  disjoint.push_back({at(59), at(59)});
  auto one = normalize_write_ranges(disjoint, 64);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (TimeRange{at(0), at(59)}));
}

TEST(QueryCache, KeysDependOnTextAndPeriod) {
  auto a = QueryCache::make_key("RETURN = 1;", period(0, 1));
  EXPECT_EQ(a, QueryCache::make_key("RETURN = 1;", period(0, 1)));
  // The text is compared byte for byte: a trailing newline alone makes a different key.
  EXPECT_NE(a, QueryCache::make_key("RETURN = 1;\n", period(0, 1)));
  EXPECT_NE(a, QueryCache::make_key("RETURN = 1;", period(0, 2)));
}

TEST(QueryCache, CacheableOnlyTenMinutesAfterThePeriodEnds) {
  QueryCache c;
  Instant now = at(30);
  // With now at 10:30 the cutoff falls on 10:20. A period ending exactly there is accepted, and
  // one second later is too recent.
  EXPECT_TRUE(c.is_cacheable(period(0, 20), now));
  EXPECT_FALSE(c.is_cacheable({at(0), at(20).saturating_add(tm_models::Span::seconds(1))}, now));
}

TEST(QueryCache, WritesRemoveTouchingEntriesAndRaiseTheGeneration) {
  QueryCache c;
  auto k1 = QueryCache::make_key("q", period(10, 20));
  auto k2 = QueryCache::make_key("q", period(30, 40));
  ASSERT_TRUE(c.insert(k1, period(10, 20), text("1"), c.generation()));
  ASSERT_TRUE(c.insert(k2, period(30, 40), text("2"), c.generation()));
  // An empty write leaves the generation alone, so it cannot invalidate queries that are running.
  c.record_write({});
  EXPECT_EQ(c.generation(), 0u);
  c.record_write({range(20, 25)});  // touches the end of the first period
  EXPECT_EQ(c.generation(), 1u);
  EXPECT_FALSE(c.get(k1));
  ASSERT_TRUE(c.get(k2));
  EXPECT_EQ(*c.get(k2), "2");
  // Only the second entry is left: one byte of text plus a fixed charge of 56 bytes per entry.
  EXPECT_EQ(c.byte_total(), 1u + 56u);
}

TEST(QueryCache, InsertChecksWritesSinceTheStartGeneration) {
  QueryCache c;
  auto k = QueryCache::make_key("q", period(10, 20));
  std::uint64_t g = c.generation();
  c.record_write({range(30, 31)});  // elsewhere in time
  // The generation has moved from 0 to 1 since g was read, but 30-31 does not touch 10-20, so the
  // result is still valid.
  EXPECT_TRUE(c.insert(k, period(10, 20), text("a"), g));
  g = c.generation();
  c.record_write({range(15, 16)});
  EXPECT_FALSE(c.insert(k, period(10, 20), text("b"), g));
  g = c.generation();
  // One write more than the log holds. None of them touches 10-20, yet the first one after g has
  // been dropped, so the cache can no longer prove that and refuses.
  for (int i = 0; i < 10001; ++i) c.record_write({range(50, 51)});
  EXPECT_FALSE(c.insert(k, period(10, 20), text("c"), g)) << "the log no longer reaches back";
}

TEST(QueryCache, EvictsLeastRecentlyUsedAndBoundsBytes) {
  QueryCache::Limits small;
  // Three entries of 57 bytes take 171 of the 1000 bytes, so the entry limit is the one reached
  // first here.
  small.max_entries = 3;
  small.max_bytes = 1000;
  QueryCache c(small);
  std::vector<CacheKey> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(QueryCache::make_key(std::to_string(i), period(0, 1)));
    ASSERT_TRUE(c.insert(keys.back(), period(0, 1), text("x"), 0));
  }
  ASSERT_TRUE(c.get(keys[0]));  // a read counts as a use
  auto k3 = QueryCache::make_key("3", period(0, 1));
  // The order of use is now 1, 2, 0, so the fourth insert drops key 1 although key 0 was inserted
  // earlier.
  ASSERT_TRUE(c.insert(k3, period(0, 1), text("x"), 0));
  EXPECT_TRUE(c.get(keys[0]));
  EXPECT_FALSE(c.get(keys[1]));
  EXPECT_EQ(c.entry_count(), 3u);
  // Replacing a key counts only the new size.
  ASSERT_TRUE(c.insert(k3, period(0, 1), text("xyz"), 0));
  EXPECT_EQ(c.byte_total(), 57u + 57u + 59u);
  // The largest result that fits evicts every other entry; one byte more is refused.
  auto big = QueryCache::make_key("big", period(0, 1));
  // 944 bytes of text plus 56 is exactly 1000. At 945 the entry alone would exceed the limit, so
  // insert returns false.
  EXPECT_TRUE(c.insert(big, period(0, 1), text(std::string(1000 - 56, 'b')), 0));
  EXPECT_EQ(c.entry_count(), 1u);
  EXPECT_EQ(c.byte_total(), 1000u);
  EXPECT_FALSE(c.insert(k3, period(0, 1), text(std::string(1000 - 55, 'b')), 0));
}

TEST(QueryCache, DefaultLimits) {
  // Other tests build on these defaults: the ten-minute cutoff and the loops of 10001 writes.
  QueryCache::Limits d;
  EXPECT_EQ(d.cutoff_secs, 600);
  EXPECT_EQ(d.max_entries, 10000u);
  EXPECT_EQ(d.max_bytes, 134'217'728u);
  EXPECT_EQ(d.write_log_capacity, 10000u);
}

TEST(QueryCache, PendingWritesOnlyWithAReader) {
  QueryCache c;
  for (int i = 0; i < 20; ++i) c.record_write({range(10, 11)});
  EXPECT_FALSE(c.writes_intersect({period(0, 59)}));
  c.set_reader_present();
  c.record_write({range(10, 11)});
  EXPECT_FALSE(c.writes_intersect({period(30, 40)}));
  // One touching period is enough: 11-12 meets the write 10-11 at minute 11. The returned
  // generation is what the reader later passes to prune.
  auto g = c.writes_intersect({period(30, 40), period(11, 12)});
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, c.generation());
  c.prune_pending_writes(*g);
  EXPECT_FALSE(c.writes_intersect({period(0, 59)}));
}

TEST(QueryCache, PendingOverflowAsksForACommitUntilPruned) {
  QueryCache c;
  c.set_reader_present();
  for (int i = 0; i < 10001; ++i) c.record_write({range(10, 11)});
  auto g = c.writes_intersect({period(40, 41)});  // overflow: any period
  ASSERT_TRUE(g);
  // Pruning one generation short does not clear the overflow, since the newest write is still
  // uncovered. Only pruning up to the reported generation does.
  c.prune_pending_writes(*g - 1);
  EXPECT_TRUE(c.writes_intersect({period(40, 41)}));
  c.prune_pending_writes(*g);
  EXPECT_FALSE(c.writes_intersect({period(40, 41)}));
}

TEST(QueryCache, InvalidateAllEmptiesEverything) {
  QueryCache c;
  c.set_reader_present();
  ASSERT_TRUE(c.insert(QueryCache::make_key("q", period(0, 1)), period(0, 1), text("r"), 0));
  c.invalidate_all();
  EXPECT_EQ(c.entry_count(), 0u);
  EXPECT_EQ(c.byte_total(), 0u);
  EXPECT_EQ(c.generation(), 1u);
  // Nothing was written at 40-41, but with a reader present a full invalidation counts as a
  // pending write for any period.
  EXPECT_TRUE(c.writes_intersect({period(40, 41)}));
}

}  // namespace
}  // namespace tm_server::endpoints
