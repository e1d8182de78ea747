// Window reads bounded by the longest event duration of a bucket: a long
// event that starts well before the window is never missed, whichever way
// it got into the bucket, also while a writer lengthens events under
// readers; and the bounded read answers what the unbounded one does.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "duration_bounds.hpp"
#include "staging_support.hpp"
#include "store_fixture.hpp"
#include "test_support.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Event;
using tm_models::Instant;
using tm_models::Json;

constexpr std::int64_t kSec = 1'000'000'000;
// Where the windowed buckets' data begins (2023-11-14).
constexpr std::int64_t kT0 = 1'700'000'000 * kSec;

Json app(const std::string& name) { return Json::object({{"app", name}}); }

Instant at_ns(std::int64_t ns) { return *Instant::from_unix_nanos(ns); }

Event event_ns(std::int64_t start, std::int64_t nanos, Json data) {
  Event e;
  e.timestamp = at_ns(start);
  e.duration = tm_models::Span::from_nanos(nanos);
  e.data = std::move(data);
  return e;
}

TEST(DurationBounds, PendingWritesSurviveThePublishOfAnOlderSnapshot) {
  DurationBounds bounds;
  auto b = bounds.bucket(7);
  EXPECT_EQ(b->known(), std::nullopt);
  b->raise(50);  // written after the reader's snapshot, before its publish
  ASSERT_TRUE(b->claim());
  EXPECT_FALSE(b->claim());  // one computes; the others read unbounded meanwhile
  EXPECT_EQ(b->publish(10), 50);
  EXPECT_EQ(b->known(), 50);
  b->raise(20);
  EXPECT_EQ(b->known(), 50);  // never shrinks
  b->raise(90);
  EXPECT_EQ(b->known(), 90);
  EXPECT_FALSE(b->claim());
  EXPECT_EQ(bounds.bucket(7), b);
}

TEST(DurationBounds, AbandonedComputationStaysUnknownAndForgottenBucketsStayUnbounded) {
  DurationBounds bounds;
  auto b = bounds.bucket(1);
  ASSERT_TRUE(b->claim());
  b->abandon();
  EXPECT_EQ(b->known(), std::nullopt);
  EXPECT_TRUE(b->claim());
  b->abandon();
  bounds.forget(1);
  EXPECT_EQ(bounds.bucket(1), nullptr);
  auto fresh = bounds.bucket(2);
  fresh->raise(-5);
  fresh->start_known();
  EXPECT_EQ(fresh->known(), 0);
}

class WindowBoundStore : public StoreTest {};

TEST_F(WindowBoundStore, BoundComesFromTheSnapshotAndFollowsWrites) {
  add_bucket("old");
  ok(inst->insert_events(*conn, "old", {event_ns(100 * kSec, 30 * kSec, app("a")),
                                        event_ns(200 * kSec, 5 * kSec, app("b"))}));
  // From 1684 to 2255: longer than 64 bits of nanoseconds, so only a row
  // written behind the store's back can hold it.
  add_bucket("huge");
  const std::int64_t huge_bid = *ok(inst->get_bucket("huge")).bid;
  ASSERT_TRUE(conn->execute_batch("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (" +
                                  std::to_string(huge_bid) + ", -9000000000000000000, 9000000000000000000, '{}')")
                  .has_value());
  // Rows already in the file when the bounds start: found by the first read.
  inst->use_duration_bounds(std::make_shared<DurationBounds>());
  const tm_models::Bucket old = ok(inst->get_bucket("old"));
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, old, 1000 * kSec), std::nullopt) << "no snapshot held yet";
  ASSERT_TRUE(conn->execute_batch("BEGIN").has_value());
  EXPECT_EQ(inst->get_event_count(*conn, "old", std::nullopt, std::nullopt).value_or(-1), 2);
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, old, 1000 * kSec), 970 * kSec);
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, old, INT64_MIN), std::nullopt) << "an open start gains nothing";
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, old, INT64_MIN + 10 * kSec), std::nullopt) << "saturates";
  ok(inst->insert_events(*conn, "old", {event_ns(300 * kSec, 60 * kSec, app("c"))}));
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, old, 1000 * kSec), 940 * kSec);
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, ok(inst->get_bucket("huge")), 1000 * kSec),
            1000 * kSec - INT64_MAX);
  // A new bucket starts known at 0 and follows its writes.
  add_bucket("new");
  const tm_models::Bucket fresh = ok(inst->get_bucket("new"));
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, fresh, 1000 * kSec), 1000 * kSec);
  ok(inst->insert_events(*conn, "new", {event_ns(300 * kSec, 7 * kSec, app("c"))}));
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, fresh, 1000 * kSec), 993 * kSec);
  // A deleted bucket is read unbounded from then on.
  ok(inst->delete_bucket(*conn, "old"));
  EXPECT_EQ(inst->lowest_overlapping_start(*conn, old, 1000 * kSec), std::nullopt);
  ASSERT_TRUE(conn->execute_batch("COMMIT").has_value());
}

