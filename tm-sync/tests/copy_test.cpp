// The bucket copy between two real datastore files: resume, growing events,
// boundary duplicates, pages, edited events and failing buckets.
#include <set>

#include <gtest/gtest.h>

#include "boundary.hpp"
#include "recording_access.hpp"
#include "store_support.hpp"
#include "bucket_copy.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {
namespace {

using namespace tm_sync::testing;
using tm_models::Event;
using tm_models::Instant;
using tm_models::Json;
using tm_models::Span;
using tm_platform::log::Level;
using tm_platform::log::ScopedCapture;

// Fixture with a source and a destination store in one scratch directory. A test fills `src`,
// calls push() for a pass, changes `src` and calls push() again. The second pass then starts from
// what the first one left in `dst`.
class CopyTest : public ::testing::Test {
 protected:
  // Only the source gets bucket "w". The destination starts without it, so a first push has to
  // create it, and a test that writes to `dst` before any push must add the bucket itself.
  CopyTest() : src(dir.file("src.db")), dst(dir.file("dst.db")) { src.add_bucket(bucket("w", "host-a")); }

  // A failed pass is recorded without stopping the test and comes back as an empty list. Callers
  // therefore assert the size before they index the reports.
  std::vector<BucketReport> push(const SyncSpec& pass_spec = {}) {
    auto r = sync_datastores(src.access, dst.access, true, std::string("dev-a"), pass_spec);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<BucketReport>{});
  }
  // Replaces a stored source event (same id) by `e`.
  void replace(std::int64_t id, Event e) {
    // The id is what turns the add below into a replacement of the stored row; without it the edit
    // would be one more event.
    e.id = id;
    src.add("w", {std::move(e)});
  }
  // Finds an event by its exact start. If several share that start, the first one listed wins, so
  // use it for starts that occur once. The ids come from the store, which is why the optional is
  // dereferenced unchecked.
  std::int64_t id_at(const char* ts) {
    for (const auto& e : src.events("w"))
      if (e.timestamp == at(ts)) return *e.id;
    // ADD_FAILURE does not leave the function, so the caller goes on with -1 and the test still
    // ends as failed.
    ADD_FAILURE() << "no source event at " << ts;
    return -1;
  }

  // Must stay declared before the stores: members are built in this order and destroyed in
  // reverse, so the directory exists before the files are opened and outlives both stores.
  ScratchDir dir;
  Store src;
  Store dst;
};

// With no destination events and no start date there is no resume point, so the report carries
// nullopt and the log says the copy starts from the beginning.
TEST_F(CopyTest, EmptyDestinationCopiesEverythingOldestFirst) {
  std::vector<Event> events = {event("2024-05-01T08:00:00Z", 60, {{"app", "x"}}),
                               event("2024-05-01T09:00:00Z", 120, {{"app", "y"}}),
                               event("2024-05-01T10:00:00Z", 300, {{"app", "z"}})};
  src.add("w", events);
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (BucketReport{"w", 3, std::nullopt}));
  EXPECT_EQ(logs.sink().count("   + Starting from beginning"), 1u);
  EXPECT_EQ(logs.sink().count("  = Synced 3 new events"), 1u);
  expect_same_events(dst.events("w"), events);
  auto b = dst.ds.get_bucket("w");
  ASSERT_TRUE(b.has_value());
  // The bucket that the pass created carries the source bucket's hostname.
  EXPECT_EQ(b->hostname, "host-a");
}

// The first pass stores 10:00 + 300 s, so the next one resumes at 10:05. By then the source event
// lasts 1200 s and ends at 10:20. The part from 10:05 on must lengthen the stored event: a second
// row would show up as one new event and a wrong list.
TEST_F(CopyTest, GrowingEventCopiedTwiceStaysOneEventOfTheRightLength) {
  src.add("w", {event("2024-05-01T09:00:00Z", 60, {{"app", "x"}}), event("2024-05-01T10:00:00Z", 300, {{"app", "a"}})});
  push();
  replace(id_at("2024-05-01T10:00:00Z"), event("2024-05-01T10:00:00Z", 1200, {{"app", "a"}}));
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (BucketReport{"w", 0, at("2024-05-01T10:05:00Z")}));
  EXPECT_EQ(logs.sink().count("   + Resuming at 2024-05-01T10:05:00Z"), 1u);
  EXPECT_EQ(logs.sink().count("  \u2713 Already up to date!"), 1u);
  expect_same_events(dst.events("w"),
                     {event("2024-05-01T09:00:00Z", 60, {{"app", "x"}}), event("2024-05-01T10:00:00Z", 1200, {{"app", "a"}})});
}

