// The sync pass: staging, discovery, pull from each peer, push.
#include "sync_pass.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "server_errors.hpp"
#include "sync_dir.hpp"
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
using tm_datastore::Datastore;

constexpr std::string_view kTarget = "tm_sync::sync";

std::string os_text(std::error_code ec) { return tm_platform::os_error_text(ec); }

struct OpenedPeer {
  RemoteDb db;
  Datastore ds;
};

std::vector<std::string> quoted_paths(const std::vector<RemoteDb>& dbs) {
  std::vector<std::string> out;
  for (const auto& d : dbs) out.push_back(quoted_path(d.path));
  return out;
}

// --buckets names that no bucket of this pass carries (the server's for a
// push, the peers' files for a pull): a typo would otherwise copy nothing
// and end well. The error names them; "*" and an empty list name all.
std::expected<void, std::string> check_bucket_names(const tm_client::blocking::TmClient& client,
                                                    const SyncSpec& pass_spec, SyncMode mode,
                                                    const std::vector<RemoteDb>& peers) {
  if (!pass_spec.buckets) return {};
  std::set<std::string> wanted;
  for (const auto& name : *pass_spec.buckets)
    if (name != "*") wanted.insert(name);
  if (wanted.empty() || std::ranges::find(*pass_spec.buckets, "*") != pass_spec.buckets->end()) return {};
  if (mode != SyncMode::Pull) {
    auto buckets = client.get_buckets();
    if (!buckets) return {};  // the copy reports it
    for (const auto& [id, unused] : *buckets) wanted.erase(id);
  }
  if (mode != SyncMode::Push) {
    for (const auto& db : peers) {
      auto summary = summarize_db(db.path);
      if (!summary) return {};  // an unreadable peer may hold them
      for (const auto& [name, unused] : summary->buckets) wanted.erase(name);
    }
  }
  if (wanted.empty()) return {};
  std::vector<std::string> names;
  for (const auto& n : wanted) names.push_back(tm_models::debug_quoted(plain_text(n)));
  return std::unexpected(fmt::format("--buckets names no bucket that this {} pass could copy: {} ({}); nothing was copied",
                                     sync_mode_text(mode), bracket_list(names),
                                     mode == SyncMode::Push   ? "not on this server"
                                     : mode == SyncMode::Pull ? "in none of the peers' files"
                                                              : "neither on this server nor in the peers' files"));
}

// A peer's file that its device rewrote while this pass read it reads as
// damaged; it is whole again once written, so the next pass reads it.
std::string peer_read_error(const std::string& error) {
  if (error.find("database disk image is malformed") == std::string::npos) return error;
  return error + " (the file was being written by its device while it was read; nothing was lost, the next pass "
                 "reads it again)";
}

// A 2-level file lies in a device folder directly in the sync folder, so
// the folder above it names no host: the host is left unknown here and
// taken from the file's buckets once it is opened.
void host_from_content(RemoteDb& db) { db.hostname.clear(); }

// The host the buckets of an opened peer name: the first that is neither
// empty nor "unknown"; empty when there is none.
std::string host_of(const Datastore& ds) {
  auto buckets = ds.get_buckets();
  if (!buckets) return {};
  for (const auto& [id, b] : *buckets)
    if (!b.hostname.empty() && b.hostname != "unknown") return b.hostname;
  return {};
}

bool directly_in(const fs::path& device_file, const fs::path& folder) {
  return device_file.parent_path().parent_path().lexically_normal() == folder.lexically_normal();
}

// The peers to pull from, and the databases passed over, under pass_spec.path.
std::expected<RemoteSelection, std::string> discover(const SyncSpec& pass_spec, const std::string& device_id) {
  if (!pass_spec.sync_db) return discover_peers(pass_spec.path, device_id);
  auto found = find_remotes(pass_spec.path, device_id, pass_spec.sync_db);
  if (!found) return found;
  auto root = get_sync_dir();
  for (auto& db : found->kept)
    if (root && directly_in(db.path, *root)) host_from_content(db);
  return found;
}

PeerReport peer_report(const RemoteDb& db, PeerOutcome outcome, std::vector<BucketReport> buckets = {}) {
  return {db.device_id, db.hostname, db.path, std::move(outcome), std::move(buckets)};
}

// Closes what the pass opened, peers first.
void close_all(const std::vector<OpenedPeer>& peers, const std::optional<Datastore>& staging) {
  for (const auto& p : peers) p.ds.close();
  if (staging) staging->close();
}

// Ends a pass on one of the failures that keep a record of it.
std::unexpected<std::string> fail_persisted(SyncReport& report, const std::vector<OpenedPeer>& peers,
                                            const std::optional<Datastore>& staging, std::string error) {
  report.finished = tm_models::Instant::now();
  persist_last_report(report);
  close_all(peers, staging);
  return std::unexpected(std::move(error));
}

// The sync folder the pass works in, made (with its warning) when missing;
// a pass over a folder outside it makes only its own path, below.
std::expected<void, std::string> ensure_root(const fs::path& path) {
  auto root = get_sync_dir();
  if (!root) return {};
  auto p = path.lexically_normal(), r = root->lexically_normal();
  if (!r.empty() && !r.has_filename()) r = r.parent_path();
  auto [mismatch, unused] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  if (mismatch != r.end()) return {};
  return ensure_sync_dir(*root);
}

}  // namespace