// A writer that owns its file, readers that share its bounds, and a reader
// without them, which reads every window unbounded: the reference.
class WindowBound : public ::testing::Test {
 protected:
  // 240 events of 10 s, one a minute, over four hours from kT0.
  static constexpr int kShort = 240;

  void SetUp() override { path = dir.file("bound.db"); }
  void TearDown() override {
    for (auto* ds : {&readers, &plain}) {
      if (*ds) close_and_wait(**ds);
      ds->reset();
    }
    if (writer) close_and_wait(*writer);
  }

  // Writes the short events through a writer that keeps no bound, so the
  // next opening finds them in the file.
  void fill_before_open(const std::vector<Event>& extra = {}) {
    auto first = Datastore::open(path);
    ok(first.create_bucket(bucket("b")));
    std::vector<Event> events;
    for (int i = 0; i < kShort; ++i) events.push_back(event_ns(kT0 + i * 60 * kSec, 10 * kSec, app("short")));
    for (const auto& e : extra) events.push_back(e);
    stored = ok(first.insert_events("b", events));
    close_and_wait(first);
  }
  void open_all() {
    LegacyImportOptions options;
    options.sole_writer = true;
    writer.emplace(Datastore::open(path, options));
    ok(writer->force_commit());
    readers.emplace(ok(writer->open_readers(3)));
    plain.emplace(ok(Datastore::open_reader(path)));
  }
  // The middle window [kT0 + 2 h, kT0 + 2 h + 5 min], read once so that
  // every bounded handle knows the bucket's bound.
  void learn_bounds() {
    for (int i = 0; i < 4; ++i) (void)ok(readers->get_events("b", window_start(), window_end(), std::nullopt));
    (void)ok(writer->get_events("b", window_start(), window_end(), std::nullopt));
  }
  static Instant window_start() { return at_ns(kT0 + 7200 * kSec); }
  static Instant window_end() { return at_ns(kT0 + 7500 * kSec); }

  static std::set<std::int64_t> ids(const std::vector<Event>& events) {
    std::set<std::int64_t> out;
    for (const auto& e : events) out.insert(e.id.value_or(-1));
    return out;
  }
  static std::set<std::int64_t> ids(const CompactEventBlocks& blocks) {
    std::set<std::int64_t> out;
    for (const auto& block : blocks)
      for (const auto& e : block) out.insert(e.id.value_or(-1));
    return out;
  }
  // Every window read of every handle gives the reference's events, and the
  // long event is among them.
  void expect_found(std::int64_t long_id, const char* how) {
    SCOPED_TRACE(how);
    ok(writer->force_commit());
    const auto ws = window_start(), we = window_end();
    const auto want = ids(ok(plain->get_events("b", ws, we, std::nullopt)));
    EXPECT_TRUE(want.contains(long_id));
    const std::string want_csv = csv(*plain, ws, we);
    for (const Datastore* ds : {&*writer, &*readers}) {
      // Each reader worker in turn, and more than once.
      for (int round = 0; round < 4; ++round) {
        EXPECT_EQ(ids(ok(ds->get_events("b", ws, we, std::nullopt))), want);
        EXPECT_EQ(ids(ok(ds->get_events_unclipped("b", ws, we, 1000))), want);
        EXPECT_EQ(ids(ok(ds->get_events_compact("b", ws, we))), want);
        EXPECT_EQ(ok(ds->get_event_count("b", ws, we)), static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(csv(*ds, ws, we), want_csv);
      }
    }
  }
  static std::string csv(const Datastore& ds, Instant ws, Instant we) {
    auto f = ok(ds.export_csv("b", ws, we, std::nullopt, staging()));
    return contents(f);
  }

  TempDir dir;
  std::string path;
  std::vector<Event> stored;
  std::optional<Datastore> writer, readers, plain;
};

// A day-long event from an hour before the data: it reaches into the window.
Event long_event() { return event_ns(kT0 - 3600 * kSec, 86400 * kSec, app("long")); }

TEST_F(WindowBound, OldLongEventFoundByTheReaderThatComputesTheBound) {
  fill_before_open({long_event()});
  open_all();
  expect_found(*stored.back().id, "in the file before open");
}

TEST_F(WindowBound, LongEventStoredAfterTheBoundIsKnown) {
  fill_before_open();
  open_all();
  learn_bounds();
  auto e = ok(writer->insert_events("b", {long_event()}));
  expect_found(*e.front().id, "inserted after the bound is known");
}

TEST_F(WindowBound, HeartbeatLengthensAnEventAfterTheBoundIsKnown) {
  // The bucket's last event starts after the short ones and lasts 10 s.
  const std::int64_t start = kT0 + 5 * 3600 * kSec;
  fill_before_open({event_ns(start, 10 * kSec, app("editor"))});
  open_all();
  const Instant ws = at_ns(start + 3600 * kSec), we = at_ns(start + 3900 * kSec);
  (void)ok(readers->get_events("b", ws, we, std::nullopt));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok(readers->get_events("b", ws, we, std::nullopt)).empty());
  auto merged = ok(writer->heartbeat("b", event_ns(start + 7200 * kSec, 0, app("editor")), 7200.0));
  ASSERT_EQ(merged.id, stored.back().id);
  ok(writer->force_commit());
  for (const Datastore* ds : {&*writer, &*readers, &*plain})
    for (int round = 0; round < 4; ++round) {
      EXPECT_EQ(ids(ok(ds->get_events("b", ws, we, std::nullopt))), std::set<std::int64_t>{*merged.id});
      EXPECT_EQ(ok(ds->get_event_count("b", ws, we)), 1);
      EXPECT_EQ(ids(ok(ds->get_events_compact("b", ws, we))), std::set<std::int64_t>{*merged.id});
    }
}

