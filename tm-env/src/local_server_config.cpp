/*
 * Reads the port and API key of the local server from its TOML file, for a given path or the one
 * derived from the profile. The result starts with the default port, and only usable values from
 * the file replace what is there. Unreadable, non-UTF-8 or unparsable files are errors, while a
 * setting of the wrong type or range is passed over.
 */
#include "tm_env/toml11.hpp"  // before anything that includes toml++

#include "tm_env/local_server_config.hpp"

#include <fmt/format.h>

#include "tm_env/dirs.hpp"
#include "tm_env/legacy_testing.hpp"
#include "tm_env/toml_located.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_env {

std::string server_config_file_name(std::string_view profile) {
  return uses_legacy_testing_names(profile) ? "config-testing.toml" : "config.toml";
}

std::optional<std::filesystem::path> server_config_path(std::string_view profile) {
  // Path only: a tool never creates or migrates the server's folder.
  auto folder = module_dir_path(profile, kServerModule);
  if (!folder) return std::nullopt;
  return *folder / server_config_file_name(profile);
}

std::expected<LocalServerConfig, LocalServerConfigError> read_local_server_config(
    std::string_view profile, std::uint16_t default_port, const std::optional<std::filesystem::path>& config_path) {
  std::optional<std::filesystem::path> file = config_path ? config_path : server_config_path(profile);
  // Only this error sets the second member to true; the others concern a file whose path is known.
  if (!file) return std::unexpected(LocalServerConfigError{"Could not get tm-server config path", true});
  LocalServerConfig out;
  out.port = default_port;
  // No kind means there is nothing to read, so a missing file yields the defaults, not an error.
  if (!tm_platform::file_kind(*file, true)) return out;
  auto text = tm_platform::read_file(*file);
  if (!text) {
    return std::unexpected(LocalServerConfigError{
        fmt::format("failed to read {}: {}", file->string(), tm_platform::os_error_text(text.error()))});
  }
  if (!tm_platform::is_valid_utf8(*text)) {
    return std::unexpected(
        LocalServerConfigError{fmt::format("failed to read {}: stream did not contain valid UTF-8", file->string())});
  }
  auto doc = parse_toml_located(*text);
  if (!doc) return std::unexpected(LocalServerConfigError{std::move(doc.error())});
  if (const auto* port = doc->get("port")) {
    // The range is checked before the cast, which would otherwise wrap: 70000 would become 4464.
    // With the check it leaves the default port in place.
    if (auto v = port->value_exact<std::int64_t>(); v && *v >= 0 && *v <= 65535) {
      out.port = static_cast<std::uint16_t>(*v);
    }
  }
  if (const auto* auth = doc->get("auth"); auth && auth->is_table()) {
    if (const auto* key = auth->as_table()->get("api_key")) {
      // An empty key is treated like an absent one.
      if (auto v = key->value_exact<std::string>(); v && !v->empty()) out.api_key = *v;
    }
  }
  return out;
}

}  // namespace tm_env
