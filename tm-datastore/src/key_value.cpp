/*
 * Reads, writes and deletes text values by key, and lists those under the settings prefix, each
 * call running one SQL statement on the caller's connection. Failures come back as DatastoreError
 * values, and a lookup keeps a missing key apart from a failed read. No call opens a transaction,
 * so a write lasts only if the caller's transaction commits.
 */
#include "key_value.hpp"

#include <fmt/format.h>

#include "tm_models/time.hpp"

namespace tm_datastore {

Result<std::string> get_value(Connection& conn, std::string_view key) {
  auto s = conn.prepare_cached("SELECT * FROM key_value WHERE KEY = ?1");
  if (!s) return std::unexpected(DatastoreError::internal("Failed to prepare get_value SQL statement: " + s.error().text()));
  s->bind(1, key);
  auto row = s->step();
  auto failed = [&] { return std::unexpected(DatastoreError::internal(fmt::format("Get value query failed for key {}", key))); };
  if (!row) return failed();
  if (!*row) return std::unexpected(DatastoreError::no_such_key(std::string(key)));
  // Column 1 is the second column of SELECT *, so this read depends on the table's column order:
  // the value must stand right after the first column.
  auto v = s->column_text(1);
  if (!v) return failed();
  return std::move(*v);
}

Result<std::map<std::string, std::string>> get_key_values(Connection& conn, std::string_view pattern) {
  auto s = conn.prepare_cached("SELECT key, value FROM key_value WHERE key LIKE ?");
  if (!s) return std::unexpected(DatastoreError::internal("Failed to prepare get_value SQL statement: " + s.error().text()));
  s->bind(1, pattern);
  std::map<std::string, std::string> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(DatastoreError::internal("Failed to get settings"));
    if (!*row) break;
    auto k = s->column_text(0);
    auto v = s->column_text(1);
    if (!k || !v) return std::unexpected(DatastoreError::internal("Failed to get settings"));
    // SQLite's LIKE ignores ASCII case by default, so the pattern "settings.%" also matches
    // "SETTINGS.theme"; this exact prefix test drops such a key.
    if (k->starts_with("settings.")) out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

Result<void> insert_value_at(Connection& conn, std::string_view key, std::string_view value, std::int64_t seconds) {
  // OR REPLACE removes the conflicting row and inserts a new one, so all three columns are bound
  // each time and nothing of the old row survives.
  auto s = conn.prepare_cached("INSERT OR REPLACE INTO key_value(key, value, last_modified) VALUES (?1, ?2, ?3)");
  if (!s)
    return std::unexpected(DatastoreError::internal("Failed to prepare insert_value SQL statement: " + s.error().text()));
  s->bind(1, key);
  s->bind(2, value);
  s->bind(3, seconds);
  if (auto r = s->run(); !r)
    return std::unexpected(DatastoreError::internal(fmt::format("Failed to insert key-value pair: {}: {}", key, r.error().text())));
  return {};
}

Result<void> insert_value(Connection& conn, std::string_view key, std::string_view value) {
  // unix_seconds() is the floor of the instant, so the fraction is dropped.
  return insert_value_at(conn, key, value, tm_models::Instant::now().unix_seconds());
}

Result<void> delete_key_value(Connection& conn, std::string_view key) {
  auto s = conn.prepare("DELETE FROM key_value WHERE key = ?1");
  if (!s) return std::unexpected(DatastoreError::internal("Error deleting value from database"));
  s->bind(1, key);
  if (auto r = s->run(); !r) return std::unexpected(DatastoreError::internal("Error deleting value from database"));
  return {};
}

}  // namespace tm_datastore