TEST_F(WindowBound, ReplacementByIdLengthensAnEvent) {
  fill_before_open();
  open_all();
  learn_bounds();
  Event e = long_event();
  e.id = stored.front().id;  // the first short event, now a day long
  auto replaced = ok(writer->insert_events("b", {e}));
  ASSERT_EQ(replaced.front().id, stored.front().id);
  expect_found(*stored.front().id, "replaced by id");
}

TEST_F(WindowBound, ImportedBucketAndBatch) {
  fill_before_open();
  open_all();
  learn_bounds();
  // An import of a batch into the known bucket: the long event in its middle.
  std::vector<Event> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(event_ns(kT0 - 86400 * kSec + i * kSec, kSec, app("import")));
  batch.insert(batch.begin() + 25, long_event());
  auto imported = ok(writer->insert_events("b", batch));
  expect_found(*imported[25].id, "import into a known bucket");
}

TEST_F(WindowBound, NewBucketCarryingItsEvents) {
  fill_before_open();
  open_all();
  auto b = bucket("c");
  std::vector<Event> events;
  for (int i = 0; i < 20; ++i) events.push_back(event_ns(kT0 + i * 60 * kSec, kSec, app("x")));
  events.push_back(long_event());
  b.events = tm_models::TryVec::from_events(std::move(events));
  ok(writer->create_bucket(b));
  const Instant ws = window_start(), we = window_end();
  for (const Datastore* ds : {&*writer, &*readers, &*plain})
    for (int round = 0; round < 4; ++round) {
      auto got = ok(ds->get_events("c", ws, we, std::nullopt));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.front().data, app("long"));
      EXPECT_EQ(ok(ds->get_event_count("c", ws, we)), 1);
    }
}

TEST_F(WindowBound, EventsMovedInFromTheLegacyTestBucket) {
  // The android test bucket's events move into the bucket of the same name
  // without "-test", where the bound is known already.
  {
    auto first = Datastore::open(path);
    ok(first.create_bucket(bucket("tm-watcher-android")));
    ok(first.create_bucket(bucket("tm-watcher-android-test")));
    // After the long event: one that overlaps it would keep it from moving.
    ok(first.insert_events("tm-watcher-android", {event_ns(kT0 + 30 * 3600 * kSec, kSec, app("a"))}));
    ok(first.insert_events("tm-watcher-android-test", {long_event()}));
    close_and_wait(first);
  }
  open_all();
  const Instant ws = window_start(), we = window_end();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok(readers->get_events("tm-watcher-android", ws, we, std::nullopt)).empty());
  auto moved = writer->request(Command::MigrateLegacyBucketNames{});
  ASSERT_TRUE(moved.has_value()) << moved.error().diagnostic();
  ok(writer->force_commit());
  for (const Datastore* ds : {&*writer, &*readers, &*plain})
    for (int round = 0; round < 4; ++round)
      EXPECT_EQ(ok(ds->get_events("tm-watcher-android", ws, we, std::nullopt)).size(), 1u);
}