std::expected<RemoteSelection, std::string> discover_peers(const fs::path& dir, const std::string& device_id) {
  // A sync folder that does not exist yet holds no peers: the first pass of
  // a first device creates it when it pushes.
  if (!tm_platform::file_kind(dir, true)) return RemoteSelection{};
  auto three = list_remote_dbs(dir);
  if (!three) return std::unexpected(os_text(three.error()));
  std::vector<RemoteDb> all;
  for (auto& db : *three) {
    if (db.device_id != device_id) all.push_back(std::move(db));
  }
  auto two = find_remotes(dir, device_id, std::nullopt);
  if (!two) return std::unexpected(two.error());
  for (auto& db : two->kept) all.push_back(std::move(db));
  for (auto& s : two->skipped) all.push_back(std::move(s.db));
  for (auto& db : all)
    if (directly_in(db.path, dir)) host_from_content(db);
  return select_one_per_device(std::move(all));
}

std::expected<SyncReport, std::string> sync_run(const tm_client::blocking::TmClient& client, const SyncSpec& pass_spec,
                                                SyncMode mode, bool diagnose) {
  SyncReport report = SyncReport::begin(mode, tm_models::Instant::now());
  auto info = client.get_info();
  if (!info) return std::unexpected(server_error_text(client, info.error()));
  const std::string device_id = info->device_id;
  if (auto made = ensure_root(pass_spec.path); !made) return std::unexpected(made.error());

  std::optional<Datastore> staging;
  if (mode == SyncMode::Pull) {
    if (auto ec = tm_platform::make_dirs(pass_spec.path)) return std::unexpected(os_text(ec));
  } else {
    auto opened = open_staging_db(pass_spec.path, device_id);
    if (!opened) return std::unexpected(opened.error());
    staging = std::move(*opened);
  }

  // The walk runs in every mode: a folder that cannot be read fails a push too.
  auto found = discover(pass_spec, device_id);
  if (!found) return std::unexpected(found.error());
  if (!found->kept.empty()) {
    TM_INFO(kTarget, "Found {} remote db files: {}", found->kept.size(), bracket_list(quoted_paths(found->kept)));
  }

  if (auto named = check_bucket_names(client, pass_spec, mode, found->kept); !named) {
    if (staging) staging->close();
    return std::unexpected(named.error());
  }

  std::vector<OpenedPeer> peers;
  if (mode != SyncMode::Push) {
    std::vector<fs::path> selected;
    for (const auto& db : found->kept) selected.push_back(db.path);
    if (diagnose) collect_warnings(report, diagnose_pull(pass_spec.path, device_id, selected, found->skipped));
    for (const auto& s : found->skipped) report.peers.push_back(peer_report(s.db, PeerOutcome::skipped(s.reason)));

    std::size_t open_failures = 0;
    std::optional<std::string> last_error;
    for (const auto& db : found->kept) {
      if (tm_platform::file_size(db.path, true).value_or(1) == 0) {
        // Not a database of another version: nothing has been written yet.
        report.peers.push_back(peer_report(
            db, PeerOutcome::skipped("empty file: its device has written no database into it yet; read again next "
                                     "pass")));
        continue;
      }
      auto opened = open_peer_db(db.path);
      if (!opened) {
        TM_WARN(kTarget, "Skipping unreadable peer db {}: {}", plain_path(db.path), plain_text(opened.error()));
        ++open_failures;
        last_error = opened.error();
        report.peers.push_back(peer_report(db, PeerOutcome::failed(opened.error())));
      } else if (auto* bad = std::get_if<PeerIncompatible>(&*opened)) {
        report.peers.push_back(peer_report(db, PeerOutcome::skipped("incompatible database version: " + bad->message)));
      } else {
        OpenedPeer peer{db, std::get<Datastore>(std::move(*opened))};
        if (peer.db.hostname.empty()) peer.db.hostname = host_of(peer.ds);
        peers.push_back(std::move(peer));
      }
    }
    if (peers.empty() && open_failures > 0) {
      return fail_persisted(report, peers, staging,
                            fmt::format("all {} discovered peers failed to open; last error: {}", open_failures,
                                        last_error.value_or("unknown")));
    }
    if (!peers.empty()) {
      std::vector<std::string> names;
      for (const auto& p : peers) names.push_back(DatastoreAccess(p.ds).debug_text());
      TM_INFO(kTarget, "Found {} remote datastores: {}", peers.size(), bracket_list(names));
    }
    TM_INFO(kTarget, "Pulling...");

    ClientAccess server(client);
    std::size_t attempts = 0, successes = 0;
    last_error.reset();
    for (const auto& p : peers) {
      ++attempts;
      DatastoreAccess source(p.ds);
      auto copied = sync_datastores(source, server, false, std::nullopt, pass_spec, p.db.device_id, &report.warnings);
      if (copied) {
        ++successes;
        report.peers.push_back(peer_report(p.db, PeerOutcome::imported(), std::move(*copied)));
      } else {
        const std::string error = peer_read_error(copied.error());
        TM_WARN(kTarget, "Skipping peer {}: {}", plain_text(p.db.hostname), plain_text(error));
        last_error = error;
        report.peers.push_back(peer_report(p.db, PeerOutcome::failed(error)));
      }
    }
    if (attempts > 0 && successes == 0) {
      return fail_persisted(
          report, peers, staging,
          fmt::format("all {} peers failed; last error: {}", attempts, last_error.value_or("unknown")));
    }
  }

  if (staging) {
    TM_INFO(kTarget, "Pushing...");
    ClientAccess server(client);
    DatastoreAccess destination(*staging);
    auto pushed = sync_datastores(server, destination, true, device_id, pass_spec, std::nullopt, &report.warnings);
    if (!pushed) {
      report.record_push_failure(pushed.error());
      return fail_persisted(report, peers, staging, pushed.error());
    }
    report.pushed = std::move(*pushed);
  }

  close_all(peers, staging);
  report.finished = tm_models::Instant::now();
  return report;
}

}  // namespace tm_sync
