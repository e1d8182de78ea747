// The status doctor's gathering, in its fixed order, and the one write of
// the report.
#include <cstdio>

#include "naming.hpp"
#include "status.hpp"
#include "sync_config.hpp"
#include "sync_dir.hpp"
#include "tm_platform/fd_io.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_sync {
namespace {

constexpr int kStdoutFd = 1;

// Each failure becomes a value of the result, so a broken configuration is something to report and
// does not stop the status. A missing file is distinct from an unreadable one and keeps the path
// where it was looked for.
DaemonConfigFact read_daemon_config() {
  auto folder = sync_config_dir_path();
  if (!folder) return DaemonConfigUnreadable{folder.error().text};
  auto loaded = load_sync_config_if_present(*folder);
  if (!loaded) return DaemonConfigUnreadable{loaded.error().text};
  // The names refer into `loaded`, so moving `file` takes the path out of it without a copy.
  auto& [config, file] = *loaded;
  if (!config) return DaemonConfigAbsent{std::move(file)};
  return DaemonConfigPresent{std::move(file), config->daemon.pull};
}

}  // namespace

std::optional<tm_models::Instant> server_newest_time(const std::map<std::string, tm_models::Bucket>& buckets) {
  std::optional<tm_models::Instant> newest;
  for (const auto& [id, b] : buckets) {
    // The metadata end wins even when last_updated is later: an end of 10:00 with an update at
    // 12:00 counts as 10:00.
    std::optional<tm_models::Instant> t = b.metadata.end ? b.metadata.end : b.last_updated;
    if (t && (!newest || *t > *newest)) newest = t;
  }
  return newest;
}

std::unordered_set<std::string> imported_origins(const std::map<std::string, tm_models::Bucket>& buckets) {
  std::unordered_set<std::string> out;
  for (const auto& [id, b] : buckets) {
    std::string_view rest(id);
    if (auto at = rest.find(kSyncedMarker); at != std::string_view::npos) {
      rest.remove_prefix(at + kSyncedMarker.size());
      // For "win-synced-from-lap-synced-from-pc" the rest is "lap-synced-from-pc" and the origin
      // is "lap". Without a second marker find() gives npos, and substr then takes the whole rest.
      std::string_view origin = rest.substr(0, rest.find(kSyncedMarker));
      if (!origin.empty()) out.insert(sanitize_origin(origin));
    }
    // The recorded origin is added as well as the one from the id, so one bucket can contribute
    // two entries; the set merges them when they sanitise alike.
    if (b.data.is_object()) {
      auto it = b.data.find(std::string(kOriginKey));
      if (it != b.data.end() && it->is_string()) out.insert(sanitize_origin(it->get_ref<const std::string&>()));
    }
  }
  return out;
}

std::expected<StatusFacts, ToolError> gather_status_facts(const tm_client::blocking::TmClient& client,
                                                          const std::string& host, std::uint16_t port,
                                                          const std::string& profile) {
  StatusFacts facts;
  facts.host = host;
  facts.port = port;
  facts.profile = profile;

  // The folder is settled before the server is asked, since without it there is nothing to report
  // on and the call ends.
  auto sync_dir = get_sync_dir();
  if (!sync_dir) return std::unexpected(ToolError::message(sync_dir.error()));
  facts.sync_dir = std::move(*sync_dir);

  std::map<std::string, tm_models::Bucket> buckets;
  // A failed request does not end the gathering: `device_id` stays empty, which marks the server
  // as unreachable, and the hostname comes from the client. The bucket map then stays empty, so
  // the two facts derived from it are empty too.
  if (auto info = client.get_info()) {
    facts.local_hostname = info->hostname;
    facts.device_id = info->device_id;
    // A bucket list that cannot be read leaves the server reachable but empty.
    if (auto listed = client.get_buckets()) buckets = std::move(*listed);
  } else {
    facts.local_hostname = client.hostname();
  }
  facts.server_newest = server_newest_time(buckets);
  facts.imported_origins = imported_origins(buckets);

  // An empty id would be "contained" in every path and mark unnamed
  // entries as our own; it counts as unknown, as in the pull diagnostics.
  std::optional<std::string> own = facts.device_id;
  if (own && own->empty()) own.reset();
  auto entries = classify_sync_dir(facts.sync_dir, own);
  if (!entries) return std::unexpected(ToolError::passed_up(tm_platform::os_error_text(entries.error())));
  facts.rows.reserve(entries->size());
  for (auto& entry : *entries) {
    StatusRow row{std::move(entry), std::nullopt};
    // The summary, or its error text, is kept in the row, so one unreadable database does not hide
    // the others. An entry without a database keeps an empty summary.
    if (row.entry.db) row.summary = summarize_db(*row.entry.db);
    facts.rows.push_back(std::move(row));
  }

  // Neither of these last two steps can end the call; their failures are stored among the facts.
  facts.daemon_config = read_daemon_config();
  facts.last_pass = load_last_report();
  return facts;
}

std::expected<std::string, ToolError> build_status_report(const tm_client::blocking::TmClient& client,
                                                          const std::string& host, std::uint16_t port,
                                                          const std::string& profile) {
  auto facts = gather_status_facts(client, host, port, profile);
  if (!facts) return std::unexpected(std::move(facts.error()));
  return render_status_report(*facts);
}

std::expected<void, ToolError> run_status(const tm_client::blocking::TmClient& client, const std::string& host,
                                          std::uint16_t port, const std::string& profile) {
  auto text = build_status_report(client, host, port, profile);
  if (!text) return std::unexpected(std::move(text.error()));
  // Log lines already buffered go first, so the report stays in one piece.
  std::fflush(stdout);
  // This writes to the descriptor and bypasses the buffer of stdout, which is why the flush has to
  // come first.
  if (auto ec = tm_platform::write_all_fd(kStdoutFd, *text)) {
    return std::unexpected(ToolError::passed_up(tm_platform::os_error_text(ec)));
  }
  return {};
}

}  // namespace tm_sync
