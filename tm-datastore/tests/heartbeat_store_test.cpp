/*
 * Drives heartbeats against a real store and checks when one extends the last event and when it
 * becomes a new row. A heartbeat is compared with the bucket's last event, taken from the cache if
 * it is there and otherwise from the database; a merge replaces that row and updates the cache, a
 * refusal inserts. Row and cache entry must describe the same event, so tests that empty the table
 * by hand also clear the cache, unless the mismatch is what they are after.
 */
#include "store_fixture.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Event;
using tm_models::Json;
using tm_models::Span;
using tm_models::timestamp_text;
using tm_platform::log::ScopedCapture;

class HeartbeatStore : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_bucket("hb");
  }
  // Sends one heartbeat through the shared cache, so each call meets the state the previous one
  // left. The pulse is the longest allowed gap in seconds between the end of the last event and
  // the new start.
  Event beat(const char* ts, double secs, Json data = Json::object({{"app", "editor"}}), double pulse = 10) {
    return ok(inst->heartbeat(*conn, "hb", event(ts, secs, std::move(data)), pulse, cache));
  }
  // A bucket may have no entry, an empty entry or an event. In the first two cases the next
  // heartbeat reads the newest stored row.
  LastEventCache cache;
};

TEST_F(HeartbeatStore, FirstIsStoredThenTheNextWithinThePulseExtendsIt) {
  Event first = beat("2024-01-01T10:00:00Z", 0);
  ASSERT_TRUE(first.id.has_value());
  // Stored into an empty bucket: the next heartbeat reads it back.
  EXPECT_FALSE(cache.contains("hb"));
  Event second = beat("2024-01-01T10:00:05Z", 1);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(timestamp_text(second.timestamp), "2024-01-01T10:00:00Z");
  // The merged event keeps its start and reaches to the end of the heartbeat: 10:00:05 plus 1 s is
  // 6 s after 10:00:00.
  EXPECT_EQ(second.duration, Span::seconds(6));
  auto rows = all("hb");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].duration, Span::seconds(6));
  EXPECT_EQ(timestamp_text(*ok(inst->get_bucket("hb")).metadata.end), "2024-01-01T10:00:06Z");
  ASSERT_TRUE(cache.contains("hb") && cache.at("hb").has_value());
  EXPECT_EQ(*cache.at("hb"), second);
}

TEST_F(HeartbeatStore, PulseWindowEdgesAreInclusiveToTheNanosecond) {
  struct Case {
    const char* second;
    double pulse;
    std::size_t rows;
  } cases[] = {
      {"2024-01-01T10:00:10Z", 0, 1},            // exactly at the end
      {"2024-01-01T10:00:10.000000001Z", 0, 2},  // 1 ns later
      {"2024-01-01T10:00:15Z", 5, 1},            // end + pulse
      {"2024-01-01T10:00:15.000000001Z", 5, 2},
      {"2024-01-01T09:59:59.999999999Z", 100, 2},  // before the start
  };
  for (const auto& c : cases) {
    // Both must go together: a cached event whose row is gone would make the next merge fail
    // instead of storing.
    ASSERT_TRUE(conn->execute_batch("DELETE FROM events").has_value());
    cache.clear();
    beat("2024-01-01T10:00:00Z", 10, Json::object({{"app", "editor"}}), c.pulse);
    // The first event ends at 10:00:10, so with a pulse of 5 the last start that still merges is
    // 10:00:15. A start before the event's own is refused however long the pulse is.
    beat(c.second, 0, Json::object({{"app", "editor"}}), c.pulse);
    EXPECT_EQ(all("hb").size(), c.rows) << c.second << " pulse " << c.pulse;
  }
}

TEST_F(HeartbeatStore, DifferentDataIsANewEventThatBecomesTheOneToExtend) {
  Event a = beat("2024-01-01T10:00:00Z", 1, Json::object({{"n", 1}}));
  Event b = beat("2024-01-01T10:00:01Z", 1, Json::object({{"n", 1.0}}));  // 1.0 differs from 1
  EXPECT_NE(a.id, b.id);
  // This merges with b and not with a: from b's start at 10:00:01 to the new end at 10:00:04 makes
  // 3 s.
  Event c = beat("2024-01-01T10:00:03Z", 1, Json::object({{"n", 1.0}}));
  EXPECT_EQ(c.id, b.id);
  EXPECT_EQ(c.duration, Span::seconds(3));
  EXPECT_EQ(all("hb").size(), 2u);
}

