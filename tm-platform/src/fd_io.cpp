/*
 * Reads and writes raw descriptors, starting again when a signal interrupts the call.
 */
#include "tm_platform/fd_io.hpp"

#include <cerrno>

#include <unistd.h>

#include "tm_platform/os_error.hpp"

namespace tm_platform {

std::error_code write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // write may accept only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_some_fd(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A short read is returned as it is; 0 for a non-empty buffer means the end of the input.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

}  // namespace tm_platform
