// The local server as tm-sync finds it: whether --host names this machine,
// and then the port and API key from the server's own configuration file
// (read, never created). Functions read the process-wide profile and the
// environment; call them from one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tm_env/toml11.hpp"
#include "tm_env/local_server_config.hpp"
#include "tool_error.hpp"

namespace tm_sync {

using tm_env::LocalServerConfig;

// "localhost" in any ASCII case, an IPv4 address in 127.0.0.0/8, or ::1.
// Bracketed, zone-qualified and mapped forms are not local. Pure.
bool is_local_host(std::string_view host);

// An IPv6 literal in brackets; anything else unchanged. Pure.
std::string url_host(std::string_view host);

// "config-testing.toml" when the profile keeps the older testing names,
// else "config.toml".
std::string config_file_name(std::string_view profile);

// The server's configuration file of the current profile, in its module
// folder as a path only; nullopt without a local data folder.
std::optional<std::filesystem::path> server_config_path();

// The whole document; the TOML reader's error.
std::expected<tm_env::toml11::table, ToolError> parse_server_config(std::string_view text);

// Port and key from `config_path` (else server_config_path(); "Could not get
// tm-server config path" when there is none). A missing file gives the
// default port (5666 when `testing`, else 5600) and no key; `port` counts
// when it is an integer in 0..=65535 and auth.api_key when it is a non-empty
// string, anything else is ignored. Errors: the file's read error, invalid
// UTF-8, the TOML reader's error.
std::expected<LocalServerConfig, ToolError> read_server_config(bool testing,
                                                               const std::optional<std::filesystem::path>& config_path);

}  // namespace tm_sync
