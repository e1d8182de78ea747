/*
 * Deletes named buckets with their events from a database file and gives the freed space back to
 * the file system. prune_buckets commits the deletions together with a marker row, then runs
 * VACUUM and removes the marker. If the run stops before VACUUM is done, the marker stays, and a
 * later call with the same marker compacts even when it finds nothing to delete. The other two
 * functions only read, on short-lived connections of their own: one estimates the space to gain,
 * the other looks up a key and also serves the marker check.
 */
#include "tm_datastore/staging_prune.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "tm_datastore/sqlite.hpp"

namespace tm_datastore {
namespace {

constexpr int kReadOnlyBusyMs = 5'000;
constexpr int kReadWriteBusyMs = 30'000;

using Stage = StagingPruneError::Stage;

StagingPruneError database(const SqliteError& e) { return {Stage::Database, e.text()}; }

std::expected<std::unique_ptr<Connection>, StagingPruneError> open_read_only(const std::string& path) {
  auto conn = Connection::open(path, kOpenReadOnly);
  if (!conn) return std::unexpected(database(conn.error()));
  if (auto ok = (*conn)->busy_timeout(kReadOnlyBusyMs); !ok) return std::unexpected(database(ok.error()));
  return std::move(*conn);
}

// SQLite has no code of its own for a missing table, only the general SQLITE_ERROR, so the message
// text has to decide.
bool missing_table(const SqliteError& e) { return e.text().find("no such table") != std::string::npos; }

// Runs one statement with an i64 bound at 1; the rows it changed.
SqlResult<std::int64_t> run_with_id(Connection& conn, std::string_view sql, std::int64_t id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error());
  return conn.changes();
}

// The deletions and the marker, inside the open transaction.
SqlResult<void> delete_buckets(Connection& conn, const std::vector<std::string>& names, std::string_view marker,
                               BucketPruneCount& count) {
  for (const auto& name : names) {
    std::optional<std::int64_t> id;
    {
      // The lookup statement ends with this scope, before the deletions begin.
      auto find = conn.prepare("SELECT id FROM buckets WHERE name = ?1");
      if (!find) return std::unexpected(find.error());
      find->bind(1, std::string_view(name));
      auto row = find->step();
      if (!row) return std::unexpected(row.error());
      // This also covers a name listed twice: the second lookup finds no row, and the bucket is
      // counted once.
      if (!*row) continue;  // removed already
      auto value = find->column_i64(0);
      if (!value) return std::unexpected(SqliteError{0, 0, value.error()});
      id = *value;
    }
    // Events go before their bucket, so no event is left pointing at a missing row while foreign
    // keys are enforced. Deleting them in a statement of their own also gives their number, which
    // changes() would not include for cascaded rows.
    auto events = run_with_id(conn, "DELETE FROM events WHERE bucketrow = ?1", *id);
    if (!events) return std::unexpected(events.error());
    count.events_deleted += static_cast<std::uint64_t>(*events);
    auto bucket = run_with_id(conn, "DELETE FROM buckets WHERE id = ?1", *id);
    if (!bucket) return std::unexpected(bucket.error());
    ++count.buckets_deleted;
  }
  // With nothing deleted, no marker is written and the transaction has changed nothing.
  if (count.buckets_deleted == 0) return {};
  // The marker joins the same transaction, so deletions are never committed without the note that
  // compaction is due. REPLACE lets it take the place of one left by an earlier run.
  auto mark = conn.prepare("INSERT OR REPLACE INTO key_value(key, value, last_modified) VALUES (?1, '1', ?2)");
  if (!mark) return std::unexpected(mark.error());
  mark->bind(1, marker);
  mark->bind(2, static_cast<std::int64_t>(std::time(nullptr)));
  return mark->run();
}

SqlResult<void> remove_marker(Connection& conn, std::string_view marker) {
  auto stmt = conn.prepare("DELETE FROM key_value WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, marker);
  return stmt->run();
}

}  // namespace

// Free pages times page size: 250 free pages of 4096 bytes give 1,024,000.
std::expected<std::uint64_t, StagingPruneError> reclaimable_bytes(const std::string& path) {
  auto conn = open_read_only(path);
  if (!conn) return std::unexpected(conn.error());
  auto free_pages = (*conn)->query_i64("PRAGMA freelist_count");
  if (!free_pages) return std::unexpected(database(free_pages.error()));
  auto page_size = (*conn)->query_i64("PRAGMA page_size");
  if (!page_size) return std::unexpected(database(page_size.error()));
  // Negative values count as 0. The product of two 63-bit numbers fits 128 bits, so it can be
  // compared with the 64-bit limit before it is narrowed.
  auto a = static_cast<unsigned __int128>(std::max<std::int64_t>(*free_pages, 0));
  auto b = static_cast<unsigned __int128>(std::max<std::int64_t>(*page_size, 0));
  unsigned __int128 product = a * b;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return product > kMax ? kMax : static_cast<std::uint64_t>(product);
}

std::expected<bool, StagingPruneError> has_key_value(const std::string& path, std::string_view key) {
  auto conn = open_read_only(path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare("SELECT 1 FROM key_value WHERE key = ?1");
  if (!stmt) {
    // A database without the key_value table holds no keys, so the answer is false and not an
    // error.
    if (missing_table(stmt.error())) return false;
    return std::unexpected(database(stmt.error()));
  }
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) {
    // SQLite may compile the statement again during the step if the schema changed, so the missing
    // table can show up here too.
    if (missing_table(row.error())) return false;
    return std::unexpected(database(row.error()));
  }
  return *row;
}

std::expected<BucketPruneCount, StagingPruneError> prune_buckets(const std::string& path,
                                                                 const std::vector<std::string>& names,
                                                                 std::string_view marker,
                                                                 const tm_platform::FileIdentity& checked) {
  // Without the create flag a missing file is an error instead of a new empty database, and a
  // symbolic link as the file is refused.
  auto opened = Connection::open(path, kOpenReadWrite | kOpenNoFollow);
  if (!opened) return std::unexpected(database(opened.error()));
  Connection& conn = **opened;
  // Checked after opening and before the first change: if the path no longer names the file the
  // caller examined, the call ends with nothing deleted.
  auto now_there = tm_platform::file_identity(path, false);
  if (!now_there || *now_there != checked) return std::unexpected(StagingPruneError{Stage::Replaced, {}});
  if (auto ok = conn.busy_timeout(kReadWriteBusyMs); !ok) return std::unexpected(database(ok.error()));

  BucketPruneCount count;
  if (auto ok = conn.execute_batch("BEGIN DEFERRED"); !ok) return std::unexpected(database(ok.error()));
  if (auto ok = delete_buckets(conn, names, marker, count); !ok) {
    (void)conn.execute_batch("ROLLBACK");
    return std::unexpected(database(ok.error()));
  }
  if (auto ok = conn.execute_batch("COMMIT"); !ok) {
    // A COMMIT that met a lock leaves the transaction open, while other failures may have ended it
    // already; ROLLBACK is valid only in the first case.
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
    return std::unexpected(database(ok.error()));
  }

  bool compact = count.buckets_deleted > 0;
  if (!compact) {
    // A marker found here means an earlier run deleted buckets but did not finish compacting.
    auto pending = has_key_value(path, marker);
    if (!pending) return std::unexpected(pending.error());
    compact = *pending;
  }
  if (compact) {
    // VACUUM cannot run inside a transaction, so it follows the COMMIT. If it fails, the deletions
    // stand and the marker remains for the next call; Stage::Compact tells the caller so.
    if (auto ok = conn.execute_batch("VACUUM"); !ok) return std::unexpected(StagingPruneError{Stage::Compact, ok.error().text()});
    if (auto ok = remove_marker(conn, marker); !ok) return std::unexpected(database(ok.error()));
  }
  return count;
}

}  // namespace tm_datastore
