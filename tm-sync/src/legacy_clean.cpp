/*
 * Removes re-exported buckets from this device's own staging databases and compacts the files.
 * clean_legacy asks the local server for the own device id, classifies the sync folder, and has
 * inspect turn each own staging file into a candidate, nothing, or a skip text. It prints the
 * plan, stops there on a dry run, and otherwise hands each candidate to prune_staging_db. The path
 * check runs at inspection and again just before writing, since the folder may change in between.
 * A skipped or failed file does not stop the others but turns the final result into an error,
 * while a failed write to standard output ends the run at once.
 */
#include "legacy_clean.hpp"

#include <fmt/format.h>

#include "naming.hpp"
#include "std_out.hpp"
#include "sync_dir.hpp"
#include "tm_datastore/staging_prune.hpp"
#include "tm_platform/file_identity.hpp"
#include "tm_platform/file_read.hpp"
#include "tm_platform/file_size.hpp"
#include "tm_platform/os_error.hpp"
#include "folder_walk.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;

// Path components as compared here: "." and empty ones (a trailing slash)
// carry no meaning.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    // Makes "/s/sync/" and "/s/./sync" equal to "/s/sync". A ".." is kept as a component and not
    // folded.
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Used for the reported sizes only, so an unreadable size becomes 0 and does not fail the prune.
std::uint64_t size_or_zero(const fs::path& p) { return tm_platform::file_size(p, false).value_or(0); }

std::string db_error(const fs::path& db, const tm_datastore::StagingPruneError& e) {
  return fmt::format("{}: {}", db.string(), e.message);
}

std::expected<std::uint64_t, std::string> reclaimable_bytes(const fs::path& db) {
  auto bytes = tm_datastore::reclaimable_bytes(db.string());
  if (!bytes) return std::unexpected(db_error(db, bytes.error()));
  return *bytes;
}

// One own staging database looked at; a candidate, none, or the skip text.
std::expected<std::optional<StagingCandidate>, std::string> inspect(const fs::path& sync_dir,
                                                                    const SyncDirEntry& entry) {
  // The caller must pass an entry whose `db` is set; clean_legacy filters out the others.
  const fs::path& db = *entry.db;
  // Comes before the reads below, so a file outside the folder or reached through a link is not
  // opened.
  if (auto ok = check_staging_path(sync_dir, db); !ok) return std::unexpected(ok.error());
  // A zero-length file is an error here, so it ends among the skipped and makes the cleanup
  // incomplete.
  auto summary = summarize_db(db);
  if (!summary) return std::unexpected(summary.error());
  auto pending = vacuum_pending(db);
  if (!pending) return std::unexpected(pending.error());
  auto reclaimable = reclaimable_bytes(db);
  if (!reclaimable) return std::unexpected(reclaimable.error());
  StagingCandidate c{db, {}, entry.size.value_or(0), *reclaimable, *pending};
  for (const auto& bucket : summary->buckets) {
    // First-hand buckets are left out here, and prune_staging_db would refuse the whole call if
    // one were named.
    if (is_synced_bucket(bucket.first)) c.buckets.push_back(bucket);
  }
  // A file without such buckets still counts while its marker is set: if an earlier run deleted
  // them but VACUUM failed, this run has an empty name list and only the compaction to finish.
  if (c.buckets.empty() && !c.vacuum_pending) return std::optional<StagingCandidate>{};
  return std::optional<StagingCandidate>{std::move(c)};
}

}  // namespace

std::vector<std::string> cleanup_names(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.first);
  return names;
}

