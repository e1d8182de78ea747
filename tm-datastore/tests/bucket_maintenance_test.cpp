// Rename, host-name repair and the fold of the test watcher's buckets, sent
// as requests to a worker.
#include "test_support.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Json;
using tm_platform::log::ScopedCapture;

// Adds a failure instead of asserting, because gtest's fatal assertions don't compile in a
// function that returns a value. The -1 matches none of the counts expected here, so the caller's
// own comparison fails as well.
std::int64_t count_of(Result<Response> r) {
  if (!r) {
    ADD_FAILURE() << r.error().diagnostic();
    return -1;
  }
  auto* c = std::get_if<Response::Count>(&r->value);
  if (!c) {
    ADD_FAILURE() << r->diagnostic();
    return -1;
  }
  return c->count;
}

// An event at `start` seconds after the epoch lasting `secs`.
tm_models::Event at_secs(std::int64_t start, double secs, int tag = 0) {
  // The event is built at the epoch and then moved by `start` seconds. The sum is dereferenced
  // unchecked, so `start` must keep the time in range.
  auto e = event("1970-01-01T00:00:00Z", secs, Json::object({{"tag", tag}}));
  e.timestamp = *e.timestamp.checked_add(tm_models::Span::seconds(start));
  return e;
}

TEST(RenameBucket, MovesTheBucketWithItsEventsAndCommits) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
  auto ds = Datastore::open(path);
  ok(ds.create_bucket(bucket("a")));
  ok(ds.create_bucket(bucket("b")));
  ok(ds.insert_events("a", {at_secs(10, 1), at_secs(20, 1)}));
  // Kept to show later that the rename leaves the bucket's row id as it was.
  std::int64_t bid = ok(ds.get_bucket("a")).bid.value();

  // A taken target, the bucket's own name and a missing source are refused. Renaming "a" to itself
  // gets the same error as any taken name, so callers can't use it as a no-op.
  struct Case {
    const char* from;
    const char* to;
    DatastoreError want;
  } refused[] = {
      {"a", "b", DatastoreError::bucket_already_exists("b")},
      {"a", "a", DatastoreError::bucket_already_exists("a")},
      {"zz", "c", DatastoreError::no_such_bucket("zz")},
  };
  for (const auto& c : refused) {
    auto r = ds.request(Command::RenameBucket{c.from, c.to});
    ASSERT_FALSE(r.has_value()) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error(), c.want);
  }
  // The refused renames neither removed a bucket nor added one.
  EXPECT_EQ(ok(ds.get_buckets()).size(), 2u);

  ScopedCapture cap;
  ok(ds.request(Command::RenameBucket{"a", "c"}));
  EXPECT_EQ(cap.sink().count("Renamed bucket 'a' to 'c'", "tm_datastore::datastore"), 1u);
  EXPECT_EQ(ds.get_bucket("a").error(), DatastoreError::no_such_bucket("a"));
  auto c = ok(ds.get_bucket("c"));
  EXPECT_EQ(c.id, "c");
  // The same row id means the bucket was renamed in place rather than copied to a new row, and
  // both its events are still found through the new name.
  EXPECT_EQ(c.bid, bid);
  EXPECT_EQ(ok(ds.get_event_count("c", {}, {})), 2);
  // On disk at once.
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM buckets WHERE name = 'c'"), 1);
  // The old id is free again and starts empty.
  ok(ds.create_bucket(bucket("a")));
  EXPECT_EQ(ok(ds.get_event_count("a", {}, {})), 0);
  close_and_wait(ds);
}

// The match is on exact spelling, not on case folding: "unknown" and "Unknown" change, while
// "UNKNOWN" stays.
TEST(MigrateHostname, ChangesOnlyTheTwoSpellingsOfUnknown) {
  auto ds = Datastore::open_in_memory();
  const char* hosts[] = {"unknown", "Unknown", "UNKNOWN", "host"};
  for (int i = 0; i < 4; ++i) {
    auto b = bucket("b" + std::to_string(i));
    b.hostname = hosts[i];
    ok(ds.create_bucket(b));
  }
  ScopedCapture cap;
  EXPECT_EQ(count_of(ds.request(Command::MigrateHostname{"real"})), 2);
  EXPECT_EQ(cap.sink().count("Migrated hostname for 2 bucket(s)", "tm_datastore::datastore"), 1u);
  auto buckets = ok(ds.get_buckets());
  EXPECT_EQ(buckets.at("b0").hostname, "real");
  EXPECT_EQ(buckets.at("b1").hostname, "real");
  EXPECT_EQ(buckets.at("b2").hostname, "UNKNOWN");
  EXPECT_EQ(buckets.at("b3").hostname, "host");
  // The first run left neither spelling behind, so a repeat changes nothing, even with another
  // host name, and says so in the log.
  EXPECT_EQ(count_of(ds.request(Command::MigrateHostname{"other"})), 0);
  EXPECT_EQ(cap.sink().count("No buckets with hostname 'unknown'/'Unknown' found; nothing to migrate"), 1u);
  close_and_wait(ds);
}

// `start` and `secs` are passed on to at_secs, so {10, 10} covers the seconds from 10 to 20.
struct Span2 {
  std::int64_t start;
  double secs;
};

