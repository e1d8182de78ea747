// Privacy rules as the worker holds and applies them: loading from the
// setting, each request that filters, the heartbeat replies, and the rules
// going back when a commit fails.
#include "test_support.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Event;
using tm_models::Json;
using tm_platform::log::ScopedCapture;

constexpr const char* kKey = "settings.privacy_filters";
// Drops titles holding "secret"; redacts titles holding "bank" in buckets
// whose id begins with "b".
constexpr const char* kRules =
    R"([{"enabled":true,"field":"title","pattern":"secret","action":"drop"},)"
    R"({"enabled":true,"bucket_prefix":"b","field":"title","pattern":"bank","action":"redact","replacement":"[hidden]"}])";

Event titled(const char* ts, const char* title) { return event(ts, 0, Json::object({{"title", title}})); }

std::string title_of(const Event& e) { return e.data["title"].get<std::string>(); }

// The ids of the two buckets are chosen for the rules: "b" begins with the prefix of the redact
// rule and "other" does not, while the drop rule applies to both.
class Privacy : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("sqlite.db");
    ds.emplace(Datastore::open(path));
    ok(ds->create_bucket(bucket("b")));
    ok(ds->create_bucket(bucket("other")));
  }
  void TearDown() override {
    if (ds) close_and_wait(*ds);
  }
  // Starts a new worker on the same file. Rules held in memory are gone with the old one, so what
  // applies afterwards was loaded from the stored setting.
  void reopen() {
    close_and_wait(*ds);
    ds.emplace(Datastore::open(path));
  }
  // Titles come in the order of get_events, newest first.
  std::vector<std::string> stored_titles(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : ok(ds->get_events(id, {}, {}, {}))) out.push_back(title_of(e));
    return out;
  }

  TempDir dir;
  std::string path;
  std::optional<Datastore> ds;
};

TEST_F(Privacy, InsertsAndPreviewFollowTheRules) {
  ok(ds->set_key_value(kKey, kRules));
  struct Case {
    const char* bucket;
    const char* title;
    std::optional<std::string> stored;  // nullopt: dropped
  } cases[] = {
      {"b", "my secret plan", std::nullopt},
      {"b", "online bank login", "[hidden]"},
      {"b", "Secret, capitalised", "Secret, capitalised"},
      {"b", "plain", "plain"},
      // Outside the redact rule's prefix; the drop rule has none.
      {"other", "online bank login", "online bank login"},
      {"other", "secretive", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bucket) + ": " + c.title);
    // The preview runs before the insert and must store nothing; a stored preview would show in
    // the counts after the loop.
    auto preview = ok(ds->preview_privacy_filter(c.bucket, {titled("2024-01-01T10:00:00Z", c.title)}));
    ASSERT_EQ(preview.size(), 1u);
    EXPECT_EQ(preview[0].has_value(), c.stored.has_value());
    if (preview[0] && c.stored) {
      EXPECT_EQ(title_of(*preview[0]), *c.stored);
    }

    auto stored = ok(ds->insert_events(c.bucket, {titled("2024-01-01T10:00:00Z", c.title)}));
    // Unlike the preview, which keeps an empty place for a dropped event, the insert returns only
    // what was stored.
    ASSERT_EQ(stored.size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(title_of(stored[0]), *c.stored);
      // Read back by id to show that the redacted title is what the database holds, not just what
      // the reply says.
      EXPECT_EQ(title_of(ok(ds->get_event(c.bucket, *stored[0].id))), *c.stored);
    }
  }
  // Three of the four cases for "b" are stored and one of the two for "other".
  EXPECT_EQ(ok(ds->get_event_count("b", {}, {})), 3);
  EXPECT_EQ(ok(ds->get_event_count("other", {}, {})), 1);

  // Preview keeps positions; an all-dropped insert into a missing bucket is no error.
  auto three = ok(ds->preview_privacy_filter(
      "b", {titled("2024-01-01T10:00:00Z", "a"), titled("2024-01-01T10:00:01Z", "secret"),
            titled("2024-01-01T10:00:02Z", "c")}));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(three[0] && !three[1] && three[2]);
  // The event is dropped before the bucket matters, so nothing is left to store and no error
  // arises. The event on the next line passes the rules and fails on the missing bucket.
  EXPECT_TRUE(ok(ds->insert_events("missing", {titled("2024-01-01T10:00:00Z", "secret")})).empty());
  EXPECT_FALSE(ds->insert_events("missing", {titled("2024-01-01T10:00:00Z", "fine")}).has_value());
}

