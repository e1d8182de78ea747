// The record of one sync pass: what it pulled from each peer database, what it
// pushed into the own staging database, and the warnings met on the way. The
// last recorded pass is kept in "last-sync-report.json", replaced whole after
// every pass, and read back by the status doctor.
//
// The records are plain values used by one thread at a time; nothing here
// holds a lock. Functions that touch files are safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_models/time.hpp"

namespace tm_sync {

// The mode of a pass. A pass in Both pulls first, then pushes.
enum class SyncMode { Push, Pull, Both };

// "push", "pull", "both": the command-line and file names.
std::string_view sync_mode_text(SyncMode mode);

// One bucket copied by a pass.
struct BucketReport {
  std::string bucket_id;
  // Events the pass added to the bucket. Signed: a file may hold any i64.
  std::int64_t events_new = 0;
  // Where the copy started; none when it copied from the beginning.
  std::optional<tm_models::Instant> resumed_at;

  friend bool operator==(const BucketReport&, const BucketReport&) = default;
};

// What became of one peer database: imported, skipped with a reason, or failed
// with an error. `detail` is the reason or the error ("" for Imported).
struct PeerOutcome {
  enum class Kind { Imported, Skipped, Failed };
  Kind kind = Kind::Imported;
  std::string detail;

  static PeerOutcome imported() { return {Kind::Imported, {}}; }
  static PeerOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
  static PeerOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }

  // "imported", "skipped", "failed": the file's "kind" tag.
  std::string_view kind_text() const;

  friend bool operator==(const PeerOutcome&, const PeerOutcome&) = default;
};

// One peer database a pass dealt with.
struct PeerReport {
  std::string device_id;
  std::string hostname;
  std::filesystem::path path;  // the peer database file
  PeerOutcome outcome;
  std::vector<BucketReport> buckets;  // copied from this peer

  friend bool operator==(const PeerReport&, const PeerReport&) = default;
};

// The record of one pass. Members are in file order.
struct SyncReport {
  tm_models::Instant started;
  tm_models::Instant finished;  // also set when the pass ended with an error
  SyncMode mode = SyncMode::Push;
  std::vector<PeerReport> peers;     // in the order met
  std::vector<BucketReport> pushed;  // into the own staging database
  std::vector<std::string> warnings; // in the order added

  // A fresh report of a pass beginning `now`: started and finished both `now`,
  // empty lists.
  static SyncReport begin(SyncMode mode, tm_models::Instant now);

  // Appends "pull from {host} failed: {error}" to warnings. Logs nothing.
  void record_pull_failure(std::string_view host, std::string_view error);
  // Appends "push failed: {error}" to warnings. Logs nothing.
  void record_push_failure(std::string_view error);

  // Folds `other` in: the earlier start, the later finish, mode Both when the
  // two modes differ, and other's peers, pushed and warnings appended in order.
  void merge(SyncReport other);

  // Events pulled (over every peer's buckets, whatever its outcome) plus events
  // pushed. Saturates instead of overflowing.
  std::int64_t total_events() const;

  // Reads the report file's text (strict where the tool relies on a value,
  // unknown keys skipped). The error is the reader's message with its line and
  // column (JsonError::to_string()). Keeps no state; writes nothing.
  static std::expected<SyncReport, tm_models::JsonError> from_json(std::string_view text);

  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// For each text in order: logs it at warn under `tm_sync::report` and appends
// it to report.warnings.
void collect_warnings(SyncReport& report, const std::vector<std::string>& texts);

// The one-line summary of a pass, by its mode, with "; " and the warnings
// joined by "; " appended when there are any.
std::string summarize_report(const SyncReport& report);

// The "Last pass" text view of the status doctor; every line ends with "\n".
// Texts from the file are shown with control characters escaped, and an
// empty host name or device identifier as "?".
std::string render_last_pass(const SyncReport& report);

// The report file as written: two-space indented JSON, members in record
// order, "Z" instants, no final line break. Fails only when a peer's path is
// not valid UTF-8 ("path contains invalid UTF-8 characters"); other texts
// that are not UTF-8 are written with U+FFFD in place of the bad bytes.
std::expected<std::string, std::string> report_file_text(const SyncReport& report);

// The report file: $TM_SYNC_LAST_REPORT when set to non-empty UTF-8 (used
// unchanged), else <server configuration folder>/tm-sync/last-sync-report.json.
// Never creates or migrates the server's folder. Fails with "Could not get
// data dir" when the local application-data folder is unknown.
std::expected<std::filesystem::path, std::string> last_report_path();

// Replaces the report file whole: written as "{name}.tmp.{pid}-{nanos}" in
// the same folder, then renamed over it. Creates the folder of a path from
// TM_SYNC_LAST_REPORT with its ancestors; beside the server only "tm-sync"
// (the server's own folder must exist). Never fails its caller: a failure is
// logged at warn under `tm_sync::report` as "Failed to persist last sync
// report: {}", the previous file stays as it was and no temporary file stays.
void persist_last_report(const SyncReport& report);

// The last persisted report: none when nothing is found at the path, else the
// report, or the error text (path, read, UTF-8 or reader error). Writes and
// creates nothing.
std::expected<std::optional<SyncReport>, std::string> load_last_report();

}  // namespace tm_sync
