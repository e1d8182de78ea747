// The report file: its place, the replacing write and the strict read.
#include <algorithm>

#include <fmt/format.h>

#include "report_temp_name.hpp"
#include "tm_platform/atomic_file.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/env_var.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/process_id.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/profile.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {
namespace {

constexpr std::string_view kTarget = "tm_sync::report";
constexpr std::string_view kFileName = "last-sync-report.json";

// The file is an ordinary one; its folder is the private server folder.
constexpr unsigned kFileMode = 0666;

void warn_not_persisted(std::string_view why) { TM_WARN(kTarget, "Failed to persist last sync report: {}", why); }

struct Location {
  std::filesystem::path path;
  bool chosen_by_user = false;  // from TM_SYNC_LAST_REPORT
};

std::expected<Location, std::string> report_location() {
  if (auto v = tm_platform::env_var("TM_SYNC_LAST_REPORT"); v && !v->empty() && tm_platform::is_valid_utf8(*v)) {
    return Location{*v, true};
  }
  // The server's folder as a path only: tm-sync never creates or migrates
  // it (the server may move a live database when it does).
  auto config = tm_env::module_dir_path(tm_env::current_profile(), tm_env::kServerModule);
  if (!config) return std::unexpected("Could not get data dir");
  return Location{*config / "tm-sync" / kFileName, false};
}

// The folder of the report file: a folder the user chose is created with its
// ancestors; beside the server only "tm-sync" itself is, as a server folder
// that we created would change which copy the server picks when it finds a
// misplaced one.
std::error_code create_report_folder(const Location& at) {
  const std::filesystem::path folder = at.path.parent_path();
  if (folder.empty()) return {};
  if (at.chosen_by_user) return tm_platform::make_dirs(folder);
  std::error_code ec = tm_platform::make_dir(folder);
  return ec == std::errc::file_exists ? std::error_code() : ec;
}

}  // namespace

std::string report_temp_name(const std::filesystem::path& path, std::uint32_t pid, tm_models::Instant now) {
  std::string name = path.filename().native();
  if (name.empty() || !tm_platform::is_valid_utf8(name)) name = kFileName;
  // Before the epoch the clock reading counts as 0.
  const tm_models::i128 ns = now.unix_nanos();
  const std::int64_t nanos = ns < 0 ? 0 : ns > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(ns);
  return fmt::format("{}.tmp.{}-{}", name, pid, nanos);
}

std::expected<std::filesystem::path, std::string> last_report_path() {
  auto at = report_location();
  if (!at) return std::unexpected(at.error());
  return std::move(at->path);
}

void persist_last_report(const SyncReport& report) {
  auto at = report_location();
  if (!at) return warn_not_persisted(at.error());
  const std::filesystem::path& path = at->path;
  if (auto ec = create_report_folder(*at)) return warn_not_persisted(tm_platform::os_error_text(ec));
  auto text = report_file_text(report);
  if (!text) return warn_not_persisted(text.error());
  const std::string temp = report_temp_name(path, tm_platform::process_id(), tm_models::Instant::now());
  if (auto ec = tm_platform::publish_file(path, *text, kFileMode, tm_platform::Publish::Replace, temp)) {
    return warn_not_persisted(tm_platform::os_error_text(ec));
  }
  TM_DEBUG(kTarget, "Wrote last sync report to {}", path.native());
}

std::expected<std::optional<SyncReport>, std::string> load_last_report() {
  auto path = last_report_path();
  if (!path) return std::unexpected(path.error());
  // Nothing readable at the path (missing, or no access to its folder) means
  // no pass was recorded.
  if (!tm_platform::file_kind(*path, true)) return std::optional<SyncReport>();
  auto bytes = tm_platform::read_file(*path);
  if (!bytes) return std::unexpected(tm_platform::os_error_text(bytes.error()));
  if (!tm_platform::is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
  auto report = SyncReport::from_json(*bytes);
  if (!report) return std::unexpected(report.error().to_string());
  return std::optional<SyncReport>(std::move(*report));
}

}  // namespace tm_sync
