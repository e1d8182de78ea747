/*
 * Creates or upgrades the datastore's tables and then loads the stored buckets into a
 * DatastoreInstance. The file's user_version says which upgrade steps are still due; when it is 0,
 * the version is worked out from the tables, columns and indexes present. Each step runs in its
 * own transaction together with its version write, so an upgrade can stop between steps and
 * continue at the next opening. With migration disabled nothing is written, and a version outside
 * the readable range is refused.
 */
#include "schema.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "instance.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

namespace {

constexpr const char* kTarget = "tm_datastore::datastore";

// A failed query gives false, just as a missing object does, so detect_schema_version sees both
// alike.
bool has_object(Connection& conn, const char* type, const char* name) {
  auto s = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!s) return false;
  s->bind(1, std::string_view(type));
  s->bind(2, std::string_view(name));
  auto row = s->step();
  return row && *row;
}

bool has_bucket_column(Connection& conn, const char* name) {
  auto s = conn.prepare("SELECT 1 FROM pragma_table_info('buckets') WHERE name = ?1");
  if (!s) return false;
  s->bind(1, std::string_view(name));
  auto row = s->step();
  return row && *row;
}

struct Statement_ {
  const char* sql;
  // Prefix for the error text; nullptr makes run_step report "Unexpected error" instead.
  const char* message;
};

// One upgrade step: its statements and the version it leaves behind.
struct Step {
  std::int32_t version;
  const char* log_line;  // nullptr: the step logs nothing
  std::vector<Statement_> statements;
  const char* failure;   // message for a failing BEGIN/COMMIT/version write
};

// Entries must stay in ascending order, since migrate() runs them as listed and each builds on the
// schema left by the one before. A database past a version never runs that step again, so a schema
// change needs a new entry, and detect_schema_version needs a mark to recognize it by. The ALTER
// statements of versions 2 and 3 cannot be repeated, which is why the starting version has to be
// right.
const std::vector<Step>& steps() {
  // Never destroyed: a worker still opening a database while the process
  // exits must not read a destroyed table.
  static const auto* all = new std::vector<Step>{
      {1,
       nullptr,
       {{"CREATE TABLE IF NOT EXISTS buckets ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL, "
         "type TEXT NOT NULL, client TEXT NOT NULL, hostname TEXT NOT NULL, created TEXT NOT NULL )",
         "Failed to create buckets table"},
        {"CREATE INDEX IF NOT EXISTS bucket_id_index ON buckets(id)", "Failed to create buckets index"},
        {"CREATE TABLE IF NOT EXISTS events ( id INTEGER PRIMARY KEY AUTOINCREMENT, bucketrow INTEGER NOT NULL, "
         "starttime INTEGER NOT NULL, endtime INTEGER NOT NULL, data TEXT NOT NULL, FOREIGN KEY (bucketrow) "
         "REFERENCES buckets(id) )",
         "Failed to create events table"},
        {"CREATE INDEX IF NOT EXISTS events_bucketrow_index ON events(bucketrow)",
         "Failed to create events_bucketrow index"},
        {"CREATE INDEX IF NOT EXISTS events_starttime_index ON events(starttime)",
         "Failed to create events_starttime index"},
        {"CREATE INDEX IF NOT EXISTS events_endtime_index ON events(endtime)",
         "Failed to create events_endtime index"}},
       "Failed to update database version!"},
      {2,
       "Upgrading database to v2, adding data field to buckets",
       {{"ALTER TABLE buckets ADD COLUMN data TEXT DEFAULT '{}';",
         "Failed to upgrade database when adding data field to buckets"}},
       "Failed to update database version!"},
      {3,
       "Upgrading database to v3, replacing the broken data field for buckets",
       {{"ALTER TABLE buckets RENAME COLUMN data TO data_deprecated;", nullptr},
        {"ALTER TABLE buckets ADD COLUMN data TEXT NOT NULL DEFAULT '{}';",
         "Failed to upgrade database when adding new data field to buckets"}},
       "Failed to update database version!"},
      {4,
       "Upgrading database to v4, adding table for key-value storage",
       {{"CREATE TABLE IF NOT EXISTS key_value ( key TEXT PRIMARY KEY, value TEXT, last_modified NUMBER NOT NULL );",
         "Failed to upgrade db and add key-value storage table"}},
       "Failed to update database version!"},
      {5,
       "Upgrading database to v5, replacing single-column events indexes with a composite index",
       {{"DROP INDEX IF EXISTS events_bucketrow_index", "Failed to run v5 migration transaction"},
        {"DROP INDEX IF EXISTS events_starttime_index", "Failed to run v5 migration transaction"},
        {"DROP INDEX IF EXISTS events_endtime_index", "Failed to run v5 migration transaction"},
        {"CREATE INDEX IF NOT EXISTS events_bucketrow_starttime_endtime_index ON events(bucketrow, starttime DESC, "
         "endtime)",
         "Failed to run v5 migration transaction"}},
       "Failed to run v5 migration transaction"},
      {6,
       nullptr,
       {{"CREATE INDEX IF NOT EXISTS events_bucketrow_endtime_starttime_index ON events(bucketrow, endtime, "
         "starttime DESC)",
         "Failed to run v6 migration transaction"}},
       "Failed to run v6 migration transaction"},
  };
  return *all;
}

