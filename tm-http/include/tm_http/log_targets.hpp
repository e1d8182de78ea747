// The framework's log targets (defined in tm-platform, so that the logging
// set-up can name them without linking the framework).
#pragma once

#include "tm_platform/http_log_targets.hpp"

namespace tm_http {

namespace log_targets = tm_platform::http_log_targets;

}  // namespace tm_http
