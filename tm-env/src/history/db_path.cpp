/*
 * Finds the history database of a profile and merges into it the histories that folder migrations
 * left behind. Migrations write record files beside the data folder; merge_histories_into_db_path
 * collects them, takes the migration lock and applies them one by one. Each record can name a
 * local and a roaming source, which are checked for location and health before they are merged. A
 * source that is refused or unreadable is logged and left alone, while a failure in the merge
 * itself stops the program.
 */
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tm_datastore/history_file.hpp"
#include "tm_datastore/recovery.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/legacy_testing.hpp"
#include "tm_env/migration.hpp"
#include "tm_env/misplaced.hpp"
#include "tm_env/recovery_sources.hpp"

namespace tm_env {
namespace {

constexpr const char* kTarget = "tm_server::dirs";

// The testing profile gets sqlite-testing.db only while it still uses the older testing names; in
// a folder of its own it uses sqlite.db like the other profiles.
std::filesystem::path db_file_in(const std::filesystem::path& data_dir, std::string_view profile) {
  return data_dir / (uses_legacy_testing_names(profile) ? "sqlite-testing.db" : "sqlite.db");
}

[[noreturn]] void recovery_failed(const std::string& why) {
  tm_platform::fatal(fmt::format("History recovery failed; originals are preserved: {}", why));
}

// Follows links, so a link to a regular file counts. A missing path and a failed lookup both give
// false.
bool is_regular(const std::filesystem::path& p) {
  auto k = tm_platform::file_kind(p, true);
  return k && *k == tm_platform::FileKind::Regular;
}

// A path such as /a/b/ has an empty filename(), which would break the sibling names and parent
// comparisons below; it becomes /a/b. The root path is returned unchanged.
std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) return p.parent_path();
  return p;
}

// A record names folders to read databases from. Only the folders that the
// migration code itself makes are accepted: the data folder, its moved-aside
// siblings, the roaming twin and the twin's renamed siblings. A record edited
// to point anywhere else is refused rather than merged.
bool allowed_source(const std::filesystem::path& folder_in, const std::filesystem::path& data_dir,
                    const std::optional<std::filesystem::path>& twin) {
  std::filesystem::path folder = without_trailing_separator(folder_in);
  if (same_path(folder, data_dir)) return true;
  if (twin && same_path(folder, *twin)) return true;
  std::string name = tm_platform::utf8_lossy(folder.filename().native());
  // With the data folder /l/timora/m, the folder /l/timora/m.pre-migration-S passes, while
  // /l/timora/m.old fails on the name and /x/m.pre-migration-S fails on the parent.
  if (same_path(folder.parent_path(), data_dir.parent_path()) &&
      name.starts_with(final_name(data_dir) + ".pre-migration-"))
    return true;
  if (twin && same_path(folder.parent_path(), twin->parent_path()) &&
      name.starts_with(final_name(*twin) + ".migrated-"))
    return true;
  return false;
}

// Copies the source database in when the database file does not exist yet:
// a checked copy under a fresh name, then a rename that cannot replace.
void restore_into(const std::filesystem::path& db, const std::filesystem::path& source) {
  // The staging file is a sibling of the database, so the final step is a rename within one folder
  // and a half-written copy never carries the database's name.
  std::filesystem::path staging = unique_sibling(db, ".recovering-", migration_stamp());
  if (auto r = tm_datastore::backup_database_file(source, staging); !r) recovery_failed(r.error());
  if (auto ec = durable_rename_no_replace(staging, db)) recovery_failed(tm_platform::os_error_text(ec));
}

void set_legacy_mark(const std::filesystem::path& db) {
  if (auto r = tm_datastore::mark_legacy_import_pending(db); !r) recovery_failed(r.error());
}

