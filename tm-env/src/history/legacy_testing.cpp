#include "tm_env/legacy_testing.hpp"

#include <string>

#include "tm_platform/ascii.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dir_listing.hpp"
#include "tm_env/recovery_sources.hpp"

namespace tm_env {
namespace {

using tm_platform::FileKind;

constexpr std::string_view kPatterns[] = {
    "peewee-sqlite-testing", "sqlite-testing", "settings-testing", "config-testing",
    "-testing.db",           "-testing.toml",  "-testing.json",    "_testing_",
};

// ASCII lower-casing finds exactly what full Unicode lower-casing would for
// these all-ASCII patterns: the only non-ASCII capitals that lower-case into
// ASCII are KELVIN SIGN (to "k", in no pattern) and CAPITAL I WITH DOT ABOVE
// (to "i" plus a combining dot, which breaks a match either way).
bool is_dir_following_links(const std::filesystem::path& p) {
  auto k = tm_platform::file_kind(p, true);
  return k && *k == FileKind::Directory;
}

// A recovery record beside `module` whose chosen database is `module` and
// whose local backup holds older testing files.
bool recorded_backup_has_legacy_files(const std::filesystem::path& root, const std::filesystem::path& module) {
  std::string prefix = tm_platform::utf8_lossy(module.filename().native()) + ".recovery-pending-";
  auto siblings = tm_platform::list_dir(root);
  if (!siblings) return false;
  for (const auto& e : *siblings) {
    std::string name = tm_platform::utf8_lossy(e.name);
    if (!name.starts_with(prefix) || name.find(".tmp-") != std::string::npos) continue;
    auto text = tm_platform::read_file(root / e.name);
    if (!text) continue;
    auto rec = read_recovery_sources(*text);
    if (!rec) continue;
    if (same_path(rec->chosen_database, module) && has_legacy_testing_files(rec->local_backup)) return true;
  }
  return false;
}

}  // namespace

bool has_legacy_testing_files(const std::filesystem::path& folder) {
  auto entries = tm_platform::list_dir(folder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.kind == FileKind::Directory || e.kind == FileKind::Symlink) continue;
    std::string name = tm_platform::ascii_lowered(tm_platform::utf8_lossy(e.name));
    for (std::string_view p : kPatterns) {
      if (name.find(p) != std::string::npos) return true;
    }
  }
  return false;
}

bool uses_legacy_testing_names_in(std::string_view profile, const std::vector<std::filesystem::path>& bases) {
  if (profile != "testing") return false;
  for (const auto& base : bases) {
    if (is_dir_following_links(base / "timora-testing")) return false;
  }
  for (const auto& base : bases) {
    std::filesystem::path root = base / "timora";
    if (!is_dir_following_links(root)) continue;
    if (has_legacy_testing_files(root)) return true;
    auto entries = tm_platform::list_dir(root);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::filesystem::path sub = root / e.name;
      if (!is_dir_following_links(sub)) continue;
      if (has_legacy_testing_files(sub)) return true;
      if (recorded_backup_has_legacy_files(root, sub)) return true;
    }
  }
  return false;
}

bool uses_legacy_testing_names(std::string_view profile) {
  if (profile != "testing") return false;
  return uses_legacy_testing_names_in(profile, base_dirs());
}

}  // namespace tm_env
