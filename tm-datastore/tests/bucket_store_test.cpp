/*
 * Checks that bucket rows in SQLite and the instance's in-memory map stay in step. Creating and
 * deleting buckets changes both, get_bucket answers from the map without a connection, and
 * get_stored_buckets loads the map again from the rows. Many tests therefore look at both sides,
 * through the instance and through plain SQL. The rest cover the signature, which summarises the
 * set of bucket rows, and the text form of creation times.
 */
#include "store_fixture.hpp"
#include "time_encoding.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::timestamp_text;

using BucketStore = StoreTest;

TEST_F(BucketStore, EmptyDatabaseHasAZeroSignatureAndNoBuckets) {
  auto sig = ok(query_bucket_signature(*conn));
  // The data version is copied from the result because its value isn't fixed here, so only the
  // other three fields are really compared.
  EXPECT_EQ(sig, (BucketSignature{0, 0, "", sig.data_version}));
  EXPECT_TRUE(inst->buckets().empty());
}

TEST_F(BucketStore, CreatedBucketIsCachedAndSurvivesAReloadToTheNanosecond) {
  tm_models::Bucket b = bucket("w1");
  b.data = tm_models::Json::object({{"z", 1}, {"a", "x"}});
  auto before = tm_models::Instant::now();
  ok(inst->create_bucket(*conn, b));
  auto cached = ok(inst->get_bucket("w1"));
  ASSERT_TRUE(cached.created.has_value());
  EXPECT_GE(*cached.created, before);
  EXPECT_TRUE(cached.bid.has_value());
  // A bucket without events has neither a start nor an end.
  EXPECT_FALSE(cached.metadata.start || cached.metadata.end);

  // From here on the values come from the stored row and no longer from what create_bucket put in
  // the map, so a creation time cut to microseconds would show as a difference.
  ok(inst->get_stored_buckets(*conn));
  auto loaded = ok(inst->get_bucket("w1"));
  EXPECT_EQ(loaded.created, cached.created);
  EXPECT_EQ(loaded.bid, cached.bid);
  // The keys went in as z, a and come back sorted; the query below shows that the stored text is
  // already in that order.
  EXPECT_EQ(tm_models::to_json_text(loaded.data), "{\"a\":\"x\",\"z\":1}");
  EXPECT_EQ(loaded._type, "test");
  EXPECT_EQ(loaded.hostname, "host");
  auto stored = conn->query_text("SELECT data FROM buckets WHERE name = 'w1'");
  EXPECT_EQ(stored->value_or(""), "{\"a\":\"x\",\"z\":1}");
}

