/*
 * Checks read_bucket_summary, which reads names, host names, event counts and newest event ends
 * straight from a database file. The first test fills a file through a Datastore and closes it
 * before reading. The second checks that errors name the stage that failed, opening or querying.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tm_datastore/bucket_summary.hpp"

namespace tm_datastore::testing {
namespace {

using Stage = BucketSummaryError::Stage;

// Optional, so that it compares directly with newest_end_ns, which is empty for a bucket without
// events.
std::optional<std::int64_t> ns(const char* ts) { return static_cast<std::int64_t>(at(ts).unix_nanos()); }

TEST(BucketSummary, RowsPerBucketWithCountsAndNewestEnd) {
  TempDir dir;
  std::string path = dir.file("peer.db");
  {
    auto ds = Datastore::open(path);
    auto a = bucket("a");
    a.hostname = "unknown";
    ASSERT_TRUE(ds.create_bucket(a));
    ASSERT_TRUE(ds.create_bucket(bucket("b")));
    ASSERT_TRUE(ds.create_bucket(bucket("empty")));
    ASSERT_TRUE(ds.insert_events("a", {event("2026-01-01T00:00:00Z", 10), event("2026-01-01T01:00:00Z", 5)}));
    ASSERT_TRUE(ds.insert_events("b", {event("2026-01-02T00:00:00Z", 1.5)}));
    // The store has to be finished with the file first, since an immutable read assumes that
    // nobody changes it.
    close_and_wait(ds);
  }
  auto rows = read_bucket_summary(path);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].name, "a");
  EXPECT_EQ((*rows)[0].hostname, "unknown");
  EXPECT_EQ((*rows)[0].events, 2);
  // The end counts, not the start: 01:00:00 plus 5 seconds.
  EXPECT_EQ((*rows)[0].newest_end_ns, ns("2026-01-01T01:00:05Z"));
  EXPECT_EQ((*rows)[1].name, "b");
  EXPECT_EQ((*rows)[1].newest_end_ns, ns("2026-01-02T00:00:01.5Z"));
  EXPECT_EQ((*rows)[2].name, "empty");
  EXPECT_EQ((*rows)[2].events, 0);
  EXPECT_FALSE((*rows)[2].newest_end_ns.has_value());
  // The immutable read leaves no side files behind.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
}

TEST(BucketSummary, StagesOfFailure) {
  TempDir dir;
  std::ofstream(dir.file("notes.db"))
      << "these are not the pages of a database, but they are long enough to look like one";
  auto garbage = read_bucket_summary(dir.file("notes.db"));
  ASSERT_FALSE(garbage);
  // SQLite opens a file without reading its header, so garbage is noticed only by the first query.
  EXPECT_EQ(garbage.error().stage, Stage::Query);
  EXPECT_EQ(garbage.error().message, "file is not a database");

  auto missing = read_bucket_summary(dir.file("missing.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, Stage::Open);
  // Reading must not create the file it was asked for.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));

  // A database without the tables.
  {
    // The block closes this connection before the summary is read.
    auto conn = Connection::open(dir.file("other.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE t(x)"));
  }
  auto other = read_bucket_summary(dir.file("other.db"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().stage, Stage::Query);
  EXPECT_EQ(other.error().message, "no such table: buckets");
}

}  // namespace
}  // namespace tm_datastore::testing
