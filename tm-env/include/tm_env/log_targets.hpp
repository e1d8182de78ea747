// Log targets shared by more than one file.
#pragma once

#include <string_view>

namespace tm_env::log_targets {

inline constexpr std::string_view kDirs = "tm_server::dirs";
inline constexpr std::string_view kConfig = "tm_server::config";
inline constexpr std::string_view kPanic = "panic";

// The server's CORS layer (the framework's own targets: tm_platform/http_log_targets.hpp).
inline constexpr std::string_view kCors = "tm_server::endpoints::cors";

}  // namespace tm_env::log_targets