// Accepts `db` only when it lies below `sync_dir` as written and no link is crossed between the
// two. Both must exist, because resolving a missing path fails.
std::expected<void, std::string> check_staging_path(const fs::path& sync_dir, const fs::path& db) {
  auto dir_parts = components(sync_dir);
  auto db_parts = components(db);
  // Compares whole components, so "/s/sync-old/x.db" is not inside "/s/sync" although the text
  // begins the same.
  bool inside = db_parts.size() >= dir_parts.size() && std::equal(dir_parts.begin(), dir_parts.end(), db_parts.begin());
  if (!inside) return std::unexpected(fmt::format("{} is outside the sync dir {}", db.string(), sync_dir.string()));
  auto real_dir = tm_platform::real_path(sync_dir.string());
  if (!real_dir) {
    return std::unexpected(fmt::format("{}: {}", sync_dir.string(), tm_platform::os_error_text(real_dir.error())));
  }
  // Puts the part below the folder onto the folder's real path, which allows links in `sync_dir`
  // itself. If "/s" links to "/data/s", "/s/d/x.db" is expected at "/data/s/d/x.db"; if "d" is a
  // link to "/other", the real path is "/other/x.db" and the file is refused.
  fs::path joined = *real_dir;
  for (std::size_t i = dir_parts.size(); i < db_parts.size(); ++i) joined /= db_parts[i];
  auto real_db = tm_platform::real_path(db.string());
  if (!real_db) return std::unexpected(fmt::format("{}: {}", db.string(), tm_platform::os_error_text(real_db.error())));
  if (components(joined) != components(*real_db)) {
    return std::unexpected(
        fmt::format("{} resolves to {} through a symlink; refusing to modify it", db.string(), *real_db));
  }
  return {};
}

// Looks for the same key that prune_staging_db hands to prune_buckets; the two must stay the same
// for an unfinished run to be found again.
std::expected<bool, std::string> vacuum_pending(const fs::path& db) {
  auto pending = tm_datastore::has_key_value(db.string(), kVacuumMarkerKey);
  if (!pending) return std::unexpected(db_error(db, pending.error()));
  return *pending;
}

std::expected<PruneOutcome, std::string> prune_staging_db(const fs::path& sync_dir, const fs::path& db,
                                                          const std::vector<std::string>& names) {
  // All names are checked before the file is touched, so one first-hand name refuses the call with
  // nothing deleted.
  for (const auto& name : names) {
    if (!is_synced_bucket(name)) return std::unexpected(fmt::format("refusing to prune first-hand bucket '{}'", name));
  }
  if (auto ok = check_staging_path(sync_dir, db); !ok) return std::unexpected(ok.error());
  // The file checked above; the one opened must be the same, so a link or
  // another file put in its place meanwhile is never written to.
  auto checked = tm_platform::file_identity(db, false);
  if (!checked) return std::unexpected(fmt::format("{}: {}", db.string(), tm_platform::os_error_text(checked.error())));

  PruneOutcome outcome;
  // Has to be read before pruning, as the report shows the size before and after.
  outcome.size_before = size_or_zero(db);
  auto pruned = tm_datastore::prune_buckets(db.string(), names, kVacuumMarkerKey, *checked);
  if (!pruned) {
    using Stage = tm_datastore::StagingPruneError::Stage;
    // Each stage leaves the file in a different state: Replaced means it was not modified, Compact
    // that the deletions hold and only the shrinking is missing. Database errors get the plain
    // text below.
    switch (pruned.error().stage) {
      case Stage::Replaced:
        return std::unexpected(
            fmt::format("{} was replaced while it was being opened; refusing to modify it", db.string()));
      case Stage::Compact:
        return std::unexpected(fmt::format(
            "{}: VACUUM failed ({}); deleted buckets stay deleted but the file will not shrink until it runs — re-run "
            "--clean-legacy (stop tm-sync first if it is busy)",
            db.string(), pruned.error().message));
      case Stage::Database: break;
    }
    return std::unexpected(db_error(db, pruned.error()));
  }
  outcome.buckets_deleted = pruned->buckets_deleted;
  outcome.events_deleted = pruned->events_deleted;
  outcome.size_after = size_or_zero(db);
  return outcome;
}

