/*
 * Gives the space available to ordinary users.
 */
#include "tm_platform/free_space.hpp"

#include <sys/statvfs.h>

#include "tm_platform/os_error.hpp"

namespace tm_platform {

std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  // f_bavail counts units of f_frsize: 1000 units of 4096 are 4096000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace tm_platform
