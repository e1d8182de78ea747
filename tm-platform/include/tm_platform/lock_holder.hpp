// Who holds an exclusive lock on a file, for the error of a second instance
// that cannot take it. Reads /proc; writes nothing. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tm_platform {

// The process holding a whole-file exclusive lock (flock) on `lock_file` as
// "process {pid} ({command line})", from the kernel's table of file locks;
// nullopt when it cannot be told (no such lock, no /proc, another namespace).
std::optional<std::string> lock_holder(const std::filesystem::path& lock_file);

}  // namespace tm_platform
