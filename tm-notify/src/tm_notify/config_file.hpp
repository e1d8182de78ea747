// The configuration file: "config.toml" in "timora/tm-notify" under the
// roaming data folder (or the file named on the command line), created with
// the built-in default when missing and otherwise only read.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tm_notify/config.hpp"
#include "tm_notify/error.hpp"

namespace tm_notify {

// The TOML text of `config`: the top-level keys one per line, then per alert
// an empty line, "[[alerts]]" and its keys; lists of two or more numbers over
// several lines. The built-in default gives the default file. Pure.
std::string config_to_toml(const NotificationConfig& config);

// The roaming data folder joined with "timora", "tm-notify", "config.toml".
// Fails when there is no roaming folder (HOME and XDG_CONFIG_HOME unset)
// rather than falling back on the current folder.
std::expected<std::filesystem::path, Error> default_config_path();

// Reads the file at `path` (else at default_config_path()); a file whose
// metadata cannot be read is created with the default (0600, new folders
// 0700) and the default returned without reading it back. Logs under
// "tm_notify". Errors: "Failed to create config directory {}: {}", "Failed to
// write config file {}: {}", "Failed to read config file {}: {}", "Failed to
// parse config file {}: {}". Each key of the file that is not read is
// warned about. A file that fails is never changed. Main thread.
std::expected<NotificationConfig, Error> load_config(const std::optional<std::filesystem::path>& path);

}  // namespace tm_notify