// The resume point is 10:05, where the second event ends. That event touches the point, comes back
// from the source and is cancelled by its stored copy, hence one skipped duplicate. The first
// event ended at 09:01 and is not met there.
TEST_F(CopyTest, IdenticalStoresCopyNothing) {
  std::vector<Event> events = {event("2024-05-01T09:00:00Z", 60, {{"app", "x"}}),
                               event("2024-05-01T10:00:00Z", 300, {{"app", "a"}})};
  src.add("w", events);
  push();
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].events_new, 0);
  EXPECT_EQ(logs.sink().count("  - Skipped 1 boundary duplicate(s)"), 1u);
  // The sink counts messages that contain the text, so this rules out a repair at any timestamp.
  EXPECT_EQ(logs.sink().count("Reconciled"), 0u);
  expect_same_events(dst.events("w"), events);
}

TEST_F(CopyTest, TwelveThousandEventsGoInPagesWithEveryDurationWhole) {
  // Every event overlaps the next two, so each page cursor cuts through some.
  std::vector<Event> events;
  const Instant base = at("2024-04-01T00:00:00Z");
  // Starts are 10 s apart and lengths run from 5 s (i = 0) to 34 s (i = 29). Event 29 covers
  // seconds 290 to 324 and so reaches over the starts of the next three. A page boundary in such a
  // stretch would shorten an event if fragments were stored as they come.
  for (int i = 0; i < 12000; ++i)
    events.push_back(event(*base.checked_add(Span::seconds(10 * i)), Span::seconds(5 + i % 30), {{"i", i}}));
  src.add("w", events);
  ::testing::internal::CaptureStdout();
  auto reports = push();
  std::string out = ::testing::internal::GetCapturedStdout();
  // A full page moves the count on by 4999: 4999, then 9998, and the remaining 2002 events give
  // 12000. The carriage returns redraw one line, and the newline comes once at the end.
  EXPECT_EQ(out, "(4999/\u2026)\r(9998/\u2026)\r(12000/\u2026)\r\n");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].events_new, 12000);
  expect_same_events(dst.events("w"), events);
}

// The edited event ended at 09:05, before the resume point 10:05, so copying onward from there
// would miss it. It is found by comparing the window before the resume point, and it counts as a
// replacement, not as a new event.
TEST_F(CopyTest, EditedEventInsideTheWindowIsReplaced) {
  src.add("w", {event("2024-05-01T09:00:00Z", 300, {{"app", "a"}}), event("2024-05-01T10:00:00Z", 300, {{"app", "b"}})});
  push();
  replace(id_at("2024-05-01T09:00:00Z"), event("2024-05-01T09:00:00Z", 300, {{"app", "edited"}}));
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].events_new, 0);
  EXPECT_EQ(logs.sink().count("   ~ Reconciled edited event at 2024-05-01T09:00:00Z"), 1u);
  expect_same_events(dst.events("w"), {event("2024-05-01T09:00:00Z", 300, {{"app", "edited"}}),
                                       event("2024-05-01T10:00:00Z", 300, {{"app", "b"}})});
}

TEST_F(CopyTest, DataWrittenDifferentlyButEqualIsNotAnEdit) {
  // 0.0 and -0.0 are equal numbers: the texts differ, the events do not.
  src.add("w", {event("2024-05-01T09:00:00Z", 300, {{"n", 0.0}}), event("2024-05-01T10:00:00Z", 300, {{"app", "b"}})});
  push();
  // Same id, start and length, so the sign of the zero is the only difference. A comparison of the
  // serialized texts would take this for an edit and log a repair.
  replace(id_at("2024-05-01T09:00:00Z"), event("2024-05-01T09:00:00Z", 300, {{"n", -0.0}}));
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  push();
  EXPECT_EQ(logs.sink().count("Reconciled"), 0u);
  EXPECT_EQ(dst.count("w"), 2);
}

