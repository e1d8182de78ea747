// The legacy import as the worker runs it at start: a fixture of the older
// schema built from SQL, the mapping of its rows, the log lines, the merge of
// a forced re-import, the pending-recovery mark and the rollback on failure.
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"
#include "legacy_import.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Event;
using tm_models::Json;
using tm_platform::log::ScopedCapture;

// Events point at the integer `key` of a bucket, not at its text `id`. That is why some log lines
// checked below say "bucket 7" and others say 'win'.
constexpr const char* kLegacySchema =
    "CREATE TABLE bucketmodel (key INTEGER PRIMARY KEY, id VARCHAR(255) NOT NULL, created DATETIME, "
    "name VARCHAR(255), type VARCHAR(255) NOT NULL, client VARCHAR(255) NOT NULL, hostname VARCHAR(255) NOT NULL);"
    "CREATE TABLE eventmodel (id INTEGER PRIMARY KEY, bucket_id INTEGER NOT NULL REFERENCES bucketmodel(key), "
    "timestamp DATETIME NOT NULL, duration DECIMAL NOT NULL, datastr VARCHAR(255) NOT NULL);";

// Two buckets: "win" with rows that test every mapping, "afk" with two equal
// events, and an empty "idle".
constexpr const char* kLegacyRows =
    "INSERT INTO bucketmodel VALUES (7, 'win', '2019-05-01 08:00:00.500000+00:00', NULL, 'currentwindow', "
    "'tm-watcher-window', 'oldhost');"
    "INSERT INTO bucketmodel VALUES (9, 'afk', '2019-05-01T09:00:00', NULL, 'afkstatus', 'tm-watcher-afk', 'oldhost');"
    "INSERT INTO bucketmodel VALUES (11, 'idle', NULL, NULL, 'x', 'c', 'h');"
    "INSERT INTO eventmodel (bucket_id, timestamp, duration, datastr) VALUES "
    "(7, '2019-06-01 10:00:00.123456+00:00', 1.5, '{\"title\":\"a\"}'),"
    "(7, '2019-06-01T10:00:00+02:00', -2, '{}'),"
    "(7, '2019-06-01 11:00:00+00:00', 60, '{\"title\":\"int\"}'),"
    "(7, '2019-06-01 10:00:00', 1, '{\"title\":\"no offset\"}'),"
    "(7, '2019-06-01 12:00:00+00:00', 1e10, '{\"title\":\"too long\"}'),"
    "(7, '2019-06-01 12:00:01+00:00', 9e999, '{\"title\":\"infinite\"}'),"
    "(7, '2019-06-01 12:00:02+00:00', 1, '[1,2]'),"
    "(7, '2019-06-01 12:00:03+00:00', 1, 'null'),"
    "(7, '2019-06-01 12:00:04+00:00', 1, 'plain words'),"
    "(9, '2019-06-01 09:00:00+00:00', 30, '{\"status\":\"afk\"}'),"
    "(9, '2019-06-01 09:00:00+00:00', 30, '{\"status\":\"afk\"}');";

// Builds the older database at `path`. `extra` runs after the standard rows in the same batch, so
// it can add buckets and events that come after them. The ASSERT leaves only this helper, not the
// calling test.
void make_legacy(const std::string& path, const std::string& extra = "") {
  auto c = raw(path);
  auto r = c->execute_batch(std::string(kLegacySchema) + kLegacyRows + extra);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// Reads in binary mode so that two results can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using tm_testsupport::EnvVar;

// SetUp only chooses the two paths. Each test decides whether a legacy file exists and whether the
// database is new or was opened before, since both change what the start-up import does.
class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("sqlite.db");
    legacy = dir.file("peewee-sqlite.v2.db");
  }
  void TearDown() override {
    if (ds) close_and_wait(*ds);
  }
  // Opens with the import flag; returns once the start-up import is over.
  void start(bool force = false, std::optional<std::string> path = std::nullopt) {
    // A second call is a restart on the same database, so the earlier worker has to be finished
    // first.
    if (ds) close_and_wait(*ds);
    // A missing `path` is replaced by the fixture's legacy file. Tests of the default location
    // therefore open the datastore themselves, as they have to pass nullopt on.
    ds.emplace(Datastore::open(db, LegacyImportOptions{path ? path : std::optional<std::string>(legacy), true, force}));
    // Serves as a barrier: the request is answered after the import, so log lines and rows can be
    // checked as soon as it returns.
    ok(ds->get_buckets());
  }
  // Reduces events to start text and duration in nanoseconds, in the order get_events returns
  // them, newest first.
  std::vector<std::pair<std::string, std::int64_t>> events_of(const std::string& id) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& e : ok(ds->get_events(id, {}, {}, {})))
      out.emplace_back(tm_models::timestamp_text(e.timestamp), static_cast<std::int64_t>(e.duration.total_nanos()));
    return out;
  }
  // `needle` may be just a part of the line, which lets tests leave out wording that varies. The
  // cast is there because sink() cannot be called on a const capture; nothing is changed through
  // it.
  std::size_t lines(const ScopedCapture& cap, std::string_view needle, std::string_view target) {
    return const_cast<ScopedCapture&>(cap).sink().count(needle, target);
  }

  // The import's own progress lines and the worker's decision about it go to different log
  // targets, so a test can check that one was written and the other was not.
  static constexpr const char* kImport = "tm_datastore::legacy_import::import";
  static constexpr const char* kDecision = "tm_datastore::datastore";
  TempDir dir;
  std::string db, legacy;
  std::optional<Datastore> ds;
};

