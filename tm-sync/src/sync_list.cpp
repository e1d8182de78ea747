// The `list` subcommand: the buckets of the server, the own staging database
// and the 2-level peers.
#include <fmt/format.h>

#include "server_errors.hpp"
#include "sync_dir.hpp"
#include "sync_pass.hpp"
#include "text_forms.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/log.hpp"
#include "folder_walk.hpp"

namespace tm_sync {
namespace {

constexpr std::string_view kTarget = "tm_sync::sync";

// The folder that holds this device's own staging folder: the sync folder
// (the daemon's layout) unless only plain `sync`'s host folder holds one,
// so the listing never puts an empty file beside the one the device uses.
std::filesystem::path own_staging_root(const std::filesystem::path& sync_dir, const std::string& device_id,
                                       const std::string& hostname) {
  if (tm_platform::file_kind(sync_dir / device_id / "sync.db", true)) return sync_dir;
  if (tm_platform::file_kind(sync_dir / hostname / device_id / "sync.db", true)) return sync_dir / hostname;
  auto three = list_remote_dbs(sync_dir);
  if (three) {
    for (const auto& db : *three) {
      if (db.device_id == device_id && db.path.filename() == "sync.db") return db.path.parent_path().parent_path();
    }
  }
  return sync_dir;
}

}  // namespace

std::expected<void, std::string> run_list(const tm_client::blocking::TmClient& client) {
  auto sync_dir = get_sync_dir();
  if (!sync_dir) return std::unexpected(std::string("Could not get sync dir"));
  auto info = client.get_info();
  if (!info) return std::unexpected(server_error_text(client, info.error()));
  if (auto made = ensure_sync_dir(*sync_dir); !made) return std::unexpected(made.error());
  auto staging = open_staging_db(own_staging_root(*sync_dir, info->device_id, client.hostname()), info->device_id);
  if (!staging) return std::unexpected(staging.error());
  std::vector<tm_datastore::Datastore> peers;
  // Closed on every way out: a worker whose last handle is simply dropped
  // logs its channel's end as an error, which a listing is not.
  struct CloseOnExit {
    const tm_datastore::Datastore& staging;
    const std::vector<tm_datastore::Datastore>& peers;
    ~CloseOnExit() {
      for (const auto& p : peers) p.close();
      staging.close();
    }
  } close_on_exit{*staging, peers};
  auto found = find_remotes(*sync_dir, info->device_id, std::nullopt);
  if (!found) return std::unexpected(found.error());
  std::vector<std::string> shown;
  for (const auto& db : found->kept) shown.push_back(quoted_path(db.path));
  TM_INFO(kTarget, "Found remotes: {}", bracket_list(shown));

  for (const auto& db : found->kept) {
    auto opened = open_peer_db(db.path);
    if (!opened) return std::unexpected(opened.error());
    if (auto* ds = std::get_if<tm_datastore::Datastore>(&*opened)) peers.push_back(std::move(*ds));
  }
  if (auto r = log_buckets(ClientAccess(client)); !r) return r;
  if (auto r = log_buckets(DatastoreAccess(*staging)); !r) return r;
  for (const auto& p : peers) {
    if (auto r = log_buckets(DatastoreAccess(p)); !r) return r;
  }
  return {};
}

std::expected<void, std::string> log_buckets(const AccessMethod& access) {
  auto buckets = access.get_buckets();
  if (!buckets) return std::unexpected(buckets.error());
  TM_INFO(kTarget, "Buckets in {}:", access.debug_text());
  for (const auto& [id, bucket] : *buckets) {
    TM_INFO(kTarget, " - {}", plain_text(id));
    // Counting costs a request per bucket: only when the line will show.
    if (!tm_platform::log::enabled(tm_platform::log::Level::Info, kTarget)) continue;
    auto count = access.get_event_count(id);
    if (!count) return std::unexpected(count.error());
    TM_INFO(kTarget, "   eventcount: {}", *count);
  }
  return {};
}

}  // namespace tm_sync