DatastoreError step_error(const char* message, const SqliteError& e) {
  return DatastoreError::internal(fmt::format("{}: {}", message, e.text()));
}

// Runs one step and its version write in one exclusive transaction, so a stop
// part-way leaves the previous version and a file the next opening can upgrade.
Result<void> run_step(Connection& conn, const Step& step) {
  if (step.log_line) TM_INFO(kTarget, "{}", step.log_line);
  if (auto r = conn.execute_batch("BEGIN EXCLUSIVE TRANSACTION"); !r) return std::unexpected(step_error(step.failure, r.error()));
  // Undoes the statements already run in this step. The test is needed because SQLite may have
  // rolled back by itself, and a second rollback would only add an error.
  auto fail = [&](DatastoreError e) -> Result<void> {
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  for (const auto& st : step.statements) {
    auto r = conn.execute_batch(st.sql);  // a rename that yields a row counts as done
    if (!r) {
      if (!st.message) return fail(DatastoreError::internal(fmt::format("Unexpected error: {}", r.error().text())));
      return fail(step_error(st.message, r.error()));
    }
  }
  if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {}", step.version)); !r)
    return fail(step_error(step.failure, r.error()));
  if (auto r = conn.execute_batch("COMMIT"); !r) return fail(step_error(step.failure, r.error()));
  return {};
}

}  // namespace

// SQLite reports 0 for a file whose version was never set, which covers both a new database and
// one rebuilt from a dump.
SqlResult<std::int32_t> read_user_version(Connection& conn) {
  auto v = conn.query_i64("PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

// Finds the highest version whose marks are present, and 0 when either base table is missing. A
// buckets table with data but no data_deprecated gives 2; with both columns, a key_value table and
// neither composite index it gives 4.
std::int32_t detect_schema_version(Connection& conn) {
  if (!has_object(conn, "table", "buckets") || !has_object(conn, "table", "events")) return 0;
  bool data = has_bucket_column(conn, "data");
  bool deprecated = has_bucket_column(conn, "data_deprecated");
  if (!data && !deprecated) return 1;
  if (!deprecated) return 2;
  if (!has_object(conn, "table", "key_value")) return 3;
  // The version 6 index is tested first because that step keeps the version 5 index; in the other
  // order a version 6 file would be taken for 5.
  if (has_object(conn, "index", "events_bucketrow_endtime_starttime_index")) return 6;
  if (has_object(conn, "index", "events_bucketrow_starttime_endtime_index")) return 5;
  return 4;
}

// Runs the steps above the starting version, so a file at 3 gets 4, 5 and 6, and a new one gets
// all six. A failing step ends the call with an error, while the steps before it stay committed.
Result<DatastoreInstance> DatastoreInstance::migrate(Connection& conn, bool allow_migration) {
  auto read = read_user_version(conn);
  if (!read) return std::unexpected(DatastoreError::internal(read.error().text()));
  std::int32_t v = *read;
  if (v == 0) {
    std::int32_t d = detect_schema_version(conn);
    if (d != 0) {
      if (allow_migration) {
        TM_WARN(kTarget,
                "Database has user_version 0 but a populated schema (restored from a dump?), treating it as v{}", d);
        // Stored before any step runs, so the detected version survives if a later step fails.
        // Without permission to migrate, it is used in memory and the file keeps its 0.
        if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {}", d)); !r)
          return std::unexpected(step_error("Failed to update database version!", r.error()));
      }
      v = d;
    }
  }

  DatastoreInstance inst;
  if (allow_migration) {
    for (const auto& step : steps()) {
      // v keeps its starting value throughout the loop; the order of the list makes that enough.
      if (v >= step.version) continue;
      if (auto r = run_step(conn, step); !r) return std::unexpected(r.error());
    }
    auto after = read_user_version(conn);
    if (!after) return std::unexpected(DatastoreError::internal(after.error().text()));
    inst.user_version_ = *after;
    // Judged by the version before the steps ran but after detection, so a database restored from
    // a dump does not count as new.
    inst.first_init_ = v <= 0;
  } else {
    // A version still below 1 here means that detection found no base tables either, which gets an
    // error kind of its own, apart from an unsupported version.
    if (v < 1)
      return std::unexpected(DatastoreError::uninitialized("Tried to open an uninitialized datastore with migration disabled"));
    if (v < kMinReadableVersion || v > kMaxReadableVersion)
      return std::unexpected(DatastoreError::old_db_version(fmt::format(
          "Tried to open an database with an incompatible database version!\n                "
          "Database has version {} while the supported versions are {}..={}",
          v, kMinReadableVersion, kMaxReadableVersion)));
    inst.user_version_ = v;
    inst.first_init_ = false;
  }
  // Comes last because the buckets are read from the schema that the steps above or the range
  // check have settled. If it fails, no instance is returned, though finished upgrades remain in
  // the file.
  if (auto r = inst.get_stored_buckets(conn); !r) return std::unexpected(r.error());
  return inst;
}

}  // namespace tm_datastore
