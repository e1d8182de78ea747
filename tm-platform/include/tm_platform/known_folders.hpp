// The per-user base folders, from the XDG variables and HOME. Every call reads
// the environment again, so tests can point them at temporary folders.
#pragma once

#include <filesystem>
#include <optional>

namespace tm_platform {

// $HOME when it is an absolute path; nullopt otherwise.
std::optional<std::filesystem::path> home_dir();

// Local application data: $XDG_DATA_HOME when absolute, else $HOME/.local/share;
// nullopt when neither gives an absolute path.
std::optional<std::filesystem::path> local_data_dir();

// Roaming application data: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config; nullopt when neither gives an absolute path.
std::optional<std::filesystem::path> roaming_data_dir();

}  // namespace tm_platform