// Heartbeats lengthen an event that started long before the windows, each
// one committed before its new end is published; readers read windows that
// start at or before that end, so each must contain the event. Readers
// start before any bound is known, so one of them computes it while the
// writer writes.
TEST_F(WindowBound, ConcurrentLengtheningIsNeverMissed) {
  const std::int64_t start = kT0 + 5 * 3600 * kSec;
  fill_before_open({event_ns(start, 10 * kSec, app("editor"))});
  open_all();
  const std::int64_t long_id = *stored.back().id;
  std::atomic<std::int64_t> committed_end{start + 10 * kSec};
  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      // Bounded: the writer stops after its heartbeats; each thread reads
      // at least a few windows after that.
      for (int after = 0; after < 5;) {
        if (done.load()) ++after;
        const std::int64_t end = committed_end.load();
        const std::int64_t ws = start + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(end - start + 1));
        const Instant a = at_ns(ws), b = at_ns(ws + 60 * kSec);
        auto got = t % 2 ? readers->get_events("b", a, b, std::nullopt) : readers->get_events_unclipped("b", a, b, 10);
        auto n = readers->get_event_count("b", a, b);
        ++reads;
        if (!got || !ids(*got).contains(long_id) || !n || *n < 1) ++misses;
      }
    });
  }
  for (int k = 1; k <= 150; ++k) {
    const std::int64_t hb = start + k * 120 * kSec;
    auto r = writer->heartbeat("b", event_ns(hb, 0, app("editor")), 600.0);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->id, long_id);
    ok(writer->force_commit());
    committed_end.store(hb);
  }
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GE(reads.load(), 20);
}

// Random events, some long, and random windows: the bounded handles answer
// what the unbounded reader does, before and after more random writes.
TEST_F(WindowBound, BoundedReadsEqualUnboundedOnRandomData) {
  std::mt19937_64 rng(40);
  auto random_event = [&] {
    const std::int64_t s = kT0 + static_cast<std::int64_t>(rng() % (20'000ull)) * kSec;
    const std::uint64_t kind = rng() % 20;
    const std::int64_t d = kind == 0 ? static_cast<std::int64_t>(rng() % 7200) * kSec
                           : kind == 1 ? -static_cast<std::int64_t>(rng() % 30) * kSec
                                       : static_cast<std::int64_t>(rng() % 60) * kSec;
    return event_ns(s, d, app(kind == 0 ? "long" : "x"));
  };
  {
    auto first = Datastore::open(path);
    ok(first.create_bucket(bucket("b")));
    std::vector<Event> events;
    for (int i = 0; i < 600; ++i) events.push_back(random_event());
    stored = ok(first.insert_events("b", events));
    close_and_wait(first);
  }
  open_all();
  auto compare = [&](int windows) {
    ok(writer->force_commit());
    for (int w = 0; w < windows; ++w) {
      const std::int64_t ws = kT0 - 3600 * kSec + static_cast<std::int64_t>(rng() % 26'000ull) * kSec;
      const std::int64_t len = static_cast<std::int64_t>(rng() % 3600) * kSec;
      const Instant a = at_ns(ws), b = at_ns(ws + len);
      const auto want = ok(plain->get_events_unclipped("b", a, b, std::nullopt));
      const auto count = ok(plain->get_event_count("b", a, b));
      for (const Datastore* ds : {&*writer, &*readers}) {
        const auto got = ok(ds->get_events_unclipped("b", a, b, std::nullopt));
        ASSERT_EQ(ids(got), ids(want)) << "window " << ws << " + " << len;
        EXPECT_EQ(ok(ds->get_event_count("b", a, b)), count);
      }
    }
  };
  compare(60);
  for (int i = 0; i < 40; ++i) {
    Event e = random_event();
    if (i % 2) e.id = stored[rng() % stored.size()].id;  // replace one by id
    (void)ok(writer->insert_events("b", {e}));
  }
  compare(60);
}

}  // namespace
}  // namespace tm_datastore
