/*
 * Moves a module folder from a misplaced location to its proper one without destroying either
 * history. The contents are copied to a staging folder beside the target and verified, a recovery
 * record is written, and only then do renames put the copy in place and set the old folders aside.
 * Renames cannot replace anything, and the folders involved are synced so that the steps survive a
 * crash. The record lets the history code merge the set-aside databases later.
 */
#include "tm_env/migration.hpp"

#include <fmt/format.h>

#include "tm_datastore/recovery.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/file_copy.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/local_time.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/random_uuid.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dir_listing.hpp"
#include "tm_env/recovery_sources.hpp"

namespace tm_env {
namespace {

constexpr const char* kTarget = "tm_server::dirs";

std::string os(const std::error_code& ec) { return tm_platform::os_error_text(ec); }

// A path without a trailing separator, so that filename() and parent_path()
// name the folder itself.
std::filesystem::path trimmed(const std::filesystem::path& p) {
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) return p.parent_path();
  return p;
}

// Removes a staging folder with what it holds; errors are ignored because
// the staging copy is never anybody's history.
void discard_staging(const std::filesystem::path& staging) {
  (void)tm_platform::remove_tree(staging);
}

}  // namespace

// The copy step is handed around as a function so that callers of the migration can supply another
// one; this is the one that does the real file copy.
CopyFile platform_copy_file() {
  return [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return tm_platform::copy_file_new(from, to);
  };
}

std::string final_name(const std::filesystem::path& path) {
  return tm_platform::utf8_lossy(trimmed(path).filename().native());
}

// The local time makes names sort and read well, and the UUID keeps two stamps from the same
// second apart.
std::string migration_stamp() {
  return fmt::format("{}-{}", tm_platform::local_time_text("%Y%m%d-%H%M%S", tm_platform::now_seconds()),
                     tm_platform::random_uuid_v4());
}

// The name is free when checked but not reserved, so callers must create or rename in a way that
// refuses an existing entry.
std::filesystem::path unique_sibling(const std::filesystem::path& path, std::string_view infix,
                                     std::string_view token) {
  std::filesystem::path p = trimmed(path);
  std::string base = final_name(p) + std::string(infix) + std::string(token);
  std::filesystem::path candidate = p.parent_path() / base;
  // A taken name gets a counter: m.migrated-S, then m.migrated-S-2, then m.migrated-S-3. If
  // existence cannot be determined the candidate is returned as it is, and n == 0 ends the loop
  // should the counter wrap around.
  for (std::uint32_t n = 2;; ++n) {
    auto exists = tm_platform::entry_exists(candidate);
    if (!exists || !*exists || n == 0) return candidate;
    candidate = p.parent_path() / fmt::format("{}-{}", base, n);
  }
}

// The syncs follow the rename, so an error may also mean that the name has changed but is not yet
// known to be on disk.
std::error_code durable_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ec = tm_platform::rename_no_replace(from, to)) return ec;
  std::filesystem::path to_dir = trimmed(to).parent_path();
  std::filesystem::path from_dir = trimmed(from).parent_path();
  // The new parent is synced before the old one, so that the entry is recorded in its new place
  // before its removal from the old. A bare relative name has an empty parent, which stands for
  // the current folder.
  if (auto ec = tm_platform::sync_dir(to_dir.empty() ? "." : to_dir)) return ec;
  if (from_dir != to_dir) return tm_platform::sync_dir(from_dir.empty() ? "." : from_dir);
  return {};
}

