#include "tm_platform/atomic_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "tm_platform/file_io.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/random_uuid.hpp"

namespace tm_platform {
namespace {

// Moves `from` to `to` only when `to` does not exist.
std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return {err, std::system_category()};
  // File systems without RENAME_NOREPLACE: link(2) refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return last_os_error();
  ::unlink(from.c_str());
  return {};
}

}  // namespace

std::error_code publish_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                             Publish how, std::string_view temp_name) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path tmp = path;
  if (temp_name.empty()) tmp += ".tmp-" + random_uuid_v4();
  else tmp = path.parent_path() / temp_name;
  {
    auto f = temp_name.empty() ? File::create_new(tmp, mode) : File::create_truncate(tmp, mode);
    if (!f) return f.error();
    std::error_code ec = f->write_all(bytes);
    if (!ec) ec = f->sync();
    if (!ec) ec = f->close();
    if (ec) {
      ::unlink(tmp.c_str());
      return ec;
    }
  }
  std::error_code ec;
  if (how == Publish::Replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) ec = last_os_error();
  } else {
    ec = rename_noreplace(tmp, path);
  }
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  return sync_dir(folder);
}

}  // namespace tm_platform
