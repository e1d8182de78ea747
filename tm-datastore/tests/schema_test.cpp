/*
 * Builds SQLite files at schema versions 1 to 6 and checks how opening them detects, upgrades or
 * refuses them. make_fixture replays the recorded statements up to a version, adds a bucket and an
 * event, then sets the header's user_version, which may differ from what was built. Most tests
 * hand a connection to DatastoreInstance::migrate, whose second argument allows or forbids
 * upgrades, and read the outcome back from sqlite_master, the header and the log. A ScopedCapture
 * has to exist before migrate runs, or its lines are missed.
 */
#include <sqlite3.h>

#include <set>

#include "test_support.hpp"
#include "instance.hpp"
#include "schema.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_platform::log::ScopedCapture;

// The statements an older program ran to reach each version, kept here as
// the fixture files' history.
const char* const kV1 =
    "CREATE TABLE buckets ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL, type TEXT NOT NULL, "
    "client TEXT NOT NULL, hostname TEXT NOT NULL, created TEXT NOT NULL );"
    "CREATE INDEX bucket_id_index ON buckets(id);"
    "CREATE TABLE events ( id INTEGER PRIMARY KEY AUTOINCREMENT, bucketrow INTEGER NOT NULL, starttime INTEGER NOT "
    "NULL, endtime INTEGER NOT NULL, data TEXT NOT NULL, FOREIGN KEY (bucketrow) REFERENCES buckets(id) );"
    "CREATE INDEX events_bucketrow_index ON events(bucketrow);"
    "CREATE INDEX events_starttime_index ON events(starttime);"
    "CREATE INDEX events_endtime_index ON events(endtime);";
const char* const kV2 = "ALTER TABLE buckets ADD COLUMN data TEXT DEFAULT '{}';";
// Renaming keeps the old column in its place and the new one goes last, so both stay in the table.
// SQLite adds a NOT NULL column only with a default that is not null; existing rows get '{}'.
const char* const kV3 =
    "ALTER TABLE buckets RENAME COLUMN data TO data_deprecated; ALTER TABLE buckets ADD COLUMN data TEXT NOT NULL "
    "DEFAULT '{}';";
const char* const kV4 = "CREATE TABLE key_value ( key TEXT PRIMARY KEY, value TEXT, last_modified NUMBER NOT NULL );";
const char* const kV5 =
    "DROP INDEX events_bucketrow_index; DROP INDEX events_starttime_index; DROP INDEX events_endtime_index;"
    "CREATE INDEX events_bucketrow_starttime_endtime_index ON events(bucketrow, starttime DESC, endtime);";
// Same columns as the index of version 5 but with endtime ahead of starttime, so ranges of end
// times within a bucket can be searched. This step changes no table.
const char* const kV6 = "CREATE INDEX events_bucketrow_endtime_starttime_index ON events(bucketrow, endtime, starttime DESC);";

// A file at `version` with one bucket and one event, and the header field
// set to `user_version` (normally the same).
void make_fixture(const std::string& path, int version, int user_version) {
  auto c = raw(path);
  // Entry v - 1 leads to version v, so the version may be 1 to 6, and the steps have to run in
  // order, as later ones alter what earlier ones made.
  const char* steps[] = {kV1, kV2, kV3, kV4, kV5, kV6};
  for (int v = 1; v <= version; ++v) ASSERT_TRUE(c->execute_batch(steps[v - 1]).has_value()) << v;
  // Names only the columns of version 1, so the same insert works at every version and later
  // columns take their defaults.
  ASSERT_TRUE(c->execute_batch("INSERT INTO buckets (name, type, client, hostname, created) VALUES "
                               "('old', 'afk', 'c', 'h', '2020-01-01 10:00:00+00:00')")
                  .has_value());
  // The bucket is the first row of a new table, so its id is 1. The times are nanoseconds since
  // 1970: 10:00:00 to 10:01:00 UTC on 2020-01-01.
  ASSERT_TRUE(c->execute_batch("INSERT INTO events (bucketrow, starttime, endtime, data) VALUES "
                               "(1, 1577872800000000000, 1577872860000000000, '{\"x\":1}')")
                  .has_value());
  ASSERT_TRUE(c->execute_batch("PRAGMA user_version = " + std::to_string(user_version)).has_value());
}

// Names starting with sqlite_ are left out because SQLite makes such objects itself, here
// sqlite_sequence for AUTOINCREMENT and automatic indexes for UNIQUE and the text primary key.
std::set<std::string> objects(Connection& c, const char* type) {
  std::set<std::string> out;
  auto s = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  s->bind(1, std::string_view(type));
  while (*s->step()) out.insert(*s->column_text(0));
  return out;
}

std::vector<std::string> bucket_columns(Connection& c) {
  std::vector<std::string> out;
  auto s = c.prepare("SELECT name FROM pragma_table_info('buckets')");
  while (*s->step()) out.push_back(*s->column_text(0));
  return out;
}

// The line for version v is at index v - 2. Step 6 logs no such line, so the list ends with
// version 5.
const std::vector<std::string> kUpgradeLines = {
    "Upgrading database to v2, adding data field to buckets",
    "Upgrading database to v3, replacing the broken data field for buckets",
    "Upgrading database to v4, adding table for key-value storage",
    "Upgrading database to v5, replacing single-column events indexes with a composite index",
};

