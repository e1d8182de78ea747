// Folder-level operations that must never destroy data: renames that refuse
// to replace, removal of empty folders only, and a single-level mkdir.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace tm_platform {

// Renames `from` to `to` (file or folder) only when nothing exists under
// `to` (renameat2 RENAME_NOREPLACE; on file systems without it, files are
// moved with link+unlink, which is just as exclusive). EEXIST when taken.
// Does not flush the folders; see sync_dir. Thread-safe.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// rename(2): moves `from` over `to`, replacing a file of that name (for
// publishing and rotations). Does not flush the folder. Thread-safe.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `folder` only when it is an empty folder (rmdir); a file, a link
// or a folder with entries is left alone and the OS error returned.
std::error_code remove_empty_dir(const std::filesystem::path& folder);

// Creates exactly one folder level with `mode`; EEXIST when the name is
// taken, ENOENT when the parent is missing.
std::error_code make_dir(const std::filesystem::path& folder, unsigned mode = 0700);

// Whether anything (file, folder, dangling link) exists under `path`, without
// following links: true, false (ENOENT or ENOTDIR), or the OS error.
std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path);

// Removes one file or link (unlink); never a folder.
std::error_code remove_file(const std::filesystem::path& path);

// Removes `folder` and everything below it, links themselves rather than
// what they point to. Only for folders this process created (staging
// copies): it is the one call here that deletes content.
std::error_code remove_tree(const std::filesystem::path& folder);

}  // namespace tm_platform
