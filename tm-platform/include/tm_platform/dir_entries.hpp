// File kinds, folder listing without following links, and folder creation.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tm_platform {

enum class FileKind { Regular, Directory, Symlink, Other };

// The kind of `path`: with `follow_links` the kind of what a link points to
// (stat), else of the entry itself (lstat, so a link is Symlink). Fails with
// the OS error (for example ENOENT). Thread-safe.
std::expected<FileKind, std::error_code> file_kind(const std::filesystem::path& path, bool follow_links);

// One direct entry of a folder: its name as raw bytes and the kind of the
// entry itself (links are not followed).
struct DirEntry {
  std::string name;
  FileKind kind;
};

// The direct entries of `folder` ("." and ".." left out), in the order the OS
// gives them. Entries whose kind cannot be read are skipped. Fails when the
// folder cannot be opened or read. Thread-safe.
std::expected<std::vector<DirEntry>, std::error_code> list_dir(const std::filesystem::path& folder);

// Creates `folder` and every missing ancestor, each new one with `mode`
// (before the umask). An existing folder (or link to one) is no error; an
// existing entry of another kind fails with ENOTDIR. Thread-safe.
std::error_code make_dirs(const std::filesystem::path& folder, unsigned mode = 0700);

}  // namespace tm_platform
