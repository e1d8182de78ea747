/*
 * Merges the buckets and events of one SQLite database into another, once per source id, and
 * offers the file check and backup that go with it. The target is backed up first, the source is
 * copied into a temporary database, and both are brought to the current schema. One write
 * transaction on the target then adds missing buckets, events not yet present and a marker row, so
 * a merge lands whole or not at all. The marker is what later calls look for before doing any
 * work.
 */
#include "tm_datastore/recovery.hpp"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tm_datastore/error.hpp"
#include "instance.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/file_copy.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_datastore {
namespace {

constexpr const char* kTarget = "tm_datastore::recovery";
constexpr int kBusyTimeoutMs = 30'000;
constexpr int kPagesPerStep = 128;
constexpr auto kStepPause = std::chrono::milliseconds(10);

std::string failed(const std::string& diagnostic) { return fmt::format("Database recovery failed: {}", diagnostic); }
std::string failed(const SqliteError& e) { return failed(e.diagnostic()); }
std::string failed(const DatastoreError& e) { return failed(e.diagnostic()); }

// Splits an extended result code into its primary part: 261 & 0xff is 5, SQLITE_BUSY. The
// connection's own message is used just when its last error is this same code; otherwise it would
// describe some other call, and the generic text for rc is taken.
SqliteError error_from(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc & 0xff;
  e.extended_code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  e.message = (msg && db && sqlite3_extended_errcode(db) == rc) ? msg : sqlite3_errstr(rc);
  return e;
}

// Online backup of src's "main" into dest's "main": 128 pages per step, a
// 10 ms pause while pages remain or the source is busy.
SqlResult<void> copy_database(sqlite3* src, sqlite3* dest) {
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src, "main");
  // A failed init leaves its error on the destination connection, even when the source caused it.
  if (!b) return std::unexpected(error_from(dest, sqlite3_extended_errcode(dest)));
  while (true) {
    int rc = sqlite3_backup_step(b, kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    int primary = rc & 0xff;
    // SQLITE_OK means that pages remain. Busy and locked are retried without a limit, so a source
    // that stays locked keeps this loop waiting.
    if (rc == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      std::this_thread::sleep_for(kStepPause);
      continue;
    }
    // The backup object has to be finished on the error path too, or it leaks and keeps the
    // destination connection in use. rc was saved beforehand, so the step's error is the one
    // reported.
    sqlite3_backup_finish(b);
    return std::unexpected(error_from(nullptr, rc));
  }
  int rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_OK) return std::unexpected(error_from(dest, rc));
  return {};
}

// Gives the first column of the first row. No row and a NULL both come back as nullopt, apart from
// SQL errors, so callers decide what a missing answer means.
SqlResult<std::optional<std::string>> first_text(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || st->is_null(0)) return std::optional<std::string>{};
  auto t = st->column_text(0);
  if (!t) return std::optional<std::string>{t.error()};  // not text: the reader says why
  return std::optional<std::string>{std::move(*t)};
}

// Whether the marker row exists with a non-NULL value.
SqlResult<bool> marker_present(Connection& conn, const std::string& key) {
  // Looked up first because recover_history asks before it upgrades the target, and a schema older
  // than version 4 has no key_value table; selecting from it would be an error instead of "not
  // merged yet".
  auto has_table = conn.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='key_value')");
  if (!has_table) return std::unexpected(has_table.error());
  if (*has_table == 0) return false;
  auto st = conn.prepare("SELECT value FROM key_value WHERE key=?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(key));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row && !st->is_null(0);
}

// A name in the copied schema that the datastore reads as a table but that
// is something else (a view could compute rows from anywhere in the file).
SqlResult<std::optional<std::string>> non_table_object(Connection& conn) {
  auto st = conn.prepare(
      "SELECT name, type FROM sqlite_master WHERE name IN ('events','buckets','key_value') AND type<>'table'");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto name = st->column_text(0);
  auto type = st->column_text(1);
  return std::optional<std::string>{
      fmt::format("`{}` is a {}, not a table", name.value_or("?"), type.value_or("?"))};
}