// Each case runs on a fresh in-memory store. Without a target bucket the legacy one is simply
// renamed; with one, the events that overlap nothing move over and the rest stay where they are.
TEST(MigrateLegacyBucketNames, RenamesOrMergesWhatDoesNotOverlap) {
  const std::string legacy = "tm-watcher-android-test";
  const std::string target = "tm-watcher-android";
  // Ends are exclusive: a legacy event from 10 to 20 touches a target event starting at 20 and
  // still moves, and so does an instant at 20. An instant at 25, inside 20 to 30, stays.
  struct Case {
    const char* name;
    std::vector<Span2> legacy_events;
    std::optional<std::vector<Span2>> target_events;  // nullopt: no target bucket
    // Counts buckets, not events: "no overlap" moves two events and still wants 1. A bucket merged
    // only in part counts as 0.
    std::int64_t want_count;
    // In the last case the legacy events 10 to 20 and 15 to 25 overlap each other, so both stay
    // although the target has nothing there. Only the one at 100 moves, which leaves 2.
    std::int64_t left_in_legacy;  // -1: the legacy bucket is gone
  } cases[] = {
      {"rename only", {{10, 10}}, std::nullopt, 1, -1},
      {"no overlap", {{10, 10}, {40, 5}}, std::vector<Span2>{{20, 10}}, 1, -1},
      {"overlap stays", {{10, 10}}, std::vector<Span2>{{15, 10}}, 0, 1},
      {"touching moves", {{10, 10}}, std::vector<Span2>{{20, 10}}, 1, -1},
      {"instant at a start moves", {{20, 0}}, std::vector<Span2>{{20, 10}}, 1, -1},
      {"instant inside stays", {{25, 0}}, std::vector<Span2>{{20, 10}}, 0, 1},
      {"legacy overlapping itself stays", {{10, 10}, {15, 10}, {100, 1}}, std::vector<Span2>{{50, 1}}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = Datastore::open_in_memory();
    ok(ds.create_bucket(bucket(legacy)));
    std::vector<tm_models::Event> le;
    for (const auto& s : c.legacy_events) le.push_back(at_secs(s.start, s.secs, 1));
    ok(ds.insert_events(legacy, le));
    // Sum over both buckets before the migration. No event may be lost or doubled, so the checks
    // below split this total between the buckets.
    std::size_t total = c.legacy_events.size();
    if (c.target_events) {
      ok(ds.create_bucket(bucket(target)));
      std::vector<tm_models::Event> te;
      for (const auto& s : *c.target_events) te.push_back(at_secs(s.start, s.secs, 2));
      ok(ds.insert_events(target, te));
      total += c.target_events->size();
    }
    ScopedCapture cap;
    EXPECT_EQ(count_of(ds.request(Command::MigrateLegacyBucketNames{})), c.want_count);
    auto buckets = ok(ds.get_buckets());
    // Holds for the rename too, where the target exists only because of the migration. It is fatal
    // because the counts below need the bucket.
    ASSERT_TRUE(buckets.contains(target));
    if (c.left_in_legacy < 0) {
      EXPECT_FALSE(buckets.contains(legacy));
      EXPECT_EQ(ok(ds.get_event_count(target, {}, {})), static_cast<std::int64_t>(total));
    } else {
      EXPECT_EQ(ok(ds.get_event_count(legacy, {}, {})), c.left_in_legacy);
      // For "overlap stays" the total is 2 and 1 event is left behind, so the target still holds
      // just its own event.
      EXPECT_EQ(ok(ds.get_event_count(target, {}, {})), static_cast<std::int64_t>(total) - c.left_in_legacy);
      EXPECT_EQ(cap.sink().count(fmt::format("Partially merged '{}' into '{}'; {} overlapping event(s) remain in the "
                                             "legacy bucket",
                                             legacy, target, c.left_in_legacy)),
                1u);
    }
    close_and_wait(ds);
  }
}

TEST(MigrateLegacyBucketNames, ManyEventsAPrefixWithoutSeparatorAndNothingToDo) {
  auto ds = Datastore::open_in_memory();
  ok(ds.get_buckets());  // the schema's own log lines are over
  {
    ScopedCapture cap;
    EXPECT_EQ(count_of(ds.request(Command::MigrateLegacyBucketNames{})), 0);
    // Counting by log target catches any further line from the store, whatever its text, so a run
    // with nothing to do must log only the opening message.
    std::size_t store_lines = 0;
    for (const auto& l : cap.sink().lines()) store_lines += l.target == "tm_datastore::datastore";
    EXPECT_EQ(store_lines, 1u);
    EXPECT_EQ(cap.sink().count("Migrating 'tm-watcher-android-test' bucket names to 'tm-watcher-android'"), 1u);
  }
  ok(ds.create_bucket(bucket("tm-watcher-android-test_phone")));
  ok(ds.create_bucket(bucket("tm-watcher-android_phone")));
  ok(ds.create_bucket(bucket("tm-watcher-android-testing")));
  std::vector<tm_models::Event> many;
  // The events lie 10 seconds apart and last 5, so the last one ends at 12335, well before the
  // target's event at 100000. Nothing overlaps and all 1234 can move.
  for (int i = 0; i < 1234; ++i) many.push_back(at_secs(i * 10, 5));
  ok(ds.insert_events("tm-watcher-android-test_phone", many));
  ok(ds.insert_events("tm-watcher-android_phone", {at_secs(100000, 5)}));
  // One bucket is merged into its existing "_phone" counterpart and the other is renamed, so three
  // buckets become two.
  EXPECT_EQ(count_of(ds.request(Command::MigrateLegacyBucketNames{})), 2);
  auto buckets = ok(ds.get_buckets());
  EXPECT_EQ(buckets.size(), 2u);
  // The legacy name is matched as a bare prefix, with no separator needed:
  // "tm-watcher-android-testing" loses "-test" and keeps "ing".
  EXPECT_TRUE(buckets.contains("tm-watcher-androiding"));
  EXPECT_EQ(ok(ds.get_event_count("tm-watcher-android_phone", {}, {})), 1235);
  close_and_wait(ds);
}

}  // namespace
}  // namespace tm_datastore
