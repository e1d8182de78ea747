/*
 * Checks how events are range-checked, written, read, counted, replaced and deleted in a bucket.
 * The first tests call the nanosecond range check and the index choice as plain functions, with no
 * database. The rest run on a fixture: they add a bucket, insert through inst over conn, then read
 * back the rows and the bucket's start and end. Those bounds must follow each insert, move and
 * delete, because the index choice is worked out from them.
 */
#include "store_fixture.hpp"
#include "time_encoding.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Event;
using tm_models::Instant;
using tm_models::Span;
using tm_models::timestamp_text;
using tm_platform::log::ScopedCapture;

using EventStore = StoreTest;

// Gives exact control over ties and boundaries that timestamp texts would hide. The conversion
// result is dereferenced unchecked, so start must be a value it accepts. The id stays unset, so an
// insert assigns one.
Event at_nanos(std::int64_t start, std::int64_t duration) {
  Event e;
  e.timestamp = *Instant::from_unix_nanos(start);
  e.duration = Span::from_nanos(duration);
  return e;
}

// Both start and start plus duration must fit in a signed 64-bit count of nanoseconds since 1970.
// The first timestamp is INT64_MAX, so one more nanosecond overflows. The fifth starts at
// INT64_MIN + 1, so a duration of -1 lands on INT64_MIN and passes, while -2 falls below it.
TEST(EventNanosSpan, AcceptsExactlyTheSigned64BitNanosecondRange) {
  struct Case {
    const char* ts;
    std::int64_t duration_ns;
    bool accepted;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", 0, true},
      {"2262-04-11T23:47:16.854775807Z", 1, false},
      {"1677-09-21T00:12:43.145224192Z", 0, true},
      {"1677-09-21T00:12:43.145224191Z", 0, false},
      {"1677-09-21T00:12:43.145224193Z", -1, true},
      {"1677-09-21T00:12:43.145224193Z", -2, false},
  };
  for (const auto& c : cases) {
    Event e;
    e.timestamp = at(c.ts);
    e.duration = Span::from_nanos(c.duration_ns);
    auto r = event_nanos_span(e);
    EXPECT_EQ(r.has_value(), c.accepted) << c.ts << " + " << c.duration_ns;
    if (r) {
      // The pair is start and end in that order, and a negative duration is kept: the end then
      // lies before the start.
      EXPECT_EQ(r->second - r->first, c.duration_ns);
    }
  }
}

// The duration is cut, not rounded up, and trailing zeros go: 30.0009 s becomes 30.000 and prints
// as 30s. The instant shows milliseconds only when it has a fraction, so .25 prints as .250.
TEST(EventNanosSpan, RefusalNamesTheInstantAndTheDurationCutToMilliseconds) {
  struct Case {
    const char* ts;
    double secs;
    const char* message;
  } cases[] = {
      {"2300-01-01T00:00:00Z", 1.5,
       "Event at 2300-01-01 00:00:00 UTC with duration 1.5s is outside the supported time range (1677-2262)"},
      {"2300-01-01T00:00:00.25Z", 30.0009,
       "Event at 2300-01-01 00:00:00.250 UTC with duration 30s is outside the supported time range (1677-2262)"},
      {"1600-01-01T00:00:00Z", -0.25,
       "Event at 1600-01-01 00:00:00 UTC with duration -0.25s is outside the supported time range (1677-2262)"},
  };
  for (const auto& c : cases) {
    auto r = event_nanos_span(event(c.ts, c.secs));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DatastoreError::invalid_event(c.message));
  }
}

