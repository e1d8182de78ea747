/*
 * Guards work with an exclusive flock on a file. The lock belongs to the open descriptor, so
 * destroying the FileLock or assigning over it ends its hold.
 */
#include "tm_platform/file_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tm_platform/os_error.hpp"

namespace tm_platform {

std::expected<FileLock, std::error_code> FileLock::open(const std::filesystem::path& path, unsigned mode) {
  // Creates the file if needed but does not truncate it, so existing content stays.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(last_os_error());
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source must forget the descriptor, or its destructor would close it and drop the lock.
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, std::error_code> FileLock::try_lock() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Someone else holds the lock: an ordinary answer, not an error.
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(last_os_error());
  }
  return true;
}

std::error_code FileLock::lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return last_os_error();
  }
  return {};
}

}  // namespace tm_platform
