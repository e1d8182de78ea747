/*
 * Picks the one folder through which devices exchange their databases, and creates it when needed.
 * Resolving and creating are separate calls, so a caller can learn the path without touching the
 * disk and decide for itself whether the folder should be made.
 */
#include "sync_dir.hpp"

#include "text_forms.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/env_var.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_sync {

std::expected<std::filesystem::path, std::string> get_sync_dir() {
  if (auto v = tm_platform::env_var("TM_SYNC_DIR"); v && tm_platform::is_valid_utf8(*v))
    return std::filesystem::path(*v);
  auto home = tm_platform::home_dir();
  if (!home) return std::unexpected(std::string("Unable to read home_dir"));
  return *home / "TimoraSync";
}

std::expected<void, std::string> ensure_sync_dir(const std::filesystem::path& sync_dir) {
  if (tm_platform::file_kind(sync_dir, true)) return {};
  if (auto ec = tm_platform::make_dirs(sync_dir)) return std::unexpected(tm_platform::os_error_text(ec));
  // Reached only after make_dirs succeeded, so the warning never announces a folder that could not
  // be made.
  TM_WARN("tm_sync",
          "The sync folder {} did not exist and was created; if it should be a shared or mounted folder, it is not "
          "there now (check the mount, or --sync-dir / TM_SYNC_DIR): devices only meet in the same folder",
          plain_path(sync_dir));
  return {};
}

}  // namespace tm_sync
