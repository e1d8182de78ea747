// The HTTP framework's server settings, as the configuration file decides
// them. Plain data: the framework layer reads it, nothing here serves HTTP.
#pragma once

#include <cstdint>

#include "tm_platform/http_body_limits.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/tcp.hpp"

namespace tm_env {

enum class FrameworkMode {
  Development,  // the "testing" profile
  Production,
};

// Request-body limits in bytes, by body kind; the framework's own defaults
// unless set.
struct BodyLimits {
  std::uint64_t form = tm_platform::DefaultBodyLimits::kForm;
  std::uint64_t data_form = tm_platform::DefaultBodyLimits::kDataForm;  // multipart form bodies
  std::uint64_t file = tm_platform::DefaultBodyLimits::kFile;
  std::uint64_t string = tm_platform::DefaultBodyLimits::kString;  // plain text
  std::uint64_t bytes = tm_platform::DefaultBodyLimits::kBytes;
  std::uint64_t json = tm_platform::DefaultBodyLimits::kJson;
  std::uint64_t msgpack = tm_platform::DefaultBodyLimits::kMsgpack;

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
  // The bytes that request bodies in flight hold together; 0: no bound.
  std::uint64_t body_budget = 0;
};

}  // namespace tm_env
