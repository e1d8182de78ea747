#include "tm_platform/env_var.hpp"

#include <cstdlib>

namespace tm_platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace tm_platform