// Rolls back when the connection still holds a transaction (errors ignored:
// the caller already reports the first failure).
void rollback(Connection& conn) {
  // SQLite ends the transaction itself on some errors, such as a full disk; a ROLLBACK would then
  // fail for want of a transaction.
  if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
}

}  // namespace

// Defensive mode refuses SQL that writes to the schema table or shadow tables directly, and
// trusted_schema=OFF keeps views and triggers in the file from calling functions not marked
// innocuous. Both settings belong to the connection, not the file, so each connection to foreign
// data needs its own call.
SqlResult<void> harden_foreign_connection(Connection& conn) {
  int on = 1;
  int rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
  if (rc != SQLITE_OK) return std::unexpected(error_from(conn.raw(), rc));
  return conn.execute_batch("PRAGMA trusted_schema=OFF");
}

// Three outcomes: false when the file cannot be read or lacks the SQLite header, true when
// quick_check answers "ok", and an error text when the header is there but opening or checking
// fails.
std::expected<bool, std::string> check_database_file(const std::filesystem::path& path) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                       'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  auto head = tm_platform::read_file_prefix(path, sizeof kHeader);
  // The length is passed explicitly because the header's sixteenth byte is a NUL, which has to be
  // part of the comparison.
  if (!head || *head != std::string_view(kHeader, sizeof kHeader)) return false;
  auto conn = Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  if (!conn) return std::unexpected(fmt::format("could not open {}: {}", path.string(), conn.error().text()));
  // A damaged file can yield many rows; the first one is enough to decide and is the one reported.
  auto answer = first_text(**conn, "PRAGMA quick_check");
  if (!answer) return std::unexpected(fmt::format("quick_check failed on {}: {}", path.string(), answer.error().text()));
  if (!answer->has_value())
    return std::unexpected(fmt::format("quick_check failed on {}: {}", path.string(), "no answer"));
  if (**answer == "ok") return true;
  return std::unexpected(fmt::format("quick_check on {} reported: {}", path.string(), **answer));
}

std::expected<void, std::string> backup_database(Connection& conn, const std::filesystem::path& destination) {
  {
    // Created and closed before SQLite opens the path, so the file has mode 0600 from the start;
    // SQLite keeps the mode of a file it finds.
    auto f = tm_platform::File::create_new(destination, 0600);
    if (!f) return std::unexpected(failed(tm_platform::os_error_text(f.error())));
    if (auto ec = f->close()) return std::unexpected(failed(tm_platform::os_error_text(ec)));
  }
  {
    auto dest = Connection::open(destination.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!dest) return std::unexpected(failed(dest.error()));
    if (auto r = copy_database(conn.raw(), (*dest)->raw()); !r) return std::unexpected(failed(r.error()));
    // Checks the copy and not the original, so damage in either shows up here. A missing answer
    // becomes empty text and fails the comparison with "ok".
    auto answer = first_text(**dest, "PRAGMA quick_check");
    if (!answer) return std::unexpected(failed(answer.error()));
    std::string text = answer->value_or("");
    if (text != "ok") return std::unexpected(fmt::format("Backup quick_check failed: {}", text));
  }
  // The destination connection was closed at the end of the block above, so this sync covers
  // everything it wrote. Success is returned only after the data has been flushed.
  auto f = tm_platform::File::open_append(destination, 0600);
  if (!f) return std::unexpected(failed(tm_platform::os_error_text(f.error())));
  if (auto ec = f->sync()) return std::unexpected(failed(tm_platform::os_error_text(ec)));
  return {};
}

// The text is stored in target databases, so changing its form would hide finished merges: the
// next run would merge again and bring back events deleted since.
std::string recovery_marker_key(std::string_view source_id) { return fmt::format("windows_recovery:{}", source_id); }