TEST(PrefersEndtimeIndex, OnlyUnlimitedWindowsStartingInTheLastQuarter) {
  tm_models::Bucket b;
  // The bucket spans 0 to 100 s, so its last quarter begins at 75 s. The comparison is strict: 80
  // s qualifies and exactly 75 s does not.
  b.metadata.start = *Instant::from_unix_nanos(0);
  b.metadata.end = *Instant::from_unix_nanos(100'000'000'000);
  const std::int64_t kMax = INT64_MAX, s = 1'000'000'000;
  EXPECT_TRUE(prefers_endtime_index(b, 80 * s, kMax, false));
  EXPECT_FALSE(prefers_endtime_index(b, 75 * s, kMax, false));
  // The last argument says whether the read has a limit; a limit rules the index out even for a
  // recent window.
  EXPECT_FALSE(prefers_endtime_index(b, 80 * s, kMax, true));
  EXPECT_TRUE(prefers_endtime_index(b, 200 * s, kMax, false));  // after the end
  EXPECT_FALSE(prefers_endtime_index(b, INT64_MIN, kMax, false));
  tm_models::Bucket empty;
  // Without a start and end there is no span to take a quarter of, so the answer is no.
  EXPECT_FALSE(prefers_endtime_index(empty, 80 * s, kMax, false));
}

TEST_F(EventStore, InsertReturnsIdsAndAnOutOfRangeEventInTheBatchStoresNone) {
  add_bucket("b");
  auto stored = ok(inst->insert_events(*conn, "b", {event("2024-01-01T10:00:00Z", 1), event("2024-01-01T11:00:00Z", 2)}));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].id && stored[1].id);
  EXPECT_LT(*stored[0].id, *stored[1].id);
  // The first event is valid and comes before the one from 2300, so the count of two below shows
  // that nothing of a refused batch remains.
  auto r = inst->insert_events(*conn, "b",
                               {event("2024-01-02T10:00:00Z", 1), event("2300-01-01T00:00:00Z", 1),
                                event("2024-01-02T12:00:00Z", 1)});
  EXPECT_EQ(r.error().kind, DatastoreError::Kind::InvalidEvent);
  EXPECT_EQ(all("b").size(), 2u);
  EXPECT_EQ(inst->insert_events(*conn, "nope", {event("2024-01-01T10:00:00Z", 1)}).error(),
            DatastoreError::no_such_bucket("nope"));
}

TEST_F(EventStore, InsertingAnotherBucketsIdMovesTheRowAndRefreshesThatBucketsBounds) {
  add_bucket("a");
  add_bucket("b");
  auto first = ok(inst->insert_events(*conn, "a", {event("2024-01-01T10:00:00Z", 60), event("2024-01-01T12:00:00Z", 60)}));
  Event moved = event("2024-01-05T00:00:00Z", 5);
  // An event that carries an existing id takes over that row instead of adding one, even when the
  // row belongs to another bucket. Bucket a must then be named in moved_from, and its end falls
  // back from 12:01 to 10:01.
  moved.id = first[1].id;
  DatastoreInstance::InsertEffects fx;
  auto got = ok(inst->insert_events(*conn, "b", {moved}, &fx));
  EXPECT_EQ(got[0].id, first[1].id);
  EXPECT_EQ(fx.written, 1u);
  EXPECT_EQ(fx.moved_from, std::vector<std::string>{"a"});
  EXPECT_EQ(all("a").size(), 1u);
  EXPECT_EQ(all("b").size(), 1u);
  // Bucket a now ends with its remaining event.
  EXPECT_EQ(timestamp_text(*ok(inst->get_bucket("a")).metadata.end), "2024-01-01T10:01:00Z");
}

TEST_F(EventStore, ClippedAndRawReadsOfAWindowAndTheTouchingEdges) {
  add_bucket("b");
  ok(inst->insert_events(*conn, "b", {event("2024-01-01T10:00:00Z", 3600)}));
  // The event runs 10:00 to 11:00 and the window opens at 10:30, so clipping leaves 10:30 with
  // 1800 s. Raw mode picks the same event but returns its stored times.
  auto clipped = ok(inst->get_events(*conn, "b", at("2024-01-01T10:30:00Z"), at("2024-01-01T12:00:00Z"), std::nullopt,
                                     EventReadMode::Clipped));
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(timestamp_text(clipped[0].timestamp), "2024-01-01T10:30:00Z");
  EXPECT_EQ(clipped[0].duration, Span::seconds(1800));
  auto raw_read = ok(inst->get_events(*conn, "b", at("2024-01-01T10:30:00Z"), at("2024-01-01T12:00:00Z"), std::nullopt,
                                      EventReadMode::Raw));
  EXPECT_EQ(timestamp_text(raw_read[0].timestamp), "2024-01-01T10:00:00Z");
  EXPECT_EQ(raw_read[0].duration, Span::seconds(3600));
  EXPECT_EQ(ok(inst->get_event_count(*conn, "b", at("2024-01-01T10:30:00Z"), at("2024-01-01T12:00:00Z"))), 1);

  // Ends exactly at the window's start: returned with duration 0.
  auto edge = ok(inst->get_events(*conn, "b", at("2024-01-01T11:00:00Z"), std::nullopt, std::nullopt, EventReadMode::Clipped));
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_TRUE(edge[0].duration.is_zero());
  // Starts 1 ns after the window's end: not returned.
  auto before = ok(inst->get_events(*conn, "b", std::nullopt, at("2024-01-01T09:59:59.999999999Z"), std::nullopt,
                                    EventReadMode::Clipped));
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(ok(inst->get_event_count(*conn, "b", std::nullopt, at("2024-01-01T09:59:59.999999999Z"))), 0);
}

