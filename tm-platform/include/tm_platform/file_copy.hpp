// Copying a regular file and checking a copy byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tm_platform {

// Copies the content of the regular file `from` (links followed) into a new
// file `to` (EEXIST when taken; mode 0600) and flushes it to disk. Returns
// the bytes copied. A failure may leave a partial `to`. Thread-safe.
std::expected<std::uint64_t, std::error_code> copy_file_new(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// Whether the two files hold the same bytes: sizes from the open files, then
// the content in pieces of 65,536 bytes. Fails with the OS error of an open
// or a read. Thread-safe.
std::expected<bool, std::error_code> same_file_content(const std::filesystem::path& a,
                                                       const std::filesystem::path& b);

// Up to the first `n` bytes of a file (fewer only when it is shorter).
// Fails with the OS error of the open or a read. Thread-safe.
std::expected<std::string, std::error_code> read_file_prefix(const std::filesystem::path& path, std::size_t n);

}  // namespace tm_platform
