/*
 * Publishes bytes under a final name by way of a temporary file, which is written, synced, closed
 * and renamed onto the target, after which the folder is synced. Both overloads end in publish_via
 * and differ in how the temporary is named and which rename is used. An error before the rename
 * succeeds removes the temporary again.
 */
#include "tm_platform/atomic_file.hpp"

#include <stdio.h>
#include <unistd.h>

#include "tm_platform/dir_ops.hpp"
#include "tm_platform/fault_injection.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/random_uuid.hpp"

namespace tm_platform {
namespace {

std::error_code publish_via(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                            const std::filesystem::path& temporary, bool truncate, const RenameFile& rename_file) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent, which could not be opened for the final sync.
  if (folder.empty()) folder = ".";
  {
    auto f = truncate ? File::create_truncate(temporary, mode) : File::create_new(temporary, mode);
    if (!f) return f.error();
    std::error_code ec = f->write_all(bytes);
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (!ec) ec = f->sync();
    if (!ec) ec = f->close();
    if (ec) {
      ::unlink(temporary.c_str());
      return ec;
    }
  }
  if (auto ec = rename_file(temporary, path)) {
    ::unlink(temporary.c_str());
    return ec;
  }
  // This makes the rename itself durable. An error here is returned although the target is already
  // in place.
  return sync_dir(folder);
}

}  // namespace

std::error_code publish_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                             Publish how, std::string_view temp_name) {
  std::filesystem::path tmp = path;
  if (temp_name.empty()) tmp += ".tmp-" + random_uuid_v4();
  else tmp = path.parent_path() / temp_name;
  // A temporary named by the caller may remain from an earlier run, so it is truncated; a random
  // name must be new.
  return publish_via(path, bytes, mode, tmp, !temp_name.empty(),
                     how == Publish::Replace ? RenameFile(rename_replace) : RenameFile(rename_no_replace));
}

std::error_code publish_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                             const std::filesystem::path& temporary, const RenameFile& rename_file) {
  return publish_via(path, bytes, mode, temporary, false, rename_file);
}

}  // namespace tm_platform
