/*
 * Works on SQLite database files given by path: checks and sums up the events in one, copies one
 * to another place, and sets or reads the marker of a pending import. Each function opens its own
 * connection and keeps nothing between calls. Failures come back as text, except in
 * legacy_import_pending, which answers false. The two marker functions meet only in the key_value
 * row they share.
 */
#include "tm_datastore/history_file.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "tm_datastore/recovery.hpp"
#include "tm_datastore/sqlite.hpp"

namespace tm_datastore {

std::expected<HistorySummary, std::string> inspect_history(const std::filesystem::path& file) {
  const std::string name = file.string();
  auto conn = Connection::open(name, SQLITE_OPEN_READONLY);
  if (!conn) return std::unexpected(conn.error().diagnostic());
  if (auto r = harden_foreign_connection(**conn); !r) return std::unexpected(r.error().diagnostic());
  auto check = (*conn)->query_text("PRAGMA quick_check");
  // Only these two codes lead to the repair; any other error falls through to the check after the
  // block. The repair is tried once.
  if (!check && (check.error().extended_code == SQLITE_READONLY_ROLLBACK ||
                 check.error().extended_code == SQLITE_READONLY_RECOVERY)) {
    // A process that died mid-write left a journal that a read-only
    // connection may not roll back. Any writer rolls it back on open and only
    // committed data remains, so let one do that, then look again.
    {
      auto rw = Connection::open(name, SQLITE_OPEN_READWRITE);
      if (!rw) return std::unexpected(rw.error().diagnostic());
      if (auto r = harden_foreign_connection(**rw); !r) return std::unexpected(r.error().diagnostic());
      // SQLite opens files lazily, so it takes a first read to find the journal and roll it back.
      // The query's answer is not used.
      if (auto r = (*rw)->query_text("SELECT count(*) FROM sqlite_master"); !r)
        return std::unexpected(r.error().diagnostic());
    }
    conn = Connection::open(name, SQLITE_OPEN_READONLY);
    if (!conn) return std::unexpected(conn.error().diagnostic());
    if (auto r = harden_foreign_connection(**conn); !r) return std::unexpected(r.error().diagnostic());
    check = (*conn)->query_text("PRAGMA quick_check");
  }
  if (!check) return std::unexpected(check.error().diagnostic());
  if (!*check) return std::unexpected(std::string("quick_check gave no answer"));
  // quick_check reports damage as ordinary result text, not as an error, so the text itself has to
  // be compared.
  if (**check != "ok") return std::unexpected(fmt::format("quick_check reported: {}", **check));
  auto kind = (*conn)->query_text("SELECT type FROM sqlite_master WHERE name='events'");
  if (!kind) return std::unexpected(kind.error().diagnostic());
  // A view of that name would also answer the query below. With no such entry kind is empty, and
  // the prepare that follows reports the missing table.
  if (*kind && **kind != "table") return std::unexpected(fmt::format("`events` is a {}, not a table", **kind));
  auto st = (*conn)->prepare("SELECT MAX(starttime), COUNT(*) FROM events");
  if (!st) return std::unexpected(st.error().diagnostic());
  auto row = st->step();
  if (!row) return std::unexpected(row.error().diagnostic());
  if (!*row) return std::unexpected(std::string("the event query returned no row"));
  // An aggregate without GROUP BY gives one row even for an empty table; MAX is then NULL, so
  // newest stays empty while the count is 0.
  auto newest = st->column_opt_i64(0);
  if (!newest) return std::unexpected(newest.error());
  auto count = st->column_i64(1);
  if (!count) return std::unexpected(count.error());
  // Checked before the cast, which would turn -1 into 18446744073709551615.
  if (*count < 0) return std::unexpected(fmt::format("negative event count {}", *count));
  return HistorySummary{*newest, static_cast<std::uint64_t>(*count)};
}

std::expected<void, std::string> backup_database_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination) {
  auto src = Connection::open(source.string(), SQLITE_OPEN_READONLY);
  if (!src) return std::unexpected(src.error().diagnostic());
  if (auto r = harden_foreign_connection(**src); !r) return std::unexpected(r.error().diagnostic());
  return backup_database(**src, destination);
}

std::expected<void, std::string> mark_legacy_import_pending(const std::filesystem::path& db) {
  auto conn = Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return std::unexpected(conn.error().diagnostic());
  // OR IGNORE turns a uniqueness conflict into no change, so a value already stored under the key
  // is kept and the call still succeeds. The constants are placed in the SQL text itself and must
  // not contain a single quote.
  auto r = (*conn)->execute_batch(fmt::format(
      "INSERT OR IGNORE INTO key_value(key, value, last_modified) VALUES ('{}', '{}', 0)", kLegacyImportKey,
      kLegacyImportPending));
  if (!r) return std::unexpected(r.error().diagnostic());
  return {};
}

// False also covers a file that cannot be opened, a missing table and a missing row, so it does
// not prove that an import has finished.
bool legacy_import_pending(const std::filesystem::path& db) {
  auto conn = Connection::open(db.string(), SQLITE_OPEN_READONLY);
  if (!conn) return false;
  auto stmt = (*conn)->prepare(fmt::format("SELECT value FROM key_value WHERE key='{}'", kLegacyImportKey));
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = stmt->column_text(0);
  return value && *value == kLegacyImportPending;
}

}  // namespace tm_datastore
