/*
 * Reads whole files and provides File, a handle that owns its descriptor for writing, plus
 * sync_dir for making folder changes durable. The create and append functions choose flags and
 * share open_flags. A durable write calls write_all, sync and close in that order and checks each
 * result, then syncs the folder. Fault injection sits in front of the open, write and sync steps.
 */
#include "tm_platform/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tm_platform/fd_io.hpp"
#include "tm_platform/fault_injection.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_platform {
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  if (auto ec = faults::injected(faults::Op::Open)) return std::unexpected(ec);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the error is taken first.
      auto ec = last_os_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<File, std::error_code> File::open_flags(const std::filesystem::path& path, int flags, unsigned mode) {
  if (auto ec = faults::injected(faults::Op::Open)) return std::unexpected(ec);
  // O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd);
}

std::expected<File, std::error_code> File::create_truncate(const std::filesystem::path& path, unsigned mode) {
  return open_flags(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

std::expected<File, std::error_code> File::open_append(const std::filesystem::path& path, unsigned mode) {
  return open_flags(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

std::expected<File, std::error_code> File::create_new(const std::filesystem::path& path, unsigned mode) {
  // With O_EXCL an existing path is an error, so nobody's file is overwritten.
  return open_flags(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The old descriptor would leak if it were overwritten while open. Its close error is lost, so
    // call close() first when it matters.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code File::write_all(std::string_view bytes) {
  // Counts as one write for fault injection, however many system calls follow.
  if (auto ec = faults::injected(faults::Op::Write)) return ec;
  return write_all_fd(fd_, bytes);
}

std::error_code File::sync() {
  if (auto ec = faults::injected(faults::Op::Fsync)) return ec;
  return ::fsync(fd_) == 0 ? std::error_code{} : last_os_error();
}

std::error_code File::close() {
  int f = release();
  // Nothing is open, which makes closing a success.
  if (f < 0) return {};
  return ::close(f) == 0 ? std::error_code{} : last_os_error();
}

std::error_code sync_dir(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  // Shares the Fsync slot with File::sync. In a publish the file is synced first and the folder
  // second, so a skip of 1 hits this call.
  std::error_code ec = faults::injected(faults::Op::Fsync);
  if (!ec && ::fsync(fd) != 0) ec = last_os_error();
  ::close(fd);
  return ec;
}

}  // namespace tm_platform