// The window starts at 2024-04-24T10:05. The first event runs from 04-23T10:05 to 04-25T10:05 and
// crosses that edge; the second runs from 09:00 to 10:30 and crosses the resume point. The resume
// point is the end of the event that starts last (10:00 + 300 s), not the latest end. Both edits
// must arrive with their full lengths, not cut at an edge.
TEST_F(CopyTest, EditedEventsStraddlingTheWindowAreReplacedWhole) {
  // Resume point 10:05; the window starts seven days earlier.
  src.add("w", {event("2024-04-23T10:05:00Z", 2 * 86400, {{"app", "old"}}),
                event("2024-05-01T09:00:00Z", 5400, {{"app", "long"}}),
                event("2024-05-01T10:00:00Z", 300, {{"app", "n"}})});
  push();
  replace(id_at("2024-04-23T10:05:00Z"), event("2024-04-23T10:05:00Z", 2 * 86400, {{"app", "old2"}}));
  replace(id_at("2024-05-01T09:00:00Z"), event("2024-05-01T09:00:00Z", 5400, {{"app", "long2"}}));
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].events_new, 0);
  EXPECT_EQ(logs.sink().count("Reconciled edited event"), 2u);
  expect_same_events(dst.events("w"), {event("2024-04-23T10:05:00Z", 2 * 86400, {{"app", "old2"}}),
                                       event("2024-05-01T09:00:00Z", 5400, {{"app", "long2"}}),
                                       event("2024-05-01T10:00:00Z", 300, {{"app", "n"}})});
}

// The destination holds the first event twice and the source once, so one copy has no partner and
// is deleted. The count falls from 3 to 2, which must be told apart from the loss by another
// writer that fails the bucket in EventsDeletedByAnotherWriterFailTheBucket.
TEST_F(CopyTest, StaleDuplicateIsDeletedWithoutCountingAsShrink) {
  std::vector<Event> events = {event("2024-05-01T09:00:00Z", 300, {{"app", "a"}}),
                               event("2024-05-01T10:00:00Z", 300, {{"app", "b"}})};
  src.add("w", events);
  // No push has run yet, so the bucket has to be made before events can be put into it.
  dst.add_bucket(bucket("w", "host-a"));
  dst.add("w", {events[0], events[0], events[1]});
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push();
  ASSERT_EQ(reports.size(), 1u) << "the deleted duplicate must not fail the bucket";
  EXPECT_EQ(reports[0].events_new, 0);
  EXPECT_EQ(logs.sink().count("   ~ Reconciled edited event at 2024-05-01T09:00:00Z"), 1u);
  expect_same_events(dst.events("w"), events);
}

// Equal events must be matched one for one. A plain "is it already there" test would find a match
// for the third copy too and never add it.
TEST_F(CopyTest, ThirdIdenticalSourceEventIsAddedOnce) {
  // Two identical events end at the resume point; the source has three.
  Event e = event("2024-05-01T10:00:00Z", 300, {{"app", "a"}});
  dst.add_bucket(bucket("w", "host-a"));
  dst.add("w", {e, e});
  src.add("w", {e, e, e});
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].events_new, 1);
  // The third copy is reconciled in (same key, no equal partner left), so all
  // three clipped fragments at the resume point are then boundary duplicates.
  EXPECT_EQ(logs.sink().count("  - Skipped 3 boundary duplicate(s)"), 1u);
  expect_same_events(dst.events("w"), {e, e, e});
}

