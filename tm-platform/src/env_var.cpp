/*
 * Reads and sets environment variables of this process; an unset variable gives nullopt, one set
 * to nothing an empty string.
 */
#include "tm_platform/env_var.hpp"

#include <cerrno>
#include <cstdlib>

namespace tm_platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::error_code set_env_var(const char* name, const std::string& value) {
  // The 1 replaces an existing value.
  if (::setenv(name, value.c_str(), 1) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace tm_platform
