// The "Last pass" block of the status doctor.
#include <fmt/format.h>

#include "report_counts.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {
namespace {

// Texts read from the file go to a terminal: control characters escaped.
std::string shown(std::string_view s) { return tm_models::escape_controls(s); }
// Only an empty text becomes "?"; anything else goes through shown(), so its control characters
// are escaped before it reaches the terminal.
std::string shown_or_unknown(std::string_view s) { return s.empty() ? std::string("?") : shown(s); }

std::string offset_time(tm_models::Instant t) {
  std::string out;
  tm_models::append_timestamp_offset(out, t);
  return out;
}

}  // namespace

// The counts come from one count_report call, while the total in brackets comes from the report's
// own total_events(). The function reads no file or clock and builds the whole block as one
// string.
std::string render_last_pass(const SyncReport& report) {
  ReportCounts c = count_report(report);
  std::string out = "Last pass\n---------\n";
  out += fmt::format("started:  {}\n", offset_time(report.started));
  out += fmt::format("finished: {}\n", offset_time(report.finished));
  out += fmt::format("mode:     {}\n", sync_mode_text(report.mode));
  out += fmt::format("peers:    {} imported, {} skipped, {} failed\n", c.imported, c.skipped, c.failed);
  out += fmt::format("events:   {} pulled, {} pushed ({} total)\n", c.pulled, c.pushed, report.total_events());
  // An empty peer list still prints a "peers:" line with "[]", whereas empty warnings and pushed
  // lists leave out their whole section.
  if (report.peers.empty()) {
    out += "peers:    []\n";
  } else {
    out += "peers:\n";
    for (const auto& p : report.peers) {
      // A peer with hostname "lap" and an empty device id is shown as "lap / ?".
      std::string who = fmt::format("{} / {}", shown_or_unknown(p.hostname), shown_or_unknown(p.device_id));
      // Only an imported peer has its bucket events summed; the other two kinds print the
      // outcome's detail, escaped because it can hold text from the file.
      switch (p.outcome.kind) {
        case PeerOutcome::Kind::Imported:
          out += fmt::format("  {}  imported  +{} events\n", who, sum_events(p.buckets));
          break;
        case PeerOutcome::Kind::Skipped:
          out += fmt::format("  {}  skipped  {}\n", who, shown(p.outcome.detail));
          break;
        case PeerOutcome::Kind::Failed:
          out += fmt::format("  {}  failed  {}\n", who, shown(p.outcome.detail));
          break;
      }
    }
  }
  if (!report.warnings.empty()) {
    out += "warnings:\n";
    for (const auto& w : report.warnings) out += fmt::format("  ! {}\n", shown(w));
  }
  if (!report.pushed.empty()) {
    out += "pushed:\n";
    for (const auto& b : report.pushed) {
      // The two separating spaces belong to the optional part, so a bucket without a resume time
      // ends right after "events".
      std::string resumed = b.resumed_at ? "  resumed " + offset_time(*b.resumed_at) : std::string();
      out += fmt::format("  {}  +{} events{}\n", shown(b.bucket_id), b.events_new, resumed);
    }
  }
  return out;
}

}  // namespace tm_sync