TEST_F(CopyTest, MoreEventsEndingAtTheResumePointThanOnePageAreNeverCopiedAgain) {
  // 2,500 events end at the resume point (and a long one after it): every
  // one comes back on the page that starts there and meets its copy.
  std::vector<Event> events;
  // These end at 10:01, which becomes the resume point because they start last. The 09:00 event
  // runs on to 11:00 and overlaps that point, so 2500 + 1 = 2501 events come back on the next
  // pass.
  for (int i = 0; i < 2500; ++i) events.push_back(event("2024-05-01T10:00:00Z", 60, {{"title", std::to_string(i)}}));
  events.push_back(event("2024-05-01T09:00:00Z", 7200, {{"title", "long"}}));
  src.add("w", events);
  EXPECT_EQ(push()[0].events_new, 2501);
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  // The second round checks that the first left the destination as it was; a pass that added or
  // lost a row would change its numbers.
  for (int pass = 0; pass < 2; ++pass) {
    auto reports = push();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].events_new, 0) << pass;
  }
  // The capture spans both rounds, so the message is expected once per round.
  EXPECT_EQ(logs.sink().count("  - Skipped 2501 boundary duplicate(s)"), 2u);
  EXPECT_EQ(dst.events("w").size(), 2501u);
}

// Two events are added, so two matches may be cancelled. Page entries one and two both end at
// 10:05 with equal data and use them up, though their starts differ and one lists its keys in
// another order. The last entry also ends at 10:05 (09:05 + 3600 s) but finds nothing left to
// cancel it, so it stays.
TEST(BoundaryMultiset, CancelsOneForOneByEndAndData) {
  BoundaryMultiset m;
  Event e = event("2024-05-01T10:00:00Z", 300, {{"app", "a"}, {"b", 1}});
  m.add(e);
  m.add(e);
  std::vector<Event> page = {event("2024-05-01T10:05:00Z", 0, {{"b", 1}, {"app", "a"}}),  // same end, data
                             event("2024-05-01T10:04:00Z", 60, {{"app", "a"}, {"b", 1}}),
                             event("2024-05-01T10:05:00Z", 1, {{"app", "a"}, {"b", 1}}),  // other end
                             event("2024-05-01T10:05:00Z", 0, {{"app", "b"}, {"b", 1}}),  // other data
                             event("2024-05-01T09:05:00Z", 3600, {{"app", "a"}, {"b", 1}})};
  drop_boundary_duplicates(m, page);
  ASSERT_EQ(page.size(), 3u);
  // The survivors keep their order: the one ending a second later, the one with other data, then
  // the surplus match.
  EXPECT_EQ(page[0].duration, Span::seconds(1));
  EXPECT_EQ(page[1].data["app"], "b");
  EXPECT_EQ(page[2].duration, Span::seconds(3600));
}

// The 6000 events with one start are more than the 4999 by which a full page moves on, so a cursor
// that only steps from timestamp to timestamp could skip some or fetch the same ones again. The
// 9000 earlier events make the run begin part-way through a page.
TEST_F(CopyTest, SixThousandEventsAtOneInstantAllArrive) {
  std::vector<Event> events;
  const Instant base = at("2024-04-01T00:00:00Z");
  for (int i = 0; i < 9000; ++i) events.push_back(event(*base.checked_add(Span::seconds(i)), Span::seconds(1), {{"old", i}}));
  const Instant t = at("2024-04-02T00:00:00Z");
  for (int i = 0; i < 6000; ++i) events.push_back(event(t, Span::seconds(2), {{"same", i}}));
  src.add("w", events);
  ::testing::internal::CaptureStdout();
  auto reports = push();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].events_new, 15000);
  auto got = dst.events("w");
  ASSERT_EQ(got.size(), 15000u);
  // The set counts distinct numbers. A total of 15000 could hide one lost event made up for by a
  // doubled one; 6000 different values cannot.
  std::set<std::int64_t> same;
  for (const auto& e : got)
    if (e.data.contains("same")) {
      EXPECT_EQ(e.timestamp, t);
      same.insert(e.data["same"].get<std::int64_t>());
    }
  EXPECT_EQ(same.size(), 6000u);
}

