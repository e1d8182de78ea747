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

}  // namespace tm_sync
