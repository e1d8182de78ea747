// Log targets shared by more than one file. The HTTP framework's own targets
// are named here so that the logging set-up can hold them at warn.
#pragma once

#include <string_view>

namespace tm_server::log_targets {

inline constexpr std::string_view kDirs = "tm_server::dirs";
inline constexpr std::string_view kConfig = "tm_server::config";
inline constexpr std::string_view kPanic = "panic";

// The HTTP framework layer, its CORS layer and its launch report.
inline constexpr std::string_view kFramework = "tm_server::endpoints::framework";
inline constexpr std::string_view kCors = "tm_server::endpoints::cors";
inline constexpr std::string_view kLaunch = "tm_server::endpoints::launch";
inline constexpr std::string_view kLaunchBanner = "tm_server::endpoints::launch::banner";

}  // namespace tm_server::log_targets
