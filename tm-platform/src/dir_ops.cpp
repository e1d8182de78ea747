/*
 * Thin wrappers that rename, create, test and remove directory entries and hand back the system
 * error. The two renames share one fault injection point and differ in what happens when the
 * target exists: rename_replace overwrites it, rename_no_replace fails.
 */
#include "tm_platform/dir_ops.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tm_platform/fault_injection.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_platform {

std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ec = faults::injected(faults::Op::Rename)) return ec;
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_os_error();
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ec = faults::injected(faults::Op::Rename)) return ec;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // The first error is kept, since it is the one to report when the fallback cannot be used.
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return {err, std::system_category()};
  // No RENAME_NOREPLACE here: a hard link fails with EEXIST just the same.
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return last_os_error();
  // Folders cannot be hard linked, so the fallback stops here for them.
  if (S_ISDIR(st.st_mode)) return {err, std::system_category()};
  // Both names exist between link and unlink. If unlink fails, the error is returned with the new
  // name already in place.
  if (::link(from.c_str(), to.c_str()) != 0) return last_os_error();
  if (::unlink(from.c_str()) != 0) return last_os_error();
  return {};
}

std::error_code remove_empty_dir(const std::filesystem::path& folder) {
  return ::rmdir(folder.c_str()) == 0 ? std::error_code{} : last_os_error();
}

std::error_code make_dir(const std::filesystem::path& folder, unsigned mode) {
  return ::mkdir(folder.c_str(), static_cast<mode_t>(mode)) == 0 ? std::error_code{} : last_os_error();
}

std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path) {
  struct stat st{};
  // lstat looks at the entry itself, so a dangling symlink counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(last_os_error());
}

std::error_code remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_os_error();
}

std::error_code remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that does not exist is no error for remove_all.
  std::filesystem::remove_all(folder, ec);
  return ec;
}

}  // namespace tm_platform