// The answer to a merge carries the stored event's data: a heartbeat whose
// data is equal but written differently (-0.0 against 0.0) must not show
// through, while one written alike gives the same answer.
TEST_F(HeartbeatStore, AMergedAnswerShowsTheStoredDataAsWritten) {
  struct Case {
    double stored, sent;
    const char* answer;
  } cases[] = {
      {0.0, -0.0, R"({"x":0.0})"},
      {-0.0, 0.0, R"({"x":-0.0})"},
      {1.5, 1.5, R"({"x":1.5})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn->execute_batch("DELETE FROM events").has_value());
    cache.clear();
    Event first = beat("2024-01-01T10:00:00Z", 1, Json::object({{"x", c.stored}}));
    Event merged = beat("2024-01-01T10:00:01Z", 1, Json::object({{"x", c.sent}}));
    EXPECT_EQ(merged.id, first.id) << c.answer;
    EXPECT_EQ(tm_models::to_json_text(merged.data), c.answer);
    // The cached copy must keep the stored spelling as well, or later merges would answer with
    // text that the row does not hold.
    EXPECT_EQ(tm_models::to_json_text(cache.at("hb")->data), c.answer);
    auto rows = all("hb");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(tm_models::to_json_text(rows[0].data), c.answer);
  }
}

// Each refusal keeps the merge rule's own reason in the log, whether the
// data differs or the span does not fit.
TEST_F(HeartbeatStore, ARefusedMergeLogsTheRulesReason) {
  struct Case {
    const char* second;
    Json data;
    const char* reason;
  } cases[] = {
      {"2024-01-01T10:00:01Z", Json::object({{"app", "other"}}), "Can't merge, data is different"},
      {"2024-01-01T09:59:59Z", Json::object({{"app", "editor"}}),
       "Can't merge, last event timestamp is after heartbeat timestamp"},
      {"2024-01-01T10:01:00Z", Json::object({{"app", "editor"}}),
       "Can't merge, heartbeat timestamp is after last event endtime"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn->execute_batch("DELETE FROM events").has_value());
    cache.clear();
    Event first = beat("2024-01-01T10:00:00Z", 1);
    // The first heartbeat is sent before capturing, so the counts below belong to the refused
    // merge alone. In the last case the event ends at 10:00:01 and the pulse allows 10 s, far
    // short of 10:01:00.
    ScopedCapture cap;
    Event next = beat(c.second, 1, c.data);
    EXPECT_NE(next.id, first.id) << c.reason;
    EXPECT_EQ(cap.sink().count(c.reason, "tm_transform::heartbeat"), 1u) << c.reason;
    EXPECT_EQ(cap.sink().count("Failed to merge heartbeat", "tm_datastore::datastore"), 1u) << c.reason;
    EXPECT_TRUE(tm_models::json_equal(next.data, c.data)) << c.reason;
    EXPECT_EQ(all("hb").size(), 2u) << c.reason;
  }
}

TEST_F(HeartbeatStore, RefusedNegativeMergeIsStoredAsANewEvent) {
  Event last = beat("2024-01-01T10:00:00Z", -5);
  ScopedCapture cap;
  // Data and start are equal, so only the negative span can stop the merge. A negative duration is
  // no obstacle to storing the heartbeat as a row of its own.
  Event next = beat("2024-01-01T10:00:00Z", -3);
  EXPECT_NE(next.id, last.id);
  EXPECT_EQ(cap.sink().count("Merging heartbeats would result in a negative duration, refusing to merge!"), 1u);
  EXPECT_EQ(cap.sink().count("Failed to merge heartbeat", "tm_datastore::datastore"), 1u);
  EXPECT_EQ(all("hb").size(), 2u);
}

TEST_F(HeartbeatStore, AnUnknownEntryReadsTheNewestStoredEvent) {
  auto stored = ok(inst->insert_events(*conn, "hb",
                                       {event("2024-01-01T09:00:00Z", 10, {{"app", "editor"}}),
                                        event("2024-01-01T10:00:00Z", 10, {{"app", "editor"}})}));
  cache["hb"] = std::nullopt;
  // Only the newer event is in reach: it ends at 10:00:10, 2 s before this heartbeat. The 12 s run
  // from its start at 10:00:00.
  Event merged = beat("2024-01-01T10:00:12Z", 0);
  EXPECT_EQ(merged.id, stored[1].id);
  EXPECT_EQ(merged.duration, Span::seconds(12));
}

TEST_F(HeartbeatStore, AFailedReplaceLeavesTheEntryAbsentSoTheNextHeartbeatRereads) {
  Event first = beat("2024-01-01T10:00:00Z", 1);
  beat("2024-01-01T10:00:01Z", 0);  // merged: now the cache knows the event
  ASSERT_TRUE(cache.contains("hb"));
  // Another writer removed the row behind the cache's back.
  ASSERT_TRUE(conn->execute_batch("DELETE FROM events").has_value());
  // The cache still names the deleted row, so the heartbeat tries to replace it and matches
  // nothing. This is reported as an error and the heartbeat is not stored.
  auto r = inst->heartbeat(*conn, "hb", event("2024-01-01T10:00:02Z", 1, {{"app", "editor"}}), 10, cache);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DatastoreError::internal(
                           "replace_last_event matched 0 rows for event_id " + std::to_string(*first.id) +
                           " - cache/DB inconsistency"));
  EXPECT_FALSE(cache.contains("hb"));
  // With the entry gone, the store looks in the table, finds it empty and inserts, so one failed
  // call is enough to recover.
  Event again = beat("2024-01-01T10:00:03Z", 1);
  EXPECT_NE(again.id, first.id);
  EXPECT_EQ(all("hb").size(), 1u);
}

TEST_F(HeartbeatStore, UnknownBucketAndOutOfRangeHeartbeatsStoreNothing) {
  auto nobucket = inst->heartbeat(*conn, "none", event("2024-01-01T10:00:00Z", 1), 1, cache);
  EXPECT_EQ(nobucket.error(), DatastoreError::no_such_bucket("none"));
  // The year 2300 lies beyond what signed 64-bit nanoseconds since 1970 can hold, which ends in
  // 2262.
  auto far = inst->heartbeat(*conn, "hb", event("2300-01-01T00:00:00Z", 1), 1, cache);
  EXPECT_EQ(far.error().kind, DatastoreError::Kind::InvalidEvent);
  EXPECT_TRUE(all("hb").empty());
  // A failed heartbeat must not leave an entry behind, not even for a bucket that does not exist.
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace tm_datastore