TEST_F(EventStore, OrderIsLatestStartThenEarlierEndThenLowerId) {
  add_bucket("b");
  // By index the events span 100-150, 100-110, 200-205 and 100-110 ns. The latest start puts 2
  // first, the earlier end puts 1 and 3 before 0, and the lower id puts 1 before 3.
  auto ids = ok(inst->insert_events(*conn, "b",
                                    {at_nanos(100, 50), at_nanos(100, 10), at_nanos(200, 5), at_nanos(100, 10)}));
  auto got = all("b");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, ids[2].id);
  EXPECT_EQ(got[1].id, ids[1].id);
  EXPECT_EQ(got[2].id, ids[3].id);
  EXPECT_EQ(got[3].id, ids[0].id);
  auto limited = ok(inst->get_events(*conn, "b", std::nullopt, std::nullopt, 2, EventReadMode::Raw));
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[1].id, ids[1].id);
}

TEST_F(EventStore, BackwardsWindowWarnsAndAWindowBeyondTheRangeIsSilentlyEmpty) {
  add_bucket("b");
  ok(inst->insert_events(*conn, "b", {event("2024-01-01T10:00:00Z", 60)}));
  {
    ScopedCapture cap;
    auto r = ok(inst->get_events(*conn, "b", at("2024-01-02T00:00:00Z"), at("2024-01-01T00:00:00Z"), std::nullopt,
                                 EventReadMode::Clipped));
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(ok(inst->get_event_count(*conn, "b", at("2024-01-02T00:00:00Z"), at("2024-01-01T00:00:00Z"))), 0);
    EXPECT_EQ(cap.sink().count("Endtime in event count query was lower than starttime!", "tm_datastore::datastore"), 1u);
    // Two lines in total for the read and the count, so neither call may warn twice.
    EXPECT_EQ(cap.sink().lines().size(), 2u);
  }
  // A fresh capture, since the one above already holds the two warnings.
  ScopedCapture cap;
  EXPECT_TRUE(ok(inst->get_events(*conn, "b", at("2300-01-01T00:00:00Z"), std::nullopt, std::nullopt,
                                  EventReadMode::Clipped))
                  .empty());
  EXPECT_EQ(ok(inst->get_event_count(*conn, "b", std::nullopt, at("1600-01-01T00:00:00Z"))), 0);
  EXPECT_TRUE(cap.sink().lines().empty());
}

TEST_F(EventStore, CorruptNewestRowUsesUpTheLimitOrFailsInStrictMode) {
  add_bucket("b");
  ok(inst->insert_events(*conn, "b", {event("2024-01-01T10:00:00Z", 60)}));
  // Written with plain SQL because an insert through the store could not produce data that is not
  // JSON. The start is later than the valid event's, so this row sorts first. Bucketrow 1 must be
  // bucket b's row, which holds while b is the first bucket added.
  ASSERT_TRUE(conn->execute_batch("INSERT INTO events (bucketrow, starttime, endtime, data) VALUES (1, "
                                  "1900000000000000000, 1900000000000000000, 'oops')")
                  .has_value());
  ScopedCapture cap;
  auto limited = ok(inst->get_events(*conn, "b", std::nullopt, std::nullopt, 1, EventReadMode::Clipped));
  // The limit applies to rows before their data is parsed: the bad row takes the single place and
  // is skipped, and the valid event behind it is not fetched instead.
  EXPECT_TRUE(limited.empty());
  EXPECT_EQ(cap.sink().count("Corrupt event in bucket b: "), 1u);
  EXPECT_EQ(all("b").size(), 1u);
  auto strict = inst->get_events(*conn, "b", std::nullopt, std::nullopt, std::nullopt, EventReadMode::RawStrict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, DatastoreError::Kind::CorruptEvent);
  EXPECT_TRUE(strict.error().text.starts_with("Corrupt event in bucket b: "));
  // Counting does not parse the data, so the corrupt row is included.
  EXPECT_EQ(ok(inst->get_event_count(*conn, "b", std::nullopt, std::nullopt)), 2);
}

