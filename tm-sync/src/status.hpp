// `tm-sync status`, the doctor of the sync setup: every entry of the sync
// folder with why a pull takes it or not, the local server, the daemon's
// configured mode, the last persisted pass, and hints about the folder's
// known pitfalls, as one plain-text report on standard output.
//
// It only reads: the tool's configuration folder and the report file are
// computed as paths (nothing is created or migrated), every database in the
// sync folder is opened through the immutable read-only URI, and it writes
// no log lines of its own. Texts from the sync folder and from other
// devices' files are shown with control characters escaped.
//
// Everything runs on the caller's thread; the gathering reads the process
// environment and profile, so call it while nobody changes them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tm_client/blocking.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/time.hpp"
#include "tm_sync/report.hpp"
#include "tool_error.hpp"
#include "folder_walk.hpp"

namespace tm_sync {

// One classified entry with the summary of its database: absent when the
// entry is no database, else the summary or summarize_db's error text.
struct StatusRow {
  SyncDirEntry entry;
  std::optional<std::expected<DbSummary, std::string>> summary;
};

// The daemon's configuration as the doctor found it.
struct DaemonConfigUnreadable {
  std::string error;  // the folder or the file could not be determined, read or parsed
};
struct DaemonConfigAbsent {
  std::filesystem::path file;  // where config.toml would be
};
struct DaemonConfigPresent {
  std::filesystem::path file;
  bool pull = false;
};
using DaemonConfigFact = std::variant<DaemonConfigUnreadable, DaemonConfigAbsent, DaemonConfigPresent>;

// Every fact of one report, gathered before any output.
struct StatusFacts {
  std::filesystem::path sync_dir;
  std::string profile;
  std::string host;  // --host as the user gave it
  std::uint16_t port = 0;
  std::string local_hostname;
  std::optional<std::string> device_id;  // present exactly when the server was reachable
  std::optional<tm_models::Instant> server_newest;
  std::unordered_set<std::string> imported_origins;  // sanitised origins already on this server
  std::vector<StatusRow> rows;                       // in classification order
  DaemonConfigFact daemon_config = DaemonConfigUnreadable{};
  std::expected<std::optional<SyncReport>, std::string> last_pass = std::optional<SyncReport>();
};

// Over all buckets, the latest of each one's metadata end, or of its
// last_updated when the metadata has no end; none when no bucket has either.
std::optional<tm_models::Instant> server_newest_time(const std::map<std::string, tm_models::Bucket>& buckets);

// The devices whose data already reached this server: sanitize_origin of
// the non-empty text between a bucket id's first "-synced-from-" and the
// next one (or the end), and of a string "$tm.sync.origin" in its data.
std::unordered_set<std::string> imported_origins(const std::map<std::string, tm_models::Bucket>& buckets);

// The hints, in their fixed order, each without a line break.
std::vector<std::string> status_hints(const StatusFacts& facts);

// The whole report text for the facts; every line ends with "\n". Pure.
std::string render_status_report(const StatusFacts& facts);

// Gathers the facts: the sync folder (its error ends the call), the
// server's info and buckets through `client` (any failure counts as
// unreachable, or as no buckets), the classification of the sync folder
// (a listing error ends the call) with one summary per database, the
// daemon's configuration and the last report. Writes nothing.
std::expected<StatusFacts, ToolError> gather_status_facts(const tm_client::blocking::TmClient& client,
                                                          const std::string& host, std::uint16_t port,
                                                          const std::string& profile);

// gather_status_facts, then render_status_report.
std::expected<std::string, ToolError> build_status_report(const tm_client::blocking::TmClient& client,
                                                          const std::string& host, std::uint16_t port,
                                                          const std::string& profile);

// Builds the report and writes it whole to standard output in one write
// (pending buffered output is flushed first); nothing is printed when
// building fails. A failed write is the error.
std::expected<void, ToolError> run_status(const tm_client::blocking::TmClient& client, const std::string& host,
                                          std::uint16_t port, const std::string& profile);

}  // namespace tm_sync