TEST(Schema, FreshFileThroughTheWorkerGetsVersionSixInWalMode) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
  auto ds = Datastore::open(path);
  ok(ds.get_buckets());
  close_and_wait(ds);
  auto c = raw(path, true);
  EXPECT_EQ(*read_user_version(*c), 6);
  // WAL mode is stored in the file, so this later connection sees what the worker set.
  EXPECT_EQ(c->query_text("PRAGMA journal_mode")->value_or(""), "wal");
  EXPECT_EQ(objects(*c, "table"), (std::set<std::string>{"buckets", "events", "key_value"}));
  EXPECT_EQ(objects(*c, "index"), (std::set<std::string>{"bucket_id_index", "events_bucketrow_starttime_endtime_index",
                                                         "events_bucketrow_endtime_starttime_index"}));
  EXPECT_EQ(bucket_columns(*c), (std::vector<std::string>{"id", "name", "type", "client", "hostname", "created",
                                                          "data_deprecated", "data"}));
}

TEST(Schema, EmptyDatabaseMigratesWithEveryUpgradeLineAndFirstInit) {
  TempDir dir;
  auto c = raw(dir.file("a.db"));
  ScopedCapture cap;
  auto inst = ok(DatastoreInstance::migrate(*c, true));
  EXPECT_TRUE(inst.first_init());
  EXPECT_EQ(inst.user_version(), 6);
  // An empty file runs through the versions in turn, not straight to the newest schema, so it logs
  // the same lines as an upgrade from version 1.
  for (const auto& line : kUpgradeLines) EXPECT_EQ(cap.sink().count(line, "tm_datastore::datastore"), 1u) << line;
  EXPECT_EQ(cap.sink().count("Upgrading database to v6"), 0u);
}

struct UpgradeCase {
  int from;
  std::size_t first_line;  // index into kUpgradeLines of the first line expected
};

void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << "from v" << c.from; }

class UpgradeFrom : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(UpgradeFrom, OlderFileUpgradesKeepingItsRowsAndLogsOnlyTheStepsRun) {
  TempDir dir;
  std::string path = dir.file("old.db");
  make_fixture(path, GetParam().from, GetParam().from);
  auto c = raw(path);
  ScopedCapture cap;
  auto inst = ok(DatastoreInstance::migrate(*c, true));
  EXPECT_FALSE(inst.first_init());
  EXPECT_EQ(inst.user_version(), 6);
  EXPECT_EQ(*read_user_version(*c), 6);
  // From version 3, first_line is 2, so the lines for versions 4 and 5 must appear once and the
  // two before them not at all. From version 5 it is 4, past the last index, so no line is
  // expected.
  for (std::size_t i = 0; i < kUpgradeLines.size(); ++i)
    EXPECT_EQ(cap.sink().count(kUpgradeLines[i]), i >= GetParam().first_line ? 1u : 0u) << kUpgradeLines[i];
  EXPECT_EQ(objects(*c, "index"), (std::set<std::string>{"bucket_id_index", "events_bucketrow_starttime_endtime_index",
                                                         "events_bucketrow_endtime_starttime_index"}));
  EXPECT_EQ(bucket_columns(*c).size(), 8u);
  auto b = ok(inst.get_bucket("old"));
  ASSERT_TRUE(b.metadata.start.has_value());
  EXPECT_EQ(tm_models::timestamp_text(*b.metadata.start), "2020-01-01T10:00:00Z");
  EXPECT_EQ(tm_models::timestamp_text(*b.created), "2020-01-01T10:00:00Z");
  EXPECT_EQ(ok(inst.get_event_count(*c, "old", std::nullopt, std::nullopt)), 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, UpgradeFrom,
                         ::testing::Values(UpgradeCase{1, 0}, UpgradeCase{2, 1}, UpgradeCase{3, 2}, UpgradeCase{4, 3},
                                           UpgradeCase{5, 4}));

struct DetectCase {
  int built;
  int detected;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << "v" << c.built; }

class DetectVersion : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectVersion, HeaderZeroIsInferredFromTheTables) {
  TempDir dir;
  std::string path = dir.file("dump.db");
  make_fixture(path, GetParam().built, 0);
  auto c = raw(path);
  EXPECT_EQ(detect_schema_version(*c), GetParam().detected);
}

// Versions 4, 5 and 6 have the same tables and columns, so they can be told apart only by their
// indexes on events.
INSTANTIATE_TEST_SUITE_P(Versions, DetectVersion,
                         ::testing::Values(DetectCase{1, 1}, DetectCase{2, 2}, DetectCase{3, 3}, DetectCase{4, 4},
                                           DetectCase{5, 5}, DetectCase{6, 6}));

TEST(Schema, DetectionOfAnEmptyFileIsZero) {
  TempDir dir;
  auto c = raw(dir.file("empty.db"));
  EXPECT_EQ(detect_schema_version(*c), 0);
}

