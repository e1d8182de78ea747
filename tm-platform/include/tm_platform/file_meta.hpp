// What a file's metadata says about it, and the renames that may replace a
// file (for rotations, where replacing an older rotated name is wanted).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "tm_platform/dir_entries.hpp"

namespace tm_platform {

struct FileMeta {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  // Last modification, nanoseconds since the Unix epoch.
  std::int64_t modified_ns = 0;
};

// stat() of `path` (links followed). Fails with the OS error (ENOENT for a
// missing file). Thread-safe.
std::expected<FileMeta, std::error_code> file_meta(const std::filesystem::path& path);

// rename(2): moves `from` over `to`, replacing a file of that name. Does not
// flush the folder. Thread-safe.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tm_platform
