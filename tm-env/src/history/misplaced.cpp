/*
 * Decides which of two folders, target or misplaced, a module's data is used from, and moves the
 * data into target when misplaced wins. choose_module_dir weighs markers first, then which
 * databases exist, then a ranking of their histories. resolve_misplaced_dir acts on that answer,
 * repeating the choice under the migration lock before it migrates and once more after a failure.
 * When target wins while both folders hold a database, it leaves a record beside target that lets
 * later choices stop at the marker check.
 */
#include "tm_env/misplaced.hpp"

#include <fmt/format.h>

#include "tm_datastore/history_file.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_env/dir_listing.hpp"
#include "tm_env/recovery_sources.hpp"

namespace tm_env {
namespace {

constexpr const char* kTarget = "tm_server::dirs";
constexpr const char* kSelected = ".windows-recovery-selected";

// Names a sibling of target, not a child: /a/tm-server and /a/tm-server/ both give
// /a/tm-server.recovery-pending-local-wins. A path with a trailing slash has no filename, so the
// slash is dropped first; otherwise parent_path() would give the folder itself and the record
// would land inside it.
std::filesystem::path local_wins_record(const std::filesystem::path& target) {
  std::filesystem::path t = target;
  if (!t.has_filename()) t = t.parent_path();
  return t.parent_path() / fmt::format("{}{}local-wins", final_name(t), ".recovery-pending-");
}

// A kind that cannot be read counts as no, so an unreadable marker has no effect on the choice.
bool is_regular(const std::filesystem::path& p) {
  auto k = tm_platform::file_kind(p, true);
  return k && *k == tm_platform::FileKind::Regular;
}

std::string exists_text(const std::expected<bool, std::error_code>& e) {
  if (!e) return fmt::format("Err({})", tm_platform::os_error_text(e.error()));
  return *e ? "Ok(true)" : "Ok(false)";
}

std::string outcome_text(const std::expected<HistoryRank, std::string>& r) {
  if (!r) return fmt::format("Err({})", r.error());
  return fmt::format("Ok({})", rank_text(*r));
}

// Whether a database file of that name exists (links followed, as a file
// open would).
std::expected<bool, std::error_code> db_exists(const std::filesystem::path& p) {
  auto k = tm_platform::file_kind(p, true);
  if (k) return true;
  // Only these two errors prove absence. Others, such as permission denied, are passed on so that
  // the caller does not take an unreadable place for an empty one.
  if (k.error() == std::errc::no_such_file_or_directory || k.error() == std::errc::not_a_directory) return false;
  return std::unexpected(k.error());
}

}  // namespace

std::string rank_text(const HistoryRank& rank) {
  return rank.newest_start ? fmt::format("(Some({}), {})", *rank.newest_start, rank.count)
                           : fmt::format("(None, {})", rank.count);
}

std::string_view choice_text(ModuleDirChoice choice) {
  return choice == ModuleDirChoice::Target ? "Target" : "Misplaced";
}

std::expected<HistoryRank, std::string> inspect_history_db(const std::filesystem::path& folder,
                                                           std::string_view db_name) {
  auto summary = tm_datastore::inspect_history(folder / std::string(db_name));
  if (!summary) return std::unexpected(std::move(summary.error()));
  return HistoryRank{summary->newest_start, summary->event_count};
}

ModuleDirChoice choose_module_dir(const std::filesystem::path& target, const std::filesystem::path& misplaced,
                                  std::string_view db_name) {
  const std::string d(db_name);
  const bool target_has_db = dir_has_database(target);
  // Both markers count only while target still has a database, so a leftover marker cannot win for
  // a folder whose database is gone.
  if (target_has_db && is_regular(local_wins_record(target))) return ModuleDirChoice::Target;
  if (target_has_db && is_regular(target / kSelected)) return ModuleDirChoice::Target;
  if (target_has_db) {
    if (!dir_has_database(misplaced)) return ModuleDirChoice::Target;
    auto t_exists = db_exists(target / d);
    auto m_exists = db_exists(misplaced / d);
    if (!t_exists || !m_exists) {
      TM_WARN(kTarget, "Cannot locate {} in {} and {}: target={}, misplaced={}; keeping Local", d, target.string(),
              misplaced.string(), exists_text(t_exists), exists_text(m_exists));
      return ModuleDirChoice::Target;
    }
    // dir_has_database accepts any .db file, so the named one can still be missing on either side.
    // The side that has it wins; with neither, Target stays.
    if (!*t_exists) return *m_exists ? ModuleDirChoice::Misplaced : ModuleDirChoice::Target;
    if (!*m_exists) return ModuleDirChoice::Target;
    auto t_rank = inspect_history_db(target, d);
    auto m_rank = inspect_history_db(misplaced, d);
    if (!t_rank || !m_rank) {
      TM_WARN(kTarget,
              "Cannot compare {} in {} and {}: target={}, misplaced={}; keeping Local, not treating unreadable "
              "history as empty",
              d, target.string(), misplaced.string(), outcome_text(t_rank), outcome_text(m_rank));
      return ModuleDirChoice::Target;
    }
    // Strictly greater, so equal ranks keep Target and start no migration.
    ModuleDirChoice c = *m_rank > *t_rank ? ModuleDirChoice::Misplaced : ModuleDirChoice::Target;
    TM_INFO(kTarget, "choose_module_dir: {}: target rank={}, misplaced rank={}, choice={}", d, rank_text(*t_rank),
            rank_text(*m_rank), choice_text(c));
    return c;
  }
  // Target has no database from here on. A database in misplaced beats other files in target,
  // files in target beat files in misplaced, and two empty folders give Target.
  if (dir_has_database(misplaced)) return ModuleDirChoice::Misplaced;
  if (dir_has_entries(target)) return ModuleDirChoice::Target;
  return dir_has_entries(misplaced) ? ModuleDirChoice::Misplaced : ModuleDirChoice::Target;
}

// The flag in the result can be true only when this call migrated and target then holds a
// database; the other returns set it to false.
ResolvedDir resolve_misplaced_dir(const std::filesystem::path& target, const std::filesystem::path& misplaced,
                                  const CopyFile& copy_file, std::string_view db_name) {
  if (choose_module_dir(target, misplaced, db_name) == ModuleDirChoice::Misplaced) {
    std::string error;
    {
      // The first choice was made without the lock, so another process may have finished the move
      // meanwhile. It is repeated with the lock held, and the enclosing braces release the lock
      // before the last choice below.
      auto lock = acquire_migration_lock(target);
      if (!lock) {
        error = lock.error();
      } else if (choose_module_dir(target, misplaced, db_name) == ModuleDirChoice::Target) {
        error = "already migrated by another process";
      } else if (auto r = migrate_module_dir(target, misplaced, copy_file); !r) {
        error = r.error();
      } else {
        return {target, dir_has_database(target)};
      }
    }
    // Asked again because the process that held the lock may have moved the data: then target is
    // used, otherwise misplaced stays in use until a later start succeeds.
    std::filesystem::path use =
        choose_module_dir(target, misplaced, db_name) == ModuleDirChoice::Misplaced ? misplaced : target;
    TM_WARN(kTarget, "Could not migrate {} to {} ({}). Nothing was changed; using {} and retrying on next start if needed.",
            misplaced.string(), target.string(), error, use.string());
    return {use, false};
  }

  const bool misplaced_has_db = dir_has_database(misplaced);
  // Target was chosen although misplaced has a database too, so both places are recorded, unless
  // the selection marker in target already settles it.
  if (dir_has_database(target) && misplaced_has_db && !is_regular(target / kSelected)) {
    std::string error;
    // Held to the end of this block, so it covers both the existence check and the write.
    auto lock = acquire_migration_lock(target);
    if (!lock) {
      error = lock.error();
    } else {
      // Only a record that is surely absent is written; any other answer
      // (one exists, or its metadata cannot be read) leaves things alone.
      std::filesystem::path record = local_wins_record(target);
      auto exists = tm_platform::entry_exists(record);
      if (!exists) {
        error = tm_platform::os_error_text(exists.error());
      } else if (!*exists) {
        RecoverySources rec{target, target, misplaced, misplaced};
        auto w = write_recovery_sources(record, rec, tm_platform::rename_no_replace);
        // Another writer won the race: its record is the one we wanted.
        if (!w && !tm_platform::entry_exists(record).value_or(false)) error = w.error();
      }
    }
    // A failed record does not change the result: target is still returned, and the next start can
    // try again.
    if (!error.empty()) TM_WARN(kTarget, "Could not record history recovery sources: {}", error);
  }
  if (dir_has_entries(misplaced)) {
    TM_WARN(kTarget,
            "{} holds {}, likely from Timora v0.14.0, which wrote to $XDG_CONFIG_HOME (~/.config) by mistake. It is "
            "not used and was not migrated, because {} already has data of its own, which stays in use. Nothing was "
            "changed; see {}",
            misplaced.string(), misplaced_has_db ? "a database (data recorded while running v0.14.0)" : "files",
            target.string(), kFoldersHelp);
  }
  return {target, false};
}

}  // namespace tm_env
