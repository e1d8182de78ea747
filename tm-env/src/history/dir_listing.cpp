/*
 * Lists folders for the migration code while hiding the copies and backups that migrations leave
 * behind, so that these do not make a folder look used. The two yes-or-no checks build on that
 * filtered listing and answer false when the folder cannot be read.
 */
#include "tm_env/dir_listing.hpp"

#include "tm_platform/known_folders.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_env {

std::vector<std::filesystem::path> base_dirs() {
  std::vector<std::filesystem::path> out;
  if (auto l = tm_platform::local_data_dir()) out.push_back(*l);
  if (auto r = tm_platform::roaming_data_dir()) out.push_back(*r);
  return out;
}

// The marker may stand anywhere in the name: m.migrated-S matches. Record files
// (.recovery-pending-) and lock files (.migration-lock) do not, so they count as ordinary entries.
bool is_migration_artifact(std::string_view name) {
  std::string text = tm_platform::utf8_lossy(name);
  for (std::string_view marker : {".migrating-", ".migrated-", ".pre-migration-"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::expected<std::vector<tm_platform::DirEntry>, std::error_code> list_dir_entries(
    const std::filesystem::path& folder) {
  auto all = tm_platform::list_dir(folder);
  if (!all) return std::unexpected(all.error());
  std::vector<tm_platform::DirEntry> out;
  for (auto& e : *all) {
    if (!is_migration_artifact(e.name)) out.push_back(std::move(e));
  }
  return out;
}

bool dir_has_database(const std::filesystem::path& folder) {
  auto entries = list_dir_entries(folder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    // The suffix match is exact: sqlite.db counts, sqlite.db-wal does not.
    if (e.kind == tm_platform::FileKind::Regular && std::string_view(e.name).ends_with(".db")) return true;
  }
  return false;
}

bool dir_has_entries(const std::filesystem::path& folder) {
  auto entries = list_dir_entries(folder);
  return entries && !entries->empty();
}

}  // namespace tm_env
