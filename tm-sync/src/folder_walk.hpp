// The sync folder as pull sees it: the walkers that find other devices'
// staging databases, the choice of one database per device, the
// classification of every entry with the reason pull would not take it, and
// the read-only summary of one database file. Log target `tm_sync::util`.
//
// Layouts below the walked folder: "{device_id}/*.db" (2-level) and
// "{hostname}/{device_id}/*.db" (3-level). A database is any file whose
// extension is exactly "db"; folders whose names begin with a dot are never
// entered. Links inside the folder are never followed: a link, whatever it
// points to, is not a folder and not a database; the classification lists
// each as unrecognised, "symbolic link, not followed".
//
// Everything here runs on the caller's thread, reads the file system as it
// is at that moment, and writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tm_models/time.hpp"

namespace tm_sync {

// One database found in the sync folder.
struct RemoteDb {
  // The host folder (3-level walk), or the walked folder itself (2-level
  // walk); empty when that folder has no name or it is not valid UTF-8.
  std::string hostname;
  std::string device_id;  // name of the folder that holds the file
  std::filesystem::path path;
  std::uint64_t size = 0;  // the file's length in bytes
  friend bool operator==(const RemoteDb&, const RemoteDb&) = default;
};

// A database left out, with the reason ("duplicate device_id {}; kept larger {}").
struct SkippedDb {
  RemoteDb db;
  std::string reason;
};

struct RemoteSelection {
  std::vector<RemoteDb> kept;
  std::vector<SkippedDb> skipped;
};

// A database file a pull may choose, with what it holds (read_db_content;
// both left at nothing for a file that was not read or cannot be).
struct DbCandidate {
  DbCandidate(std::filesystem::path p, std::uint64_t bytes, std::int64_t event_count = 0,
              std::optional<tm_models::Instant> newest_end = std::nullopt)
      : path(std::move(p)), size(bytes), events(event_count), newest(newest_end) {}
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t events = 0;
  std::optional<tm_models::Instant> newest;  // greatest event end
};

// The 3-level walk of `sync_dir`, in listing order (neither sorted nor
// reduced to one per device). A folder whose metadata cannot be read gives
// an empty list; one that exists but cannot be listed gives the OS error.
// Unreadable folders below the top are warned about and skipped.
std::expected<std::vector<RemoteDb>, std::error_code> list_remote_dbs(const std::filesystem::path& sync_dir);

// The 2-level walk of `dir` without the own device's files (any path that
// contains `own_device_id`), reduced by select_one_per_device. Fails with
// the OS error text when `dir` cannot be listed.
//
// With `db_path` there is no walk: that one file is taken, in either layout
// ("{device_id}/x.db" or "{hostname}/{device_id}/x.db" inside `dir`, the
// two compared as resolved real paths so "dir/../x.db" or a link out of the
// folder is refused), its device id from its parent folder; the own
// device's file gives an empty selection. A missing file, one outside `dir`
// and one that is not a regular file fail with a message naming it.
std::expected<RemoteSelection, std::string> find_remotes(const std::filesystem::path& dir,
                                                         std::string_view own_device_id,
                                                         const std::optional<std::filesystem::path>& db_path);

// Keeps one database per device id (choose_best_db within each group, the
// files of a group of several read for their content) and skips the others
// with duplicate_reason, one warning per device id that had several. Kept:
// sorted by hostname, device id, then path; skipped: by path.
RemoteSelection select_one_per_device(std::vector<RemoteDb> dbs);

// The index of the candidate to pull, by content: the most events, then the
// newest newest event, so a file with data always wins over an empty one;
// among equal contents a "test.db" beside a "sync.db" in the same folder is
// passed over, then the largest file, then the path that sorts first. None
// for an empty list.
std::optional<std::size_t> choose_best_db(const std::vector<DbCandidate>& candidates);

// The candidate's events and newest event from its file (summarize_db);
// none of either when the file cannot be read as a database.
void read_db_content(DbCandidate& candidate);

// Why choose_best_db put `kept` before `other` of `all`, as the pull's skip
// reason: "duplicate device_id {}; kept {} (more events: 2 vs 0)", or
// "(newer newest event: … vs …)", "(same events; sync.db beside test.db)",
// "(same events; larger file: 20 vs 10 bytes)", "(same events and size;
// path sorts first)".
std::string duplicate_reason(std::string_view device_id, const DbCandidate& kept, const DbCandidate& other);

// The warning for one device id found in `count` places (`members`, already
// in plain form) with what to do: on several hosts, a copied data folder
// (how to give one machine a new id); on one, a device that syncs both ways.
std::string shared_device_id_text(std::string_view device_id, std::size_t count, std::string_view members,
                                  bool several_hosts);

// ---- Classification -------------------------------------------------------

enum class EntryLayout { TwoLevel, ThreeLevel, None };
enum class EntryRole { Peer, OwnStaging, Unrecognised };

// "2-level", "3-level", "-".
std::string_view layout_text(EntryLayout layout);
// "peer", "own-staging", "unrecognised".
std::string_view role_text(EntryRole role);

// One classified entry of the sync folder.
struct SyncDirEntry {
  std::optional<std::uint64_t> size;  // databases only, when readable
  std::filesystem::path path;
  std::optional<std::filesystem::path> db;  // the database file, when it is one
  std::optional<std::string> hostname;      // 3-level entries
  std::optional<std::string> device_id;
  std::optional<std::string> not_pulled;  // why pull would not take it
  EntryLayout layout = EntryLayout::None;
  EntryRole role = EntryRole::Unrecognised;
  friend bool operator==(const SyncDirEntry&, const SyncDirEntry&) = default;
};

// Every entry of `sync_dir` that pull would or would not take, sorted by
// path. `own_device_id` marks the own staging databases. A folder whose
// metadata cannot be read gives an empty list; any listing failure below
// it is returned as the OS error (nothing is skipped on error here).
std::expected<std::vector<SyncDirEntry>, std::error_code> classify_sync_dir(
    const std::filesystem::path& sync_dir, const std::optional<std::string>& own_device_id);

// "  [peer         3-level] /s/h/d/sync.db  1.5 KB" and, with a reason,
// "\n    not pulled: {reason}". Texts from the folder have their control
// characters escaped.
std::string format_sync_dir_entry(const SyncDirEntry& entry);

// "1023 B", "1.0 KB", "1.5 KB", "2048.0 TB": one decimal, ties to even.
std::string human_size(std::uint64_t bytes);

// The warnings a pull adds after choosing `selected` among the folder's
// databases: peers it did not select (each with its reason: the
// classification's, else the one `skipped` gives for its path), the whole
// listing when it selected none, and device ids found under several
// folders. An empty `own_device_id` counts as none. Never fails: a scan
// failure becomes the single text "Could not scan sync dir {}: {}".
std::vector<std::string> diagnose_pull(const std::filesystem::path& sync_dir,
                                       const std::optional<std::string>& own_device_id,
                                       const std::vector<std::filesystem::path>& selected,
                                       const std::vector<SkippedDb>& skipped = {});

// ---- One database's content ------------------------------------------------

struct DbSummary {
  std::vector<std::pair<std::string, std::int64_t>> buckets;  // name, events
  // The first host name that is neither "" nor "unknown".
  std::optional<std::string> hostname;
  std::size_t bucket_count = 0;
  std::int64_t events = 0;
  std::optional<tm_models::Instant> newest;  // greatest event end
};

// Reads the buckets table of a database file through the immutable
// read-only URI (no side file is created beside it). Errors: "failed to
// open {} read-only: {}", "schema query failed on {}: {}", or a row's
// message.
std::expected<DbSummary, std::string> summarize_db(const std::filesystem::path& path);

}  // namespace tm_sync
