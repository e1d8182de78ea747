#include "tm_platform/pipe.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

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
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<std::size_t, std::error_code> PipeEnd::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::error_code PipeEnd::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::pair<PipeEnd, PipeEnd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return std::pair<PipeEnd, PipeEnd>{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

}  // namespace tm_platform
