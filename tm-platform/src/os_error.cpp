/*
 * Turns errno into a std::error_code and renders error codes as text, adding the number just for
 * system and generic codes.
 */
#include "tm_platform/os_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace tm_platform {

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

}  // namespace tm_platform
