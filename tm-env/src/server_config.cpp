/*
 * Derives the web server's settings from the loaded configuration: testing selects the mode and
 * log level, and the address must parse as an IP literal, so a host name such as localhost is an
 * error.
 */
#include <fmt/format.h>

#include "tm_models/json_fwd.hpp"
#include "tm_env/config.hpp"

namespace tm_env {

std::expected<ServerConfig, std::string> TMConfig::server_config() const {
  ServerConfig out;
  if (testing) {
    out.mode = FrameworkMode::Development;
    out.log_level = tm_platform::log::Level::Trace;
  } else {
    out.mode = FrameworkMode::Production;
    out.log_level = tm_platform::log::Level::Warn;
  }
  out.limits.json = 1'000'000'000;
  out.limits.data_form = 1'000'000'000;
  // Mebibytes to bytes: 3 becomes 3145728.
  out.body_budget = body_budget_mib << 20;
  auto ip = tm_platform::IpAddress::parse(address);
  if (!ip) {
    return std::unexpected(fmt::format("address {} in the configuration is not an IP address literal",
                                       tm_models::debug_quoted(address)));
  }
  out.address = *ip;
  out.port = port;
  return out;
}

}  // namespace tm_env
