#include "sync_db_path.hpp"

#include <algorithm>

#include "tm_platform/log.hpp"

namespace tm_sync {

std::expected<void, ToolError> check_sync_db(const std::filesystem::path& sync_db,
                                             const std::filesystem::path& sync_dir) {
  TM_INFO("tm_sync", "Using sync db: {}", sync_db.string());
  if (!sync_db.is_absolute()) return std::unexpected(ToolError::message("Sync db path must be absolute"));
  // By components, so a sibling folder sharing a name prefix is outside.
  auto db = sync_db.begin();
  for (auto it = sync_dir.begin(); it != sync_dir.end(); ++it, ++db) {
    if (it->empty() && std::next(it) == sync_dir.end()) break;  // a trailing separator
    if (db == sync_db.end() || *db != *it) {
      return std::unexpected(ToolError::message("Sync db path must be in sync directory"));
    }
  }
  return {};
}

}  // namespace tm_sync
