/*
 * Returns the machine's host name, or "unknown" when it is missing or not valid UTF-8.
 */
#include "tm_env/hostname.hpp"

#include "tm_platform/host_name.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_env {

std::string hostname_text(const std::optional<std::string>& raw) {
  if (!raw || !tm_platform::is_valid_utf8(*raw)) return "unknown";
  return *raw;
}

std::string get_hostname() { return hostname_text(tm_platform::host_name()); }

}  // namespace tm_env
