/*
 * Keeps each descriptor of a pipe in an owning PipeEnd, where -1 means no descriptor.
 */
#include "tm_platform/pipe.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "tm_platform/fd_io.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_platform {

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PipeEnd::~PipeEnd() { close(); }

void PipeEnd::close() {
  // The field becomes -1 before the close call, so closing again or destroying the object does
  // nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<std::size_t, std::error_code> PipeEnd::read(std::span<char> buf) {
  return read_some_fd(fd_, buf);
}

std::error_code PipeEnd::write_all(std::string_view bytes) {
  return write_all_fd(fd_, bytes);
}

std::expected<std::pair<PipeEnd, PipeEnd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  // pipe2 puts the read end in fds[0], so the pair is (read, write).
  return std::pair<PipeEnd, PipeEnd>{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

}  // namespace tm_platform
