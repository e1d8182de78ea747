// The handle owns its workers: dropping the last copy waits until they have
// committed, closed their connections and ended. Their threads carry OS names.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "tm_platform/fatal.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;

long threads_named(std::string_view name) {
  auto names = tm_platform::os_thread_names();
  return std::count(names.begin(), names.end(), std::string(name));
}

// A worker names itself as it starts: wait for that, within a bound.
bool wait_for_threads(std::string_view name, long n) {
  for (int i = 0; i < 5000; ++i) {
    if (threads_named(name) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(WorkerOwner, LastWriterHandleWaitsForTheCommitAndTheEnd) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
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
  EXPECT_EQ(threads_named("tm-ds-writer"), 0);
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
  {
    auto reader = ok(Datastore::open_reader(path, 3));
    EXPECT_EQ(ok(reader.get_buckets()).size(), 1u);
    EXPECT_TRUE(wait_for_threads("tm-ds-reader", 3)) << threads_named("tm-ds-reader");
  }
  EXPECT_EQ(threads_named("tm-ds-reader"), 0);
  {
    auto peer = ok(Datastore::open_readonly_checked(path));
    EXPECT_EQ(ok(peer.get_buckets()).size(), 1u);
    EXPECT_EQ(threads_named("tm-ds-reader"), 1);
  }
  EXPECT_EQ(threads_named("tm-ds-reader"), 0);
}

}  // namespace
}  // namespace tm_datastore
