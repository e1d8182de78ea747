// The plain `sync` subcommand's passes over host folders.
#include "sync_command.hpp"

#include <fmt/format.h>

#include "server_errors.hpp"
#include "sync_dir.hpp"
#include "sync_pass.hpp"
#include "text_forms.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/file_size.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "folder_walk.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using tm_platform::FileKind;

constexpr std::string_view kTarget = "tm_sync::sync_wrapper";

// Turns any failure to find the sync folder into the one error text that the functions below hand
// on.
std::expected<fs::path, std::string> sync_dir() {
  auto dir = get_sync_dir();
  if (!dir) return std::unexpected(std::string("Could not get sync dir"));
  return *dir;
}

}  // namespace

// Leaves sync_db unset in the spec, so the pass is given only the host folder.
std::expected<SyncReport, std::string> push(const tm_client::blocking::TmClient& client) {
  auto dir = sync_dir();
  if (!dir) return std::unexpected(dir.error());
  SyncSpec pass_spec;
  pass_spec.path = *dir / client.hostname();
  return sync_run(client, pass_spec, SyncMode::Push);
}

std::expected<SyncReport, std::string> pull_from_db(const tm_client::blocking::TmClient& client,
                                                    const std::string& host, const fs::path& db) {
  // The wait comes before the folder lookup, so when both would fail the caller sees the server's
  // error.
  if (auto up = client.wait_for_start(); !up) return std::unexpected(server_error_text(client, up.error()));
  auto dir = sync_dir();
  if (!dir) return std::unexpected(dir.error());
  SyncSpec pass_spec;
  pass_spec.path = *dir / host;
  pass_spec.sync_db = db;
  return sync_run(client, pass_spec, SyncMode::Pull);
}

// Searches the disk before the server is asked for anything: a missing host folder or one without
// databases fails at once, and the wait happens only in pull_from_db.
std::expected<SyncReport, std::string> pull(const std::string& host, const tm_client::blocking::TmClient& client) {
  auto dir = sync_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path host_dir = *dir / host;
  auto devices = tm_platform::list_dir(host_dir);
  if (!devices) return std::unexpected(tm_platform::os_error_text(devices.error()));
  std::vector<DbCandidate> candidates;
  for (const auto& device : *devices) {
    if (device.kind != FileKind::Directory) continue;
    auto files = tm_platform::list_dir(host_dir / device.name);
    // One device folder that cannot be listed is passed over, while a failed listing of the host
    // folder above ends the pull.
    if (!files) continue;
    for (const auto& f : *files) {
      if (f.kind != FileKind::Regular || !has_db_extension(f.name)) continue;
      fs::path p = host_dir / device.name / f.name;
      // A file whose size cannot be read stays a candidate, with size 0.
      candidates.push_back({p, tm_platform::file_size(p, false).value_or(0)});
    }
  }
  // The contents are read only when there is a choice to make; a lone candidate goes to
  // choose_best_db with just its path and size.
  if (candidates.size() > 1) {
    for (auto& c : candidates) read_db_content(c);
    std::vector<std::string> shown;
    for (const auto& c : candidates) shown.push_back("DirEntry(" + quoted_path(c.path) + ")");
    TM_WARN(kTarget, "More than one db found in sync folder for host, choosing best db {}", bracket_list(shown));
  }
  // The result is an index into candidates, so the vector must not change before its use below. No
  // candidates means no index, hence the error.
  auto best = choose_best_db(candidates);
  if (!best) return std::unexpected(fmt::format("No db found in sync folder {}", plain_path(host_dir)));
  return pull_from_db(client, host, candidates[*best].path);
}

std::expected<SyncReport, std::string> pull_all(const tm_client::blocking::TmClient& client) {
  auto dir = sync_dir();
  if (!dir) return std::unexpected(dir.error());
  // One wait and one question for the whole run: a server that is down
  // fails it here, not once per peer.
  if (auto up = client.wait_for_start(); !up) return std::unexpected(server_error_text(client, up.error()));
  auto info = client.get_info();
  if (!info) return std::unexpected(server_error_text(client, info.error()));
  // Both layouts: devices that run the daemon or `sync --mode` stage in
  // "{device_id}/", devices that run plain `sync` in "{hostname}/{device_id}/".
  auto found = discover_peers(*dir, info->device_id);
  if (!found) return std::unexpected(found.error());
  // Refers into found, which therefore has to live until the loop over the kept databases ends.
  RemoteSelection& selection = *found;

  SyncReport report = SyncReport::begin(SyncMode::Pull, tm_models::Instant::now());
  // Entered before any pull, so the skipped databases show in the report even when nothing is left
  // to pull.
  for (const auto& s : selection.skipped) {
    report.peers.push_back({s.db.device_id, s.db.hostname, s.db.path, PeerOutcome::skipped(s.reason), {}});
  }
  std::vector<fs::path> kept_paths;
  for (const auto& db : selection.kept) kept_paths.push_back(db.path);
  collect_warnings(report, diagnose_pull(*dir, info->device_id, kept_paths, selection.skipped));
  // Nothing to pull is a success: the report goes back with its skipped entries and warnings.
  if (selection.kept.empty()) {
    TM_INFO(kTarget, "No remote databases found in {}", plain_path(*dir));
    report.finished = tm_models::Instant::now();
    return report;
  }
  std::vector<std::string> shown;
  for (const auto& p : kept_paths) shown.push_back(quoted_path(p));
  TM_INFO(kTarget, "Pulling {} remote database(s): {}", selection.kept.size(), bracket_list(shown));

  std::size_t attempts = 0, successes = 0;
  std::optional<std::string> last_error;
  for (const auto& db : selection.kept) {
    ++attempts;
    // For /s/hostA/dev1/sync.db the pass path below becomes /s/hostA; for /s/dev1/sync.db it
    // becomes /s.
    SyncSpec pass_spec;
    // The folder the database's device folder lies in: a host folder, or
    // the sync folder itself for the 2-level layout.
    pass_spec.path = db.path.parent_path().parent_path();
    pass_spec.sync_db = db.path;
    // Goes to sync_run directly, as pull_from_db would wait for the server again for each
    // database.
    auto pulled = sync_run(client, pass_spec, SyncMode::Pull, false);
    if (pulled) {
      report.merge(std::move(*pulled));
      ++successes;
      continue;
    }
    TM_WARN(kTarget, "Skipping peer '{}' ({}): {}", plain_text(db.hostname), plain_path(db.path),
            plain_text(pulled.error()));
    // The failure is kept as this peer's outcome and the loop goes on, so one bad database does
    // not stop the others.
    report.peers.push_back({db.device_id, db.hostname, db.path, PeerOutcome::failed(pulled.error()), {}});
    last_error = pulled.error();
  }
  report.finished = tm_models::Instant::now();
  // An error return carries no report, so the peers' outcomes are persisted here or the caller
  // could not store them. With three attempts, one success returns the merged report, and none
  // returns the error with the last peer's text.
  if (attempts > 0 && successes == 0) {
    persist_last_report(report);
    return std::unexpected(
        fmt::format("all {} peers failed; last error: {}", attempts, last_error.value_or("unknown")));
  }
  return report;
}

}  // namespace tm_sync