TEST_F(Privacy, CreatedBucketKeepsOnlyPassingEvents) {
  ok(ds->set_key_value(kKey, kRules));
  auto withevents = bucket("bnew");
  withevents.events = tm_models::TryVec::from_events(
      {titled("2024-01-01T10:00:00Z", "secret"), titled("2024-01-01T11:00:00Z", "bank"),
       titled("2024-01-01T12:00:00Z", "kept")});
  ok(ds->create_bucket(withevents));
  // Newest first: 12:00 is kept, 11:00 is redacted because "bnew" begins with "b", and 10:00 is
  // dropped.
  EXPECT_EQ(stored_titles("bnew"), (std::vector<std::string>{"kept", "[hidden]"}));

  auto allgone = bucket("bempty");
  allgone.events = tm_models::TryVec::from_events({titled("2024-01-01T10:00:00Z", "secret")});
  // Dropping every event does not stop the bucket from being created.
  ok(ds->create_bucket(allgone));
  EXPECT_EQ(ok(ds->get_event_count("bempty", {}, {})), 0);
}

TEST_F(Privacy, HeartbeatsFollowTheRules) {
  ok(ds->set_key_value(kKey, kRules));
  // Dropped with nothing cached: the reply is the heartbeat as sent.
  Event sent = titled("2024-01-01T10:00:00Z", "secret");
  Event reply = ok(ds->heartbeat("b", sent, 60));
  // No id, because the heartbeat was never stored.
  EXPECT_FALSE(reply.id.has_value());
  EXPECT_TRUE(tm_models::json_equal(reply.serialize_value(), sent.serialize_value()));
  EXPECT_EQ(ok(ds->get_event_count("b", {}, {})), 0);

  // Redacted, then merged into by an equal redacted heartbeat.
  Event first = ok(ds->heartbeat("b", titled("2024-01-01T10:00:10Z", "bank one"), 60));
  EXPECT_EQ(title_of(first), "[hidden]");
  // The rules run before the merge. "bank one" and "bank two" differ, but both are "[hidden]" when
  // they are compared, and the 10 seconds between them are within the 60 allowed, so the first
  // event is extended instead of a second one being added.
  Event merged = ok(ds->heartbeat("b", titled("2024-01-01T10:00:20Z", "bank two"), 60));
  EXPECT_EQ(merged.id, first.id);

  // Dropped with a known last event: the reply is that event, unchanged.
  Event cached = ok(ds->heartbeat("b", titled("2024-01-01T10:00:30Z", "my secret"), 60));
  // The dropped heartbeat at 10:00:30 does not extend the event either: the reply still equals the
  // one given at 10:00:20.
  EXPECT_TRUE(tm_models::json_equal(cached.serialize_value(), merged.serialize_value()));
  EXPECT_EQ(ok(ds->get_event_count("b", {}, {})), 1);
  EXPECT_EQ(stored_titles("b"), (std::vector<std::string>{"[hidden]"}));
}