std::expected<tm_platform::FileLock, std::string> acquire_migration_lock(const std::filesystem::path& folder) {
  std::filesystem::path f = trimmed(folder);
  // The lock file sits beside the folder, not in it, because the folder itself is renamed during a
  // migration. The parent may not exist yet and is therefore created before the lock is opened.
  std::filesystem::path lock_path = f.parent_path() / fmt::format("{}.migration-lock", final_name(f));
  if (auto ec = tm_platform::make_dirs(f.parent_path(), 0700)) return std::unexpected(os(ec));
  auto lock = tm_platform::FileLock::open(lock_path);
  if (!lock) return std::unexpected(os(lock.error()));
  // Trying first serves only to log a message before the blocking wait.
  auto taken = lock->try_lock();
  if (!taken) return std::unexpected(os(taken.error()));
  if (!*taken) {
    TM_INFO(kTarget, "Waiting for another process to finish migrating {}", folder.string());
    if (auto ec = lock->lock()) return std::unexpected(os(ec));
  }
  // Ownership passes to the caller, who must keep the object alive for as long as the folder needs
  // protection.
  return std::move(*lock);
}

// Copies the entries of `source` into the existing folder `destination`.
static std::expected<void, std::string> copy_entries(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination, const CopyFile& copy_file) {
  auto entries = tm_platform::list_dir(source);
  if (!entries) return std::unexpected(os(entries.error()));
  for (const auto& e : *entries) {
    std::filesystem::path s = source / e.name;
    std::filesystem::path t = destination / e.name;
    // Looked up without following links, so a link is seen as a link and ends the copy below
    // rather than being followed out of the folder.
    auto kind = tm_platform::file_kind(s, false);
    if (!kind) return std::unexpected(os(kind.error()));
    if (*kind == tm_platform::FileKind::Directory) {
      if (auto ec = tm_platform::make_dir(t, 0700)) return std::unexpected(os(ec));
      if (auto r = copy_entries(s, t, copy_file); !r) return r;
      continue;
    }
    // Links could point anywhere, and a special file has no bytes to keep.
    if (*kind != tm_platform::FileKind::Regular)
      return std::unexpected(fmt::format("{} is not a regular file or dir", s.string()));
    if (auto n = copy_file(s, t); !n) return std::unexpected(os(n.error()));
    // Reading both files back catches a bad copy and also a source that another program wrote to
    // during the copy.
    auto same = tm_platform::same_file_content(s, t);
    if (!same) return std::unexpected(os(same.error()));
    if (!*same) return std::unexpected(fmt::format("{} changed or was not copied faithfully", s.string()));
  }
  // Subfolders have synced themselves in their own call by now; this makes the names in this
  // folder durable.
  if (auto ec = tm_platform::sync_dir(destination)) return std::unexpected(os(ec));
  return {};
}

std::expected<void, std::string> copy_dir_verified(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination,
                                                   const CopyFile& copy_file) {
  // The destination has to be new, so the result holds nothing but the copied entries. On failure
  // a partial copy stays behind for the caller to handle.
  if (auto ec = tm_platform::make_dir(destination, 0700)) return std::unexpected(os(ec));
  return copy_entries(source, destination, copy_file);
}

