#include "tm_platform/staging_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tm_platform/os_error.hpp"

namespace tm_platform {

std::filesystem::path staging_folder() {
  const char* t = std::getenv("TMPDIR");
  if (t && t[0] == '/') return t;
  return "/tmp";
}

std::expected<StagingFile, std::error_code> StagingFile::create(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return StagingFile(fd);
  const int e = errno;
  // Only "this file system cannot do it" falls back; a missing folder does not.
  if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) return std::unexpected(std::error_code(e, std::system_category()));
  std::string name = (folder / "tm-staging-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  if (::unlink(name.c_str()) != 0) {
    auto ec = last_os_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return StagingFile(fd);
}

StagingFile& StagingFile::operator=(StagingFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code StagingFile::write_all(std::string_view bytes) {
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

std::expected<std::size_t, std::error_code> StagingFile::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::error_code StagingFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return last_os_error();
  return {};
}

std::error_code StagingFile::close() {
  if (fd_ < 0) return {};
  int f = release();
  if (::close(f) != 0) return last_os_error();
  return {};
}

}  // namespace tm_platform
