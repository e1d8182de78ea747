// Reads and writes on raw file descriptors, retrying interrupted calls.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace tm_platform {

// Writes every byte to `fd`; the OS error of the first failed write.
std::error_code write_all_fd(int fd, std::string_view bytes);

// One read of up to buf.size() bytes (0 at the end); the OS error otherwise.
std::expected<std::size_t, std::error_code> read_some_fd(int fd, std::span<char> buf);

}  // namespace tm_platform
