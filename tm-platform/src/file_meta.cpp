/*
 * Collects kind, size and modification time of a path, following symlinks.
 */
#include "tm_platform/file_meta.hpp"

#include <sys/stat.h>

#include "tm_platform/os_error.hpp"

namespace tm_platform {

std::expected<FileMeta, std::error_code> file_meta(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  FileMeta m;
  // Other kinds of file keep the default kind of FileMeta.
  if (S_ISREG(st.st_mode)) {
    m.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    m.kind = FileKind::Directory;
  }
  m.size = static_cast<std::uint64_t>(st.st_size);
  // 2 s and 5 ns give 2000000005; widening before the multiplication keeps it in 64 bits.
  m.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return m;
}

}  // namespace tm_platform
