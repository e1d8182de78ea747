// The --sync-db checks of the daemon and of the advanced sync.
#pragma once

#include <expected>
#include <filesystem>

#include "tool_error.hpp"

namespace tm_sync {

// Logs "Using sync db: {}" (target tm_sync), then requires `sync_db` to be
// absolute ("Sync db path must be absolute") and to lie inside `sync_dir`,
// compared component by component from the start ("Sync db path must be in
// sync directory"). Touches no file.
std::expected<void, ToolError> check_sync_db(const std::filesystem::path& sync_db,
                                             const std::filesystem::path& sync_dir);

}  // namespace tm_sync