// Two events are the same when timestamp, duration and serialized data agree; the id is left out
// because each database numbers its own rows. A duration that does not fit 64-bit nanoseconds is
// an error, and so is data that cannot be serialized.
std::expected<DedupKey, std::string> dedup_key(const tm_models::Event& event) {
  auto nanos = event.duration.nanos_i64();
  if (!nanos) return std::unexpected(std::string("duration out of range"));
  DedupKey key;
  key.duration_nanos = *nanos;
  key.timestamp = event.timestamp;
  try {
    tm_models::write_json(key.data, event.data);
  } catch (const std::exception& e) {
    return std::unexpected(failed(std::string(e.what())));
  }
  return key;
}

// Returns zero counts both when the marker is already there and when the source cannot be read as
// history. The second case writes no marker, so a later call looks at the source again. Failures
// to open, back up, copy or write come back as error text.
std::expected<RecoveryStats, std::string> recover_history(const std::filesystem::path& target,
                                                          const std::filesystem::path& source,
                                                          const std::filesystem::path& backup,
                                                          std::string_view source_id) {
  const RecoveryStats zeros;
  auto target_open = Connection::open(target.string(), SQLITE_OPEN_READWRITE);
  if (!target_open) return std::unexpected(failed(target_open.error()));
  Connection& tconn = **target_open;
  if (auto r = tconn.busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(failed(r.error()));

  const std::string key = recovery_marker_key(source_id);
  auto present = marker_present(tconn, key);
  if (!present) return std::unexpected(failed(present.error()));
  // This early test spares a finished recovery the backup and the copy. It holds no lock, so
  // body() repeats it inside the write transaction.
  if (*present) return zeros;

  // Has to come before the schema upgrade below, which is the first write to the target.
  if (auto r = backup_database(tconn, backup); !r) return std::unexpected(r.error());

  // The source is read once, through the backup interface, into a private
  // temporary database; everything after reads that copy.
  auto copy_open = Connection::open("", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!copy_open) return std::unexpected(failed(copy_open.error()));
  Connection& copy = **copy_open;
  {
    auto src = Connection::open(source.string(), SQLITE_OPEN_READONLY);
    if (!src) return std::unexpected(failed(src.error()));
    if (auto r = (*src)->busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(failed(r.error()));
    if (auto r = harden_foreign_connection(**src); !r) return std::unexpected(failed(r.error()));
    if (auto r = copy_database((*src)->raw(), copy.raw()); !r) return std::unexpected(failed(r.error()));
  }
  // The copy carries the source's schema, triggers included.
  if (auto r = harden_foreign_connection(copy); !r) return std::unexpected(failed(r.error()));

  // Must run before migrate(), which already reads buckets from the copy.
  auto not_table = non_table_object(copy);
  if (!not_table) return std::unexpected(failed(not_table.error()));
  if (*not_table) {
    TM_WARN(kTarget, "History recovery source {} is uninspectable ({}); leaving it untouched for manual recovery",
            source.string(), DatastoreError::internal(**not_table).diagnostic());
    return zeros;
  }
  // Upgrades the copy, so an older source can be read with current queries while its file stays
  // unchanged.
  auto src_inst = DatastoreInstance::migrate(copy, true);
  if (!src_inst) {
    TM_WARN(kTarget, "History recovery source {} is uninspectable ({}); leaving it untouched for manual recovery",
            source.string(), src_inst.error().diagnostic());
    return zeros;
  }
  if (auto r = copy.execute_batch("BEGIN DEFERRED"); !r) return std::unexpected(failed(r.error()));

  {
    // migrate() opens transactions of its own and SQLite does not nest them, so the upgrade has to
    // finish before BEGIN IMMEDIATE.
    auto upgraded = DatastoreInstance::migrate(tconn, true);
    if (!upgraded) return std::unexpected(failed(upgraded.error()));
  }
  // Takes the write lock at once: from the marker test to the commit no other connection can write
  // to the target, which keeps the duplicate check valid.
  if (auto r = tconn.execute_batch("BEGIN IMMEDIATE"); !r) return std::unexpected(failed(r.error()));

  // From here every early return must leave the target as it was.
  auto body = [&]() -> std::expected<std::optional<RecoveryStats>, std::string> {
    auto again = marker_present(tconn, key);
    if (!again) return std::unexpected(failed(again.error()));
    if (*again) return std::optional<RecoveryStats>{};  // another process merged it meanwhile
    // Loaded afresh under the lock, since another process may have added buckets after the upgrade
    // above.
    auto tinst = DatastoreInstance::migrate(tconn, false);
    if (!tinst) return std::unexpected(failed(tinst.error()));

    RecoveryStats stats;
    for (const auto& [id, src_bucket] : src_inst->buckets()) {
      // A bucket the target already has keeps its own metadata and just receives events.
      if (!tinst->get_bucket(id)) {
        tm_models::Bucket b = src_bucket;
        // The row id belongs to the source file, and events are inserted separately below, after
        // the duplicate check.
        b.bid.reset();
        b.events.reset();
        // Passed as a copy: GCC 12 warns falsely (-Wmaybe-uninitialized) on
        // moving a bucket whose events were reset.
        if (auto r = tinst->create_bucket(tconn, b); !r) return std::unexpected(failed(r.error()));
        ++stats.buckets_created;
      }
      // Seeded with the target's events and then extended by each accepted one, so repeats inside
      // the source are dropped too. With A in the target and A, B, B in the source, one event is
      // inserted and two are skipped.
      std::set<DedupKey> seen;
      {
        auto existing = tinst->get_events(tconn, id, std::nullopt, std::nullopt, std::nullopt, EventReadMode::Raw);
        if (!existing) return std::unexpected(failed(existing.error()));
        for (const auto& e : *existing) {
          auto k = dedup_key(e);
          if (!k) return std::unexpected(k.error());
          seen.insert(std::move(*k));
        }
      }
      auto incoming = src_inst->get_events(copy, id, std::nullopt, std::nullopt, std::nullopt, EventReadMode::RawStrict);
      if (!incoming) {
        // One unreadable event gives up the whole merge: the empty result leads to a rollback that
        // also undoes buckets handled earlier in the loop.
        if (incoming.error().kind == DatastoreError::Kind::CorruptEvent) {
          TM_WARN(kTarget,
                  "History recovery source {} has unreadable event content ({}); leaving it untouched for manual "
                  "recovery",
                  source.string(), incoming.error().text);
          return std::optional<RecoveryStats>{};
        }
        return std::unexpected(failed(incoming.error()));
      }
      std::vector<tm_models::Event> queue;
      for (auto& e : *incoming) {
        auto k = dedup_key(e);
        if (!k) return std::unexpected(k.error());
        if (!seen.insert(std::move(*k)).second) {
          ++stats.duplicates_skipped;
          continue;
        }
        // A source id may already be taken by another event in the target.
        e.id.reset();
        queue.push_back(std::move(e));
      }
      if (!queue.empty()) {
        // Counted before the queue is moved away.
        std::size_t n = queue.size();
        if (auto r = tinst->insert_events(tconn, id, std::move(queue)); !r) return std::unexpected(failed(r.error()));
        stats.events_inserted += n;
      }
    }

    // Written in the same transaction as the events, so the marker exists exactly when the merge
    // was committed.
    auto st = tconn.prepare("INSERT INTO key_value(key, value, last_modified) VALUES (?1, 'done', ?2)");
    if (!st) return std::unexpected(failed(st.error()));
    st->bind(1, std::string_view(key));
    st->bind(2, static_cast<std::int64_t>(std::time(nullptr)));
    if (auto r = st->run(); !r) return std::unexpected(failed(r.error()));
    return std::optional<RecoveryStats>{stats};
  };

  auto outcome = body();
  if (!outcome || !*outcome) {
    rollback(tconn);
    rollback(copy);
    if (!outcome) return std::unexpected(outcome.error());
    return zeros;
  }
  if (auto r = tconn.execute_batch("COMMIT"); !r) {
    // A failed COMMIT can leave the transaction open, for instance when the database is busy.
    rollback(tconn);
    return std::unexpected(failed(r.error()));
  }
  // The copy was just read in this transaction, so there is nothing to commit.
  rollback(copy);
  return **outcome;
}

}  // namespace tm_datastore
