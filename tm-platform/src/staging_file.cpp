/*
 * Makes temporary files that have no name in any folder, so their space is freed once the last
 * descriptor closes. create prefers O_TMPFILE and otherwise makes a named file and unlinks it at
 * once. Writes and reads share one file offset, so rewind must come between writing and reading
 * back.
 */
#include "tm_platform/staging_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tm_platform/fd_io.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_platform {

std::filesystem::path staging_folder() {
  const char* t = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, as its meaning would change with the working directory.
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
  // mkostemp replaces the X's in place, so name then holds the real path for unlink.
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
  return write_all_fd(fd_, bytes);
}

std::expected<std::size_t, std::error_code> StagingFile::read(std::span<char> buf) {
  return read_some_fd(fd_, buf);
}

std::error_code StagingFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return last_os_error();
  return {};
}

std::expected<std::uint64_t, std::error_code> StagingFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// Reports a failed close, which the destructor cannot do; some file systems show a write error
// only there.
std::error_code StagingFile::close() {
  if (fd_ < 0) return {};
  int f = release();
  if (::close(f) != 0) return last_os_error();
  return {};
}

}  // namespace tm_platform
