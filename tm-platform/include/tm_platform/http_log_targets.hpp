// The HTTP framework's log targets. Here rather than in tm-http so that the
// logging set-up (which holds them at warn) can name them without linking the
// framework. Their texts predate the framework module and stay as they are:
// log filters name them.
#pragma once

#include <string_view>

namespace tm_platform::http_log_targets {

inline constexpr std::string_view kFramework = "tm_server::endpoints::framework";
inline constexpr std::string_view kLaunch = "tm_server::endpoints::launch";
inline constexpr std::string_view kLaunchBanner = "tm_server::endpoints::launch::banner";

}  // namespace tm_platform::http_log_targets
