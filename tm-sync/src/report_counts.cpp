/*
 * Adds up a report's event and outcome counts for its readers, with sums that stop at the 64-bit
 * limits instead of wrapping.
 */
#include "report_counts.hpp"

#include <limits>

namespace tm_sync {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Overflow needs two operands of the same sign, so the sign of b tells which end was passed: the
  // maximum plus 1 stays the maximum.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sum_events(const std::vector<BucketReport>& buckets) {
  std::int64_t total = 0;
  for (const auto& b : buckets) total = saturating_add(total, b.events_new);
  return total;
}

ReportCounts count_report(const SyncReport& report) {
  ReportCounts c;
  c.peers = report.peers.size();
  for (const auto& p : report.peers) {
    c.pulled = saturating_add(c.pulled, sum_events(p.buckets));
    switch (p.outcome.kind) {
      case PeerOutcome::Kind::Imported: ++c.imported; break;
      case PeerOutcome::Kind::Skipped: ++c.skipped; break;
      case PeerOutcome::Kind::Failed: ++c.failed; break;
    }
  }
  c.pushed = sum_events(report.pushed);
  return c;
}

}  // namespace tm_sync
