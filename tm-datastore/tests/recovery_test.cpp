// Database check, verified backup and history merge on real files.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "instance.hpp"
#include "tm_datastore/recovery.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore::testing {
namespace {

using tm_models::Event;
using tm_models::Json;
using tm_platform::log::ScopedCapture;

// Replaces whatever the path held, since an output stream truncates by default. The temporary
// stream closes at the end of the statement, so the bytes can be read back at once; binary mode
// keeps newlines from being translated on Windows.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A datastore file holding the given buckets with their events.
struct Fixture {
  std::string id;
  std::vector<Event> events;
  Json data = Json::object();
  const char* created = "2021-05-01T08:00:00Z";
};
// Migrating with true builds the full schema in a new file before a bucket goes in, and a bucket
// is created before its events, which are inserted under its id. Buckets get the type "window"
// whatever their id, even "afk".
void make_db(const std::string& path, const std::vector<Fixture>& buckets) {
  auto c = raw(path);
  auto inst = ok(DatastoreInstance::migrate(*c, true));
  for (const auto& f : buckets) {
    auto b = bucket(f.id, "window");
    b.created = at(f.created);
    b.data = f.data;
    ok(inst.create_bucket(*c, b));
    if (!f.events.empty()) ok(inst.insert_events(*c, f.id, f.events));
  }
}

// Migration is off, so looking at a result does not upgrade the file. In exchange the file must
// already be at a version that is accepted without upgrading; for an older one migrate returns an
// error.
std::vector<Event> events_of(const std::string& path, const std::string& id) {
  auto c = raw(path);
  auto inst = ok(DatastoreInstance::migrate(*c, false));
  return ok(inst.get_events(*c, id, std::nullopt, std::nullopt, std::nullopt, EventReadMode::Raw));
}

// Gives the value stored for a finished recovery, or nullopt if there is no row: for id "x" it
// looks up "windows_recovery:x". The key_value table must exist for the prepare to succeed, so the
// file has to be at schema version 4 or later.
std::optional<std::string> marker(const std::string& path, const std::string& id) {
  auto c = raw(path, true);
  auto st = c->prepare("SELECT value FROM key_value WHERE key=?1");
  EXPECT_TRUE(st.has_value());
  std::string key = "windows_recovery:" + id;
  st->bind(1, std::string_view(key));
  if (!*st->step()) return std::nullopt;
  return *st->column_text(0);
}

Event ev(const char* ts, double secs, Json data) { return event(ts, secs, std::move(data)); }

// ---- check_database_file ----

TEST(CheckDatabaseFile, NotADatabaseIsFalse) {
  TempDir dir;
  write_bytes(dir.file("empty"), "");
  // One byte short: the header string of a SQLite file has 16 bytes, counting its closing zero.
  write_bytes(dir.file("short"), std::string("SQLite format 3", 15));
  write_bytes(dir.file("text"), "just some notes, certainly longer than sixteen bytes\n");
  // The length is given because the text holds a zero byte, where a plain C string would end: 15
  // characters, the zero and 10 more make 26. Up to the zero, only the digit differs from a real
  // header.
  write_bytes(dir.file("near"), std::string("SQLite format 4\0rest of it", 26));
  for (const char* name : {"empty", "short", "text", "near", "missing"}) {
    // Three outcomes are kept apart: true for a database that passes, false for something that is
    // no database, and an error text for a database that is damaged.
    auto r = check_database_file(dir.file(name));
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    EXPECT_FALSE(*r) << name;
  }
  std::filesystem::create_directory(dir.file("folder"));
  auto folder = check_database_file(dir.file("folder"));
  EXPECT_TRUE(folder.has_value() && !*folder);
}

TEST(CheckDatabaseFile, HealthyDatabaseIsTrue) {
  TempDir dir;
  make_db(dir.file("a.db"), {{"b1", {ev("2021-05-01T09:00:00Z", 5, {{"app", "x"}})}}});
  auto r = check_database_file(dir.file("a.db"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
}

TEST(CheckDatabaseFile, DamagedPagesGiveAnErrorText) {
  TempDir dir;
  std::string path = dir.file("damaged.db");
  {
    auto c = raw(path);
    // The page size has to be set before the first table, since SQLite fixes it when the database
    // gets its first content. Small pages make it easy to hit chosen ones by byte offset.
    ASSERT_TRUE(c->execute_batch("PRAGMA page_size=1024; CREATE TABLE t(x TEXT); CREATE INDEX ti ON t(x);").has_value());
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(c->execute_batch("INSERT INTO t VALUES (hex(randomblob(100)))").has_value());
  }
  std::string bytes = read_bytes(path);
  // Pages 3 to 6 are bytes 2048 to 6143, so this size guarantees that the loop stays inside the
  // file and damages pages that exist.
  ASSERT_GT(bytes.size(), 8u * 1024);
  // Scribble over pages 3..6, keeping the header page intact.
  for (std::size_t i = 2 * 1024; i < 6 * 1024; ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
  write_bytes(path, bytes);
  auto r = check_database_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(path), std::string::npos) << r.error();
  // Damage may show when the file is opened, while the check runs or in what it reports, so each
  // of three beginnings is accepted.
  EXPECT_TRUE(r.error().starts_with("quick_check on ") || r.error().starts_with("quick_check failed on ") ||
              r.error().starts_with("could not open "))
      << r.error();
}

// ---- backup_database ----

TEST(BackupDatabase, CopiesAReadOnlyConnectionAndVerifies) {
  TempDir dir;
  make_db(dir.file("src.db"), {{"b1", {ev("2021-05-01T09:00:00Z", 5, {{"n", 1}}), ev("2021-05-01T09:01:00Z", 1, {})}}});
  auto src = raw(dir.file("src.db"), true);
  auto r = backup_database(*src, dir.file("copy.db"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(count_rows(dir.file("copy.db"), "SELECT count(*) FROM events"), 2);
  EXPECT_EQ(count_rows(dir.file("copy.db"), "SELECT count(*) FROM buckets"), 1);
  EXPECT_EQ(*check_database_file(dir.file("copy.db")), true);
}

TEST(BackupDatabase, ExistingDestinationIsRefusedAndKept) {
  TempDir dir;
  make_db(dir.file("src.db"), {{"b1", {}}});
  // Plain text, not a database: an existing file has to be refused whatever it holds, and the
  // bytes compared at the end show that nothing was written to it.
  write_bytes(dir.file("taken"), "keep me");
  auto src = raw(dir.file("src.db"), true);
  auto r = backup_database(*src, dir.file("taken"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Database recovery failed: ")) << r.error();
  EXPECT_EQ(read_bytes(dir.file("taken")), "keep me");
}

// ---- dedup_key ----

TEST(DedupKey, IdentityIgnoresIdOnly) {
  // Keys are out of order at both levels and the time ends in a single nanosecond, so dedup_key
  // must sort nested objects too and keep full precision to pass the checks below.
  Event base = ev("2021-05-01T09:00:00.000000001Z", 2.5, {{"b", 1}, {"a", {{"z", 1}, {"y", "q"}}}});
  auto k0 = *dedup_key(base);
  EXPECT_EQ(k0.data, R"({"a":{"y":"q","z":1},"b":1})");
  EXPECT_EQ(k0.duration_nanos, 2'500'000'000);

  Event with_id = base;
  with_id.id = 99;
  EXPECT_EQ(*dedup_key(with_id), k0);

  struct Case {
    const char* what;
    Event e;
  };
  Event later = base;
  later.timestamp = at("2021-05-01T09:00:00.000000002Z");
  Event longer = base;
  longer.duration = tm_models::Span::from_nanos(2'500'000'001);
  Event other_value = base;
  other_value.data["b"] = 2;
  Event other_kind = base;
  // 1 and 1.0 are equal as numbers but differ in kind, one integer and one floating, and must give
  // different keys.
  other_kind.data["b"] = 1.0;
  for (const auto& c : {Case{"timestamp +1ns", later}, Case{"duration +1ns", longer}, Case{"data value", other_value},
                        Case{"number kind", other_kind}}) {
    EXPECT_NE(*dedup_key(c.e), k0) << c.what;
  }

  Event huge = base;
  // The longest span has more nanoseconds than the key can hold, so an error is expected; a
  // clipped value could make different events look equal.
  huge.duration = tm_models::Span::max();
  auto bad = dedup_key(huge);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "duration out of range");
}

// ---- recover_history ----

class RecoverHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    target = dir.file("target.db");
    source = dir.file("source.db");
  }
  // A run needs a backup path that is still free, so tests pass a new number for each run.
  std::string backup(int n) { return dir.file("backup-" + std::to_string(n) + ".db"); }

  TempDir dir;
  std::string target, source;
};

TEST_F(RecoverHistory, MergesMissingBucketsAndNewEventsOnce) {
  Event shared = ev("2021-05-01T09:00:00Z", 10, {{"app", "editor"}});
  make_db(target, {{"win", {shared, ev("2021-05-01T10:00:00Z", 3, {{"app", "mail"}})}}});
  Event shared_other_id = shared;
  shared_other_id.id = 500;
  Event fresh = ev("2021-05-01T11:00:00Z", 4, {{"app", "shell"}});
  Event one_ns_later = shared;
  one_ns_later.timestamp = at("2021-05-01T09:00:00.000000001Z");
  Event afk = ev("2021-04-30T07:00:00Z", 60, {{"status", "afk"}});
  // "afk" exists only in the source, with its own data and an early creation time, so the checks
  // can tell whether the new bucket keeps them or gets fresh ones.
  make_db(source, {{"win", {shared_other_id, fresh, one_ns_later, fresh}},
                   {"afk", {afk, afk}, Json{{"origin", "old laptop"}}, "2019-02-03T04:05:06Z"}});
  std::string source_bytes = read_bytes(source);

  auto r = recover_history(target, source, backup(1), "rec:roaming");
  ASSERT_TRUE(r.has_value()) << r.error();
  // win: shared is a duplicate, fresh once (its twin a duplicate), one_ns_later new;
  // afk: created, one of two equal events inserted.
  EXPECT_EQ(*r, (RecoveryStats{1, 3, 3}));
  EXPECT_EQ(read_bytes(source), source_bytes);

  EXPECT_EQ(events_of(target, "win").size(), 4u);
  auto afk_events = events_of(target, "afk");
  ASSERT_EQ(afk_events.size(), 1u);
  EXPECT_TRUE(afk_events[0] == afk);
  {
    auto c = raw(target);
    auto inst = ok(DatastoreInstance::migrate(*c, false));
    auto b = ok(inst.get_bucket("afk"));
    EXPECT_EQ(b.created, at("2019-02-03T04:05:06Z"));
    EXPECT_TRUE(tm_models::json_equal(b.data, Json{{"origin", "old laptop"}}));
    EXPECT_EQ(b._type, "window");
  }
  EXPECT_EQ(marker(target, "rec:roaming"), "done");
  // The backup holds the target as it was before the merge.
  EXPECT_EQ(count_rows(backup(1), "SELECT count(*) FROM events"), 2);

  // The same source again: nothing, and no second backup.
  auto again = recover_history(target, source, backup(2), "rec:roaming");
  ASSERT_TRUE(again.has_value()) << again.error();
  // The marker ends the second run before a backup is made, so the result is all zeros rather than
  // six duplicates.
  EXPECT_EQ(*again, RecoveryStats{});
  EXPECT_FALSE(std::filesystem::exists(backup(2)));
  EXPECT_EQ(count_rows(target, "SELECT count(*) FROM events"), 5);

  // Under another identifier it runs, and every event is already there.
  auto other = recover_history(target, source, backup(3), "rec:local");
  ASSERT_TRUE(other.has_value()) << other.error();
  // The marker belongs to the identifier, not to the source file, so the merge runs again. The
  // four "win" events and two "afk" events of the source are now all duplicates: 4 + 2 = 6.
  EXPECT_EQ(*other, (RecoveryStats{0, 0, 6}));
  EXPECT_TRUE(std::filesystem::exists(backup(3)));
  EXPECT_EQ(count_rows(target, "SELECT count(*) FROM events"), 5);
}

// The tables of a version-1 database, without rows or version header.
constexpr const char* kVersion1Tables =
    "CREATE TABLE buckets ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL, type "
    "TEXT NOT NULL, client TEXT NOT NULL, hostname TEXT NOT NULL, created TEXT NOT NULL );"
    "CREATE TABLE events ( id INTEGER PRIMARY KEY AUTOINCREMENT, bucketrow INTEGER NOT NULL, "
    "starttime INTEGER NOT NULL, endtime INTEGER NOT NULL, data TEXT NOT NULL, FOREIGN KEY "
    "(bucketrow) REFERENCES buckets(id) );"
    "CREATE INDEX events_bucketrow_index ON events(bucketrow);"
    "CREATE INDEX events_starttime_index ON events(starttime);"
    "CREATE INDEX events_endtime_index ON events(endtime);";

TEST_F(RecoverHistory, OlderSourceIsUpgradedOnlyInItsCopy) {
  make_db(target, {{"win", {}}});
  {
    auto c = raw(source);
    // The creation time has the older text form with a space and an offset. The event times are
    // nanoseconds since 1970: 1577872800 seconds is 2020-01-01T10:00:00Z, and the end is 60
    // seconds later.
    ASSERT_TRUE(c->execute_batch(std::string(kVersion1Tables) +
                                 "INSERT INTO buckets (name, type, client, hostname, created) VALUES "
                                 "('old', 'afk', 'c', 'h', '2020-01-01 10:00:00+00:00');"
                                 "INSERT INTO events (bucketrow, starttime, endtime, data) VALUES "
                                 "(1, 1577872800000000000, 1577872860000000000, '{\"x\":1}');"
                                 "PRAGMA user_version = 1;")
                    .has_value());
  }
  std::string before = read_bytes(source);
  auto r = recover_history(target, source, backup(1), "old");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (RecoveryStats{1, 1, 0}));
  // A version-1 source has to be upgraded before it can be read; equal bytes show that this did
  // not happen in the source itself.
  EXPECT_EQ(read_bytes(source), before);
  auto evs = events_of(target, "old");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].timestamp, at("2020-01-01T10:00:00Z"));
}

TEST_F(RecoverHistory, TargetWithoutKeyValueTableIsUpgradedFirst) {
  make_db(source, {{"win", {ev("2021-05-01T09:00:00Z", 1, {{"k", "v"}})}}});
  {
    auto c = raw(target);
    ASSERT_TRUE(c->execute_batch(std::string(kVersion1Tables) + "PRAGMA user_version = 1;")
                    .has_value());
  }
  auto r = recover_history(target, source, backup(1), "s");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (RecoveryStats{1, 1, 0}));
  EXPECT_EQ(count_rows(target, "PRAGMA user_version"), 6);
  // The marker goes into key_value, which a version-1 file lacks, so the target's upgrade has to
  // come before it can be written.
  EXPECT_EQ(marker(target, "s"), "done");
}

TEST_F(RecoverHistory, SourceWithoutDatastoreTablesCopiesNothingAndIsMarked) {
  make_db(target, {{"win", {ev("2021-05-01T09:00:00Z", 1, {})}}});
  {
    auto c = raw(source);
    // A valid SQLite file, only without buckets and events. It counts as fully handled and gets
    // the marker, unlike a source whose content cannot be read.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE notes(x); INSERT INTO notes VALUES (1);").has_value());
  }
  auto r = recover_history(target, source, backup(1), "plain");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, RecoveryStats{});
  EXPECT_EQ(marker(target, "plain"), "done");
  EXPECT_EQ(count_rows(source, "SELECT count(*) FROM sqlite_master WHERE name='events'"), 0);
}

// Sources whose content the datastore cannot read: a warning, zeros, no
// marker (so a later start can try again), and the target's rows unchanged.
TEST_F(RecoverHistory, UnreadableSourcesAreLeftForManualRecovery) {
  struct Case {
    const char* what;
    const char* sql;  // applied to a datastore file made by make_db
    const char* warning;
  };
  // Each entry spoils the source in one way. The view returns the same rows as the renamed table,
  // so that case shows that the kind of object matters, not just whether a select works.
  const Case cases[] = {
      {"event data not an object", "UPDATE events SET data='[1,2]'", "has unreadable event content"},
      {"event data not JSON", "UPDATE events SET data='{oops'", "has unreadable event content"},
      {"events is a view",
       "ALTER TABLE events RENAME TO events_real; CREATE VIEW events AS SELECT * FROM events_real",
       "is uninspectable"},
      {"bucket row unreadable", "UPDATE buckets SET data='not json'", "is uninspectable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::string t = d.file("t.db"), s = d.file("s.db");
    make_db(t, {{"win", {ev("2021-05-01T09:00:00Z", 1, {})}}});
    // A merge that gave up only after it had begun could already have created "new", so the bucket
    // count of 1 below also shows that nothing was left half done.
    make_db(s, {{"win", {ev("2021-05-01T10:00:00Z", 1, {{"a", 1}})}}, {"new", {ev("2021-05-01T11:00:00Z", 1, {})}}});
    {
      auto conn = raw(s);
      ASSERT_TRUE(conn->execute_batch(c.sql).has_value());
    }
    ScopedCapture cap(tm_platform::log::Level::Warn);
    auto r = recover_history(t, s, d.file("b" + std::to_string(++n)), "x");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, RecoveryStats{});
    EXPECT_EQ(cap.sink().count(std::string("History recovery source ") + s + " " + c.warning, "tm_datastore::recovery"),
              1u);
    EXPECT_EQ(cap.sink().count("leaving it untouched for manual recovery"), 1u);
    EXPECT_EQ(marker(t, "x"), std::nullopt);
    EXPECT_EQ(count_rows(t, "SELECT count(*) FROM events"), 1);
    EXPECT_EQ(count_rows(t, "SELECT count(*) FROM buckets"), 1);
  }
}

TEST_F(RecoverHistory, MissingTargetOrTakenBackupFail) {
  make_db(source, {{"win", {}}});
  auto r = recover_history(dir.file("absent.db"), source, backup(1), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Database recovery failed: ")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.db")));

  make_db(target, {{"win", {}}});
  write_bytes(backup(2), "occupied");
  auto taken = recover_history(target, source, backup(2), "x");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().starts_with("Database recovery failed: ")) << taken.error();
  EXPECT_EQ(read_bytes(backup(2)), "occupied");
  EXPECT_EQ(marker(target, "x"), std::nullopt);

  // A missing source is an error, whereas an unreadable one gives a warning and zeros. The target
  // is valid and this backup path is free, so only the source can be the cause.
  auto no_source = recover_history(target, dir.file("nowhere.db"), backup(3), "x");
  ASSERT_FALSE(no_source.has_value());
  EXPECT_TRUE(no_source.error().starts_with("Database recovery failed: ")) << no_source.error();
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere.db")));
}

// Connections to outside files may neither edit their schema directly nor
// let it call functions that are not marked harmless.
TEST(HardenForeignConnection, SwitchesOffSchemaTrustAndDirectSchemaEdits) {
  TempDir dir;
  make_db(dir.file("f.db"), {{"win", {}}});
  auto c = raw(dir.file("f.db"));
  ASSERT_TRUE(harden_foreign_connection(*c).has_value());
  EXPECT_EQ(*c->query_i64("PRAGMA trusted_schema"), 0);
  auto edit = c->execute_batch("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='x' WHERE name='buckets';");
  EXPECT_FALSE(edit.has_value());
  // count_rows is given the path and not c, so the stored schema is read anew; a spoiled
  // definition of buckets would make this count fail.
  EXPECT_EQ(count_rows(dir.file("f.db"), "SELECT count(*) FROM buckets"), 1);
}

}  // namespace
}  // namespace tm_datastore::testing
