// The layout of the status report.
#include <fmt/format.h>

#include "naming.hpp"
#include "status.hpp"
#include "text_forms.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_sync {
namespace {

// Where each way of syncing stages, and that pulls read both.
constexpr std::string_view kLayouts =
    "layouts: plain `sync` stages in {hostname}/{device_id}/sync.db, the daemon and `sync --mode/--buckets/...` in "
    "{device_id}/sync.db; every pull reads both\n";
// Ends the mode line for an absent and for a present file; an unreadable one shows its error
// instead, as no mode is known.
constexpr std::string_view kModeTail =
    " — config-derived; see 'Last pass' below for the mode actually used, which wins if --mode was passed "
    "explicitly";

std::string offset_time(tm_models::Instant t) {
  std::string out;
  tm_models::append_timestamp_offset(out, t);
  return out;
}

void add_daemon_mode(std::string& out, const DaemonConfigFact& fact) {
  if (const auto* bad = std::get_if<DaemonConfigUnreadable>(&fact)) {
    out += fmt::format("daemon mode: (could not read tm-sync config: {})\n", plain_text(bad->error));
  } else if (const auto* absent = std::get_if<DaemonConfigAbsent>(&fact)) {
    out += fmt::format("daemon mode: push (pull=false, config: {} — not present, default){}\n",
                       plain_path(absent->file), kModeTail);
  } else {
    // Whatever is neither unreadable nor absent is taken as present. std::get throws
    // std::bad_variant_access on any other alternative, so a new one needs its own branch before
    // this.
    const auto& present = std::get<DaemonConfigPresent>(fact);
    // The switch only adds pulling to the push: true prints "both (pull=true", false prints "push
    // (pull=false".
    out += fmt::format("daemon mode: {} (pull={}, config: {}){}\n", present.pull ? "both" : "push",
                       present.pull ? "true" : "false", plain_path(present.file), kModeTail);
  }
}

// Tells three states apart: the report could not be read, no pass was stored, or a pass is there
// to render. The error has to be tested first, since dereferencing an expected that holds an error
// is undefined.
void add_last_pass(std::string& out, const std::expected<std::optional<SyncReport>, std::string>& last) {
  if (!last) {
    out += fmt::format("Last pass: (could not read last-sync-report.json: {})\n", plain_text(last.error()));
  } else if (!*last) {
    out += "Last pass: (none — no pass has been persisted yet)\n";
  } else {
    out += render_last_pass(**last);
  }
  out += '\n';
}

void add_row(std::string& out, const StatusRow& row, const std::unordered_set<std::string>& imported) {
  out += format_sync_dir_entry(row.entry);
  out += '\n';
  // A row that was not inspected ends after its entry line. One whose inspection failed gets the
  // error as its single detail line, so the counts below come only from a real summary.
  if (!row.summary) return;
  if (!*row.summary) {
    out += fmt::format("    inspect: {}\n", plain_text(row.summary->error()));
    return;
  }
  const DbSummary& s = **row.summary;
  if (s.hostname) out += fmt::format("    hostname (buckets): {}\n", plain_text(*s.hostname));
  out += fmt::format("    buckets: {}  events: {}  newest: {}\n", s.bucket_count, s.events,
                     s.newest ? offset_time(*s.newest) : "-");
  // The lookup needs the host name from the buckets, in the sanitised form that status_hints uses
  // too, so this line and the hint about unimported peers agree. Without a name the line is left
  // out.
  if (s.hostname) {
    out += fmt::format("    imported locally: {}\n", imported.contains(sanitize_origin(*s.hostname)) ? "yes" : "no");
  }
}

}  // namespace

// Builds the whole text from the facts alone and returns it, leaving the output to the caller.
std::string render_status_report(const StatusFacts& facts) {
  std::string out;
  out += "tm-sync status\n";
  // Fourteen signs, the length of the title above.
  out += std::string(14, '=') + "\n";
  out += fmt::format("sync dir: {}\n", plain_path(facts.sync_dir));
  out += fmt::format("profile: {}\n", plain_text(facts.profile));
  out += fmt::format("local hostname: {}\n", plain_text(facts.local_hostname));
  if (facts.device_id) {
    out += fmt::format("device_id: {}\n", plain_text(*facts.device_id));
  } else {
    out += "device_id: (unknown — could not reach local server)\n";
  }
  // A known device id stands for a reachable server, so this word and the device_id line cannot
  // contradict each other.
  out += fmt::format("server: {}:{}  {}\n", plain_text(facts.host), facts.port,
                     facts.device_id ? "reachable" : "UNREACHABLE");
  add_daemon_mode(out, facts.daemon_config);
  out += kLayouts;
  out += '\n';
  add_last_pass(out, facts.last_pass);

  if (facts.rows.empty()) {
    out += "Entries: (none)\n";
  } else {
    out += "Entries:\n";
    for (const auto& row : facts.rows) add_row(out, row, facts.imported_origins);
  }
  out += '\n';

  // Worked out from the same facts as the entries above, so the warnings describe the rows just
  // listed.
  const std::vector<std::string> hints = status_hints(facts);
  if (hints.empty()) {
    out += "Warnings: none\n";
  } else {
    out += "Warnings:\n";
    for (const auto& hint : hints) out += fmt::format("  ! {}\n", hint);
  }
  return out;
}

}  // namespace tm_sync