// Until the record is written, a failure leaves both the target and the misplaced folder as they
// were. This function takes no lock itself.
std::expected<void, std::string> migrate_module_dir(const std::filesystem::path& target_in,
                                                    const std::filesystem::path& misplaced_in,
                                                    const CopyFile& copy_file) {
  const std::filesystem::path target = trimmed(target_in);
  const std::filesystem::path misplaced = trimmed(misplaced_in);
  if (!target.has_parent_path() || !target.has_filename())
    return std::unexpected(fmt::format("{} has no parent", target.string()));
  const std::filesystem::path parent = target.parent_path();
  if (auto ec = tm_platform::make_dirs(parent, 0700)) return std::unexpected(os(ec));

  // One stamp is shared by the two set-aside folders so that they can be matched:
  // /l/timora/m.pre-migration-S and /r/timora/m.migrated-S.
  const std::string s1 = migration_stamp();
  const std::filesystem::path staging = unique_sibling(target, ".migrating-", tm_platform::random_uuid_v4());
  // Remembered before the copy, which can take long, and compared with a second look afterwards.
  const bool had_database = dir_has_database(target);

  // Only a staging folder this call created may be discarded.
  if (auto ec = tm_platform::make_dir(staging, 0700)) return std::unexpected(os(ec));
  if (auto r = copy_entries(misplaced, staging, copy_file); !r) {
    discard_staging(staging);
    return r;
  }
  if (auto entries = list_dir_entries(staging)) {
    for (const auto& e : *entries) {
      std::filesystem::path f = staging / e.name;
      auto kind = tm_platform::file_kind(f, true);
      if (!kind || *kind != tm_platform::FileKind::Regular || !std::string_view(e.name).ends_with(".db")) continue;
      // The copies are checked, not the originals. One bad database gives up the whole migration,
      // with the originals still in place.
      auto healthy = tm_datastore::check_database_file(f);
      if (!healthy) {
        discard_staging(staging);
        return std::unexpected(healthy.error());
      }
    }
  }
  // A database that appeared during the copy means another program has begun to use the target, so
  // the migration backs off. One that was there from the start is moved aside instead.
  if (!had_database && dir_has_database(target)) {
    discard_staging(staging);
    return std::unexpected(fmt::format("{} got a database meanwhile", target.string()));
  }

  const std::filesystem::path aside = unique_sibling(target, ".pre-migration-", s1);
  const std::filesystem::path renamed = unique_sibling(misplaced, ".migrated-", s1);
  RecoverySources record{target, aside, renamed, misplaced};
  const std::filesystem::path record_path = unique_sibling(target, ".recovery-pending-", migration_stamp());
  // Written before the first rename, so that a crash between the renames still leaves a note of
  // where each history went. It may name a folder that never comes to exist; apply_record skips
  // such sources.
  if (auto r = write_recovery_sources(record_path, record, tm_platform::rename_no_replace); !r) {
    discard_staging(staging);
    return r;
  }

  {
    // The marker is made inside staging so that it appears in the target together with the data.
    // apply_record looks for it when deciding on the legacy import mark.
    auto marker = tm_platform::File::create_truncate(staging / ".windows-recovery-selected", 0600);
    std::error_code ec = marker ? marker->sync() : marker.error();
    if (!ec && marker) ec = marker->close();
    if (!ec) ec = tm_platform::sync_dir(staging);
    if (ec) {
      discard_staging(staging);
      return std::unexpected(os(ec));
    }
  }

  bool moved_aside = false;
  if (tm_platform::file_kind(target, false)) {
    // An error here means the target could not be removed, normally because it holds something,
    // and it is then moved aside. Either way its name must be free, since the rename below refuses
    // an existing target.
    if (tm_platform::remove_empty_dir(target)) {
      if (auto ec = durable_rename_no_replace(target, aside)) {
        discard_staging(staging);
        return std::unexpected(os(ec));
      }
      moved_aside = true;
      TM_WARN(kTarget, "Moved existing {} aside to {}", target.string(), aside.string());
    } else {
      (void)tm_platform::sync_dir(parent);
    }
  }

  // The finished copy appears under the target name in one step. If that fails, a folder moved
  // aside is put back before the error is returned.
  if (auto ec = durable_rename_no_replace(staging, target)) {
    if (moved_aside) (void)durable_rename_no_replace(aside, target);
    discard_staging(staging);
    return std::unexpected(os(ec));
  }

  // The data is already in place, so a failure here is only a warning and the migration still
  // succeeds. The record also holds the original path, which apply_record falls back to when the
  // renamed folder does not exist.
  if (auto ec = durable_rename_no_replace(misplaced, renamed)) {
    TM_WARN(kTarget,
            "Migrated {} (written by Timora v0.14.0) to {}, but could not rename the original to {}: {}. It is no "
            "longer used.",
            misplaced.string(), target.string(), renamed.string(), os(ec));
  } else {
    TM_INFO(kTarget, "Migrated {} (written by Timora v0.14.0) to {}; the original is kept at {}", misplaced.string(),
            target.string(), renamed.string());
  }
  return {};
}

}  // namespace tm_env
