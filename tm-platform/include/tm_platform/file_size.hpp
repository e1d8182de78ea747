// The length of a file from its metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace tm_platform {

// The byte length of `path`: with `follow_links` of what a link points to
// (stat), else of the entry itself (lstat). Fails with the OS error.
// Thread-safe.
std::expected<std::uint64_t, std::error_code> file_size(const std::filesystem::path& path, bool follow_links);

}  // namespace tm_platform
