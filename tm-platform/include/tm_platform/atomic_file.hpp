// Files that must never be seen half-written: written under a temporary name
// in the same folder, flushed, moved over the final name, and the folder
// flushed after the move.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace tm_platform {

enum class Publish {
  Replace,    // an existing file of that name is replaced (rename(2))
  NoReplace,  // an existing entry wins: the call fails with EEXIST (rename_no_replace)
};

// Moves a finished temporary file onto its final name.
using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Writes `bytes` to `path` as above, the file created with `mode` (before the
// umask). The temporary file is `temp_name` in the folder of `path` (created
// or truncated: the caller makes the name its own, as other programs may
// expect it), or path + ".tmp-" + a random UUID when `temp_name` is empty.
// On failure the temporary file is removed and `path` is as before (a failed
// flush of the folder after the move is reported too, with the file in
// place). Thread-safe; concurrent NoReplace publishers of one path: exactly
// one wins.
std::error_code publish_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                             Publish how, std::string_view temp_name = {});

// The same with the caller's temporary name (which must not exist and must
// lie in the folder of `path`) and move.
std::error_code publish_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                             const std::filesystem::path& temporary, const RenameFile& rename_file);

}  // namespace tm_platform
