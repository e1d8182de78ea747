// Which file a path names: device and inode, so that a holder of an open
// file can tell when the name was removed or now names another file.
#pragma once

#include <optional>
#include <string>

namespace tm_platform {

struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` (links followed); nullopt when nothing
// is there or it cannot be examined. Thread-safe.
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace tm_platform
