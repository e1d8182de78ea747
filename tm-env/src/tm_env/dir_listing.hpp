// The base folders and the folder-listing helpers of the directory layout.
// Entries a folder migration leaves behind never count as content. None of
// these write or log anything; all are thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "tm_platform/dir_entries.hpp"

namespace tm_env {

// The local application-data folder, then the roaming one, each only when it
// is known. Empty when neither is.
std::vector<std::filesystem::path> base_dirs();

// The name (lossy UTF-8) holds ".migrating-", ".migrated-" or ".pre-migration-".
bool is_migration_artifact(std::string_view name);

// The folder's direct entries without migration artefacts (links not
// followed). Fails only when the folder cannot be listed.
std::expected<std::vector<tm_platform::DirEntry>, std::error_code> list_dir_entries(
    const std::filesystem::path& folder);

// Some entry is a regular file (not a folder, not a link) whose name ends in
// ".db" (exact case). False when the folder cannot be listed.
bool dir_has_database(const std::filesystem::path& folder);

// The folder holds at least one entry that is not a migration artefact.
// False when it cannot be listed.
bool dir_has_entries(const std::filesystem::path& folder);

}  // namespace tm_env