TEST_F(BucketStore, CreatingAnExistingIdFailsAndLeavesTheBucketAlone) {
  add_bucket("dup", "first");
  auto again = inst->create_bucket(*conn, bucket("dup", "second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), DatastoreError::bucket_already_exists("dup"));
  EXPECT_EQ(ok(inst->get_bucket("dup"))._type, "first");
  EXPECT_EQ(*conn->query_i64("SELECT count(*) FROM buckets"), 1);
}

// The bounds are the earliest start and the latest end, not those of the first and last event
// given: the second event starts at 09:00, and the first ends at 10:00 plus 60 seconds.
TEST_F(BucketStore, CreatingWithEventsSetsBoundsAtOnceAndAnOutOfRangeEventCreatesNothing) {
  tm_models::Bucket b = bucket("with-events");
  b.events = tm_models::TryVec::from_events(
      {event("2024-01-01T10:00:00Z", 60), event("2024-01-01T09:00:00Z", 30)});
  ok(inst->create_bucket(*conn, b));
  auto got = ok(inst->get_bucket("with-events"));
  EXPECT_EQ(timestamp_text(*got.metadata.start), "2024-01-01T09:00:00Z");
  EXPECT_EQ(timestamp_text(*got.metadata.end), "2024-01-01T10:01:00Z");
  // The cached bucket doesn't keep the events it was created with; they are read back from the
  // events table.
  EXPECT_FALSE(got.events.has_value());
  EXPECT_EQ(all("with-events").size(), 2u);

  tm_models::Bucket bad = bucket("bad");
  // The year 2300 lies beyond a signed 64-bit count of nanoseconds since 1970, which ends in 2262.
  // The first event is valid, so the failure must also undo work that could have succeeded.
  bad.events = tm_models::TryVec::from_events({event("2024-01-01T10:00:00Z", 1), event("2300-01-01T00:00:00Z", 1)});
  auto r = inst->create_bucket(*conn, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DatastoreError::Kind::InvalidEvent);
  EXPECT_FALSE(inst->get_bucket("bad").has_value());
  EXPECT_EQ(*conn->query_i64("SELECT count(*) FROM buckets WHERE name = 'bad'"), 0);
}

TEST_F(BucketStore, DeleteRemovesEventsRowAndMapEntry) {
  tm_models::Bucket b = bucket("gone");
  b.events = tm_models::TryVec::from_events({event("2024-01-01T10:00:00Z", 1)});
  ok(inst->create_bucket(*conn, b));
  add_bucket("kept");
  ok(inst->delete_bucket(*conn, "gone"));
  EXPECT_EQ(inst->get_bucket("gone").error(), DatastoreError::no_such_bucket("gone"));
  // The whole table can be counted because "kept" has no events of its own.
  EXPECT_EQ(*conn->query_i64("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(*conn->query_i64("SELECT count(*) FROM buckets"), 1);
  EXPECT_EQ(inst->delete_bucket(*conn, "gone").error(), DatastoreError::no_such_bucket("gone"));
}

TEST_F(BucketStore, SignatureFollowsCreationDeletionAndRenames) {
  add_bucket("a");
  add_bucket("b");
  auto two = ok(query_bucket_signature(*conn));
  EXPECT_EQ(two.count, 2);
  EXPECT_EQ(two.max_id, 2);
  EXPECT_EQ(two.names, "a\nb");
  // Swapping the names keeps count and highest id but not the names field.
  ASSERT_TRUE(conn->execute_batch("UPDATE buckets SET name = 'tmp' WHERE name = 'a'; UPDATE buckets SET name = 'a' "
                                  "WHERE name = 'b'; UPDATE buckets SET name = 'b' WHERE name = 'tmp';")
                  .has_value());
  auto swapped = ok(query_bucket_signature(*conn));
  EXPECT_EQ(swapped.count, two.count);
  EXPECT_EQ(swapped.max_id, two.max_id);
  // Names are joined in row order, not alphabetically, which is why a swap shows: the first row is
  // now called "b".
  EXPECT_EQ(swapped.names, "b\na");
  EXPECT_NE(swapped, two);
}

TEST_F(BucketStore, AnUnreadableRowFailsTheListingAndKeepsThePreviousMap) {
  add_bucket("fine");
  // Fills the map from a readable table first, so there is a known state to keep when the next
  // load fails.
  ok(inst->get_stored_buckets(*conn));
  ASSERT_TRUE(conn->execute_batch("INSERT INTO buckets (name, type, client, hostname, created, data) VALUES "
                                  "('broken', 't', 'c', 'h', '2024-01-01 00:00:00+00:00', 'not json')")
                  .has_value());
  auto r = inst->get_stored_buckets(*conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(
      "Failed to parse bucket from SQLite, database is corrupt! Invalid column name: Failed to parse data to JSON: "))
      << r.error().text;
  // The good row was readable in the failed load as well, but the map must be neither emptied nor
  // half replaced when any row fails.
  EXPECT_EQ(inst->buckets().size(), 1u);
  EXPECT_TRUE(inst->get_bucket("fine").has_value());
}

TEST(CreatedText, WritesTheFewestFractionDigitsAndReadsEveryAcceptedForm) {
  // These go both ways and cover no fraction and three, six and nine digits.
  struct Case {
    const char* instant;
    const char* text;
  } cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01 10:20:30+00:00"},
      {"2024-05-01T10:20:30.123Z", "2024-05-01 10:20:30.123+00:00"},
      {"2024-05-01T10:20:30.000123Z", "2024-05-01 10:20:30.000123+00:00"},
      {"2024-05-01T10:20:30.000000001Z", "2024-05-01 10:20:30.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(created_text(at(c.instant)), c.text);
    EXPECT_EQ(parse_created(c.text), at(c.instant)) << c.text;
  }
  // Forms that are only read: a "T" separator, a single fraction digit, no offset (taken as UTC)
  // and offsets other than zero. 12:20:30+02 becomes 10:20:30 UTC.
  struct Read {
    const char* text;
    const char* instant;
  } reads[] = {
      {"2024-05-01T10:20:30.5+00:00", "2024-05-01T10:20:30.5Z"},
      {"2024-05-01 10:20:30", "2024-05-01T10:20:30Z"},
      {"2024-05-01 12:20:30+02", "2024-05-01T10:20:30Z"},
      {"2024-05-01 12:20:30+02:00", "2024-05-01T10:20:30Z"},
  };
  for (const auto& r : reads) EXPECT_EQ(parse_created(r.text), at(r.instant)) << r.text;
  EXPECT_FALSE(parse_created("yesterday").has_value());
}

}  // namespace
}  // namespace tm_datastore
