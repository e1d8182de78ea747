// Which file a path names: its device and inode, to tell whether two looks
// at one path saw the same file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace tm_platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of `path`: with `follow_links` of what a link points to
// (stat), else of the entry itself (lstat). Fails with the OS error.
// Thread-safe.
std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path, bool follow_links);

}  // namespace tm_platform
