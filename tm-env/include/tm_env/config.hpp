// The server configuration file (TOML): written as a commented-out copy of
// the defaults when missing, then read strictly by type.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tm_env/server_config.hpp"
#include "tm_env/unknown_keys.hpp"

namespace tm_env {

struct TMAuthConfig {
  // The bearer key the API-key check demands when present. Never logged and
  // never shown in an error message.
  std::optional<std::string> api_key;

  bool operator==(const TMAuthConfig&) const = default;
};

// The default of TMConfig::body_budget_mib: a few large bodies at once on a
// laptop.
inline constexpr std::uint64_t kDefaultBodyBudgetMib = 256;

struct TMConfig {
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> cors;
  std::vector<std::string> cors_regex;
  TMAuthConfig auth;
  std::map<std::string, std::string> custom_static;  // name -> folder
  bool query_cache = true;
  std::uint64_t query_timeout_secs = 300;  // 0: no budget
  // The memory, in MiB, that request bodies in flight share (see
  // ServerConfig::body_budget); 0: no bound. Read from the file but not
  // written to the default one, whose lines are fixed.
  std::uint64_t body_budget_mib = kDefaultBodyBudgetMib;
  bool testing = false;                    // follows the profile; not in the file

  // The defaults for the current profile (port 5666 and testing true under
  // "testing"), so the profile must be set first.
  static TMConfig defaults();

  // The framework settings: development mode with the most detailed framework
  // log level when testing, else production; json and data-form bodies up to
  // 10^9 bytes; the body budget in bytes; `address` parsed as an IP literal (no name lookup). Fails
  // with a message when `address` is not an IP literal.
  std::expected<ServerConfig, std::string> server_config() const;

  bool operator==(const TMConfig&) const = default;
};

// The record as TOML text: top-level keys in field order, then the tables
// [auth] and [custom_static] (each header written even when empty), one blank
// line before each table, LF line ends. `testing` is left out.
std::string to_toml_text(const TMConfig& config);

// "### DEFAULT SETTINGS ###" and then every line of to_toml_text(config)
// behind a "#": the file written when none exists.
std::string default_config_text(const TMConfig& config);

// Reads the file's text over TMConfig::defaults(): unknown keys (also
// `testing`) are ignored, missing ones keep their default; a syntax error or
// a value of the wrong kind or range fails with the reader's description
// (message, key and position; never the API key's value).
std::expected<TMConfig, std::string> parse_config_text(std::string_view text);

// The keys the server reads, by table (see unknown_keys.hpp). Thread-safe.
std::span<const KnownKey> server_config_keys();

// One warning line (unknown_key_text) for every key of the text that the
// server does not read, at the top level and in [auth], in file order;
// nothing for text that is no TOML. Pure.
std::vector<std::string> unknown_key_warnings(std::string_view text, std::string_view file);

// Ends start-up over a configuration fault: `message` once on standard
// error and to the log file at error (target tm_server::config), then exit
// 101, the code of every start-up stop with a message. Start-up thread.
[[noreturn]] void stop_on_config_error(std::string_view message);

// The file's path: `config_path` unchanged when given, else the configuration
// folder's "config.toml" ("config-testing.toml" under the older testing
// layout). Stops the process when the configuration folder is unknown.
std::filesystem::path config_file_path(std::string_view profile, const std::optional<std::string>& config_path);

// Fixes the profile (set_profile), writes the default file (mode 0600, its
// folder created 0700) when no regular file is at the path, then reads it.
// Every failure stops the process (stop_on_config_error) with the step's
// message and the path, for example "Failed to parse config file: <details>
// (in <path>)". Each key the server does not read is warned about at
// start. Start-up thread only.
TMConfig create_config(std::string_view profile, const std::optional<std::string>& config_path);

}  // namespace tm_env
