/*
 * Reads whole regular files and resolves paths, with read_file_within joining the two so that a
 * relative path is read only if it resolves inside a given folder.
 */
#include "tm_platform/file_read.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tm_platform {

std::optional<std::string> read_whole_file(const std::string& path) {
  // Non-blocking, so that a named pipe or a device never holds the caller in
  // open(); only regular files are read (O_NONBLOCK does not affect them).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the test applies to the very file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The size is only a hint: files under /proc report 0, and the loop reads until the end anyway.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> resolve_real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which must be freed here. It fails when
  // the path does not exist.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::expected<std::string, std::error_code> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out(r);
  std::free(r);
  return out;
}

bool path_is_within(std::string_view inner, std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  if (!inner.starts_with(folder)) return false;
  if (inner.size() == folder.size()) return true;
  // A shared prefix is not enough: "/a/bc" starts with "/a/b", but the next character is "c", not
  // a slash.
  return folder == "/" || inner[folder.size()] == '/';
}

std::optional<std::string> read_file_within(const std::string& folder, std::string_view relative) {
  auto root = resolve_real_path(folder);
  if (!root) return std::nullopt;
  auto file = resolve_real_path(folder + "/" + std::string(relative));
  // Both sides are resolved before comparing, so ".." or a symlink leading out of the folder gives
  // nullopt.
  if (!file || !path_is_within(*file, *root)) return std::nullopt;
  return read_whole_file(*file);
}

}  // namespace tm_platform