// Applies one record (already known to be a record file of this folder).
void apply_record(const std::filesystem::path& record_path, const std::string& record_name,
                  const std::filesystem::path& data_dir, const std::filesystem::path& db,
                  const std::optional<std::filesystem::path>& twin, bool is_default, const std::string& prefix) {
  auto text = tm_platform::read_file(record_path);
  if (!text) recovery_failed(tm_platform::os_error_text(text.error()));
  auto rec = read_recovery_sources(*text);
  if (!rec) recovery_failed(rec.error().to_string());
  // A record whose chosen database is another folder is not meant for this one and is passed over
  // without an error.
  if (!same_path(rec->chosen_database, data_dir)) return;

  std::filesystem::path roaming = rec->roaming_backup;
  // The roaming folder is renamed as the last step of a migration, and that rename may fail
  // without failing the migration. The history is then still under its original name, so that path
  // is used when the backup name does not exist.
  if (!tm_platform::file_kind(rec->roaming_backup, false) && rec->roaming_original) roaming = *rec->roaming_original;

  const std::string db_name = db.filename().string();
  const std::pair<const char*, std::filesystem::path> sources[] = {{"local", rec->local_backup}, {"roaming", roaming}};
  for (const auto& [label, folder] : sources) {
    std::filesystem::path source = folder / db_name;
    // The database must not be merged into itself, which would happen if a record named the data
    // folder as a source.
    if (same_path(source, db)) continue;
    // A record can name a backup that was never made, for example when the target folder was empty
    // before the migration. Such a source is skipped silently.
    if (!is_regular(source)) continue;
    if (!allowed_source(folder, data_dir, twin)) {
      TM_ERROR(kTarget,
               "Refusing history recovery source {} named by {}: only folders made by a migration beside {} or the "
               "roaming twin are merged; leaving it untouched",
               source.string(), record_path.string(), data_dir.string());
      continue;
    }
    // Inspected before anything is written, so that an unreadable source costs a warning and the
    // other source of the record still gets its turn.
    if (auto inspected = inspect_history_db(folder, db_name); !inspected) {
      TM_WARN(kTarget,
              "History recovery source {} is corrupt, encrypted or unsupported ({}); leaving it untouched for manual "
              "recovery",
              source.string(), inspected.error());
      continue;
    }
    // Without a database, the first usable source becomes the starting point. If the local backup
    // has none and the roaming one does, the roaming file is copied in and then also goes through
    // the merge below, as any other source does.
    if (!is_regular(db)) restore_into(db, source);
    std::filesystem::path backup = unique_sibling(db, ".recovery-backup-", migration_stamp());
    // The last argument joins record name and side, such as NAME:local or NAME:roaming, so the two
    // sources of one record stay distinct.
    auto stats = tm_datastore::recover_history(db, source, backup, fmt::format("{}:{}", record_name, label));
    if (!stats) recovery_failed(stats.error());
    TM_INFO(kTarget, "History recovery from {}: {} buckets created, {} events inserted, {} duplicates skipped",
            source.string(), stats->buckets_created, stats->events_inserted, stats->duplicates_skipped);
  }

  // The mark is set for the default profile only, and only if the folder holds the marker file
  // that migrate_module_dir puts into a migrated folder. The record named local-wins is exempt. It
  // comes after the loop because restore_into may have just created the database.
  if (is_default && record_name != prefix + "local-wins" && is_regular(data_dir / ".windows-recovery-selected") &&
      is_regular(db)) {
    set_legacy_mark(db);
  }
}

}  // namespace

// Resolving the folder may create or migrate it, but no records are applied here and the database
// file itself need not exist.
std::optional<std::filesystem::path> db_file_path(std::string_view profile) {
  auto dir = migrate_or_create_data_dir(profile);
  if (!dir) return std::nullopt;
  return db_file_in(without_trailing_separator(*dir), profile);
}

std::expected<std::filesystem::path, std::string> merge_histories_into_db_path(std::string_view profile) {
  auto dir = migrate_or_create_data_dir(profile);
  if (!dir) return std::unexpected(std::string("no local application-data folder (HOME and XDG_DATA_HOME unset)"));
  const std::filesystem::path data_dir = without_trailing_separator(*dir);
  const std::filesystem::path db = db_file_in(data_dir, profile);
  const bool is_default = profile == "default";
  if (!data_dir.has_parent_path()) return db;
  const std::filesystem::path parent = data_dir.parent_path();
  const std::string prefix = final_name(data_dir) + ".recovery-pending-";

  auto entries = tm_platform::list_dir(parent);
  if (!entries) recovery_failed(tm_platform::os_error_text(entries.error()));
  std::vector<std::string> records;
  for (const auto& e : *entries) {
    std::string name = tm_platform::utf8_lossy(e.name);
    // The prefix ties a record to this data folder, so records of sibling modules are not picked
    // up.
    if (!name.starts_with(prefix) || name.find(".tmp-") != std::string::npos) continue;
    auto kind = tm_platform::file_kind(parent / e.name, true);
    if (!kind || *kind != tm_platform::FileKind::Regular) continue;
    // The raw name is kept because the lossy text, though good enough for matching, may not name
    // the same file on disk.
    records.push_back(e.name);
  }
  // With no records there is nothing to merge, and the usual start neither opens the lock file nor
  // waits for another process.
  if (records.empty()) return db;

  auto lock = acquire_migration_lock(data_dir);
  if (!lock) recovery_failed(lock.error());
  // If the selected database cannot be read, merging into it is put off and its path is still
  // returned. The records stay in place, so a later call can try again.
  if (is_regular(db)) {
    if (auto inspected = inspect_history_db(data_dir, db.filename().string()); !inspected) {
      TM_WARN(kTarget,
              "Selected history {} is corrupt, encrypted or unsupported ({}); automatic recovery deferred, originals "
              "are untouched",
              db.string(), inspected.error());
      return db;
    }
  }
  std::optional<std::filesystem::path> twin;
  // The twin is the same root and module under the roaming base: /r/timora/m for the data folder
  // /l/timora/m.
  if (auto roaming = tm_platform::roaming_data_dir()) twin = *roaming / profile_root_name(profile) / data_dir.filename();
  for (const auto& raw_name : records) {
    apply_record(parent / raw_name, tm_platform::utf8_lossy(raw_name), data_dir, db, twin, is_default, prefix);
  }
  return db;
}

bool legacy_recovery_pending() {
  // A migration in this process that brought in a database settles the answer, so the mark in the
  // database is not consulted.
  if (migrated_with_database()) return true;
  auto dir = migrate_or_create_data_dir("default");
  if (!dir) return false;
  return tm_datastore::legacy_import_pending(db_file_in(*dir, "default"));
}

}  // namespace tm_env