TEST_F(Privacy, LoadsKeepOrReplaceTheRules) {
  ok(ds->set_key_value(kKey, kRules));
  // Asks by preview whether a "secret" title would be dropped, which shows the rules in force
  // without storing an event.
  auto dropped = [&] { return !ok(ds->preview_privacy_filter("b", {titled("2024-01-01T10:00:00Z", "secret")}))[0]; };
  ASSERT_TRUE(dropped());
  struct Case {
    const char* text;
    const char* warning;
  } invalid[] = {
      {"null", "invalid type: null"},
      {R"([{"field":"title","pattern":"x","action":"drop"}])", "missing field `enabled`"},
      {R"([{"enabled":false,"field":"title","pattern":"(","action":"drop"}])", "has an invalid regex"},
      {R"([{"enabled":true,"field":"title","pattern":"x","action":"Redact","replacement":"r"}])", "unknown variant"},
  };
  for (const auto& c : invalid) {
    ScopedCapture cap;
    // The write itself succeeds even when the text is no valid rule list. The trouble shows only
    // in the log, and the rules loaded before stay in force.
    ok(ds->set_key_value(kKey, c.text));
    EXPECT_EQ(cap.sink().count("Failed to parse privacy_filters setting: ", "tm_datastore::worker"), 1u) << c.text;
    EXPECT_EQ(cap.sink().count(c.warning, "tm_datastore::worker"), 1u) << c.text;
    EXPECT_TRUE(dropped()) << c.text;
  }
  // An empty list and a deleted key both clear the rules.
  ok(ds->set_key_value(kKey, "[]"));
  EXPECT_FALSE(dropped());
  ok(ds->set_key_value(kKey, kRules));
  EXPECT_TRUE(dropped());
  ok(ds->delete_key_value(kKey));
  EXPECT_FALSE(dropped());
  // A reload request reads the stored row again.
  ok(ds->set_key_value(kKey, kRules));
  ok(ds->reload_privacy_filters());
  EXPECT_TRUE(dropped());
}

TEST_F(Privacy, StartsWithTheStoredRulesOrSaysFilteringIsOff) {
  ok(ds->set_key_value(kKey, kRules));
  {
    ScopedCapture cap;
    reopen();
    // This is the first request after the restart, so the rules must already be loaded by then.
    EXPECT_TRUE(ok(ds->insert_events("b", {titled("2024-01-01T10:00:00Z", "secret")})).empty());
    EXPECT_EQ(cap.sink().count("privacy filtering is off"), 0u);
  }
  // The running worker would keep its earlier rules after this. A restarted one has none to fall
  // back on, so it filters nothing and the "secret" event below is stored.
  ok(ds->set_key_value(kKey, "[1"));
  // Two restarts show that the error is logged at every start and not just the first time.
  for (int start = 0; start < 2; ++start) {
    ScopedCapture cap;
    reopen();
    EXPECT_EQ(ok(ds->insert_events("b", {titled("2024-01-01T10:00:00Z", "secret")})).size(), 1u);
    std::size_t errors = 0;
    // Lines are checked one by one because the level and both ends of the message matter, which a
    // count by text and target does not cover.
    for (const auto& line : cap.sink().lines())
      if (line.level == tm_platform::log::Level::Error && line.target == "tm_datastore::worker" &&
          line.message.starts_with("Failed to parse privacy_filters setting: ") &&
          line.message.ends_with("privacy filtering is off"))
        ++errors;
    EXPECT_EQ(errors, 1u) << "start " << start;
  }
}

TEST_F(Privacy, AFailedCommitBringsBackTheRulesOfItsStart) {
  ok(ds->set_key_value(kKey, kRules));
  // The worker is closed before a second connection changes the schema, and the one opened
  // afterwards works with the trigger in place.
  close_and_wait(*ds);
  {
    // The trigger adds a row that points at a bucket 424242 which does not exist. As the
    // constraint is deferred, the insert of the event succeeds and only the COMMIT fails.
    auto c = raw(path);
    // Any event with "poison" data breaks a deferred constraint at COMMIT.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE guard (x INTEGER REFERENCES buckets(id) DEFERRABLE INITIALLY DEFERRED);"
                                 "CREATE TRIGGER poison AFTER INSERT ON events WHEN NEW.data LIKE '%poison%' BEGIN "
                                 "INSERT INTO guard VALUES (424242); END;")
                    .has_value());
  }
  ds.emplace(Datastore::open(path));
  // Ends whatever transaction the start left open, so that the new rules and the poisoned row
  // share the next one.
  ok(ds->force_commit());
  // In one transaction: new rules that let "secret" pass, then a poisoned row.
  ok(ds->set_key_value(kKey, R"([{"enabled":true,"field":"title","pattern":"other","action":"drop"}])"));
  // The new rules apply at once, before they are committed.
  EXPECT_TRUE(ok(ds->preview_privacy_filter("b", {titled("2024-01-01T10:00:00Z", "secret")}))[0].has_value());
  ok(ds->insert_events("b", {titled("2024-01-01T10:00:00Z", "poison")}));
  ASSERT_FALSE(ds->force_commit().has_value());
  // The rollback took the new setting out of the database, so the rules in memory must go back
  // with it: "secret" is dropped again and "other" passes. Otherwise the worker would filter by
  // rules that are stored nowhere.
  EXPECT_FALSE(ok(ds->preview_privacy_filter("b", {titled("2024-01-01T10:00:00Z", "secret")}))[0].has_value());
  EXPECT_TRUE(ok(ds->preview_privacy_filter("b", {titled("2024-01-01T10:00:00Z", "other")}))[0].has_value());
}

}  // namespace
}  // namespace tm_datastore