TEST(Schema, DumpedVersionSixWarnsWritesTheVersionAndRunsNoStep) {
  TempDir dir;
  std::string path = dir.file("dump.db");
  make_fixture(path, 6, 0);
  auto c = raw(path);
  ScopedCapture cap;
  auto inst = ok(DatastoreInstance::migrate(*c, true));
  EXPECT_EQ(cap.sink().count("Database has user_version 0 but a populated schema (restored from a dump?), treating it as v6"), 1u);
  EXPECT_EQ(cap.sink().count("Upgrading"), 0u);
  // The inferred version is stored although no step ran, so the next opening finds it in the
  // header.
  EXPECT_EQ(*read_user_version(*c), 6);
  EXPECT_FALSE(inst.first_init());
}

TEST(Schema, DumpedVersionFourUpgradesWhenAllowedAndIsAcceptedUnchangedReadOnly) {
  TempDir dir;
  std::string path = dir.file("dump.db");
  make_fixture(path, 4, 0);
  {
    auto c = raw(path, true);
    // Version 4 is the oldest accepted without an upgrade. The inferred number is used for this
    // check but not written, so the header stays 0.
    auto inst = ok(DatastoreInstance::migrate(*c, false));
    EXPECT_EQ(inst.user_version(), 4);
    EXPECT_EQ(*read_user_version(*c), 0);
  }
  auto c = raw(path);
  ScopedCapture cap;
  auto inst = ok(DatastoreInstance::migrate(*c, true));
  EXPECT_EQ(inst.user_version(), 6);
  EXPECT_EQ(cap.sink().count(kUpgradeLines[3]), 1u);
  EXPECT_EQ(cap.sink().count(kUpgradeLines[2]), 0u);
}

TEST(Schema, NewerVersionOpensReadWriteUnchangedButReadOnlyRefusesIt) {
  TempDir dir;
  std::string path = dir.file("v7.db");
  make_fixture(path, 6, 7);
  auto c = raw(path);
  auto inst = ok(DatastoreInstance::migrate(*c, true));
  // With migration allowed, a newer version is kept and not lowered to 6. With migration off the
  // same file is refused below, since 7 lies outside 4 to 6.
  EXPECT_EQ(inst.user_version(), 7);
  auto ro = DatastoreInstance::migrate(*c, false);
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().kind, DatastoreError::Kind::OldDbVersion);
  EXPECT_EQ(ro.error().text,
            "Tried to open an database with an incompatible database version!\n                Database has version 7 "
            "while the supported versions are 4..=6");
}

TEST(Schema, ReadOnlyRefusesEmptyAndTooOldFiles) {
  TempDir dir;
  auto empty = raw(dir.file("empty.db"));
  auto r = DatastoreInstance::migrate(*empty, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().diagnostic(), "Uninitialized(\"Tried to open an uninitialized datastore with migration disabled\")");

  std::string path = dir.file("v2.db");
  make_fixture(path, 2, 2);
  auto c = raw(path);
  auto old = DatastoreInstance::migrate(*c, false);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().kind, DatastoreError::Kind::OldDbVersion);
  EXPECT_NE(old.error().text.find("Database has version 2 while"), std::string::npos);
}

TEST(Schema, VersionOneWithADataColumnFailsStepTwoAndStaysAtOne) {
  TempDir dir;
  std::string path = dir.file("odd.db");
  // The tables are at version 2 but the header says 1. That header is taken as it stands, so step
  // 2 runs and fails on the data column that already exists.
  make_fixture(path, 2, 1);
  auto c = raw(path);
  auto r = DatastoreInstance::migrate(*c, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DatastoreError::Kind::InternalError);
  EXPECT_TRUE(r.error().text.starts_with("Failed to upgrade database when adding data field to buckets: ")) << r.error().text;
  EXPECT_EQ(*read_user_version(*c), 1);
  // The failed step must also end its transaction, or the connection would be left inside it and
  // could not begin another.
  EXPECT_FALSE(c->in_transaction());
}

// A step that fails part-way must leave the file as it was before the step,
// version included, so the next opening can still upgrade it.
TEST(Schema, AFailingStepLeavesNoHalfBuiltSchemaBehind) {
  TempDir dir;
  std::string path = dir.file("blocked.db");
  {
    auto c = raw(path);
    // Occupies the name of the fifth statement of step 1.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE events_starttime_index (x)").has_value());
  }
  auto c = raw(path);
  // Step 1 has created both tables and two indexes when its fifth statement meets the taken name,
  // so there is real work to roll back.
  auto r = DatastoreInstance::migrate(*c, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Failed to create events_starttime index: ")) << r.error().text;
  EXPECT_EQ(*read_user_version(*c), 0);
  EXPECT_EQ(objects(*c, "table"), (std::set<std::string>{"events_starttime_index"}));

  // With the name free again, step 1 starts from its beginning; tables left over from the failed
  // run would make its CREATE TABLE statements fail.
  ASSERT_TRUE(c->execute_batch("DROP TABLE events_starttime_index").has_value());
  auto again = ok(DatastoreInstance::migrate(*c, true));
  EXPECT_EQ(again.user_version(), 6);
}

}  // namespace
}  // namespace tm_datastore