TEST_F(EventStore, GetEventOnlyFindsTheBucketsOwnIds) {
  add_bucket("a");
  add_bucket("b");
  auto e = ok(inst->insert_events(*conn, "a", {event("2024-01-01T10:00:00Z", 1.5, {{"k", "v"}})}));
  auto got = ok(inst->get_event(*conn, "a", *e[0].id));
  EXPECT_EQ(got, e[0]);
  // The id exists, but in bucket a; the lookup must match bucket and id together.
  EXPECT_EQ(inst->get_event(*conn, "b", *e[0].id).error(), DatastoreError::no_such_event("b", *e[0].id));
}

TEST_F(EventStore, DeletingIdsIgnoresUnknownOnesAndRefreshesTheBounds) {
  add_bucket("b");
  auto e = ok(inst->insert_events(*conn, "b", {event("2024-01-01T10:00:00Z", 60), event("2024-01-01T12:00:00Z", 60)}));
  // The unknown id does not fail the call or stop the other deletion. Removing the later event
  // moves the end from 12:01 back to 10:01.
  ok(inst->delete_events_by_id(*conn, "b", {*e[1].id, 999999}));
  auto b = ok(inst->get_bucket("b"));
  EXPECT_EQ(timestamp_text(*b.metadata.end), "2024-01-01T10:01:00Z");
  ok(inst->delete_events_by_id(*conn, "b", {*e[0].id}));
  b = ok(inst->get_bucket("b"));
  // With the last event gone both bounds are cleared rather than left at their old values.
  EXPECT_FALSE(b.metadata.start || b.metadata.end);
}

TEST_F(EventStore, ReplaceOfAMissingRowIsAnInconsistency) {
  add_bucket("b");
  // The caller supplies the id of the row it believes is last. When no row matches, the call must
  // fail and not insert the event.
  auto r = inst->replace_last_event(*conn, "b", 77, event("2024-01-01T10:00:00Z", 1));
  EXPECT_EQ(r.error(), DatastoreError::internal("replace_last_event matched 0 rows for event_id 77 - cache/DB inconsistency"));
}

// A recent window (in the last quarter of the bucket's span) is read through
// the endtime index and still returns exactly the overlapping events.
TEST_F(EventStore, RecentWindowReadReturnsTheOverlappingEventsNewestFirst) {
  add_bucket("b");
  std::vector<Event> many;
  // The cast makes the product 64-bit; in int it would overflow from i = 3 on. Event i covers i to
  // i + 0.5 s, which leaves gaps between events.
  for (int i = 0; i < 100; ++i) many.push_back(at_nanos(std::int64_t(i) * 1'000'000'000, 500'000'000));
  ok(inst->insert_events(*conn, "b", many));
  auto b = ok(inst->get_bucket("b"));
  // Confirms that the read below meets the conditions for the endtime index: the span is 0 to 99.5
  // s, so the last quarter begins at 74.625 s.
  EXPECT_TRUE(prefers_endtime_index(b, 90'000'000'000, INT64_MAX, false));
  auto recent = ok(inst->get_events(*conn, "b", *Instant::from_unix_nanos(90'000'000'000), std::nullopt, std::nullopt,
                                    EventReadMode::Raw));
  // Event 89 ends at 89.5 s, before the window opens at 90 s, so events 90 to 99 remain.
  EXPECT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().timestamp, *Instant::from_unix_nanos(99'000'000'000));
}

}  // namespace
}  // namespace tm_datastore
