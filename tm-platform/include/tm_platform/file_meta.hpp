// What a file's metadata says about it.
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

}  // namespace tm_platform
