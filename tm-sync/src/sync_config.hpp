// The tool's own configuration: "config.toml" in the "tm-sync" folder of the
// profile's root folder, with one switch, [daemon] pull. Functions read the
// process-wide profile and the environment; call them from one thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_error.hpp"

namespace tm_sync {

struct DaemonConfig {
  bool pull = false;  // the daemon also imports the peers' data
};

struct SyncConfig {
  DaemonConfig daemon;
};

// The file written when there is none (109 bytes).
inline constexpr std::string_view kDefaultSyncConfig =
    "# tm-sync config\n[daemon]\npull = false   # default; set true to import peers from the sync folder every pass\n";

// profile_root_name of the current profile.
std::string current_profile_root();

// L / current_profile_root() / "tm-sync", resolved like the server's module
// folders (a misplaced roaming copy may be migrated) and created. Error:
// "Unable to read user config dir" when there is no local data folder.
std::expected<std::filesystem::path, ToolError> sync_config_dir();

// The same path, nothing created, moved or recorded.
std::expected<std::filesystem::path, ToolError> sync_config_dir_path();

// Parses the file's text: a missing [daemon] table or pull key is false;
// other keys are ignored. Errors (the TOML reader's, one line, with line and
// column): a syntax error, a duplicate key, daemon not a table, pull not a
// boolean.
std::expected<SyncConfig, ToolError> parse_sync_config(std::string_view text);

// One warning line for every key of the text that tm-sync does not read
// (top level and [daemon]), naming its table, `file` and the nearest known
// key; nothing for text that is no TOML. Pure.
std::vector<std::string> sync_config_unknown_keys(std::string_view text, std::string_view file);

// Creates `folder` (and parents), writes the default file when
// "config.toml" is missing (mode 0600; an existing file is never
// overwritten), reads and parses it, and logs at warn each key it does not
// read. Returns the configuration and the file's path; errors are the OS's
// or the TOML reader's with " (in {file})" after it.
std::expected<std::pair<SyncConfig, std::filesystem::path>, ToolError> load_sync_config(
    const std::filesystem::path& folder);

// The same without creating anything: no configuration when the file does
// not exist.
std::expected<std::pair<std::optional<SyncConfig>, std::filesystem::path>, ToolError> load_sync_config_if_present(
    const std::filesystem::path& folder);

}  // namespace tm_sync
