/*
 * Gives a path's size in bytes.
 */
#include "tm_platform/file_size.hpp"

#include <sys/stat.h>

#include "tm_platform/os_error.hpp"

namespace tm_platform {

std::expected<std::uint64_t, std::error_code> file_size(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  // Without follow_links, the size of a symlink is the length of its target text.
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace tm_platform
