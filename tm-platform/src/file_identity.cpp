/*
 * Identifies a file by device and inode number, so two hard links to one file give the same pair.
 */
#include "tm_platform/file_identity.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tm_platform {

std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path, bool follow_links) {
  struct stat st{};
  // Without follow_links a symlink yields its own identity, not that of its target.
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace tm_platform
