// The HTTP framework's server settings, as the configuration file decides
// them. Plain data: the framework layer reads it, nothing here serves HTTP.
#pragma once

#include <cstdint>

#include "tm_platform/log.hpp"
#include "tm_platform/tcp.hpp"

namespace tm_server {

enum class FrameworkMode {
  Development,  // the "testing" profile
  Production,
};

// Request-body limits in bytes, by body kind. The initialisers are the
// framework's own defaults.
struct BodyLimits {
  std::uint64_t form = 32 * 1024;
  std::uint64_t data_form = 2 * 1024 * 1024;  // multipart form bodies
  std::uint64_t file = 1024 * 1024;
  std::uint64_t string = 8 * 1024;  // plain text
  std::uint64_t bytes = 8 * 1024;
  std::uint64_t json = 1024 * 1024;
  std::uint64_t msgpack = 1024 * 1024;

  bool operator==(const BodyLimits&) const = default;
};

struct ServerConfig {
  FrameworkMode mode = FrameworkMode::Production;
  // The most detailed level the framework's own log lines may have (before
  // the logger's own filters): Trace in development, Warn in production.
  tm_platform::log::Level log_level = tm_platform::log::Level::Warn;
  tm_platform::IpAddress address;
  std::uint16_t port = 0;
  BodyLimits limits;
};

}  // namespace tm_server
