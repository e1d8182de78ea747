/*
 * Builds up and summarizes the record of a sync pass. A report starts with begin, gathers peer
 * results, pushed buckets and warnings, may absorb another report through merge, and ends as one
 * line of text from summarize_report. The totals come from count_report, so the summary and
 * total_events use the same sums.
 */
#include "tm_sync/report.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "report_counts.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {
namespace {

constexpr std::string_view kTarget = "tm_sync::report";

template <class T>
void append_all(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// These words go into the report file, and from_json accepts no others: changing one here without
// mode_named in the reader makes saved reports unreadable.
std::string_view sync_mode_text(SyncMode mode) {
  switch (mode) {
    case SyncMode::Push: return "push";
    case SyncMode::Pull: return "pull";
    case SyncMode::Both: return "both";
  }
  return "push";
}

// The same bond holds with kind_named in the reader.
std::string_view PeerOutcome::kind_text() const {
  switch (kind) {
    case Kind::Imported: return "imported";
    case Kind::Skipped: return "skipped";
    case Kind::Failed: return "failed";
  }
  return "imported";
}

SyncReport SyncReport::begin(SyncMode mode, tm_models::Instant now) {
  SyncReport r;
  r.started = now;
  r.finished = now;
  r.mode = mode;
  return r;
}

void SyncReport::record_pull_failure(std::string_view host, std::string_view error) {
  warnings.push_back(fmt::format("pull from {} failed: {}", host, error));
}

void SyncReport::record_push_failure(std::string_view error) {
  warnings.push_back(fmt::format("push failed: {}", error));
}

void SyncReport::merge(SyncReport other) {
  started = std::min(started, other.started);
  finished = std::max(finished, other.finished);
  // Push merged with Pull gives Both, and Both stays Both whatever is merged later.
  if (mode != other.mode) mode = SyncMode::Both;
  append_all(peers, std::move(other.peers));
  append_all(pushed, std::move(other.pushed));
  append_all(warnings, std::move(other.warnings));
}

std::int64_t SyncReport::total_events() const {
  ReportCounts c = count_report(*this);
  // Pulled events count even for peers that were skipped or failed.
  return saturating_add(c.pulled, c.pushed);
}

void collect_warnings(SyncReport& report, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    // The text is passed as an argument, so braces in it are not taken as format fields.
    TM_WARN(kTarget, "{}", text);
    report.warnings.push_back(text);
  }
}

std::string summarize_report(const SyncReport& report) {
  ReportCounts c = count_report(report);
  std::string out;
  switch (report.mode) {
    case SyncMode::Push:
      out = fmt::format("Pushed {} new events across {} bucket(s)", c.pushed, report.pushed.size());
      break;
    case SyncMode::Pull:
      out = fmt::format("Pulled {} new events from {}/{} peers ({} skipped, {} failed)", c.pulled, c.imported,
                        c.peers, c.skipped, c.failed);
      break;
    case SyncMode::Both:
      out = fmt::format("Synced {} events in from {}/{} peers ({} skipped, {} failed); pushed {} events", c.pulled,
                        c.imported, c.peers, c.skipped, c.failed, c.pushed);
      break;
  }
  for (const auto& w : report.warnings) {
    out += "; ";
    // One line: a warning's own line breaks (an entry and its "not pulled"
    // reason) become a blank, with the indentation after them.
    for (std::size_t at = 0; at < w.size(); ++at) {
      if (w[at] != '\n') {
        out += w[at];
        continue;
      }
      while (at + 1 < w.size() && w[at + 1] == ' ') ++at;
      out += ' ';
    }
  }
  return out;
}

}  // namespace tm_sync