// An empty destination offers no resume point, so the start date takes its place. The first event
// is over at 08:01 and is left out. The second runs from 09:59 to 10:01 and keeps only its last 60
// s. With the third that makes two new events.
TEST_F(CopyTest, StartDateBoundsAnEmptyDestination) {
  src.add("w", {event("2024-05-01T08:00:00Z", 60, {{"app", "early"}}), event("2024-05-01T09:59:00Z", 120, {{"app", "cut"}}),
                event("2024-05-01T11:00:00Z", 60, {{"app", "late"}})});
  SyncSpec pass_spec;
  pass_spec.start_date = at("2024-05-01T10:00:00Z");
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push(pass_spec);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (BucketReport{"w", 2, at("2024-05-01T10:00:00Z")}));
  EXPECT_EQ(logs.sink().count("   + Resuming at 2024-05-01T10:00:00Z"), 1u);
  // An event that began before the start date is stored from it on.
  expect_same_events(dst.events("w"), {event("2024-05-01T10:00:00Z", 60, {{"app", "cut"}}),
                                       event("2024-05-01T11:00:00Z", 60, {{"app", "late"}})});
}

// The only event ended at 08:01, before the start date, so nothing is copied and the pass still
// succeeds. The totals, 1 in the source against 0 in the destination, are what bring up the
// warning.
TEST_F(CopyTest, NothingAfterTheStartDateWarnsAboutOlderHistory) {
  src.add("w", {event("2024-05-01T08:00:00Z", 60, {{"app", "early"}})});
  SyncSpec pass_spec;
  pass_spec.start_date = at("2024-05-01T10:00:00Z");
  ScopedCapture logs(Level::Info, "tm_sync::sync");
  auto reports = push(pass_spec);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].events_new, 0);
  EXPECT_EQ(logs.sink().count("  ! Source bucket 'w' has 1 events but destination 'w' has 0 after a resume-from-newest pull."),
            1u);
  EXPECT_EQ(dst.count("w"), 0);
}

