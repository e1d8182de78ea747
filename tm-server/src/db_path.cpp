/*
 * Places the SQLite database file inside a profile's data folder and tells whether a history
 * recovery is still outstanding. Both functions build the path with the same helper, so they agree
 * on the file name.
 */
#include <sqlite3.h>

#include "tm_datastore/sqlite.hpp"
#include "tm_server/dirs.hpp"
#include "tm_server/legacy_testing.hpp"

namespace tm_server {
namespace {

std::filesystem::path db_file_in(const std::filesystem::path& data_dir, std::string_view profile) {
  return data_dir / (uses_legacy_testing_names(profile) ? "sqlite-testing.db" : "sqlite.db");
}

}  // namespace

std::expected<std::filesystem::path, std::string> get_db_path(std::string_view profile) {
  auto dir = get_data_dir(profile);
  if (!dir) return std::unexpected(std::string("no local application-data folder (HOME and XDG_DATA_HOME unset)"));
  return db_file_in(*dir, profile);
}

bool legacy_recovery_pending() {
  if (migrated_with_database()) return true;
  auto dir = get_data_dir("default");
  if (!dir) return false;
  // Opening read-only keeps this check from creating a missing database. A failed open, a missing
  // table or an absent row all count as not pending.
  auto conn = tm_datastore::Connection::open(db_file_in(*dir, "default").string(), SQLITE_OPEN_READONLY);
  if (!conn) return false;
  auto stmt = (*conn)->prepare("SELECT value FROM key_value WHERE key='windows_python_recovery'");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = stmt->column_text(0);
  return value && *value == "pending";
}

}  // namespace tm_server
