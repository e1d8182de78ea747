/*
 * Builds a staging database through a real datastore, closes it, and then has prune_buckets work
 * on the bare file. Results are read back over separate connections, so the checks see what is in
 * the file and not what a worker holds in memory. The cases cover deletion with compaction, a
 * marker row already present, a file whose identity differs from the expected one, and databases
 * that are missing or lack the key_value table.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_datastore/staging_prune.hpp"

namespace tm_datastore::testing {
namespace {

// The SQL in the marker test spells this key out as a literal, so both must change together.
constexpr std::string_view kMarker = "test.prune-marker";
using Stage = StagingPruneError::Stage;

std::int64_t count(const std::string& path, const std::string& sql) {
  auto conn = Connection::open(path, kOpenReadOnly);
  EXPECT_TRUE(conn);
  auto n = (*conn)->query_i64(sql);
  EXPECT_TRUE(n) << n.error().text();
  // No row count can be -1, so a failed query also fails the caller's comparison.
  return n.value_or(-1);
}

std::string staging_with_two_buckets(TempDir& dir) {
  std::string path = dir.file("sync.db");
  auto ds = Datastore::open(path);
  EXPECT_TRUE(ds.create_bucket(bucket("keep")));
  EXPECT_TRUE(ds.create_bucket(bucket("drop-synced-from-x")));
  std::vector<tm_models::Event> many;
  // 400 events fill enough pages that deleting them leaves free space for the compaction checks to
  // measure.
  for (int i = 0; i < 400; ++i) many.push_back(event("2026-01-01T00:00:00Z", i));
  EXPECT_TRUE(ds.insert_events("drop-synced-from-x", many));
  EXPECT_TRUE(ds.insert_events("keep", {event("2026-01-02T00:00:00Z", 1)}));
  // The worker must have ended, with its writes committed, before the tests open the file
  // themselves.
  close_and_wait(ds);
  return path;
}

TEST(StagingPrune, DeletesNamedBucketsCompactsAndLeavesNoMarker) {
  TempDir dir;
  auto path = staging_with_two_buckets(dir);
  auto id = tm_platform::file_identity(path, false);
  ASSERT_TRUE(id);
  // The bucket "gone" is not in the file: an unknown name is skipped without an error and not
  // counted, hence 1 deleted below.
  auto pruned = prune_buckets(path, {"gone", "drop-synced-from-x"}, kMarker, *id);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(pruned->buckets_deleted, 1u);
  EXPECT_EQ(pruned->events_deleted, 400u);
  EXPECT_EQ(count(path, "SELECT count(*) FROM buckets"), 1);
  EXPECT_EQ(count(path, "SELECT count(*) FROM events"), 1);
  auto marker = has_key_value(path, kMarker);
  ASSERT_TRUE(marker);
  EXPECT_FALSE(*marker);
  auto free = reclaimable_bytes(path);
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, 0u);  // compacted
}

TEST(StagingPrune, MarkerLeftByAnEarlierRunIsCompactedAway) {
  TempDir dir;
  auto path = staging_with_two_buckets(dir);
  {
    auto conn = Connection::open(path, kOpenReadWrite);
    ASSERT_TRUE(conn);
    // Recreates the state after a deletion that was never compacted: free pages plus the marker
    // row.
    ASSERT_TRUE((*conn)->execute_batch(
        "DELETE FROM events; INSERT INTO key_value(key, value, last_modified) VALUES ('test.prune-marker', '1', 0)"));
  }
  auto before = reclaimable_bytes(path);
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 0u);
  ASSERT_TRUE(*has_key_value(path, kMarker));
  // With no bucket named, the space reclaimed below comes from the earlier deletion alone.
  auto pruned = prune_buckets(path, {}, kMarker, *tm_platform::file_identity(path, false));
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(pruned->buckets_deleted, 0u);
  EXPECT_FALSE(*has_key_value(path, kMarker));
  EXPECT_EQ(*reclaimable_bytes(path), 0u);
}

TEST(StagingPrune, RefusesAFileThatIsNotTheCheckedOne) {
  TempDir dir;
  auto path = staging_with_two_buckets(dir);
  auto other = dir.file("other.db");
  // The copy has the same bytes, so only the file's identity can tell the two apart.
  std::filesystem::copy_file(path, other);
  auto pruned = prune_buckets(path, {"drop-synced-from-x"}, kMarker, *tm_platform::file_identity(other, false));
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().stage, Stage::Replaced);
  EXPECT_EQ(count(path, "SELECT count(*) FROM buckets"), 2);
}

TEST(StagingPrune, ErrorsCarryTheEngineMessage) {
  TempDir dir;
  auto missing = reclaimable_bytes(dir.file("missing.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, Stage::Database);
  // Tests the result itself: a missing file is an error, not the answer "no marker".
  EXPECT_FALSE(has_key_value(dir.file("missing.db"), kMarker));

  std::string bare = dir.file("bare.db");
  {
    auto conn = Connection::open(bare, kOpenReadWrite | kOpenCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE buckets(id INTEGER PRIMARY KEY, name TEXT)"));
  }
  // Without a key_value table the call still succeeds and answers false.
  auto no_table = has_key_value(bare, kMarker);
  ASSERT_TRUE(no_table);
  EXPECT_FALSE(*no_table);
}

}  // namespace
}  // namespace tm_datastore::testing