// A single new event is sent as a heartbeat instead of an insert, and no progress line is printed.
// DeletingWriter relies on this route.
TEST_F(CopyTest, OneNewEventGoesAloneThroughTheHeartbeat) {
  src.add("w", {event("2024-05-01T10:00:00Z", 300, {{"app", "a"}})});
  // Wraps the destination only, so the recorded calls are those the copy makes on the side it
  // writes to.
  RecordingAccess rec(dst.access);
  ::testing::internal::CaptureStdout();
  auto r = sync_datastores(src.access, rec, true, std::string("dev-a"), SyncSpec{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rec.only("heartbeat"), (std::vector<std::string>{"heartbeat w"}));
  EXPECT_TRUE(rec.only("insert_events").empty());
  EXPECT_EQ(dst.count("w"), 1);
}

// Another writer that deletes destination events while the copy runs.
class DeletingWriter final : public AccessMethod {
 public:
  // Both arguments are kept as references and must outlive the writer. The datastore is passed
  // besides the access method so that deletions can go around the interface the copy uses.
  DeletingWriter(const AccessMethod& inner, const tm_datastore::Datastore& ds) : inner_(inner), ds_(ds) {}
  std::string debug_text() const override { return inner_.debug_text(); }
  TextResult<BucketMap> get_buckets() const override { return inner_.get_buckets(); }
  std::expected<tm_models::Bucket, DatastoreError> get_bucket(const std::string& id) const override {
    return inner_.get_bucket(id);
  }
  std::expected<void, DatastoreError> create_bucket(const tm_models::Bucket& b) const override {
    return inner_.create_bucket(b);
  }
  TextResult<std::vector<Event>> get_events(const std::string& id, std::optional<Instant> s, std::optional<Instant> e,
                                            std::optional<std::uint64_t> l) const override {
    return inner_.get_events(id, s, e, l);
  }
  TextResult<std::vector<Event>> get_events_unclipped(const std::string& id, std::optional<Instant> s,
                                                      std::optional<Instant> e,
                                                      std::optional<std::uint64_t> l) const override {
    return inner_.get_events_unclipped(id, s, e, l);
  }
  TextResult<EventWindow> get_event_window(const std::string& id, Instant s, Instant e) const override {
    return inner_.get_event_window(id, s, e);
  }
  TextResult<Event> get_event(const std::string& id, std::int64_t event_id) const override {
    return inner_.get_event(id, event_id);
  }
  TextResult<void> insert_events(const std::string& id, std::vector<Event> events) const override {
    return inner_.insert_events(id, std::move(events));
  }
  TextResult<std::int64_t> get_event_count(const std::string& id) const override { return inner_.get_event_count(id); }
  // Empties the bucket and then passes the heartbeat on. This places the loss in the middle of a
  // pass, after the copy has looked at the destination and before it checks the result.
  TextResult<void> heartbeat(const std::string& id, Event e, double pulsetime) const override {
    std::vector<std::int64_t> ids;
    auto stored = ds_.get_events(id, std::nullopt, std::nullopt, std::nullopt);
    for (const auto& old : stored.value()) ids.push_back(*old.id);
    // Deletes through the datastore itself, not through delete_events(), so the copy sees rows
    // vanish that it did not remove.
    EXPECT_TRUE(ds_.delete_events_by_id(id, ids).has_value());
    return inner_.heartbeat(id, std::move(e), pulsetime);
  }
  // Deletions that the copy asks for itself are passed on unchanged.
  TextResult<void> delete_events(const std::string& id, std::vector<std::int64_t> ids) const override {
    return inner_.delete_events(id, std::move(ids));
  }
  TextResult<tm_models::Json> get_copy_notes() const override { return inner_.get_copy_notes(); }
  TextResult<void> set_copy_notes(const tm_models::Json& notes) const override { return inner_.set_copy_notes(notes); }

 private:
  const AccessMethod& inner_;
  const tm_datastore::Datastore& ds_;
};

TEST_F(CopyTest, EventsDeletedByAnotherWriterFailTheBucket) {
  std::vector<Event> events = {event("2024-05-01T09:00:00Z", 300, {{"app", "a"}}),
                               event("2024-05-01T10:00:00Z", 300, {{"app", "b"}})};
  src.add("w", events);
  push();
  // Exactly one new event, because the deletion hangs on the heartbeat route; a batch of new
  // events would go through insert_events() and delete nothing.
  src.add("w", {event("2024-05-01T11:00:00Z", 300, {{"app", "c"}})});
  DeletingWriter writer(dst.access, dst.ds);
  ScopedCapture logs(Level::Warn, "tm_sync::sync");
  auto r = sync_datastores(src.access, writer, true, std::string("dev-a"), SyncSpec{});
  ASSERT_FALSE(r.has_value());
  // The bucket held 2 events before the pass. The writer deletes both and the heartbeat stores 1,
  // hence "2 -> 1". As this was the only bucket, its failure fails the whole pass.
  EXPECT_EQ(r.error(), "all 1 buckets failed; last error: Event count of bucket 'w' shrank during sync (2 -> 1)");
  EXPECT_EQ(logs.sink().count(" ! Skipping sync for bucket 'w': Event count of bucket 'w' shrank during sync (2 -> 1). "
                              "Destination may already contain a partial write; next pass resumes from dest newest"),
            1u);
}

// A destination whose connection breaks right after it stored one insert:
// the copy fails although the page arrived.
class BreakAfterInsert final : public AccessMethod {
 public:
  // `break_at` counts insert calls from 1. `inner` is kept as a reference and must outlive this
  // object.
  BreakAfterInsert(const AccessMethod& inner, int break_at) : inner_(inner), break_at_(break_at) {}
  std::string debug_text() const override { return inner_.debug_text(); }
  TextResult<BucketMap> get_buckets() const override { return inner_.get_buckets(); }
  std::expected<tm_models::Bucket, DatastoreError> get_bucket(const std::string& id) const override {
    return inner_.get_bucket(id);
  }
  std::expected<void, DatastoreError> create_bucket(const tm_models::Bucket& b) const override {
    return inner_.create_bucket(b);
  }
  TextResult<std::vector<Event>> get_events(const std::string& id, std::optional<Instant> s, std::optional<Instant> e,
                                            std::optional<std::uint64_t> l) const override {
    return inner_.get_events(id, s, e, l);
  }
  TextResult<std::vector<Event>> get_events_unclipped(const std::string& id, std::optional<Instant> s,
                                                      std::optional<Instant> e,
                                                      std::optional<std::uint64_t> l) const override {
    return inner_.get_events_unclipped(id, s, e, l);
  }
  TextResult<EventWindow> get_event_window(const std::string& id, Instant s, Instant e) const override {
    return inner_.get_event_window(id, s, e);
  }
  TextResult<Event> get_event(const std::string& id, std::int64_t event_id) const override {
    return inner_.get_event(id, event_id);
  }
  TextResult<void> insert_events(const std::string& id, std::vector<Event> events) const override {
    // The insert goes through first and only then is the error returned, so the data is stored
    // although the caller is told it failed.
    auto r = inner_.insert_events(id, std::move(events));
    // Each call is counted, and the test for equality makes just one of them fail; later inserts
    // report the inner result again.
    if (++inserts_ == break_at_) return std::unexpected(std::string("connection reset after the insert"));
    return r;
  }
  TextResult<std::int64_t> get_event_count(const std::string& id) const override { return inner_.get_event_count(id); }
  TextResult<void> heartbeat(const std::string& id, Event e, double pulsetime) const override {
    return inner_.heartbeat(id, std::move(e), pulsetime);
  }
  TextResult<void> delete_events(const std::string& id, std::vector<std::int64_t> ids) const override {
    return inner_.delete_events(id, std::move(ids));
  }
  TextResult<tm_models::Json> get_copy_notes() const override { return inner_.get_copy_notes(); }
  TextResult<void> set_copy_notes(const tm_models::Json& notes) const override { return inner_.set_copy_notes(notes); }

 private:
  const AccessMethod& inner_;
  int break_at_;
  // Mutable because the interface's methods are const and insert_events() has to count its calls.
  mutable int inserts_ = 0;
};

TEST_F(CopyTest, APageStoredJustBeforeTheCopyBrokeIsNotStoredTwice) {
  // Two weeks of events, so the repair of the last seven days cannot hide
  // a page stored twice.
  std::vector<Event> events;
  const Instant base = at("2024-04-01T00:00:00Z");
  // Starts 100 s apart put the last one 1,199,900 s after the first, nearly 14 days. Lengths run
  // from 5 s to 5 + 7 * 29 = 208 s, so the longer events overlap their successors and page
  // boundaries can cut through them.
  for (int i = 0; i < 12000; ++i)
    events.push_back(event(*base.checked_add(Span::seconds(100 * i)), Span::seconds(5 + 7 * (i % 30)), {{"i", i}}));
  src.add("w", events);
  // 12000 events make three pages (4999, 4999 and 2002), so the break falls after the first, the
  // middle and the last one in turn.
  for (int break_at : {1, 2, 3}) {
    SCOPED_TRACE(break_at);
    // A new destination for each round, so that no round builds on an earlier one. The directory
    // comes before the store for the same reason as in the fixture.
    ScratchDir here;
    Store into(here.file("into.db"));
    BreakAfterInsert flaky(into.access, break_at);
    ::testing::internal::CaptureStdout();
    auto broken = sync_datastores(src.access, flaky, true, std::string("dev-a"), SyncSpec{});
    ASSERT_FALSE(broken.has_value());
    // Opened after the broken pass, so only messages of the finishing pass are counted.
    ScopedCapture logs(Level::Info, "tm_sync::sync");
    // Goes straight to the store without the breaking wrapper. It has to recognise the page that
    // arrived although its insert was reported as failed, or those events would be stored a second
    // time.
    auto finished = sync_datastores(src.access, into.access, true, std::string("dev-a"), SyncSpec{});
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished.has_value()) << finished.error();
    expect_same_events(into.events("w"), events);
    EXPECT_EQ(logs.sink().count("   + Finishing an unfinished copy"), 1u);
    // Nothing is left to finish.
    auto notes = into.access.get_copy_notes();
    ASSERT_TRUE(notes.has_value());
    // The notes are read from the destination and must be null again once the copy has been
    // finished.
    EXPECT_TRUE(notes->is_null()) << tm_models::to_json_text(*notes);
  }
}

}  // namespace
}  // namespace tm_sync
