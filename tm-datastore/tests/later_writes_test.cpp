// The answer-later writes: long lists stored in chunks with other writes in
// between, lookups and deletes in one step, creation refused for a free id,
// and large buckets retired at once and purged after.
#include <future>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Event;
using tm_models::Json;

// The worker runs on a database file of its own for each test, holding one empty bucket "b", so
// row counts in a test start from zero.
class LaterWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("sqlite.db");
    ds.emplace(Datastore::open(path));
    ok(ds->create_bucket(bucket("b")));
  }
  void TearDown() override {
    if (ds) close_and_wait(*ds);
  }

  // `n` events a second apart from 2024-01-01, data {"i": first + k}.
  static std::vector<Event> events(int n, int first = 0) {
    std::vector<Event> out;
    for (int k = 0; k < n; ++k) {
      Event e = event("2024-01-01T00:00:00Z", 1, Json::object({{"i", first + k}}));
      // The same number, first + k, sets both the time offset and the data, so a row can be
      // recognised by either. With first = 100000 the events start 100000 seconds later and do not
      // share times with a list that starts at 0.
      e.timestamp = e.timestamp.saturating_add(*tm_models::duration_from_secs_f64(first + k));
      out.push_back(std::move(e));
    }
    return out;
  }

  // Turns an answer-later call into a blocking one. The callback keeps a reference to the promise
  // on this stack frame, which is still there because get() does not return before the callback
  // has set the value. A request that is never answered would hang the test here. T cannot be
  // deduced from the lambda, so each caller names it.
  template <class T, class Send>
  static Result<T> answer(Send send) {
    std::promise<Result<T>> p;
    auto f = p.get_future();
    send([&p](Result<T> r) { p.set_value(std::move(r)); });
    return f.get();
  }

  // Declared before `ds`, so it is destroyed after it and the folder outlives the datastore that
  // has a file in it.
  TempDir dir;
  std::string path;
  std::optional<Datastore> ds;
};

// The interval from an event's start to its computed end, the form in which answers report the
// rows they replaced or deleted.
StoredSpan span(const Event& e) { return {e.timestamp, e.calculate_endtime()}; }

TEST_F(LaterWrites, ALongListIsStoredInOrderWithTheReplacedSpansAndAHeartbeatInBetween) {
  ok(ds->create_bucket(bucket("other")));
  ok(ds->create_bucket(bucket("hb")));
  auto old = ok(ds->insert_events("b", events(2, 100000)));
  auto foreign = ok(ds->insert_events("other", events(1)));
  // Two full chunks and 500 more, so the list needs a third chunk, and indexes n - 10 and n - 5
  // both fall in it.
  const int n = static_cast<int>(kStoreChunk) * 2 + 500;
  auto list = events(n);
  list[1].id = old[0].id;          // replaces, and moves, an event of this bucket
  list[n - 10].id = old[1].id;     // in the last chunk
  list[n - 5].id = foreign[0].id;  // another bucket's id: a new event
  std::promise<Result<StoredEvents>> stored;
  std::promise<Result<Event>> beat;
  auto stored_f = stored.get_future();
  auto beat_f = beat.get_future();
  // Both callbacks draw from this one counter, so the smaller number was answered first. The plain
  // ints are written before set_value and read only after both futures are ready, which makes the
  // reads well ordered.
  std::atomic<int> order{0};
  int stored_at = 0, beat_at = 0;
  ds->store_events_later("b", list, [&](Result<StoredEvents> r) {
    stored_at = ++order;
    stored.set_value(std::move(r));
  });
  // Queued behind the first chunk only: it is served before the rest.
  ds->heartbeat_later("hb", event("2024-01-01T00:00:00Z", 0), 10, [&](Result<Event> r) {
    beat_at = ++order;
    beat.set_value(std::move(r));
  });
  auto got = ok(stored_f.get());
  ok(beat_f.get());
  EXPECT_LT(beat_at, stored_at);
  ASSERT_EQ(got.events.size(), static_cast<std::size_t>(n));
  // Samples every 397th event. The list was built with first = 0, so data "i" must equal the
  // index, which shows that the answer keeps the order of the request across chunks.
  for (int k = 0; k < n; k += 397) EXPECT_EQ(got.events[static_cast<std::size_t>(k)].data["i"], k);
  EXPECT_EQ(got.events[1].id, old[0].id);
  EXPECT_EQ(got.events[static_cast<std::size_t>(n) - 10].id, old[1].id);
  EXPECT_NE(got.events[static_cast<std::size_t>(n) - 5].id, foreign[0].id);
  // The replaced spans are those the rows had before, about 100000 seconds after the start of the
  // list, and not the spans they were moved to. The event with the foreign id adds none.
  EXPECT_EQ(got.replaced, (std::vector<StoredSpan>{span(old[0]), span(old[1])}));
  // The bucket held 2 rows; n - 2 events are new and 2 take over existing rows, so n remain.
  EXPECT_EQ(ok(ds->get_event_count("b", std::nullopt, std::nullopt)), n);
  EXPECT_EQ(ok(ds->get_event_count("other", std::nullopt, std::nullopt)), 1);
}

