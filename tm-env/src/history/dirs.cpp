/*
 * Turns a profile and module into the folder to use, creating it when needed. Where a roaming base
 * exists, the first request for a folder also deals with data misplaced there, and the outcome is
 * cached for the life of the process. Config and data share one folder; logs skip the roaming
 * check. A missing local base gives nullopt, while a folder that cannot be created stops the
 * program.
 */
#include "tm_env/dirs.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tm_platform/dir_entries.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_env/dir_listing.hpp"
#include "tm_env/legacy_testing.hpp"
#include "tm_env/migration.hpp"
#include "tm_env/misplaced.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

// Folders we create hold the configuration (with the API key) and the
// database: private to the user.
constexpr unsigned kPrivateDir = 0700;

struct CacheEntry {
  std::filesystem::path target;
  std::filesystem::path resolved;
};

// Guards g_cache. It is also held while a misplaced folder is being resolved, so a second thread
// waits for the result instead of starting the same work.
std::mutex g_cache_mu;
std::vector<CacheEntry> g_cache;  // only appended to
std::atomic<bool> g_migrated_with_database{false};

void create_or_stop(const std::filesystem::path& folder, std::string_view message) {
  if (auto ec = tm_platform::make_dirs(folder, kPrivateDir)) {
    tm_platform::fatal(fmt::format("{}: {}", message, tm_platform::os_error_text(ec)));
  }
}

}  // namespace

// "default" and an empty profile give timora, and "work" gives timora-work. "testing" gives timora
// only while older testing files are found there; once a timora-testing folder exists under a
// base, that one is used.
std::string profile_root_name(std::string_view profile) {
  if (profile == "default" || profile.empty()) return "timora";
  if (profile == "testing" && uses_legacy_testing_names_in(profile, base_dirs())) return "timora";
  return fmt::format("timora-{}", profile);
}

std::filesystem::path resolve_module_dir(std::filesystem::path base, std::string_view root,
                                         std::string_view module) {
  std::filesystem::path target = std::move(base) / root / module;
  std::filesystem::path result = target;
  if (auto roaming = tm_platform::roaming_data_dir()) {
    std::filesystem::path misplaced = *roaming / root / module;
    std::lock_guard lock(g_cache_mu);
    bool cached = false;
    for (const auto& e : g_cache) {
      if (e.target == target) {
        result = e.resolved;
        cached = true;
        break;
      }
    }
    if (!cached) {
      std::string_view db_name = uses_legacy_testing_names(current_profile()) ? "sqlite-testing.db" : "sqlite.db";
      ResolvedDir resolved = resolve_misplaced_dir(target, misplaced, platform_copy_file(), db_name);
      // Profiles with a root of their own, such as timora-work, do not raise this flag. It is
      // never lowered again.
      if (root == "timora" && resolved.migrated_with_database) g_migrated_with_database = true;
      result = resolved.folder;
      g_cache.push_back({target, result});
    }
  }
  // Runs for cached results too, so a folder deleted since the last call is made again.
  create_or_stop(result, "Unable to create dir");
  return result;
}

// Only computes the path: nothing is created or migrated, and the cache is not consulted.
std::optional<std::filesystem::path> module_dir_path(std::string_view profile, std::string_view module) {
  auto local = tm_platform::local_data_dir();
  if (!local) return std::nullopt;
  return *local / profile_root_name(profile) / module;
}

std::optional<std::filesystem::path> migrate_or_create_data_dir(std::string_view profile) {
  auto local = tm_platform::local_data_dir();
  if (!local) return std::nullopt;
  return resolve_module_dir(*local, profile_root_name(profile), kServerModule);
}

std::optional<std::filesystem::path> migrate_or_create_config_dir(std::string_view profile) {
  return migrate_or_create_data_dir(profile);
}

std::optional<std::filesystem::path> create_log_dir(std::string_view profile, std::string_view module) {
  auto local = tm_platform::local_data_dir();
  if (!local) return std::nullopt;
  std::filesystem::path folder = *local / profile_root_name(profile) / "Logs" / module;
  create_or_stop(folder, "Unable to create log dir");
  return folder;
}

bool migrated_with_database() { return g_migrated_with_database.load(); }

}  // namespace tm_env
