// The framework's log targets. Their texts predate this module and stay as
// they are: log filters and the logging set-up (which holds them at warn)
// name them.
#pragma once

#include <string_view>

namespace tm_http::log_targets {

inline constexpr std::string_view kFramework = "tm_server::endpoints::framework";
inline constexpr std::string_view kLaunch = "tm_server::endpoints::launch";
inline constexpr std::string_view kLaunchBanner = "tm_server::endpoints::launch::banner";

}  // namespace tm_http::log_targets
