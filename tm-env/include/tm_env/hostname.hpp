// The host name that /api/0/info reports.
#pragma once

#include <optional>
#include <string>

namespace tm_env {

// The OS host name (bare host part) when it is valid UTF-8, else "unknown".
// Asks the OS on every call. Thread-safe.
std::string get_hostname();

// The same decision over given bytes (nullopt: the OS gave no name). Pure.
std::string hostname_text(const std::optional<std::string>& raw);

}  // namespace tm_env