TEST_F(LegacyImport, NewDatabaseImportsEveryBucketWithItsMappedEvents) {
  make_legacy(legacy);
  std::string before = file_bytes(legacy);
  // The capture has to exist before start(), as the import logs while the datastore is starting.
  ScopedCapture cap;
  start();
  auto buckets = ok(ds->get_buckets());
  ASSERT_EQ(buckets.size(), 3u);
  const auto& win = buckets.at("win");
  EXPECT_EQ(win._type, "currentwindow");
  EXPECT_EQ(win.client, "tm-watcher-window");
  EXPECT_EQ(win.hostname, "oldhost");
  EXPECT_EQ(tm_models::timestamp_text(*win.created), "2019-05-01T08:00:00.500Z");
  // A bucket's creation time without an offset is read as UTC. An event's timestamp without one is
  // not accepted, as the log check below shows.
  EXPECT_EQ(tm_models::timestamp_text(*buckets.at("afk").created), "2019-05-01T09:00:00Z");
  // The older row has NULL here, yet the imported bucket still gets a creation time.
  EXPECT_TRUE(buckets.at("idle").created.has_value());

  using Row = std::pair<std::string, std::int64_t>;
  // Three of the nine "win" rows survive, newest first. 10:00 at +02:00 becomes 08:00 UTC, the
  // negative duration is kept as it is, and the integer 60 is read like a decimal.
  EXPECT_EQ(events_of("win"), (std::vector<Row>{{"2019-06-01T11:00:00Z", 60'000'000'000},
                                                 {"2019-06-01T10:00:00.123456Z", 1'500'000'000},
                                                 {"2019-06-01T08:00:00Z", -2'000'000'000}}));
  // The two rows are equal in every field and both are kept: nothing is merged when the bucket is
  // new.
  EXPECT_EQ(events_of("afk").size(), 2u);
  EXPECT_EQ(ok(ds->get_event_count("idle", {}, {})), 0);

  EXPECT_EQ(lines(cap, "Checking for legacy (tm-server-classic) database at " + legacy, kImport), 1u);
  EXPECT_EQ(lines(cap, "Found legacy database at " + legacy + ", importing", kImport), 1u);
  EXPECT_EQ(lines(cap, "Legacy database has 3 bucket(s) to import", kImport), 1u);
  EXPECT_EQ(lines(cap, "Imported legacy bucket 'win' (3 events)", kImport), 1u);
  EXPECT_EQ(lines(cap, "Imported legacy bucket 'afk' (2 events)", kImport), 1u);
  EXPECT_EQ(lines(cap, "Imported legacy bucket 'idle' (0 events)", kImport), 1u);
  // The row was written with a space between date and time, but the message shows it with a "T".
  EXPECT_EQ(lines(cap, "Timestamp string 2019-06-01T10:00:00: ", kImport), 1u);
  EXPECT_EQ(lines(cap, "Skipping event with invalid duration 10000000000 in bucket 7", kImport), 1u);
  // SQLite reads 9e999 as infinity, as it is too large for a double. 1e10 is finite but still
  // outside the accepted durations.
  EXPECT_EQ(lines(cap, "Skipping event with invalid duration inf in bucket 7", kImport), 1u);
  // The three are '[1,2]', 'null' and 'plain words'. The first two are valid JSON, so data that is
  // not an object is refused in the same way as text that does not parse.
  EXPECT_EQ(lines(cap, "Unable to parse JSON data in event from bucket 7\n", kImport), 3u);
  EXPECT_EQ(lines(cap, "Successfully imported legacy database", kDecision), 1u);
  // The older file is only read.
  EXPECT_EQ(file_bytes(legacy), before);
}

TEST_F(LegacyImport, LaterStartsSkipUnlessForcedAndAForcedImportMergesWithoutDuplicates) {
  make_legacy(legacy);
  start();
  {
    ScopedCapture cap;
    // The first start has already set the database up, so the import flag alone is no longer
    // enough. The older file is not even looked for, hence no "Checking" line.
    start();
    EXPECT_EQ(lines(cap, "Datastore was already initialized, skipping legacy import (use `tm-server --import-legacy` "
                         "to run it explicitly)", kDecision), 1u);
    EXPECT_EQ(lines(cap, "Checking for legacy", kImport), 0u);
  }
  ScopedCapture cap;
  start(true);
  EXPECT_EQ(lines(cap, "Bucket 'win' already existed; merged 0 new event(s), skipped 3 already-present event(s)", kImport), 1u);
  // Both equal events count as already present, because the bucket holds two of them.
  EXPECT_EQ(lines(cap, "Bucket 'afk' already existed; merged 0 new event(s), skipped 2 already-present event(s)", kImport), 1u);
  EXPECT_EQ(lines(cap, "Bucket 'idle' already existed; merged 0 new event(s), skipped 0 already-present event(s)", kImport), 1u);
  EXPECT_EQ(lines(cap, "Successfully imported legacy database", kDecision), 1u);
  // Three from "win" and two from "afk", the same as after the first import.
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM events"), 5);
}

TEST_F(LegacyImport, MergeKeepsTheExistingBucketAndAddsOnlyMissingEvents) {
  make_legacy(legacy);
  // Opening without import options sets the database up first, so the later start has to force the
  // import.
  ds.emplace(Datastore::open(db));
  auto mine = bucket("afk", "watcher-type");
  mine.hostname = "newhost";
  ok(ds->create_bucket(mine));
  // Same time and duration as the older events but other data, so it is not a duplicate of them
  // and the bucket ends with 1 + 2 = 3 events.
  ok(ds->insert_events("afk", {event("2019-06-01T09:00:00Z", 30, Json::object({{"status", "other"}}))}));
  ok(ds->create_bucket(bucket("win")));
  // Equal to one older row in time, duration and data. That row is skipped and the other two
  // usable ones are added, which again gives 3.
  ok(ds->insert_events("win", {event("2019-06-01T11:00:00Z", 60, Json::object({{"title", "int"}}))}));
  ScopedCapture cap;
  start(true);
  auto afk = ok(ds->get_bucket("afk"));
  EXPECT_EQ(afk._type, "watcher-type");
  EXPECT_EQ(afk.hostname, "newhost");
  // Both equal older events go in: the bucket held neither.
  EXPECT_EQ(ok(ds->get_event_count("afk", {}, {})), 3);
  EXPECT_EQ(ok(ds->get_event_count("win", {}, {})), 3);
  EXPECT_EQ(lines(cap, "Bucket 'afk' already existed; merged 2 new event(s), skipped 0 already-present event(s)", kImport), 1u);
  EXPECT_EQ(lines(cap, "Bucket 'win' already existed; merged 2 new event(s), skipped 1 already-present event(s)", kImport), 1u);
}

TEST_F(LegacyImport, NoFileAtTheDefaultLocation) {
  EnvVar data_home("XDG_DATA_HOME", dir.file("data"));
  ScopedCapture cap;
  // With nullopt the path comes from default_legacy_db_path(), which follows the variable set
  // above.
  ds.emplace(Datastore::open(db, LegacyImportOptions{std::nullopt, true, false}));
  ok(ds->get_buckets());
  std::string where = dir.file("data") + "/timora/timora/tm-server/peewee-sqlite.v2.db";
  EXPECT_EQ(default_legacy_db_path()->string(), where);
  EXPECT_EQ(lines(cap, "Checking for legacy (tm-server-classic) database at " + where, kImport), 1u);
  EXPECT_EQ(lines(cap, "No legacy database found at " + where + ", skipping import", kImport), 1u);
  // A missing file is no failure, but it is not reported as a successful import either.
  EXPECT_EQ(lines(cap, "Successfully imported", kDecision), 0u);
  EXPECT_TRUE(ok(ds->get_buckets()).empty());
}

TEST_F(LegacyImport, UnknownDataFolderFailsTheImport) {
  EnvVar data_home("XDG_DATA_HOME", std::nullopt);
  // With XDG_DATA_HOME unset the folder would come from HOME, and a relative HOME is not accepted
  // as a base. No default path can be built, so the import fails instead of looking in the working
  // directory.
  EnvVar home("HOME", std::string("relative/home"));
  ScopedCapture cap;
  ds.emplace(Datastore::open(db, LegacyImportOptions{std::nullopt, true, false}));
  ok(ds->get_buckets());
  EXPECT_EQ(lines(cap, "Failed to import legacy database: Import(\"Unable to read user data dir\")", kDecision), 1u);
  EXPECT_EQ(lines(cap, "Failed to do legacy import (rolling back): Unable to read user data dir", "tm_datastore::worker"), 1u);
}

TEST_F(LegacyImport, FileAtTheDefaultLocationIsImported) {
  EnvVar data_home("XDG_DATA_HOME", dir.file("data"));
  // SQLite creates a missing database file but not missing folders. The variable must be set
  // before this point, since make_legacy asks for the default path too.
  std::filesystem::create_directories(dir.file("data") + "/timora/timora/tm-server");
  make_legacy(*default_legacy_db_path());
  ds.emplace(Datastore::open(db, LegacyImportOptions{std::nullopt, true, false}));
  EXPECT_EQ(ok(ds->get_buckets()).size(), 3u);
}

TEST_F(LegacyImport, PendingRecoveryForcesTheImportAndIsMarkedDone) {
  make_legacy(legacy);
  ds.emplace(Datastore::open(db));
  // The stored mark makes the next start import although the database is not new and `force` is
  // false.
  ok(ds->set_key_value("windows_python_recovery", "pending"));
  start();
  EXPECT_EQ(ok(ds->get_buckets()).size(), 3u);
  EXPECT_EQ(ok(ds->get_key_value("windows_python_recovery")), "done");
}

TEST_F(LegacyImport, AFailedImportRollsEverythingBackAndLeavesRecoveryPending) {
  // "afk" is created and filled before "late" fails on an event past 2262.
  make_legacy(legacy,
              "INSERT INTO bucketmodel VALUES (20, 'late', NULL, NULL, 't', 'c', 'h');"
              "INSERT INTO eventmodel (bucket_id, timestamp, duration, datastr) VALUES "
              "(20, '2300-01-01 00:00:00+00:00', 1, '{}');");
  ds.emplace(Datastore::open(db));
  ok(ds->set_key_value("windows_python_recovery", "pending"));
  ScopedCapture cap;
  start();
  // The standard buckets had been imported without trouble before "late" failed; the rollback
  // takes them away as well.
  EXPECT_TRUE(ok(ds->get_buckets()).empty());
  // The mark keeps its value on failure, so a later start would try the import again.
  EXPECT_EQ(ok(ds->get_key_value("windows_python_recovery")), "pending");
  // The text ends where the cause begins, so the test does not depend on how that is worded.
  EXPECT_EQ(lines(cap, "Failed to import legacy database: Import(\"Failed to insert events to bucket 'late': ", kDecision), 1u);
  EXPECT_EQ(lines(cap, "Failed to do legacy import (rolling back): Failed to insert events to bucket 'late': ",
                  "tm_datastore::worker"),
            1u);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM buckets"), 0);
  // The worker goes on serving.
  ok(ds->create_bucket(bucket("after")));
}

TEST_F(LegacyImport, FileThatCannotBeReadFailsTheImport) {
  struct Case {
    const char* name;
    std::string legacy_sql;  // empty: a dangling link instead of a file
    std::string warning;
  } cases[] = {
      {"no tables", "CREATE TABLE other (x);", "Failed to import legacy database: SQLPrepareError(\"no such table: bucketmodel\")"},
      // Opening must neither follow the link into creating a file nor call it an empty success.
      {"dangling link", "", "Failed to import legacy database: Import(\"Unable to open legacy db file at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".db");
    // Never created by the test. It is where the link points, and its absence is checked at the
    // end of each round.
    std::string target = dir.file("gone.db");
    if (c.legacy_sql.empty()) {
      std::filesystem::create_symlink(target, path);
    } else {
      auto conn = raw(path);
      ASSERT_TRUE(conn->execute_batch(c.legacy_sql).has_value());
    }
    if (ds) close_and_wait(*ds);
    // Emptied so that start() does not close the same datastore a second time.
    ds.reset();
    // Each case needs a new database, because one that was already set up would skip the import.
    std::filesystem::remove(db);
    ScopedCapture cap;
    start(false, path);
    EXPECT_EQ(lines(cap, c.warning, kDecision), 1u) << c.warning;
    EXPECT_EQ(lines(cap, "Successfully imported", kDecision), 0u);
    // Opening through the link in a mode that may create files would have made an empty database
    // here.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// The diagnostic is the name of the kind with the text in quotes, where inner quotes and line
// breaks are escaped: a "b" followed by a newline becomes "a \"b\"\n".
TEST(LegacyImportError, DiagnosticQuotesTheText) {
  EXPECT_EQ((LegacyImportError{LegacyImportError::Kind::SQLMapError, "a \"b\"\n"}).diagnostic(),
            "SQLMapError(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ((LegacyImportError{LegacyImportError::Kind::Import, "Unable to read user data dir"}).diagnostic(),
            "Import(\"Unable to read user data dir\")");
}

}  // namespace
}  // namespace tm_datastore
