#include "tm_platform/atomic_file.hpp"

#include <stdio.h>
#include <unistd.h>

#include "tm_platform/dir_ops.hpp"
#include "tm_platform/fault_injection.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/random_uuid.hpp"

namespace tm_platform {
std::error_code publish_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                             Publish how, std::string_view temp_name) {
  std::filesystem::path tmp = path;
  if (temp_name.empty()) {
    tmp += ".tmp-" + random_uuid_v4();
  } else {
    tmp = path.parent_path() / temp_name;
    // A caller's fixed name may be left over from a run that was stopped.
    ::unlink(tmp.c_str());
  }
  return publish_file(path, bytes, mode, tmp, how == Publish::Replace ? RenameFile(rename_replace) : RenameFile(rename_no_replace));
}

std::error_code publish_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                             const std::filesystem::path& temporary, const RenameFile& rename_file) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  {
    auto f = File::create_new(temporary, mode);
    if (!f) return f.error();
    std::error_code ec = f->write_all(bytes);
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
  return sync_dir(folder);
}

}  // namespace tm_platform
