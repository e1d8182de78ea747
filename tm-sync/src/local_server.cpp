/*
 * Tells whether a host text means this machine, and reads the port and API key through tm_env,
 * turning its errors into ToolError. The path and configuration readers use
 * tm_env::current_profile(), so the profile must be set before they run.
 */
#include "local_server.hpp"

#include <fmt/format.h>

#include "tm_platform/ascii.hpp"
#include "tm_platform/tcp.hpp"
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
  // The brackets keep the address's colons apart from a port that follows: ::1 becomes [::1].
  if (addr && addr->v6) return fmt::format("[{}]", host);
  return std::string(host);
}

std::string config_file_name(std::string_view profile) { return tm_env::server_config_file_name(profile); }

std::optional<std::filesystem::path> server_config_path() {
  return tm_env::server_config_path(tm_env::current_profile());
}

std::expected<tm_env::toml11::table, ToolError> parse_server_config(std::string_view text) {
  return parse_toml(text);
}

std::expected<LocalServerConfig, ToolError> read_server_config(bool testing,
                                                               const std::optional<std::filesystem::path>& config_path) {
  auto read = tm_env::read_local_server_config(tm_env::current_profile(), testing ? 5666 : 5600, config_path);
  if (!read) {
    return std::unexpected(read.error().own_message ? ToolError::message(std::move(read.error().text))
                                                    : ToolError::passed_up(std::move(read.error().text)));
  }
  return std::move(*read);
}

}  // namespace tm_sync
