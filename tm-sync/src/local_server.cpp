#include "local_server.hpp"

#include <fmt/format.h>

#include "tm_platform/ascii.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/tcp.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/legacy_testing.hpp"
#include "tm_env/profile.hpp"
#include "toml_text.hpp"

namespace tm_sync {

bool is_local_host(std::string_view host) {
  if (host.size() == 9 && tm_platform::ascii_iequals(host, "localhost")) return true;
  auto addr = tm_platform::IpAddress::parse(host);
  if (!addr) return false;
  if (!addr->v6) return addr->bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (addr->bytes[i] != 0) return false;
  }
  return addr->bytes[15] == 1;
}

std::string url_host(std::string_view host) {
  auto addr = tm_platform::IpAddress::parse(host);
  if (addr && addr->v6) return fmt::format("[{}]", host);
  return std::string(host);
}

std::string config_file_name(std::string_view profile) {
  return tm_env::uses_legacy_testing_names(profile) ? "config-testing.toml" : "config.toml";
}

std::optional<std::filesystem::path> server_config_path() {
  std::string_view profile = tm_env::current_profile();
  std::string name = config_file_name(profile);
  // Path only: tm-sync never creates or migrates the server's folder.
  auto folder = tm_env::module_dir_path(profile, tm_env::kServerModule);
  if (!folder) return std::nullopt;
  return *folder / name;
}

std::expected<tm_env::toml11::table, ToolError> parse_server_config(std::string_view text) {
  return parse_toml(text);
}

std::expected<LocalServerConfig, ToolError> read_server_config(bool testing,
                                                               const std::optional<std::filesystem::path>& config_path) {
  std::optional<std::filesystem::path> file = config_path ? config_path : server_config_path();
  if (!file) return std::unexpected(ToolError::message("Could not get tm-server config path"));
  LocalServerConfig out;
  out.port = testing ? 5666 : 5600;
  if (!tm_platform::file_kind(*file, true)) return out;
  auto text = tm_platform::read_file(*file);
  if (!text) {
    return std::unexpected(ToolError::passed_up(
        fmt::format("failed to read {}: {}", file->string(), tm_platform::os_error_text(text.error()))));
  }
  if (!tm_platform::is_valid_utf8(*text)) {
    return std::unexpected(ToolError::passed_up(
        fmt::format("failed to read {}: stream did not contain valid UTF-8", file->string())));
  }
  auto doc = parse_server_config(*text);
  if (!doc) return std::unexpected(doc.error());
  if (const auto* port = doc->get("port")) {
    if (auto v = port->value_exact<std::int64_t>(); v && *v >= 0 && *v <= 65535) {
      out.port = static_cast<std::uint16_t>(*v);
    }
  }
  if (const auto* auth = doc->get("auth"); auth && auth->is_table()) {
    if (const auto* key = auth->as_table()->get("api_key")) {
      if (auto v = key->value_exact<std::string>(); v && !v->empty()) out.api_key = *v;
    }
  }
  return out;
}

}  // namespace tm_sync
