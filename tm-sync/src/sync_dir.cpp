#include "sync_dir.hpp"

#include "tm_platform/env_var.hpp"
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

}  // namespace tm_sync
