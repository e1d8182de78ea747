/*
 * Lists folders, tells the kind of a path and creates nested folders. Modes from stat calls pass
 * through kind_of_mode, while list_dir first uses the type that readdir supplies and asks the file
 * system only when that is unknown. Entries come back in the order the system gives them, without
 * "." and "..".
 */
#include "tm_platform/dir_entries.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tm_platform/os_error.hpp"

namespace tm_platform {
namespace {

FileKind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return FileKind::Regular;
  if (S_ISDIR(m)) return FileKind::Directory;
  if (S_ISLNK(m)) return FileKind::Symlink;
  return FileKind::Other;
}

}  // namespace

std::expected<FileKind, std::error_code> file_kind(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(last_os_error());
  return kind_of_mode(st.st_mode);
}

std::expected<std::vector<DirEntry>, std::error_code> list_dir(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  // On success the stream owns the descriptor and closedir closes it; on failure it must still be
  // closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // The error is saved first because close may overwrite errno.
    auto ec = last_os_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        auto ec = last_os_error();
        ::closedir(dir);
        return std::unexpected(ec);
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FileKind kind;
    switch (e->d_type) {
      case DT_REG: kind = FileKind::Regular; break;
      case DT_DIR: kind = FileKind::Directory; break;
      case DT_LNK: kind = FileKind::Symlink; break;
      case DT_UNKNOWN: {
        // Some file systems leave the type open; ask without following links.
        struct stat st {};
        // An entry that cannot be examined, for instance because it was just deleted, is left out
        // instead of failing the whole listing.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of_mode(st.st_mode);
        break;
      }
      default: kind = FileKind::Other; break;
    }
    out.push_back({e->d_name, kind});
  }
  ::closedir(dir);
  return out;
}

std::error_code make_dirs(const std::filesystem::path& folder, unsigned mode) {
  if (folder.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  // Walk down from the root so that every folder we create gets `mode`.
  std::filesystem::path cur;
  // For "/a/b/" the parts are "/", "a", "b" and an empty one, so mkdir is called for "/a" and
  // "/a/b" only.
  for (const auto& part : folder) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    // Kept because the stat calls below may change errno.
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      // stat follows links, so a symlink to a folder counts as a folder.
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::make_error_code(std::errc::not_a_directory);
    }
    // EACCES on an existing ancestor we may not write: it still counts when
    // it is a folder.
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return {err, std::system_category()};
  }
  return {};
}

}  // namespace tm_platform
