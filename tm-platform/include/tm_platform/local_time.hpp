// Local wall-clock time for display and file names.
#pragma once

#include <ctime>
#include <string>

namespace tm_platform {

// `when` in the local time zone, formatted with strftime (for example
// "%Y-%m-%dT%H-%M-%S%z"). Thread-safe.
std::string local_time_text(const char* strftime_format, std::time_t when);

// The current time as seconds since the epoch.
std::time_t now_seconds();

}  // namespace tm_platform
