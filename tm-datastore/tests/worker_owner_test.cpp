// The handle owns its workers: dropping the last copy waits until they have
// committed, closed their connections and ended. Their threads carry OS names.
#include <filesystem>
#include <string>

#include "test_support.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/thread_names.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_platform::log::ScopedCapture;

using tm_testsupport::threads_named;
// Workers name themselves as they start, and the OS lists a joined thread
// for a moment longer: both are waited for (that the drop waited for the
// workers shows in their last log line).
bool wait_for_threads(std::string_view name, long n) { return tm_testsupport::wait_for_threads_named(name, n); }

TEST(WorkerOwner, LastWriterHandleWaitsForTheCommitAndTheEnd) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
  ScopedCapture cap;
  {
    auto ds = Datastore::open(path);
    ok(ds.create_bucket(bucket("b")));
    ok(ds.insert_events("b", {event("2024-01-01T10:00:00Z", 1), event("2024-01-01T10:00:01Z", 1)}));
    EXPECT_EQ(threads_named("tm-ds-writer"), 1);  // it has answered, so it is running and named
    {
      auto copy = ds;  // a copy going away ends nothing
    }
    ok(ds.insert_events("b", {event("2024-01-01T10:00:02Z", 1)}));
  }  // no close(), no commit asked for
  // The worker's last line, written once its file is closed, is there as
  // soon as the drop returns.
  EXPECT_EQ(cap.sink().count("DB Worker thread finished", "tm_datastore::worker"), 1u);
  EXPECT_TRUE(wait_for_threads("tm-ds-writer", 0)) << threads_named("tm-ds-writer");
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM events"), 3);
}

TEST(WorkerOwner, LastReaderHandleJoinsTheWholePool) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
  {
    auto ds = Datastore::open(path);
    ok(ds.create_bucket(bucket("b")));
    ds.close();
  }
  ScopedCapture cap;
  {
    auto reader = ok(Datastore::open_reader(path, 3));
    EXPECT_EQ(ok(reader.get_buckets()).size(), 1u);
    EXPECT_TRUE(wait_for_threads("tm-ds-reader", 3)) << threads_named("tm-ds-reader");
  }
  // All three have finished (their files closed) by the time the drop returns.
  EXPECT_EQ(cap.sink().count("DB Worker thread finished", "tm_datastore::worker"), 3u);
  EXPECT_TRUE(wait_for_threads("tm-ds-reader", 0)) << threads_named("tm-ds-reader");
  cap.sink().clear();
  {
    auto peer = ok(Datastore::open_readonly_checked(path));
    EXPECT_EQ(ok(peer.get_buckets()).size(), 1u);
    EXPECT_EQ(threads_named("tm-ds-reader"), 1);
  }
  EXPECT_EQ(cap.sink().count("DB Worker thread finished", "tm_datastore::worker"), 1u);
  EXPECT_TRUE(wait_for_threads("tm-ds-reader", 0)) << threads_named("tm-ds-reader");
}

// The writer's start-up integrity check reads the file on a thread of its
// own. A file big enough for the check to outlast a short command: the
// last handle must end and join it before the writer's connection closes,
// or its connection keeps the -wal and -shm files on disk (and a thread
// that outlives the handle keeps them after the process ends).
TEST(WorkerOwner, LastWriterHandleEndsTheIntegrityCheckBeforeItsConnection) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
  {
    auto ds = Datastore::open(path);
    ok(ds.create_bucket(bucket("b")));
    close_and_wait(ds);
  }
  {
    auto c = raw(path);
    ASSERT_TRUE(c->execute_batch("CREATE TABLE pad(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                 "WHERE i < 40000) INSERT INTO pad SELECT randomblob(1000) FROM n; "
                                 "CREATE INDEX pad_x ON pad(x)")
                    .has_value());
  }
  ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
  tm_platform::log::ScopedCapture cap;
  {
    auto ds = Datastore::open(path);
    EXPECT_EQ(ok(ds.get_buckets()).size(), 1u);
    ds.close();
  }
  // The files show the join; the OS listing may lag behind it a moment.
  EXPECT_TRUE(wait_for_threads("tm-ds-check", 0)) << threads_named("tm-ds-check");
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
  // A check cut short reports nothing about the file.
  EXPECT_EQ(cap.sink().count("Database integrity check FAILED"), 0u);
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM pad"), 40000);
}

}  // namespace
}  // namespace tm_datastore
