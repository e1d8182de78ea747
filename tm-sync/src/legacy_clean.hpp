// The clean-up of re-exported ("-synced-from-") buckets in this device's own
// staging databases, run by `status --clean-legacy`. Only the own staging
// databases of the sync folder are touched; first-hand buckets never are.
// Deletions and the vacuum marker are written in one transaction, then the
// file is compacted and the marker removed, so a compaction that did not
// finish is retried by the next run. Runs on the caller's thread; other
// processes may use the files meanwhile (busy waits: 30 s read-write, 5 s
// read-only).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tm_client/blocking.hpp"
#include "tool_error.hpp"

namespace tm_sync {

// Key of the key_value row that says "deleted, not yet compacted".
inline constexpr std::string_view kVacuumMarkerKey = "tm-sync.clean-legacy.vacuum-pending";

// One own staging database that needs work.
struct StagingCandidate {
  std::filesystem::path path;
  std::vector<std::pair<std::string, std::int64_t>> buckets;  // re-exported: name, events
  std::uint64_t size = 0;         // as the folder walk saw it
  std::uint64_t reclaimable = 0;  // free pages times page size
  bool vacuum_pending = false;
};

struct PruneOutcome {
  std::uint64_t buckets_deleted = 0;
  std::uint64_t events_deleted = 0;
  std::uint64_t size_before = 0;  // 0 when unreadable
  std::uint64_t size_after = 0;
  friend bool operator==(const PruneOutcome&, const PruneOutcome&) = default;
};

// The names of the re-exported bucket entries, in their order. Pure.
std::vector<std::string> cleanup_names(const std::vector<std::pair<std::string, std::int64_t>>& entries);

// Succeeds when `db` lies inside `sync_dir` (by path components) and no
// link on the way below the folder leads elsewhere. Refusals: "{db} is
// outside the sync dir {dir}", "{db} resolves to {real} through a symlink;
// refusing to modify it"; resolution failures: "{path}: {OS error}".
std::expected<void, std::string> check_staging_path(const std::filesystem::path& sync_dir,
                                                    const std::filesystem::path& db);

// Whether `db` holds the vacuum marker; a database without the key_value
// table holds none. Opens the file read-only. Error: "{db}: {database error}".
std::expected<bool, std::string> vacuum_pending(const std::filesystem::path& db);

// Deletes the named re-exported buckets and their events from `db` in one
// transaction with the marker, then compacts the file and removes the
// marker. A name without "-synced-from-" is refused before the file is
// touched; a name no longer present is passed over. The file is opened
// without following a final link and must be the file that was checked.
// Errors name `db`; a failed compaction leaves deletions and marker in place.
std::expected<PruneOutcome, std::string> prune_staging_db(const std::filesystem::path& sync_dir,
                                                          const std::filesystem::path& db,
                                                          const std::vector<std::string>& names);

// The whole clean-up, printing its block to standard output: lists the own
// staging databases with re-exported buckets (or a pending compaction) and,
// unless `dry_run`, prunes them. Errors: the server could not be asked for
// this device's id (nothing printed), the folder or its walk failed,
// skipped or failed databases ("cleanup incomplete: ...", "... could not be
// pruned, ... skipped"), or a failed write to standard output.
std::expected<void, ToolError> clean_legacy(const tm_client::blocking::TmClient& client, bool dry_run);

}  // namespace tm_sync
