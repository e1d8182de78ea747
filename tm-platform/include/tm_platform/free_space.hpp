// Room left on a file system, for writers that must not promise what the
// disk cannot take.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace tm_platform {

// The bytes an unprivileged process may still write on the file system that
// holds `path` (statvfs: available blocks times the fragment size). Fails
// with the OS error (ENOENT for a missing path). Thread-safe.
std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path);

}  // namespace tm_platform