TEST_F(LaterWrites, ALongListWithAnUnstorableEventStoresNothing) {
  auto list = events(static_cast<int>(kStoreChunk) * 2);
  // The bad event is the last of two chunks. If the first chunk were kept when the second fails,
  // the count below would be kStoreChunk instead of 0.
  list.back().timestamp = at("2300-01-01T00:00:00Z");
  auto r = answer<StoredEvents>([&](auto done) { ds->store_events_later("b", list, std::move(done)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DatastoreError::Kind::InvalidEvent);
  EXPECT_EQ(ok(ds->get_event_count("b", std::nullopt, std::nullopt)), 0);
}

TEST_F(LaterWrites, DeletesCountEachFoundIdOnceAndGiveTheirSpans) {
  auto stored = ok(ds->insert_events("b", events(3)));
  // Four ids but only two deletable rows: the first id is given twice and 999999 belongs to no
  // event.
  const std::vector<std::int64_t> ids = {*stored[0].id, *stored[0].id, 999999, *stored[2].id};
  auto r = ok(answer<DeletedEvents>([&](auto done) { ds->delete_events_later("b", ids, std::move(done)); }));
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.spans, (std::vector<StoredSpan>{span(stored[0]), span(stored[2])}));
  auto left = ok(ds->get_events("b", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, stored[1].id);
  // An id that is not found still gives a successful answer with count 0, while a bucket that is
  // not found is an error.
  auto none = ok(answer<DeletedEvents>([&](auto done) { ds->delete_events_later("b", {424242}, std::move(done)); }));
  EXPECT_EQ(none.count, 0u);
  auto missing = answer<DeletedEvents>([&](auto done) { ds->delete_events_later("nope", {1}, std::move(done)); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DatastoreError::Kind::NoSuchBucket);
}

TEST_F(LaterWrites, ALongDeleteGoesInChunksAndCountsRepeatsInLaterChunksOnce) {
  auto stored = ok(ds->insert_events("b", events(static_cast<int>(kDeleteChunk) * 2)));
  std::vector<std::int64_t> ids;
  // With K for kDeleteChunk this adds 2K - 1 ids and the next loop 10 more, 2K + 9 in all, so the
  // list is longer than two chunks. The rows the repeats name are already deleted when their turn
  // comes, and must not be counted again.
  for (std::size_t k = 0; k + 1 < stored.size(); ++k) ids.push_back(*stored[k].id);  // all but the last
  for (std::size_t k = 0; k < 10; ++k) ids.push_back(*stored[k].id);                // repeats, in the last chunk
  auto r = ok(answer<DeletedEvents>([&](auto done) { ds->delete_events_later("b", ids, std::move(done)); }));
  EXPECT_EQ(r.count, stored.size() - 1);
  ASSERT_EQ(r.spans.size(), stored.size() - 1);
  EXPECT_EQ(r.spans.back(), span(stored[stored.size() - 2]));
  auto left = ok(ds->get_events("b", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, stored.back().id);
}

TEST_F(LaterWrites, ACreationForExistingBucketsOnlyCreatesNothing) {
  struct Case {
    std::string id;
    DatastoreError::Kind expected;
  };
  // With `true` no creation can succeed: a free id is refused as missing and a taken one as
  // existing. The same free id is created further down with `false`.
  for (const auto& c : {Case{"fresh", DatastoreError::Kind::NoSuchBucket},
                        Case{"b", DatastoreError::Kind::BucketAlreadyExists}}) {
    auto r = answer<void>([&](auto done) { ds->create_bucket_later(bucket(c.id), true, std::move(done)); });
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind, c.expected) << c.id;
  }
  EXPECT_FALSE(ok(ds->get_buckets()).contains("fresh"));
  ok(answer<void>([&](auto done) { ds->create_bucket_later(bucket("fresh"), false, std::move(done)); }));
  EXPECT_TRUE(ok(ds->get_buckets()).contains("fresh"));
}

TEST_F(LaterWrites, ALargeBucketLeavesAtOnceAndItsEventsArePurgedAfter) {
  // Far more events than the 10 of the small-bucket test. The rows may outlast the answer to the
  // deletion, which is why the purge is driven to its end before rows are counted.
  ok(ds->insert_events("b", events(12000)));
  ok(ds->create_bucket(bucket("kept")));
  ok(ds->insert_events("kept", events(3)));
  ok(answer<void>([&](auto done) { ds->delete_bucket_later("b", std::move(done)); }));
  EXPECT_FALSE(ok(ds->get_buckets()).contains("b"));
  // The id is free again and shows none of the old events.
  ok(ds->create_bucket(bucket("b")));
  EXPECT_EQ(ok(ds->get_event_count("b", std::nullopt, std::nullopt)), 0);
  // Drives the purge to its end (the chain the deletion started runs too).
  for (int i = 0; i < 100; ++i) {
    // A count of 0 means nothing is left to purge. The limit of 100 rounds keeps a purge that
    // never finishes from hanging the test; the row counts below would then fail instead.
    auto more = ok(ds->request(Command::PurgeRetiredBuckets{}));
    if (std::get<Response::Count>(more.value).count == 0) break;
  }
  // Another connection sees committed rows only, so the open transaction is ended before the file
  // is queried.
  ok(ds->force_commit());
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM events"), 3);
  // "kept" and the new "b". A leftover row of the retired bucket would make it three.
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM buckets"), 2);
}

TEST_F(LaterWrites, ASmallBucketIsDeletedWholeAtOnce) {
  ok(ds->insert_events("b", events(10)));
  ok(answer<void>([&](auto done) { ds->delete_bucket_later("b", std::move(done)); }));
  // No purge request or forced commit comes first: by the time of the answer the rows must already
  // be gone from the file.
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM events"), 0);
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM buckets"), 0);
}

TEST_F(LaterWrites, SettingsWrittenLaterAreStoredAndDeleted) {
  ok(answer<void>([&](auto done) { ds->set_key_value_later("settings.x", "[1]", std::move(done)); }));
  EXPECT_EQ(ok(ds->get_key_value("settings.x")), "[1]");
  ok(answer<void>([&](auto done) { ds->delete_key_value_later("settings.x", std::move(done)); }));
  EXPECT_EQ(ds->get_key_value("settings.x").error().kind, DatastoreError::Kind::NoSuchKey);
}

}  // namespace
}  // namespace tm_datastore
