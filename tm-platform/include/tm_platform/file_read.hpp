// Reading whole files, and resolving paths without trusting links.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tm_platform {

// The whole content of a regular file; nullopt when it cannot be opened or
// read, or is not a regular file. Thread-safe.
std::optional<std::string> read_whole_file(const std::string& path);

// The absolute path with every link and "."/".." resolved; nullopt when some
// part of it does not exist.
std::optional<std::string> resolve_real_path(const std::string& path);
// The same, with the OS error of the failed resolution.
std::expected<std::string, std::error_code> real_path(const std::string& path);

// True when `inner` (a resolved path) is `folder` (a resolved path) or lies
// below it.
bool path_is_within(std::string_view inner, std::string_view folder);

// The whole content of folder/relative when that file, every link resolved,
// lies inside `folder` (resolved too): a link that leads out of the folder is
// refused like a missing file. nullopt when it is missing, outside, not a
// regular file or unreadable. Thread-safe.
std::optional<std::string> read_file_within(const std::string& folder, std::string_view relative);

}  // namespace tm_platform