std::expected<void, ToolError> clean_legacy(const tm_client::blocking::TmClient& client, bool dry_run) {
  // Own files are recognised by device id alone, so without the server's answer nothing is looked
  // at.
  auto info = client.get_info();
  if (!info) {
    return std::unexpected(ToolError::message(fmt::format(
        "--clean-legacy needs the local server to identify own staging dbs: {}", info.error().to_string())));
  }
  auto sync_dir = get_sync_dir();
  if (!sync_dir) return std::unexpected(ToolError::message(sync_dir.error()));
  auto say = [](const std::string& line) { return write_stdout(line + "\n"); };
  if (auto ok = write_stdout("\nLegacy cleanup\n"); !ok) return ok;
  auto entries = classify_sync_dir(*sync_dir, info->device_id);
  if (!entries) return std::unexpected(ToolError::passed_up(tm_platform::os_error_text(entries.error())));

  std::vector<StagingCandidate> candidates;
  std::vector<std::string> skipped;
  for (const auto& entry : *entries) {
    // A database directly in the sync folder has the role Unrecognised, so it is never a
    // candidate, whatever it holds.
    if (entry.role != EntryRole::OwnStaging || !entry.db) continue;
    auto looked = inspect(*sync_dir, entry);
    // Two layers are unwrapped: an error becomes a skip text, and a file with nothing to clean
    // gives an empty optional and passes without a line.
    if (!looked) {
      skipped.push_back(looked.error());
    } else if (*looked) {
      candidates.push_back(std::move(**looked));
    }
  }
  for (const auto& text : skipped) {
    if (auto ok = say("  ! skipped: " + text); !ok) return ok;
  }
  // Ends each path that has no prune failure, so skipped files give an error even on a dry run or
  // when nothing was found to clean.
  auto incomplete = [&]() -> std::expected<void, ToolError> {
    if (skipped.empty()) return {};
    return std::unexpected(
        ToolError::message(fmt::format("cleanup incomplete: {} own staging db(s) skipped", skipped.size())));
  };
  if (candidates.empty()) {
    if (auto ok = say("  no other own staging db holds re-exported …-synced-from-… buckets"); !ok) return ok;
    return incomplete();
  }

  std::size_t bucket_total = 0;
  std::int64_t event_total = 0;
  for (const auto& c : candidates) {
    if (auto ok = say(fmt::format("  {} (own staging, {})", c.path.string(), human_size(c.size))); !ok) return ok;
    for (const auto& [name, events] : c.buckets) {
      if (auto ok = say(fmt::format("    {}  {} events", name, events)); !ok) return ok;
      event_total += events;
    }
    bucket_total += c.buckets.size();
    // Such a file adds nothing to the totals but is counted as a database. One file with buckets
    // of 5 and 7 events plus one awaiting VACUUM gives "2 re-exported buckets, 12 events in 2
    // db(s)".
    if (c.buckets.empty()) {
      auto line = fmt::format(
          "    no re-exported buckets left, but {} is reclaimable by VACUUM (an earlier run did not finish)",
          human_size(c.reclaimable));
      if (auto ok = say(line); !ok) return ok;
    }
  }
  if (auto ok = say(fmt::format("  {} re-exported buckets, {} events in {} db(s).", bucket_total, event_total,
                                candidates.size()));
      !ok) {
    return ok;
  }
  if (dry_run) {
    auto ok = say(
        "  dry run: nothing changed. Re-run without --dry-run to delete them. The deletion replicates to every device "
        "sharing this folder; those devices already ignore these buckets on pull.");
    if (!ok) return ok;
    return incomplete();
  }

  std::size_t failures = 0;
  for (const auto& c : candidates) {
    auto pruned = prune_staging_db(*sync_dir, c.path, cleanup_names(c.buckets));
    std::string line =
        pruned ? fmt::format("  pruned {} buckets ({} events) from {}: {} → {}", pruned->buckets_deleted,
                             pruned->events_deleted, c.path.string(), human_size(pruned->size_before),
                             human_size(pruned->size_after))
               : "  ! " + pruned.error();
    // The failure is counted and the loop goes on, so one busy file does not keep the others from
    // being cleaned.
    if (!pruned) ++failures;
    // If this write fails, the current file has already been handled and the later ones stay
    // untouched.
    if (auto ok = say(line); !ok) return ok;
  }
  // Takes precedence over incomplete(), and its message includes the skipped count so that neither
  // number is lost.
  if (failures > 0) {
    return std::unexpected(ToolError::message(
        fmt::format("{} staging db(s) could not be pruned, {} skipped", failures, skipped.size())));
  }
  return incomplete();
}

}  // namespace tm_sync
