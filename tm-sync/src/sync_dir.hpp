// Where the sync folder is.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tm_sync {

// The value of TM_SYNC_DIR when it is set and valid UTF-8 (unchanged, even
// empty or relative; start-up sets it from --sync-dir), else the home folder
// joined with "TimoraSync"; "Unable to read home_dir" when there is none.
// Creates nothing. Reads the environment: call while nobody changes it.
std::expected<std::filesystem::path, std::string> get_sync_dir();

// Makes `sync_dir` with its missing parents when it does not exist, with a
// warning that names it (target tm_sync): a share that is not mounted, or a
// mistyped --sync-dir, would otherwise fill a local folder unnoticed. An
// existing folder is left alone. Error: the folder cannot be made.
std::expected<void, std::string> ensure_sync_dir(const std::filesystem::path& sync_dir);

}  // namespace tm_sync
