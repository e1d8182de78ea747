// What a tool on the same machine takes from the local server's
// configuration file: its port and API key. The file is only read, never
// created or moved. Used by tm-sync and tm-notify.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tm_env {

struct LocalServerConfig {
  std::optional<std::string> api_key;  // never empty when present
  std::uint16_t port = 5600;
};

struct LocalServerConfigError {
  std::string text;
  // True for the reader's own message ("Could not get tm-server config
  // path"); false for an error passed up from the system or the TOML reader.
  bool own_message = false;
};

// "config-testing.toml" when `profile` keeps the older testing names, else
// "config.toml". Reads the environment; thread-safe.
std::string server_config_file_name(std::string_view profile);

// The server's configuration file of `profile` in its module folder, as a
// path only; nullopt without a local data folder.
std::optional<std::filesystem::path> server_config_path(std::string_view profile);

// Port and key from `config_path` (else server_config_path(profile)). A
// missing file gives `default_port` and no key; `port` counts when it is an
// integer in 0..=65535 and auth.api_key when it is a non-empty string,
// anything else is ignored. Errors: no path, the file's read error, invalid
// UTF-8, "TOML parse error at line {}, column {}: {}". Thread-safe.
std::expected<LocalServerConfig, LocalServerConfigError> read_local_server_config(
    std::string_view profile, std::uint16_t default_port, const std::optional<std::filesystem::path>& config_path);

}  // namespace tm_env
