/*
 * Tests whether a database can be written to within the given wait, by taking SQLite's write lock
 * with an immediate transaction and rolling it back at once.
 */
#include "tm_datastore/write_access.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace tm_datastore {

std::optional<SqliteError> wait_for_write_access(const std::string& path, std::chrono::milliseconds wait) {
  auto conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::nullopt;
  auto ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 1 << 30));
  if (!(*conn)->busy_timeout(ms)) return std::nullopt;
  auto begun = (*conn)->execute_batch("BEGIN IMMEDIATE");
  if (begun) {
    (void)(*conn)->execute_batch("ROLLBACK");
    return std::nullopt;
  }
  // Other failures, such as a failed open, also end in nullopt, so nullopt doesn't prove that a
  // write would succeed.
  if (begun.error().code == SQLITE_BUSY || begun.error().code == SQLITE_LOCKED) return begun.error();
  return std::nullopt;
}

}  // namespace tm_datastore
